// The CPU use of an idle vex2_app, measured from /proc beside a reference program in the same
// windows of wall time: the reference wakes on a timer 1000 times a second on one thread, which is
// what a board with a 1 ms tick and nothing to do may cost at most per tick.
//  1. unconfigured: no host on the links, no gate but the SPI gates (target: at most 1.5 times the
//     reference; under 3 % of a core on an idle machine);
//  2. configured: both groups configured through the SPI links, 18 UDP ports each, the two "ipgate"
//     tasks polling every millisecond, and a host on each link clocking 256 filler bytes every
//     100 ms and a keepalive every 0.5 s, which keeps the link up (target: at most 3 times the
//     reference; under 10 % of a core on an idle machine).
// Each state is measured in RUNS windows of SECONDS each; the figures are min/median/max.
//
// Usage: idle_bench [SECONDS] [RUNS]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "gateway_support.h"

namespace {

using gwbench::CpuMeter;

struct Figures {
    std::vector<double> app, ref, ratio;
};

Figures Measure(pid_t app, pid_t ref, double seconds, int runs) {
    Figures f;
    for (int i = 0; i < runs; ++i) {
        CpuMeter a(app), r(ref);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double ca = a.Cores(), cr = r.Cores();
        f.app.push_back(100 * ca);
        f.ref.push_back(100 * cr);
        f.ratio.push_back(cr > 0 ? ca / cr : 0);
    }
    return f;
}

bool Print(const char* what, const Figures& f, double maxRatio, double maxShare) {
    std::vector<double> sorted = f.ratio;
    std::sort(sorted.begin(), sorted.end());
    double ratio = sorted[sorted.size() / 2];
    std::printf("%s\n  vex2_app  %s %% of a core (target on an idle machine: under %.0f %%)\n"
                "  reference %s %% of a core (1000 timed wake-ups a second on one thread)\n"
                "  ratio     %s (target: at most %.1f): median %s\n",
                what, gwbench::Spread(f.app).c_str(), maxShare, gwbench::Spread(f.ref).c_str(),
                gwbench::Spread(f.ratio).c_str(), maxRatio, ratio <= maxRatio ? "met" : "NOT met");
    return ratio <= maxRatio;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--reference") == 0) gwbench::RunReference();
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    signal(SIGPIPE, SIG_IGN);
    std::printf("network: %s\n", gwbench::PrivateNetwork().c_str());
    pid_t ref = gwbench::StartReference("/proc/self/exe");
    gwbench::Gateway gw;
    if (!gw.Start()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // start-up done
    std::printf("idle CPU, %d windows of %.1f s each, min/median/max\n", runs, seconds);
    Figures bare = Measure(gw.Pid(), ref, seconds, runs);
    bool ok = Print("1. unconfigured, no host on the links", bare, 1.5, 3);
    if (!gw.Configure(100000)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Figures configured = Measure(gw.Pid(), ref, seconds, runs);
    ok = Print("2. configured: both groups, 18 UDP ports each, a host on each link clocking 256 bytes every 100 ms",
               configured, 3, 10) &&
         ok;
    bool running = gw.Running();
    std::printf("gateway still running: %s; ratio targets %s\n", running ? "yes" : "NO", ok ? "met" : "NOT met");
    gw.Stop();
    kill(ref, SIGKILL);
    waitpid(ref, nullptr, 0);
    std::fflush(stdout);
    return running ? 0 : 1;
}
