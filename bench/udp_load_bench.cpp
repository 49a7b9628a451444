// The IP gates at the load they are designed for: one datagram per endpoint per millisecond,
// 36 000 a second over 2 x 18 ports, for SECONDS (5), into a configured vex2_app, and what of it
// reaches the hosts, each datagram's text checked (target: at least 99.9 % delivered intact, end to
// end). Each gate's task takes at most one datagram per endpoint per 1 ms poll pass, so this load
// is exactly its bound: every pass the board misses leaves a datagram waiting in every socket.
// The hosts clock their links at the line rate all the time, as a master that is always ready to
// receive: the load takes about half of each link (16-byte texts in 33-byte frames).
//
// Where each loss happened, from the gateway's console pages read before and after: the stack
// (UDP counters: datagrams taken off Linux, dropped at a full socket queue), the UDP ports (the
// port table's messages and errors), the router (MsgsToRoute), the host links' transmit rings (the
// SPI pages' SentMessages; SendDataQueueFullErrors counts only the frames whose doubled DLE bytes
// no longer fit) and the hosts (what they received, intact or not). A loss nobody counts, the router
// mailbox's refused post (dropped without a count, as on the board), shows as the remainder
// between the ports' count and the router's.
//
// The reference, fed by the same sender in the same milliseconds: a plain Linux poller of 36
// sockets of its own that also takes one datagram per socket per 1 ms pass (a timed wake-up each
// pass). Both are counted after the sockets have drained (the drain time shows how far each fell
// behind).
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
using gwbench::PrintStage;
using gwbench::UdpSocket;

constexpr size_t kTextSize = 16;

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
    gwbench::Verdicts verdicts;
    std::printf("network: %s; %s\n", gwbench::PrivateNetwork().c_str(), gwbench::MachineLoad().c_str());
    // The hosts check every message; stream g * 18 + p is what the sender sends to port p of group g.
    // Declared before the gateway, whose hosts' calls use them until it ends.
    gwbench::TextTally tally;
    std::atomic<bool> counting{false};
    Gateway gw;
    gwbench::CheckAtHosts(gw, tally, counting);
    if (!gw.Start() || !gw.Configure(0, 16384)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The reference: 36 plain sockets, one datagram each per 1 ms pass.
    const std::string refAddr = nettest::Loopback(100);
    std::vector<int> refFds;
    for (int i = 0; i < 2 * ports; ++i) refFds.push_back(UdpSocket(refAddr, (uint16_t)(6000 + i), 0));
    std::atomic<bool> refStop{false};
    std::atomic<uint64_t> refGot{0};
    std::thread reference([&] {
        char buf[2048];
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!refStop) {
            for (int fd : refFds) {
                if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++refGot;
            }
            AddMs(next, 1);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    });

    // The sender: every millisecond one datagram to each of the gateway's 36 endpoints and to each
    // of the reference's, the gateway's with the endpoint's stream and the pass as its number.
    int out = UdpSocket(nettest::Loopback(50), 0, 0);
    std::vector<sockaddr_in> gwTo, refTo;
    for (int g = 0; g < 2; ++g)
        for (int p = 0; p < ports; ++p) gwTo.push_back(To(Gateway::Address(g), (uint16_t)(Gateway::kFirstPort + p)));
    for (int i = 0; i < 2 * ports; ++i) refTo.push_back(To(refAddr, (uint16_t)(6000 + i)));
    const gwbench::Counters before = gw.ReadCounters();
    counting = true;
    uint64_t sentGw = 0, sentRef = 0, late = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    double t0 = Now();
    const long passes = (long)(seconds * 1000);
    for (long pass = 0; pass < passes; ++pass) {
        for (size_t i = 0; i < gwTo.size(); ++i) {
            const gwbench::Bytes text = gwbench::CheckedText((uint16_t)i, (uint32_t)pass, kTextSize);
            sentGw += sendto(out, text.data(), text.size(), 0, (sockaddr*)&gwTo[i], sizeof(gwTo[i])) > 0;
            sentRef += sendto(out, text.data(), text.size(), 0, (sockaddr*)&refTo[i], sizeof(refTo[i])) > 0;
        }
        AddMs(next, 1);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec)) ++late;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    double wall = Now() - t0;
    // Drain: until neither the hosts nor the reference have received anything for 300 ms (30 s at
    // most).
    const double drain = gwbench::WaitQuiet([&] { return tally.Total() + refGot.load(); }, 0.3, 30);
    refStop = true;
    reference.join();
    const gwbench::Counters d = gw.ReadCounters() - before;
    counting = false;

    const uint64_t intact = tally.Intact(), damaged = tally.Damaged(), twice = tally.Duplicates();
    const uint64_t atPorts = d.portRx[0] + d.portRx[1], framed = d.spi[0].sent + d.spi[1].sent;
    const double share = (double)intact / (double)sentGw;
    std::printf("designed load: %.0f datagrams/s offered for %.1f s (one per endpoint per ms, 2 x %d ports, "
                "%zu-byte texts, the hosts clocking their links at the line rate); %llu of the sender's %ld "
                "passes ended after their 1 ms mark (the next pass followed at once)\n",
                (double)sentGw / wall, wall, ports, kTextSize, (unsigned long long)late, passes);
    std::printf("  vex2_app, end to end: sent %llu, received intact by the hosts %llu = %.3f %%\n",
                (unsigned long long)sentGw, (unsigned long long)intact, 100.0 * share);
    std::printf("  where each datagram went (the gateway's counters%s):\n",
                d.complete ? "" : "; a page did not come whole, so some of them read 0");
    PrintStage("not taken off Linux by the stack (sent - the stack's UDP RecvTotal)",
               (int64_t)sentGw - (int64_t)d.udpRecvTotal, sentGw);
    PrintStage("dropped at the stack's full socket queue (UDP RecvFull)", (int64_t)d.udpRecvFull, sentGw);
    PrintStage("received by the UDP ports (port table NumRxMsgs)", (int64_t)atPorts, sentGw);
    PrintStage("  of them receive errors (port table NumRxErrs)", (int64_t)(d.portRxErrors[0] + d.portRxErrors[1]),
               sentGw);
    PrintStage("refused by the full router mailbox (not counted, as on the board: the remainder)",
               (int64_t)atPorts - (int64_t)d.routerTaken, sentGw);
    PrintStage("taken by the router (MsgsToRoute)", (int64_t)d.routerTaken, sentGw);
    PrintStage("refused by the host links' transmit rings (full, or link down: the remainder)",
               (int64_t)d.routerTaken - (int64_t)framed, sentGw);
    PrintStage("  of them counted: doubled DLE bytes no longer fit (SendDataQueueFullErrors)",
               (int64_t)(d.spi[0].sendRingFull + d.spi[1].sendRingFull), sentGw);
    PrintStage("framed for the hosts (SentMessages, links 1 and 2)", (int64_t)framed, sentGw);
    PrintStage("lost between the transmit rings and the hosts (the remainder)",
               (int64_t)framed - (int64_t)(intact + damaged + twice), sentGw);
    PrintStage("received by the hosts, damaged", (int64_t)damaged, sentGw);
    PrintStage("received by the hosts, intact a second time", (int64_t)twice, sentGw);
    PrintStage("received by the hosts, intact", (int64_t)intact, sentGw);
    for (const std::string& line : tally.TakeDamaged()) std::printf("  damaged: %s\n", line.c_str());
    std::printf("  reference: sent %llu, taken by a plain 1 ms poller %llu = %.3f %%\n", (unsigned long long)sentRef,
                (unsigned long long)refGot.load(), 100.0 * (double)refGot.load() / (double)sentRef);
    std::printf("  drained within %.1f s after the last datagram (the last 0.3 s of it quiet)\n", drain);
    verdicts.Judge(share >= 0.999, "designed load delivered end to end",
                   "%.3f %% of the datagrams reached the hosts intact (target: at least 99.9 %%; the reference "
                   "poller took %.3f %%)",
                   100.0 * share, 100.0 * (double)refGot.load() / (double)sentRef);
    verdicts.Judge(damaged == 0, "no damaged text", "%llu damaged texts at the hosts (target: none)",
                   (unsigned long long)damaged);
    const bool running = gw.Running();
    verdicts.Judge(running, "gateway still running", "%s", running ? "yes" : "no");
    const std::string slipped = gwbench::SlippedLine(gw.Stop());
    if (!slipped.empty()) std::printf("%s\n", slipped.c_str());
    return verdicts.Finish();
}
