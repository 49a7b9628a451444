// Figures of the whole gateway in real time: vex2_app as its own process (inside a network
// namespace of this program's own when it may make one, else on the shared lo), a host on each SPI
// link socket and UDP peers on lo.
//  1. latency: each host sends one message at a time to a UDP echo peer of its group and waits for
//     the answer (host -> SPI -> router -> UDP -> peer -> UDP -> router -> SPI -> host), both
//     groups at once; median and 99th percentile against the design bound, the sum of the poll
//     periods on the way (the "dured" pass 10 ms, the "ipgate" poll 1 ms, the router's wait 0):
//     the longest a message waits for them, where on average it waits half;
//  2. messages per second: the same with 32 messages in flight per host, spread over the group's 18
//     ports (under two per port, so the gate's one datagram per endpoint per 1 ms pass is not what
//     bounds it: the window is, 32 per round trip);
//  3. flood: datagrams on every open port of both groups and frames from both hosts for 30 s
//     (FLOOD_SECONDS); then the gateway must still route, have raised no fatal error and hold
//     128 free BDs. Prints what was sent, what arrived and what was dropped, and where.
//
// Usage: route_bench [FLOOD_SECONDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_support.h"
#include "hostproto/dured_codec.h"
#include "group_config.h"
#include "net_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using gwbench::Gateway;
using gwbench::Now;
using gwbench::UdpSocket;
using nettest::HostIp;
constexpr int kPorts = Gateway::kPorts;
constexpr uint16_t kFirstPort = Gateway::kFirstPort;

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    const int floodSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
    signal(SIGPIPE, SIG_IGN);
    std::printf("network: %s\n", gwbench::PrivateNetwork().c_str());
    const std::string gwAddr[2] = {Gateway::Address(0), Gateway::Address(1)};
    const std::string peerAddr[2] = {nettest::Loopback(50), nettest::Loopback(150)};
    Gateway gw;
    if (!gw.Start() || !gw.Configure(500)) return 1;
    gwbench::Host* hosts = gw.hosts;
    // The peers: one socket per port per group.
    int peers[2][kPorts];
    for (int g = 0; g < 2; ++g)
        for (int p = 0; p < kPorts; ++p) peers[g][p] = UdpSocket(peerAddr[g], (uint16_t)(kFirstPort + p));
    std::atomic<bool> stopPeers{false};
    std::atomic<bool> echo{true};
    std::atomic<uint64_t> peerArrived{0};
    std::vector<std::thread> peerThreads;
    for (int g = 0; g < 2; ++g) {
        peerThreads.emplace_back([&, g] {
            std::vector<pollfd> fds;
            for (int p = 0; p < kPorts; ++p) fds.push_back({peers[g][p], POLLIN, 0});
            char buf[2048];
            while (!stopPeers) {
                if (poll(fds.data(), fds.size(), 50) <= 0) continue;
                for (auto& f : fds) {
                    if (!(f.revents & POLLIN)) continue;
                    sockaddr_in from{};
                    socklen_t len = sizeof(from);
                    ssize_t n;
                    while ((n = recvfrom(f.fd, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr*)&from, &len)) > 0) {
                        ++peerArrived;
                        if (echo) sendto(f.fd, buf, (size_t)n, 0, (sockaddr*)&from, len);
                    }
                }
            }
        });
    }

    // 1 and 2: round trips, `window` messages in flight per host.
    auto roundTrips = [&](int window, double seconds, std::vector<double>& rtts) -> double {
        std::mutex m;
        std::atomic<uint64_t> done{0};
        std::atomic<int> inFlight[2];
        for (int g = 0; g < 2; ++g) {
            inFlight[g] = 0;
            hosts[g].onMessage = [&, g](const dured::Message& msg) {
                if (msg.text.size() != sizeof(double)) return;
                double sent;
                std::memcpy(&sent, msg.text.data(), sizeof(sent));
                std::lock_guard<std::mutex> lock(m);
                rtts.push_back((Now() - sent) * 1000.0);
                ++done;
                --inFlight[g];
            };
        }
        double t0 = Now();
        int next = 0;  // messages in flight go to the group's ports in turn
        while (Now() - t0 < seconds) {
            for (int g = 0; g < 2; ++g) {
                while (inFlight[g] < window) {
                    uint16_t port = (uint16_t)(kFirstPort + next++ % kPorts);
                    double t = Now();
                    Bytes text(sizeof(t));
                    std::memcpy(text.data(), &t, sizeof(t));
                    ++inFlight[g];
                    hosts[g].Send(port, HostIp(peerAddr[g]), text);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        double elapsed = Now() - t0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int g = 0; g < 2; ++g) hosts[g].onMessage = nullptr;
        return (double)done / elapsed;
    };
    std::vector<double> rtts;
    double rate1 = roundTrips(1, 10.0, rtts);
    const double boundMs = 10.0 + 1.0 + 0.0;
    std::printf(
        "latency host -> UDP peer -> host, one message at a time on both groups: %zu round trips, "
        "%.0f/s\n  median %.2f ms, p99 %.2f ms, max %.2f ms; design bound %.1f ms (the longest waits: dured pass 10 + "
        "ipgate poll 1 + router wait 0), target p99 <= %.1f ms: %s\n",
        rtts.size(), rate1, Percentile(rtts, 0.5), Percentile(rtts, 0.99), Percentile(rtts, 1.0), boundMs, boundMs + 2,
        Percentile(rtts, 0.99) <= boundMs + 2 ? "met" : "NOT met");
    std::vector<double> rtts32;
    double rate32 = roundTrips(32, 5.0, rtts32);
    // 32 in flight over the group's 18 ports: under 2 per port, so the gate's one datagram per
    // endpoint per 1 ms pass is not the bound; the window is: 32 per round trip.
    std::printf(
        "messages per second with 32 in flight per host, spread over the group's %d ports: %.0f round trips/s "
        "(%.0f messages/s through the router), median %.2f ms, p99 %.2f ms\n"
        "  bound: the window, 2 x 32 per median round trip = %.0f round trips/s (the ports' bound, one datagram "
        "per endpoint per 1 ms pass, is 2 x %d000/s)\n",
        kPorts, rate32, 2 * rate32, Percentile(rtts32, 0.5), Percentile(rtts32, 0.99),
        2 * 32 / (Percentile(rtts32, 0.5) / 1000), kPorts);

    // 3: the flood. The peers stop echoing; they send on every port, the hosts send frames.
    echo = false;
    peerArrived = 0;
    uint64_t hostBase[2] = {hosts[0].received, hosts[1].received};
    std::atomic<bool> stopFlood{false};
    std::atomic<uint64_t> dgramsSent{0}, framesSent{0};
    std::thread udpFlood([&] {
        char payload[64] = "flood datagram";
        while (!stopFlood) {
            for (int g = 0; g < 2; ++g) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                inet_pton(AF_INET, gwAddr[g].c_str(), &to.sin_addr);
                for (int p = 0; p < kPorts; ++p) {
                    to.sin_port = htons((uint16_t)(kFirstPort + p));
                    if (sendto(peers[g][p], payload, sizeof(payload), 0, (sockaddr*)&to, sizeof(to)) > 0) ++dgramsSent;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::thread frameFlood([&] {
        Bytes text(64, 0x55);
        int p = 0;
        while (!stopFlood) {
            for (int g = 0; g < 2; ++g) {
                while (hosts[g].Pending() < 8192) {
                    hosts[g].Send((uint16_t)(kFirstPort + p), HostIp(peerAddr[g]), text);
                    p = (p + 1) % kPorts;
                    ++framesSent;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(floodSeconds));
    stopFlood = true;
    udpFlood.join();
    frameFlood.join();
    // What the hosts still had queued was never clocked to the gateway.
    uint64_t unsent = 0;
    for (int g = 0; g < 2; ++g) {
        unsent += hosts[g].DropPending() / (dured::Frame(dured::Message{0, 0, 0, 0, Bytes(64, 0x55)}).size());
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    uint64_t hostArrived = hosts[0].received - hostBase[0] + hosts[1].received - hostBase[1];
    uint64_t frames = framesSent - unsent;
    // What bounds the flood: each way crosses a link of 1 152 000 bytes/s, and the way in also the
    // gates' one datagram per endpoint per 1 ms pass.
    const double frameBytes = (double)dured::Frame(dured::Message{0, 0, 0, 0, Bytes(64, 0x55)}).size();
    std::printf("flood for %d s: datagrams on all %d ports of both groups and frames from both hosts\n"
                "  bound: both links carry at most %.0f frames/s of this size each way; the gates take at most "
                "%d datagrams/s\n",
                floodSeconds, 2 * kPorts, 2 * 1152000 / frameBytes, 2 * kPorts * 1000);
    std::printf("  datagrams sent %llu, arrived at the hosts %llu, dropped %llu\n", (unsigned long long)dgramsSent,
                (unsigned long long)hostArrived,
                (unsigned long long)(dgramsSent - std::min(dgramsSent.load(), hostArrived)));
    std::printf("  frames sent %llu, arrived at the UDP peers %llu, dropped %llu\n", (unsigned long long)frames,
                (unsigned long long)peerArrived, (unsigned long long)(frames - std::min(frames, peerArrived.load())));

    // Still routing: one more round trip per group.
    echo = true;
    std::vector<double> after;
    roundTrips(1, 1.0, after);
    std::printf("after the flood: %zu round trips in 1 s\n", after.size());
    std::string spi1 = gw.Page("\x1b"
                               "51"),
                spi2 = gw.Page("2"),
                router = gw.Page("\x1b"
                                 "61"),
                pool = gw.Page("\x1b"
                               "71");
    auto row = [](const std::string& page, const char* label) {
        size_t at = page.find(label);
        if (at == std::string::npos) return std::string("?");
        size_t end = page.find_first_of("\r\n", at);
        return page.substr(at, end - at);
    };
    std::printf("where (the gateway's counters):\n");
    for (const char* l :
         {"RecvDataQueueFullErrors:", "SendDataQueueFullErrors:", "RecvdMsgLengthErrors:", "CrcErrors:"}) {
        std::printf("  SPI 1 %s | SPI 2 %s\n", row(spi1, l).c_str(), row(spi2, l).c_str());
    }
    std::printf("  router %s, %s\n", row(router, "MsgsToRoute:").c_str(), row(router, "UnknownUdpPortErrors:").c_str());
    std::printf("  the rest: refused by the full router mailbox (BD back to the pool), the hosts' socket "
                "buffers, or the UDP send and receive buffers\n");
    std::printf("  BD pool: %s\n", row(pool, "Number of free BDs:").c_str());
    bool fatal = gw.Console().find("FATAL") != std::string::npos;
    bool alive = gw.Running();
    std::printf("fatal error: %s; gateway running: %s\n", fatal ? "YES" : "none", alive ? "yes" : "NO");

    stopPeers = true;
    for (auto& t : peerThreads) t.join();
    gw.Stop();
    return fatal || !alive ? 1 : 0;
}
