// What the benchmarks that run vex2_app as its own process share: a host on a link socket that
// clocks the bus all the time, and plain UDP peers.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dured_peer.h"

namespace benchhost {

using Bytes = std::vector<uint8_t>;

// Seconds on the steady clock.
double Now();

// A host on a link socket, clocking all the time; messages it receives are handed to `onMessage`
// (set it before Start, or while the host is idle). The transfers are pipelined (up to 16 KB
// written ahead of the answers), so the link runs at its rate rather than at the pace of one
// exchange after another. A keepalive goes out every 0.5 s.
struct Host {
    dured::Peer peer;
    std::mutex mutex;
    Bytes pending;  // frames not clocked yet
    std::atomic<bool> stop{false};
    std::thread thread;
    std::atomic<uint64_t> received{0};
    std::function<void(const dured::Message&)> onMessage;

    bool Connect(const std::string& path) { return peer.Connect(path); }
    // Queues a frame to `port` at `addr` (host byte order), with `port` as its source port too.
    void Send(uint16_t port, uint32_t addr, const Bytes& text);
    size_t Pending();
    void Run();
    void Start();
    ~Host();
};

// Connects hosts[0] and hosts[1] to the link sockets runDir/spi1 and runDir/spi2, starts them and
// sends each group's configuration: interface address `address[g]` in a /25 subnet, the address
// itself as gateway, `ports`. False when a link socket does not accept.
bool ConnectAndConfigure(Host (&hosts)[2], const std::string& runDir, const std::string (&address)[2],
                         const std::vector<uint16_t>& ports);

// A UDP socket bound to `addr`:`port` with a large receive buffer; ends the program when it
// cannot be bound.
int UdpSocket(const std::string& addr, uint16_t port);

}  // namespace benchhost
