// The IP gates at the load they are designed for: one datagram per endpoint per millisecond,
// 36 000 a second over 2 x 18 ports, for SECONDS (5), into a configured vex2_app; what the
// firmware's router counted (the router page's MsgsToRoute, before and after) against what was
// sent (target: at least 99.9 %). Each gate's task takes at most one datagram per endpoint per
// 1 ms poll pass, so this load is exactly its bound: every pass the board misses leaves a datagram
// waiting in every socket.
// The reference, fed by the same sender in the same milliseconds: a plain Linux poller of 36 sockets
// of its own that also takes one datagram per socket per 1 ms pass (a timed wake-up each pass).
// Both are counted after the sockets have drained (the drain time shows how far each fell behind).
//
// Usage: udp_load_bench [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gateway_support.h"
#include "net_support.h"

namespace {

using gwbench::Gateway;
using gwbench::Now;
using gwbench::UdpSocket;

sockaddr_in To(const std::string& addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

void AddMs(timespec& t, long ms) {
    t.tv_nsec += ms * 1000000;
    while (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        t.tv_sec++;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int ports = Gateway::kPorts;
    signal(SIGPIPE, SIG_IGN);
    std::printf("network: %s\n", gwbench::PrivateNetwork().c_str());
    Gateway gw;
    if (!gw.Start() || !gw.Configure(100000)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The reference: 36 plain sockets, one datagram each per 1 ms pass.
    const std::string refAddr = nettest::Loopback(100);
    std::vector<int> refFds;
    for (int i = 0; i < 2 * ports; ++i) refFds.push_back(UdpSocket(refAddr, (uint16_t)(6000 + i), 0));
    std::atomic<bool> refStop{false};
    std::atomic<uint64_t> refGot{0};
    std::atomic<double> refLastAt{0};
    std::thread reference([&] {
        char buf[2048];
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!refStop) {
            for (int fd : refFds) {
                if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                    ++refGot;
                    refLastAt = Now();
                }
            }
            AddMs(next, 1);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    });

    // The sender: every millisecond one datagram to each of the gateway's 36 endpoints and to each
    // of the reference's.
    int out = UdpSocket(nettest::Loopback(50), 0, 0);
    std::vector<sockaddr_in> gwTo, refTo;
    for (int g = 0; g < 2; ++g)
        for (int p = 0; p < ports; ++p) gwTo.push_back(To(Gateway::Address(g), (uint16_t)(Gateway::kFirstPort + p)));
    for (int i = 0; i < 2 * ports; ++i) refTo.push_back(To(refAddr, (uint16_t)(6000 + i)));
    char payload[16] = "designed load";
    uint64_t before = gw.RouterTaken();
    uint64_t sentGw = 0, sentRef = 0, late = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    double t0 = Now();
    const long passes = (long)(seconds * 1000);
    for (long pass = 0; pass < passes; ++pass) {
        for (size_t i = 0; i < gwTo.size(); ++i) {
            sentGw += sendto(out, payload, sizeof(payload), 0, (sockaddr*)&gwTo[i], sizeof(gwTo[i])) > 0;
            sentRef += sendto(out, payload, sizeof(payload), 0, (sockaddr*)&refTo[i], sizeof(refTo[i])) > 0;
        }
        AddMs(next, 1);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) ++late;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    double wall = Now() - t0;
    // Drain: until neither count has grown for 300 ms.
    double drainFrom = Now();
    uint64_t counted = 0;
    for (uint64_t last = ~0ull;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint64_t taken = gw.RouterTaken();
        if (taken >= before) counted = std::max(counted, taken - before);
        if (counted == last && Now() - refLastAt.load() > 0.3) break;
        last = counted;
    }
    double drain = Now() - drainFrom;
    refStop = true;
    reference.join();
    // The router also counts the status messages each link-up brings; none is expected here.
    std::printf("designed load: %.0f datagrams/s offered for %.1f s (one per endpoint per ms, 2 x %d ports); "
                "%llu of the sender's %ld passes ended after their 1 ms mark (the next pass followed at once)\n",
                (double)sentGw / wall, wall, ports, (unsigned long long)late, passes);
    std::printf("  vex2_app:  sent %llu, counted by the router %llu = %.3f %% (target: at least 99.9 %%): %s\n",
                (unsigned long long)sentGw, (unsigned long long)counted, 100.0 * (double)counted / (double)sentGw,
                (double)counted >= 0.999 * (double)sentGw ? "met" : "NOT met");
    std::printf("  reference: sent %llu, taken by a plain 1 ms poller %llu = %.3f %%\n", (unsigned long long)sentRef,
                (unsigned long long)refGot.load(), 100.0 * (double)refGot.load() / (double)sentRef);
    std::printf("  drained within %.1f s after the last datagram (the last 0.3 s of it quiet)\n", drain);
    bool running = gw.Running();
    std::printf("gateway still running: %s\n", running ? "yes" : "NO");
    gw.Stop();
    std::fflush(stdout);
    return running ? 0 : 1;
}
