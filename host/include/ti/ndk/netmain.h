// The network stack as the firmware calls it: system start, configuration, file-descriptor
// sessions, UDP sockets, interface queries, memory manager and counters. Every call is made from a
// task (the harness's own context has no session); socket, descriptor and interface calls run the
// calling task at the stack's kernel priority (`TaskPriKern` of `_oscfg`) for their length.
// Addresses (IPN) and ports are in network byte order. Error numbers are the stack's own.
// Socket calls fail with -1 (INVALID_SOCKET for NDK_socket) and leave the error number for fdError
// in the caller's session; a task without a session gets -1 and no error number. None of the calls
// blocks, save NC_NetStart (the stack's own task) and a receive on a blocking socket.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <ti/sysbios/knl/Task.h>

typedef uint32_t IPN;
typedef void* HANDLE;
typedef void* SOCKET;
#define INVALID_SOCKET ((SOCKET)(intptr_t)-1)
#define SOCKET_ERROR (-1)

#include <ti/ndk/socket_numbers.h>

struct ndk_in_addr {
    IPN s_addr;
};
// The stack's 16-byte IPv4 socket address.
struct ndk_sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;
    ndk_in_addr sin_addr;
    int8_t sin_zero[8];
};
static_assert(sizeof(ndk_sockaddr_in) == 16, "the stack's socket address has 16 bytes");
struct ndk_ip_mreq {
    ndk_in_addr imr_multiaddr;
    ndk_in_addr imr_interface;
};
static_assert(sizeof(ndk_ip_mreq) == 8, "a membership request has 8 bytes");

// A UDP socket (AF_INET_NDK, SOCK_DGRAM_NDK, 0 or IPPROTO_UDP_NDK), blocking; INVALID_SOCKET with
// EAFNOSUPPORT or EPROTONOSUPPORT for anything else.
SOCKET NDK_socket(int domain, int type, int protocol);
// Binds to an address of the stack's interfaces (or 0) and a port: 0, or -1 with EBADF (bad
// socket), EINVAL (no 16-byte address, already bound), EADDRINUSE and the like.
int NDK_bind(SOCKET s, ndk_sockaddr_in* addr, int len);
// 0, or -1: IP_ADD_MEMBERSHIP_NDK takes an ndk_ip_mreq of a group 224.x to 239.x (EINVAL
// otherwise, EADDRINUSE joined twice); the others a 4-byte value (EINVAL shorter); an unknown
// option is ENOPROTOOPT. SO_BLOCKING_NDK 0 makes every receive a no-wait one.
int NDK_setsockopt(SOCKET s, int level, int op, void* value, int len);
// Sends one datagram: the bytes sent, or -1 with EINVAL (no 16-byte address, address or port 0),
// EMSGSIZE (over 65507 bytes), EHOSTUNREACH (no route from the socket's interface). `flags` is
// not used; never waits.
int NDK_sendto(SOCKET s, void* buf, int len, int flags, ndk_sockaddr_in* to, int tolen);
// Zero-copy receive: > 0 is the length with `*ppBuf` inside the stack's packet `*phBuf`, which the
// caller gives back with NDK_recvncfree; 0 an empty datagram (its packet goes back too); -1 an
// error (35 EWOULDBLOCK: nothing waiting on a no-wait receive; ENOBUFS: every one of the stack's
// packets is held). Without MSG_DONTWAIT_NDK a blocking socket waits, a tick at a time at the
// caller's own priority, so a task only.
int NDK_recvncfrom(SOCKET s, void** ppBuf, int flags, ndk_sockaddr_in* from, int* fromlen, HANDLE* phBuf);
// Gives a packet back; a handle that is not a held packet is ignored.
void NDK_recvncfree(HANDLE hBuf);

// ---- file-descriptor sessions: one per task that uses sockets ----
// The calling task (NULL outside a task).
HANDLE TaskSelf();
// Opens the task's session: 1, or 0 for NULL. Opening it again keeps the one session.
int fdOpenSession(HANDLE hTask);
void fdCloseSession(HANDLE hTask);
// The calling task's last error number (0 without a session).
int fdError();
// One more (fdShare) or one fewer (fdClose) reference on a socket; the last fdClose closes it.
// -1 for a bad socket.
int fdShare(SOCKET s);
int fdClose(SOCKET s);

// ---- system ----
typedef void (*NC_HOOK)(void);
typedef void (*NC_IPADDR_HOOK)(IPN IPAddr, unsigned int IfIdx, unsigned int fAdd);
#define NC_PRIORITY_INTERRUPT 2
// 0 when open; -1 when already open, for a priority outside 1 to 15 or a mode other than
// NC_PRIORITY_INTERRUPT. The priority is the one the stack's task runs at while the stack runs.
int NC_SystemOpen(int Priority, int OpMode);
void NC_SystemClose();
// Runs the stack in the calling task until it stops; > 0 asks for a restart. Task only, once the
// system is open and with a configuration, and not while the stack already runs (-1 otherwise).
// The entries of `hCfg` act (operating system, system information, addresses, routes), the
// interfaces of NIMUDeviceTable register, NetStart runs; when the stack stops, NetStop runs, the
// entries are undone and the task gets its own priority back.
int NC_NetStart(HANDLE hCfg, NC_HOOK NetStart, NC_HOOK NetStop, NC_IPADDR_HOOK NetIP);
// The stack's heartbeat, every 100 ms. The host's stack keeps no timers: it does nothing.
void llTimerTick(uintptr_t arg);

// The stack's operating-system configuration.
struct OSENVCFG {
    uint32_t DbgPrintLevel;
    uint32_t DbgAbortLevel;
    uint32_t TaskPriLow;
    uint32_t TaskPriNorm;
    uint32_t TaskPriHigh;
    uint32_t TaskPriKern;
    uint32_t TaskStkLow;
    uint32_t TaskStkNorm;
    uint32_t TaskStkHigh;
    uint32_t TaskStkBoot;
};
extern OSENVCFG _oscfg;

// ---- configuration ----
#define CFGTAG_OS 1
#define CFGTAG_IPNET 4
#define CFGTAG_ROUTE 5
#define CFGTAG_SYSINFO 7
#define CFGITEM_DHCP_HOSTNAME 12
#define CFG_ADDMODE_UNIQUE 1
#define CFGNET_DOMAIN_MAX 64

// An address of an interface (tag 4, item = interface index). The handle fields are the stack's.
struct CI_IPNET {
    uint32_t NetType;
    IPN IPAddr;
    IPN IPMask;
    uint32_t hBind;
    char Domain[CFGNET_DOMAIN_MAX];
};
static_assert(sizeof(CI_IPNET) == 80, "an address record has 80 bytes");
// A route (tag 5).
struct CI_ROUTE {
    IPN IPDestAddr;
    IPN IPDestMask;
    IPN IPGateAddr;
    uint32_t hRoute;
};
static_assert(sizeof(CI_ROUTE) == 16, "a route record has 16 bytes");

// An empty configuration.
HANDLE CfgNew();
// Undoes and frees every entry and the configuration (NULL is ignored). Not the running one while
// the stack runs: the stack would go on using it.
void CfgFree(HANDLE hCfg);
// hCfg NULL: the running configuration, whose entries act at once in the caller. Result 0 (or
// above) added; -99 to -1 not added (-1 no such configuration, -2 a negative size or no data);
// -100 and below added, but its processing failed. Mode 0 skips an identical entry (result 0),
// CFG_ADDMODE_UNIQUE removes the tag's entries of that item first.
int CfgAddEntry(HANDLE hCfg, unsigned int Tag, unsigned int Item, unsigned int Mode, int Size, const void* pData,
                HANDLE* phCfgEntry);
// 1 with a referenced entry handle, 0 none, < 0 error. Index 1 is the first entry.
int CfgGetEntry(HANDLE hCfg, unsigned int Tag, unsigned int Item, unsigned int Index, HANDLE* phCfgEntry);
// Removes the entry (undoing what it did) and drops the reference the handle holds: 0, -1 no such
// configuration or a NULL entry, -2 an entry of another configuration (the reference is dropped
// all the same).
int CfgRemoveEntry(HANDLE hCfg, HANDLE hCfgEntry);
// Drops the reference a handle holds: 0, -1 for NULL.
int CfgEntryRelease(HANDLE hCfgEntry);

// ---- interfaces ----
#define NIMU_GET_NUM_NIMU_OBJ 101
#define NIMU_GET_ALL_INDEX 102
#define NIMU_GET_DEVICE_MTU 111
#define NIMU_GET_DEVICE_NAME 117
#define MAX_INTERFACE_NAME_LEN 20
struct NIMU_IF_REQ {
    uint32_t index;
    char name[MAX_INTERFACE_NAME_LEN];
};
// 0 on success; -1 for an unknown command, no buffer, a buffer too small or no such interface.
int NIMUIoctl(unsigned int cmd, NIMU_IF_REQ* ifreq, void* pBuf, unsigned int size);

// ---- addresses ----
// Dotted text of an AF_INET_NDK address: `dst`, or NULL for another family or a `size` too small.
const char* inet_ntop(int af, const void* src, char* dst, int size);
// The address of a dotted text in network order; 0xFFFFFFFF for a text that is not one.
IPN inet_addr(const char* text);

// ---- memory manager: 16 pages of 3072 bytes, blocks of 48 to 3072 bytes ----
// No interruption point lies inside these calls: anywhere.
// A block of at least `size` bytes; NULL for 0, more than 3072 or no free page (counted as refused).
void* mmAlloc(uint32_t size);
// Gives the block back; NULL, a pointer from elsewhere and a second free are ignored.
void mmFree(void* p);
void mmZeroInit(void* p, uint32_t size);
// Prints the memory report through `pPrn`.
void _mmCheck(uint32_t CallMode, int (*pPrn)(const char*, ...));

// ---- counters, read in place (without a lock) ----
// The socket calls count as they go; the ICMP counters are brought up to date every 100 ms while
// the stack runs.
struct IPSTATS {
    uint32_t Total, Odropped, Badsum, Badhlen, Badlen, Badoptions, Badvers, Forward, Noproto, Delivered, Cantforward,
        CantforwardBA, Expired, Redirectsent, Localout, Localnoroute, CacheHit, CacheMiss, Fragments, Fragdropped,
        Fragtimeout, Reassembled, Ofragments, Fragmented, Cantfrag, Filtered;
};
struct UDPSTATS {
    uint32_t RcvTotal, RcvShort, RcvBadLen, RcvBadSum, RcvFull, RcvNoPort, RcvNoPortB, SndTotal, SndNoPacket;
};
#define ICMP_MAXTYPE 18
extern IPSTATS ips;
extern UDPSTATS udps;
extern uint32_t _ICMPIn[ICMP_MAXTYPE + 1];
extern uint32_t _ICMPOut[ICMP_MAXTYPE + 1];
extern uint32_t _ICMPInErrors;
extern uint32_t _ICMPOutErrors;
