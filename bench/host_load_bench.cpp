// A configured vex2_app beside a loaded host machine: 8 busy processes at normal priority (children
// of this benchmark, killed at the end) for SECONDS (30), while the host of group 0 exchanges a
// message with a UDP echo peer every 50 ms (host -> SPI -> router -> UDP -> peer -> UDP -> router
// -> SPI -> host) and both hosts watch the gateway's signs of life on their link, keepalives and
// frames (it sends keepalives only while it has nothing else to send). Targets: no board reset, at
// least 90 % of the round trips, signs of life at most 3 s apart on each link. The reference is the same exchange for
// 5 s just before, without the busy processes. At the end the program's own report of how far its
// board time fell behind wall time ("board time slipped ...", on stderr at exit) is printed.
//
// Usage: host_load_bench [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway_support.h"
#include "group_config.h"
#include "net_support.h"

namespace {

using gwbench::Gateway;
using gwbench::Now;

constexpr int kBusy = 8;

struct Exchange {
    uint64_t sent = 0, answered = 0;
    std::vector<double> ms;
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
    std::this_thread::sleep_for(std::chrono::seconds(2));
    gw.hosts[0].SetOnMessage(nullptr);  // before taking `m`, which a call in progress may wait for
    std::lock_guard<std::mutex> lock(m);
    e.answered = e.ms.size();
    return e;
}

std::string Describe(const Exchange& e) {
    std::vector<double> v = e.ms;
    char b[200];
    std::snprintf(b, sizeof(b), "%llu of %llu round trips = %.1f %%, round trip %s ms", (unsigned long long)e.answered,
                  (unsigned long long)e.sent, e.sent ? 100.0 * (double)e.answered / (double)e.sent : 0.0,
                  gwbench::Spread(v).c_str());
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    signal(SIGPIPE, SIG_IGN);
    gwbench::Verdicts verdicts;
    std::printf("network: %s; %s\n", gwbench::PrivateNetwork().c_str(), gwbench::MachineLoad().c_str());
    Gateway gw;
    if (!gw.Start() || !gw.Configure(2000)) return 1;
    // The echo peer of group 0, on the group's own subnet.
    const std::string peerText = nettest::Loopback(50);
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Gateway::kFirstPort);
    inet_pton(AF_INET, peerText.c_str(), &a.sin_addr);
    if (bind(peer, (sockaddr*)&a, sizeof(a)) != 0) {
        std::perror("bind peer");
        return 1;
    }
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

    Exchange ref = Run(gw, peerAddr, 5);
    std::printf("reference, no load, 5 s: %s\n", Describe(ref).c_str());

    std::vector<pid_t> busy;
    for (int i = 0; i < kBusy; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile uint64_t x = 0;
            for (;;) x = (uint64_t)x + 1;
        }
        busy.push_back(pid);
    }
    double loadFrom = Now();
    size_t keep0 = gw.hosts[0].Keepalives(), keep1 = gw.hosts[1].Keepalives();
    Exchange loaded = Run(gw, peerAddr, seconds);
    for (pid_t pid : busy) kill(pid, SIGKILL);
    for (pid_t pid : busy) waitpid(pid, nullptr, 0);
    double gap = std::max(gw.hosts[0].LongestKeepaliveGap(loadFrom), gw.hosts[1].LongestKeepaliveGap(loadFrom));
    size_t keepalives = gw.hosts[0].Keepalives() - keep0 + gw.hosts[1].Keepalives() - keep1;
    bool running = gw.Running();
    std::string console = gw.Console();
    bool fatal = console.find("FATAL") != std::string::npos;
    std::string err = gw.Stop();
    stopPeer = true;
    echo.join();

    double share = loaded.sent ? (double)loaded.answered / (double)loaded.sent : 0;
    std::printf("%d busy processes, %.0f s: %s\n", kBusy, seconds, Describe(loaded).c_str());
    verdicts.Judge(share >= 0.9, "round trips under load", "%.1f %% answered (target: at least 90 %%)", 100 * share);
    verdicts.Judge(gap <= 3, "signs of life under load",
                   "%zu keepalives and frames at the hosts, the longest gap on a link %.2f s (target: at most 3 s)",
                   keepalives, gap);
    verdicts.Judge(running && !fatal, "no board reset", "board reset: %s; fatal error: %s (target: none)",
                   running ? "none" : (gw.ExitStatus() == 77 ? "YES" : "the program ended"), fatal ? "YES" : "none");
    const std::string slipped = gwbench::SlippedLine(err);
    std::printf("  %s\n", slipped.empty() ? "board time slipped: not reported" : slipped.c_str());
    return verdicts.Finish();
}
