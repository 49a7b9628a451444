// The CPU use of an idle vex2_app, measured from /proc beside a reference program in the same
// windows of wall time: the reference wakes on a timer 1000 times a second on one thread, which is
// what a board with a 1 ms tick and nothing to do may cost at most per tick.
//  1. unconfigured: no host on the links, no gate but the SPI gates (target: at most 1.2 times the
//     reference);
//  2. configured: both groups configured through the SPI links, 18 UDP ports each, the two "ipgate"
//     tasks polling every millisecond, and a host on each link clocking 256 filler bytes every
//     100 ms and a keepalive every 0.5 s, which keeps the link up (target: at most 1.5 times the
//     reference).
// Each state is measured in RUNS windows of SECONDS each; the figures are min/median/max, CPU time
// from the kernel's nanosecond counts (the process CPU clocks; by thread, /proc/PID/task/*/schedstat).
// After each state, the program's threads (by name) over the last window, with their wake-ups a
// second (context switches, voluntary and not, from /proc), CPU share and CPU time per wake-up, and
// how the kernel's tick samples split their time between user and system mode, beside the same for
// the reference (1000 wake-ups a second by construction): the wake-up counts do not depend on the
// machine's load, and the time per wake-up of the program's CPU thread ("board") is to be read
// against the reference's, which the load raises alike; each verdict line carries both.
//
// Usage: idle_bench [SECONDS] [RUNS]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cpu_use.h"
#include "gateway.h"
#include "network.h"
#include "quantiles.h"
#include "reference_loop.h"
#include "verdicts.h"

namespace {

using gwbench::CpuMeter;
using gwbench::ThreadCounts;
using gwbench::ThreadTable;

// One row of the table by thread: wake-ups a second, % of a core, CPU microseconds per wake-up, and
// the tick samples in user and system mode.
void PrintRow(const char* name, const ThreadCounts& d, int threads, double seconds) {
    std::printf("    %-16s x%d %8.1f/s  %6.3f %%  %7.2f us/wake-up  ticks user %4llu system %4llu\n", name, threads,
                gwbench::WakeUpsPerSecond(d, seconds), 100 * gwbench::ThreadCores(d, seconds), gwbench::UsPerWakeUp(d),
                (unsigned long long)d.userTicks, (unsigned long long)d.systemTicks);
}

void PrintThreads(const ThreadTable& before, const ThreadTable& after, const ThreadTable& refBefore,
                  const ThreadTable& refAfter, double seconds) {
    std::printf("  by thread (threads that ended in the window are not in it; ticks of 1/%ld s):\n",
                sysconf(_SC_CLK_TCK));
    for (const auto& e : after) {
        PrintRow(e.first.c_str(), e.second - gwbench::ThreadsNamed(before, e.first), e.second.threads, seconds);
    }
    const ThreadCounts all = gwbench::AllThreads(after), ref = gwbench::AllThreads(refAfter);
    PrintRow("all", all - gwbench::AllThreads(before), all.threads, seconds);
    PrintRow("reference", ref - gwbench::AllThreads(refBefore), ref.threads, seconds);
}

struct Figures {
    std::vector<double> app, ref, ratio;
    // The last window's threads.
    ThreadTable before, after, refBefore, refAfter;
    double seconds = 0;
};

Figures Measure(pid_t app, pid_t ref, double seconds, int runs) {
    Figures f;
    for (int i = 0; i < runs; ++i) {
        f.before = gwbench::Threads(app);
        f.refBefore = gwbench::Threads(ref);
        CpuMeter a(app), r(ref);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double ca = a.Cores(), cr = r.Cores();
        f.seconds = a.Seconds();
        f.after = gwbench::Threads(app);
        f.refAfter = gwbench::Threads(ref);
        f.app.push_back(100 * ca);
        f.ref.push_back(100 * cr);
        f.ratio.push_back(cr > 0 ? ca / cr : 0);
    }
    return f;
}

// The figures of one state, and the verdict on its ratio to the reference, with the board thread's
// CPU per wake-up beside the reference's (the last window's).
void Print(gwbench::Verdicts& verdicts, const char* target, const char* what, const Figures& f, double maxRatio) {
    const double ratio = gwbench::Quantile(f.ratio, 0.5);
    std::printf("%s (%s)\n  vex2_app  %s %% of a core\n"
                "  reference %s %% of a core (1000 timed wake-ups a second on one thread)\n"
                "  ratio     %s\n",
                what, gwbench::MachineLoad().c_str(), gwbench::Spread(f.app, "%.3f").c_str(),
                gwbench::Spread(f.ref, "%.3f").c_str(), gwbench::Spread(f.ratio).c_str());
    PrintThreads(f.before, f.after, f.refBefore, f.refAfter, f.seconds);
    const ThreadCounts board = gwbench::ThreadsNamed(f.after, "board") - gwbench::ThreadsNamed(f.before, "board");
    const ThreadCounts ref = gwbench::AllThreads(f.refAfter) - gwbench::AllThreads(f.refBefore);
    verdicts.Judge(ratio <= maxRatio, target,
                   "CPU %.2f times the reference's, median of %zu windows; the board thread %.0f wake-ups/s at "
                   "%.2f us each, the reference %.0f/s at %.2f us (target: at most %.1f times)",
                   ratio, f.ratio.size(), gwbench::WakeUpsPerSecond(board, f.seconds), gwbench::UsPerWakeUp(board),
                   gwbench::WakeUpsPerSecond(ref, f.seconds), gwbench::UsPerWakeUp(ref), maxRatio);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--reference") == 0) gwbench::RunReference();
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    signal(SIGPIPE, SIG_IGN);
    gwbench::Verdicts verdicts;
    std::printf("network: %s; %s\n", gwbench::PrivateNetwork().c_str(), gwbench::MachineLoad().c_str());
    pid_t ref = gwbench::StartReference("/proc/self/exe");
    gwbench::Gateway gw;
    if (!gw.Start()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // start-up done
    std::printf("idle CPU, %d windows of %.1f s each, min/median/max\n", runs, seconds);
    Figures bare = Measure(gw.Pid(), ref, seconds, runs);
    Print(verdicts, "idle, unconfigured", "1. unconfigured, no host on the links", bare, 1.2);
    if (!gw.Configure(100000)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Figures configured = Measure(gw.Pid(), ref, seconds, runs);
    Print(verdicts, "idle, configured",
          "2. configured: both groups, 18 UDP ports each, a host on each link clocking 256 bytes every 100 ms",
          configured, 1.5);
    const bool running = gw.Running();
    verdicts.Judge(running, "gateway still running", "%s", running ? "yes" : "no");
    gw.Stop();
    kill(ref, SIGKILL);
    waitpid(ref, nullptr, 0);
    return verdicts.Finish();
}
