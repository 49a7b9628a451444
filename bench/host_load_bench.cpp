// A configured vex2_app beside a loaded host machine: one busy process per core at normal priority
// (children of this benchmark; --busy=N sets another number) for SECONDS (30), while the host of
// group 0 exchanges a message with a UDP echo peer every 50 ms (host -> SPI -> router -> UDP -> peer
// -> UDP -> router -> SPI -> host) and both hosts watch the gateway's signs of life on their link,
// keepalives and frames (it sends keepalives only while it has nothing else to send). The reference
// is the same exchange for 5 s just before, without the busy processes.
//
// Targets, each beside the reference's figure: no board reset; at least 90 % of the round trips
// answered; the longest round trip at most 21 ms, the design's bound (the longest waits on the way:
// the "dured" pass 10 ms, the "ipgate" poll 1 ms) and one more "dured" pass: a message may miss one
// pass to the load, never two; signs of life at most 3 s apart on each link; and board time slipped
// behind wall time (vex2_app's own report at its end, "board time slipped ...") at most 0.1 % of the
// run, the time the machine's load took from the board and the links with it. Beside them the board
// thread's wake-ups and CPU per wake-up, with and without the load.
//
// Usage: host_load_bench [--busy=N] [SECONDS]
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "busy_processes.h"
#include "cpu_use.h"
#include "gateway.h"
#include "group_config.h"
#include "net_support.h"
#include "network.h"
#include "quantiles.h"
#include "verdicts.h"

namespace {

using gwbench::Gateway;
using gwbench::Now;

constexpr double kDesignBoundMs = 10.0 + 1.0;
constexpr double kMaxRoundTripMs = kDesignBoundMs + 10.0;
constexpr double kMaxSlippedShare = 0.001;

struct Exchange {
    uint64_t sent = 0, answered = 0;
    std::vector<double> ms;
    gwbench::ThreadCounts board;  // the board thread's, over the exchange
    double seconds = 0;
};

// One message every 50 ms for `seconds`; answers that come within 2 s of the last send count.
Exchange Run(Gateway& gw, uint32_t peerAddr, double seconds) {
    Exchange e;
    std::mutex m;
    gw.hosts[0].SetOnMessage([&](const dured::Message& msg) {
        if (msg.text.size() != sizeof(double)) return;
        double at;
        std::memcpy(&at, msg.text.data(), sizeof(at));
        std::lock_guard<std::mutex> lock(m);
        e.ms.push_back((Now() - at) * 1000);
    });
    const gwbench::ThreadCounts board0 = gwbench::ThreadsNamed(gwbench::Threads(gw.Pid()), "board");
    auto start = std::chrono::steady_clock::now();
    double t0 = Now();
    for (int i = 0; Now() - t0 < seconds; ++i) {
        double t = Now();
        gwbench::Bytes text(sizeof(t));
        std::memcpy(text.data(), &t, sizeof(t));
        gw.hosts[0].Send(Gateway::kFirstPort, peerAddr, text);
        ++e.sent;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(50) * (i + 1));
    }
    e.seconds = Now() - t0;
    e.board = gwbench::ThreadsNamed(gwbench::Threads(gw.Pid()), "board") - board0;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    gw.hosts[0].SetOnMessage(nullptr);  // before taking `m`, which a call in progress may wait for
    std::lock_guard<std::mutex> lock(m);
    e.answered = e.ms.size();
    return e;
}

double Answered(const Exchange& e) {
    return e.sent ? (double)e.answered / (double)e.sent : 0;
}

std::string Describe(const Exchange& e) {
    char b[400];
    std::snprintf(b, sizeof(b),
                  "%llu of %llu round trips = %.1f %%, round trip %s ms; the board thread %.0f wake-ups/s at %.2f us "
                  "each",
                  (unsigned long long)e.answered, (unsigned long long)e.sent, 100 * Answered(e),
                  gwbench::Quantiles(e.ms, "%.2f").c_str(), gwbench::WakeUpsPerSecond(e.board, e.seconds),
                  gwbench::UsPerWakeUp(e.board));
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const int busyCount = gwbench::TakeBusyOption(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    signal(SIGPIPE, SIG_IGN);
    gwbench::Verdicts verdicts;
    std::printf("network: %s; %s\n", gwbench::PrivateNetwork().c_str(), gwbench::MachineLoad().c_str());
    Gateway gw;
    if (!gw.Start() || !gw.Configure(2000)) return 1;
    // The echo peer of group 0, on the group's own subnet.
    const std::string peerText = nettest::Loopback(50);
    const int peer = gwbench::UdpSocket(peerText, Gateway::kFirstPort);
    std::atomic<bool> stopPeer{false};
    std::thread echo([&] {
        char buf[2048];
        while (!stopPeer) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(peer, buf, sizeof(buf), 0, (sockaddr*)&from, &len);
            if (n > 0) sendto(peer, buf, (size_t)n, 0, (sockaddr*)&from, len);
        }
    });
    const uint32_t peerAddr = nettest::HostIp(peerText);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const double runFrom = Now();
    Exchange ref = Run(gw, peerAddr, 5);
    std::printf("reference, no busy processes, 5 s (%s): %s\n", gwbench::MachineLoad().c_str(), Describe(ref).c_str());

    gwbench::BusyProcesses busy(busyCount);
    const double loadFrom = Now();
    const size_t signs0 = gw.hosts[0].SignsOfLife(), signs1 = gw.hosts[1].SignsOfLife();
    Exchange loaded = Run(gw, peerAddr, seconds);
    const std::string condition = gwbench::Condition(busy.Count());
    busy.Stop();
    const double silence = std::max(gw.hosts[0].LongestSilence(loadFrom), gw.hosts[1].LongestSilence(loadFrom));
    const size_t signs = gw.hosts[0].SignsOfLife() - signs0 + gw.hosts[1].SignsOfLife() - signs1;
    const bool running = gw.Running();
    const bool fatal = gw.Console().find("FATAL") != std::string::npos;
    const std::string err = gw.Stop();
    const double runSeconds = Now() - runFrom;
    stopPeer = true;
    echo.join();

    std::printf("%.0f s %s: %s\n", seconds, condition.c_str(), Describe(loaded).c_str());
    verdicts.Judge(Answered(loaded) >= 0.9, "round trips under load",
                   "%.1f %% answered (target: at least 90 %%; without the load %.1f %%)", 100 * Answered(loaded),
                   100 * Answered(ref));
    const double longest = gwbench::Quantile(loaded.ms, 1);
    verdicts.Judge(!loaded.ms.empty() && longest <= kMaxRoundTripMs, "longest round trip under load",
                   "%.2f ms, median %.2f (target: at most %.0f ms, the design bound %.0f ms and one more 10 ms "
                   "pass; without the load: longest %.2f ms, median %.2f)",
                   longest, gwbench::Quantile(loaded.ms, 0.5), kMaxRoundTripMs, kDesignBoundMs,
                   gwbench::Quantile(ref.ms, 1), gwbench::Quantile(ref.ms, 0.5));
    verdicts.Judge(silence <= 3, "signs of life under load",
                   "%zu keepalives and frames at the hosts, the longest silence on a link %.2f s (target: at most "
                   "3 s)",
                   signs, silence);
    verdicts.Judge(running && !fatal, "no board reset", "board reset: %s; fatal error: %s (target: none)",
                   running ? "none" : (gw.ExitStatus() == 77 ? "YES" : "the program ended"), fatal ? "YES" : "none");
    const double slippedMs = gwbench::SlippedMs(err);
    verdicts.Judge(slippedMs >= 0 && slippedMs <= kMaxSlippedShare * 1000 * runSeconds, "board time slipped",
                   "%.0f ms behind wall time over the run's %.1f s (5 s without the load, %.0f s with it) = %.3f %% "
                   "(target: at most %.1f %%)%s",
                   slippedMs, runSeconds, seconds, slippedMs >= 0 ? 100 * slippedMs / 1000 / runSeconds : 0.0,
                   100 * kMaxSlippedShare, slippedMs >= 0 ? "" : "; vex2_app did not report it");
    return verdicts.Finish();
}
