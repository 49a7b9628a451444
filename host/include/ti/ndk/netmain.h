// The network stack as the firmware calls it: system start, configuration, file-descriptor
// sessions, UDP sockets, interface queries, memory manager and counters. Every call is made from a
// task (the harness's own context has no session); socket, descriptor and interface calls run the
// calling task at the stack's kernel priority (`TaskPriKern` of `_oscfg`) for their length.
// Addresses (IPN) and ports are in network byte order. Error numbers are the stack's own.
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

SOCKET NDK_socket(int domain, int type, int protocol);
int NDK_bind(SOCKET s, ndk_sockaddr_in* addr, int len);
int NDK_setsockopt(SOCKET s, int level, int op, void* value, int len);
int NDK_sendto(SOCKET s, void* buf, int len, int flags, ndk_sockaddr_in* to, int tolen);
// Zero-copy receive: > 0 is the length with `*ppBuf` inside the stack's packet `*phBuf`, which the
// caller gives back with NDK_recvncfree; 0 an empty datagram; -1 an error (35: nothing waiting).
int NDK_recvncfrom(SOCKET s, void** ppBuf, int flags, ndk_sockaddr_in* from, int* fromlen, HANDLE* phBuf);
void NDK_recvncfree(HANDLE hBuf);

// ---- file-descriptor sessions: one per task that uses sockets ----
HANDLE TaskSelf();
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
int NC_SystemOpen(int Priority, int OpMode);
void NC_SystemClose();
// Runs the stack in the calling task until it stops; > 0 asks for a restart.
int NC_NetStart(HANDLE hCfg, NC_HOOK NetStart, NC_HOOK NetStop, NC_IPADDR_HOOK NetIP);
// The stack's heartbeat, every 100 ms.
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

HANDLE CfgNew();
void CfgFree(HANDLE hCfg);
// hCfg NULL: the running configuration, whose entries act at once in the caller. Result 0 (or
// above) added; -99 to -1 not added; -100 and below added, but its processing failed.
int CfgAddEntry(HANDLE hCfg, unsigned int Tag, unsigned int Item, unsigned int Mode, int Size, const void* pData,
                HANDLE* phCfgEntry);
// 1 with a referenced entry handle, 0 none, < 0 error. Index 1 is the first entry.
int CfgGetEntry(HANDLE hCfg, unsigned int Tag, unsigned int Item, unsigned int Index, HANDLE* phCfgEntry);
// Removes the entry (undoing what it did) and drops the reference the handle holds.
int CfgRemoveEntry(HANDLE hCfg, HANDLE hCfgEntry);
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
// 0 on success.
int NIMUIoctl(unsigned int cmd, NIMU_IF_REQ* ifreq, void* pBuf, unsigned int size);

// ---- addresses ----
const char* inet_ntop(int af, const void* src, char* dst, int size);
IPN inet_addr(const char* text);

// ---- memory manager: 16 pages of 3072 bytes, blocks of 48 to 3072 bytes ----
void* mmAlloc(uint32_t size);
void mmFree(void* p);
void mmZeroInit(void* p, uint32_t size);
// Prints the memory report through `pPrn`.
void _mmCheck(uint32_t CallMode, int (*pPrn)(const char*, ...));

// ---- counters, read in place ----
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
