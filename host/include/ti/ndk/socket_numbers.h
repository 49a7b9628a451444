// The stack's error numbers and socket constants (BSD numbering).
#pragma once

// ---- error numbers (fdError) ----
#define NDK_EBADF 9
#define NDK_ENOMEM 12
#define NDK_EACCES 13
#define NDK_EFAULT 14
#define NDK_EINVAL 22
#define NDK_EMFILE 24
// In BSD numbering EAGAIN has this same value, so a non-blocking call that has nothing ready
// reports this number.
#define NDK_EWOULDBLOCK 35
#define NDK_ENOTSOCK 38
#define NDK_EDESTADDRREQ 39
#define NDK_EMSGSIZE 40
#define NDK_ENOPROTOOPT 42
#define NDK_EPROTONOSUPPORT 43
#define NDK_EOPNOTSUPP 45
#define NDK_EAFNOSUPPORT 47
#define NDK_EADDRINUSE 48
#define NDK_EADDRNOTAVAIL 49
#define NDK_ENETDOWN 50
#define NDK_ENETUNREACH 51
#define NDK_ENOBUFS 55
#define NDK_ECONNREFUSED 61
#define NDK_EHOSTDOWN 64
#define NDK_EHOSTUNREACH 65

// ---- sockets ----
#define AF_INET_NDK 2
// This has the same value as AF_INET_NDK, but it goes in a different argument, so a swapped pair
// of the two passes unnoticed.
#define SOCK_DGRAM_NDK 2
#define IPPROTO_UDP_NDK 17
// The option level for the SO_ constants below; IPPROTO_IP_NDK is the level for
// IP_ADD_MEMBERSHIP_NDK.
#define SOL_SOCKET_NDK 0xFFFF
#define IPPROTO_IP_NDK 0
#define SO_BROADCAST_NDK 0x0020
#define SO_SNDBUF_NDK 0x1001
#define SO_RCVBUF_NDK 0x1002
#define SO_BLOCKING_NDK 0x100B
#define IP_ADD_MEMBERSHIP_NDK 5
#define MSG_DONTWAIT_NDK 0x0008
