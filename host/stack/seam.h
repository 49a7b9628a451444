// The seam between the host's network stack and Linux. Above it only the stack's own numbers exist
// (error numbers, option numbers, network-order addresses); below it only Linux's. Every
// translation between the two happens in seam_linux.cpp.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace host::stack::os {

// Socket options the stack passes down, by the stack's level and option number.
enum class Option { Broadcast, SendBuffer, RecvBuffer, Blocking, AddMembership, Unknown };
Option TranslateOption(int level, int option);

// Results: >= 0 success, otherwise minus the stack's error number.
int UdpSocket();
void Close(int fd);
// Binds to `dev` (when permitted) and to the address and port (network order). A refusal is told
// on stderr in one line naming the address, the port and Linux's reason, since the stack's error
// number alone does not say it; `ours`: a socket of the stack's own holds that address and port.
int Bind(int fd, const char* dev, uint32_t addr, uint16_t port, bool ours);
int SetOption(int fd, Option opt, int value);
int SendTo(int fd, const void* buf, size_t len, uint32_t addr, uint16_t port);
// One datagram into `buf`; returns its whole length (which may exceed `cap`).
int RecvFrom(int fd, void* buf, size_t cap, uint32_t* addr, uint16_t* port);
// A socket that receives the datagrams to `group`:`port` arriving on `dev`, joined on the
// interface with address `local`.
int GroupSocket(const char* dev, uint32_t group, uint32_t local, uint16_t port);

// One socket's received datagrams, in the order they arrived, whichever Linux socket (its own or
// one of its groups') they came in on: a host thread takes each datagram off Linux as it arrives
// and queues it here, so a poll with nothing waiting makes no system call. The queue holds what
// the stack's receive buffer holds: `budget` bytes of payload (the socket's receive buffer size)
// and at most kMaxHeld datagrams (the stack's packet buffers); a datagram that does not fit is
// dropped and counted in `dropped` until the stack takes the count over.
struct RxQueue {
    static constexpr size_t kMaxHeld = 192;
    struct Datagram {
        std::vector<uint8_t> data;
        uint32_t addr;
        uint16_t port;
        int64_t stamp;  // arrival, ns
    };
    std::mutex mu;
    std::deque<Datagram> held;
    std::vector<std::vector<uint8_t>> spare;  // buffers of taken datagrams, for the next ones
    size_t bytes = 0;
    size_t budget = 8192;
    std::atomic<uint32_t> count{0};
    std::atomic<uint32_t> dropped{0};
};
void Watch(int fd, RxQueue* queue);
void Unwatch(int fd);
// The oldest datagram of `queue` into `buf` (at most `cap` bytes); returns its whole length, or
// -NDK_EWOULDBLOCK when none waits.
int Take(RxQueue* queue, void* buf, size_t cap, uint32_t* addr, uint16_t* port);
// True when every datagram that reached a watched socket so far is in its queue (or dropped).
bool ArrivalsTaken();

// Binds `fd` again to the device now named `dev` (a binding holds the device it found, which a
// device deleted and made again under the same name is not); `group` non-zero: joins it again on
// that device, on the interface with address `local`.
void Rebind(int fd, const char* dev, uint32_t group, uint32_t local);

// ---- devices ----
bool IsLoopback(const char* dev);
// The device's index, 0 when there is no such device.
unsigned DeviceIndex(const char* dev);
// What the program puts into Linux's addresses and routing carries its mark, and the running
// instance holds each piece by a name in the network namespace that Linux gives up when the
// process ends, however it ends. So the first address or routes an instance puts in take away
// what dead runs left (their tables and rules, their addresses on that device) and never what a
// live instance holds; a marked address found where the program would add it is taken as this
// run's own when its holder is dead: PresentOwn. An address whose name the run cannot hold is not
// added (one line on stderr says why): Failed, or Present when the device has it already.
enum class AddrResult { Added, Present, PresentOwn, NotPermitted, Failed };
AddrResult AddAddress(const char* dev, uint32_t addr, uint32_t mask);
// Takes the address away only while it is still the one the program added (it carries the mark);
// true when it did. Safe in a signal handler.
bool RemoveAddress(const char* dev, uint32_t addr, uint32_t mask);
// What AddRoutes put in: the instance's table for the interface and the priority of its rule.
struct Routes {
    uint32_t table;
    uint32_t priority;
};
// Datagrams from `addr` to destinations outside `addr`/`mask` leave through `gateway`: a routing
// table of the program's own for interface `interfaceIndex` (1 or 2) of this instance (the subnet
// on the device, the default through the gateway) and a rule that sends lookups from `addr` to
// it, ahead of every other rule of the program's for `addr`. False where Linux refuses either
// (nothing is left behind then).
bool AddRoutes(const char* dev, uint32_t addr, uint32_t mask, uint32_t gateway, unsigned interfaceIndex, Routes* made);
// Safe in a signal handler.
void RemoveRoutes(const char* dev, uint32_t addr, uint32_t mask, uint32_t gateway, const Routes& made);
bool HardwareAddress(const char* dev, uint8_t mac[6]);
struct LinkState {
    bool up;
    bool known;  // speed and duplex known
    int speedMbps;
    bool fullDuplex;
};
LinkState Link(const char* dev);
// What Linux counts for a device (/proc/net/dev).
struct DeviceCounters {
    uint64_t rxPackets, txPackets, rxBytes, txBytes, multicast, rxFrameErrors, rxFifoErrors, rxDropped, collisions,
        txFifoErrors, txCarrierErrors;
};
bool Counters(const char* dev, DeviceCounters* out);
// What Linux counts of ICMP in the caller's network namespace (/proc/net/snmp): the error
// counters and the messages received and sent by type, 0 to 18.
struct IcmpCounters {
    uint64_t inErrors, outErrors;
    uint64_t in[19], out[19];
};
bool Icmp(IcmpCounters* out);
// The calling thread watches the devices: from now on its device queries and ICMP counters are
// answered without a system call, from what a host thread keeps up to date for it (its devices'
// changes as Linux tells them, the counters every 100 ms), while it stays in its network namespace.
void WatchDevices();

}  // namespace host::stack::os
