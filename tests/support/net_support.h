// Helpers for tests of the Ethernet side: the board with its network stack running, firmware code
// run inside a task (socket calls need one), and plain Linux UDP peers.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace nettest {

// Virtual time; console on UART 0 (no echo), pool and mailbox, Ethernet::Init and the stack's
// thread; returns once the stack has registered `interfaces` interfaces.
void StartBoard(int interfaces = 2);
// Runs `fn` in a new task of priority `priority` that has opened its descriptor session; returns
// once `fn` has returned. False when it did not finish within `maxTicks`.
bool InTask(const std::function<void()>& fn, int priority = 2, uint32_t maxTicks = 20000);
// The same, with each tick at least `realUs` microseconds of host time, for up to `wallMs` of host
// time: for a task that waits for what arrives from Linux.
bool InTaskPaced(const std::function<void()>& fn, int priority, uint32_t realUs, int wallMs);
// Lets the board run, each tick at least `realUs` microseconds of host time, until `stop` holds
// or `wallMs` of host time have passed; whether `stop` held.
bool RunPacedUntil(const std::function<bool()>& stop, uint32_t realUs, int wallMs);
// Lets the board run `ticks` ticks of virtual time, each at least `realUs` microseconds of host
// time, so that datagrams sent meanwhile have arrived.
void RunPaced(uint32_t ticks, uint32_t realUs = 100);
// What UART 0 has sent (after the console had time to write its ring out), CR LF as LF.
std::string Console();
void ClearConsole();
uint32_t FreeBds();
// Dotted text to a network-order address; a port number to its network-order value.
uint32_t Ip(const char* text);
uint16_t Port(uint16_t number);
uint16_t Number(uint16_t port);
// A loopback address of this test process's own, "127.A.B.n" with A.B taken from the process id,
// so that tests running at once do not meet on the same address and port.
std::string Loopback(int n);
// Waits (host time, 30 s at most: generous, for a loaded machine and for qemu-user) until the stack
// has noticed every datagram sent to it so far.
void Settle();

// A plain Linux UDP socket.
class Peer {
public:
    explicit Peer(const char* addr = "127.0.0.1", uint16_t port = 0);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool Ok() const { return fd >= 0; }
    uint16_t LocalPort() const;  // network order
    // Multicast sends leave from the interface with address `addr`.
    void MulticastFrom(const char* addr);
    // Joins `group` on the interface with address `local`; false when Linux refuses.
    bool Join(const char* group, const char* local);
    void SendTo(uint32_t addr, uint16_t port, const std::string& bytes);
    // One datagram within `ms` milliseconds (by default a generous bound for one that is on its way).
    bool Recv(std::string& bytes, uint32_t& fromAddr, uint16_t& fromPort, int ms = 30000);
    int fd = -1;
};

}  // namespace nettest
