// The seam between the host's network stack and Linux. Above it only the stack's own numbers exist
// (error numbers, option numbers, network-order addresses); below it only Linux's. Every
// translation between the two happens in seam_linux.cpp.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace host::stack::os {

// Socket options the stack passes down, by the stack's level and option number.
enum class Option { Broadcast, SendBuffer, RecvBuffer, Blocking, AddMembership, Unknown };
Option TranslateOption(int level, int option);

// Results: >= 0 success, otherwise minus the stack's error number.
int UdpSocket();
void Close(int fd);
// Binds to `dev` (when permitted) and to the address and port (network order).
int Bind(int fd, const char* dev, uint32_t addr, uint16_t port);
int SetOption(int fd, Option opt, int value);
int SendTo(int fd, const void* buf, size_t len, uint32_t addr, uint16_t port);
// One datagram into `buf`; returns its whole length (which may exceed `cap`).
int RecvFrom(int fd, void* buf, size_t cap, uint32_t* addr, uint16_t* port);
// A socket that receives the datagrams to `group`:`port` arriving on `dev`, joined on the
// interface with address `local`.
int GroupSocket(const char* dev, uint32_t group, uint32_t local, uint16_t port);

// A host thread watches the sockets: `*ready` turns true whenever a datagram arrives on `fd`.
void Watch(int fd, std::atomic<bool>* ready);
void Unwatch(int fd);
// True when no watched socket holds a datagram that the watcher has not marked yet.
bool ArrivalsMarked();

// ---- devices ----
bool IsLoopback(const char* dev);
enum class AddrResult { Added, Present, NotPermitted, Failed };
AddrResult AddAddress(const char* dev, uint32_t addr, uint32_t mask);
bool RemoveAddress(const char* dev, uint32_t addr, uint32_t mask);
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

}  // namespace host::stack::os
