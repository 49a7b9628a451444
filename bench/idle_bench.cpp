// The CPU use of an idle vex2_app, measured from /proc beside a reference program in the same
// windows of wall time: the reference wakes on a timer 1000 times a second on one thread, which is
// what a board with a 1 ms tick and nothing to do may cost at most per tick.
//  1. unconfigured: no host on the links, no gate but the SPI gates (target: at most 1.5 times the
//     reference; under 3 % of a core on an idle machine);
//  2. configured: both groups configured through the SPI links, 18 UDP ports each, the two "ipgate"
//     tasks polling every millisecond, and a host on each link clocking 256 filler bytes every
//     100 ms and a keepalive every 0.5 s, which keeps the link up (target: at most 3 times the
//     reference; under 10 % of a core on an idle machine).
// Each state is measured in RUNS windows of SECONDS each; the figures are min/median/max, CPU time
// from the kernel's nanosecond counts (the process CPU clocks; by thread, /proc/PID/task/*/schedstat).
// After each state, the program's threads (by name) over the last window, with their wake-ups a
// second (context switches, voluntary and not, from /proc), CPU share and CPU time per wake-up, and
// how the kernel's tick samples split their time between user and system mode, beside the same for
// the reference (1000 wake-ups a second by construction): the wake-up counts do not depend on the
// machine's load, and the time per wake-up of the program's CPU thread ("board") is to be read
// against the reference's, which the load raises alike.
//
// Usage: idle_bench [SECONDS] [RUNS]
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gateway_support.h"

namespace {

using gwbench::CpuMeter;

// Per thread name: context switches, nanoseconds on a CPU and the tick samples so far.
struct ThreadCounts {
    uint64_t switches = 0, runNs = 0, user = 0, system = 0;  // user and system: CPU ticks
    int threads = 0;
};
using ThreadTable = std::map<std::string, ThreadCounts>;

std::string ReadFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "";
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    return std::string(buf, n);
}

uint64_t Field(const std::string& status, const char* name) {
    size_t at = status.find(name);
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + std::strlen(name), nullptr, 10);
}

ThreadTable Threads(pid_t pid) {
    ThreadTable t;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return t;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/" + e->d_name;
        std::string name = ReadFile(task + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        const std::string status = ReadFile(task + "/status"), stat = ReadFile(task + "/stat");
        unsigned long long utime = 0, stime = 0, runNs = 0;
        if (std::sscanf(ReadFile(task + "/schedstat").c_str(), "%llu", &runNs) != 1) runNs = 0;
        const size_t paren = stat.rfind(')');
        if (paren != std::string::npos) {
            std::sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime);
        }
        ThreadCounts& c = t[name];
        c.switches += Field(status, "\nvoluntary_ctxt_switches:") + Field(status, "nonvoluntary_ctxt_switches:");
        c.runNs += runNs;
        c.user += utime;
        c.system += stime;
        c.threads++;
    }
    closedir(d);
    return t;
}

void PrintThreads(const ThreadTable& before, const ThreadTable& after, const ThreadTable& refBefore,
                  const ThreadTable& refAfter, double seconds) {
    const ThreadCounts zero;
    // Wake-ups a second, % of a core, CPU microseconds per wake-up, and the tick samples in user
    // and system mode.
    auto row = [&](const char* name, int threads, const ThreadCounts& now, const ThreadCounts& was) {
        const double wakes = (double)(now.switches - was.switches), cpu = (double)(now.runNs - was.runNs) / 1e9;
        std::printf("    %-16s x%d %8.1f/s  %6.3f %%  %7.2f us/wake-up  ticks user %4llu system %4llu\n", name, threads,
                    wakes / seconds, 100 * cpu / seconds, wakes > 0 ? 1e6 * cpu / wakes : 0.0,
                    (unsigned long long)(now.user - was.user), (unsigned long long)(now.system - was.system));
    };
    auto sum = [](const ThreadTable& t) {
        ThreadCounts all;
        for (const auto& e : t) {
            all.switches += e.second.switches;
            all.runNs += e.second.runNs;
            all.user += e.second.user;
            all.system += e.second.system;
            all.threads += e.second.threads;
        }
        return all;
    };
    std::printf("  by thread (threads that ended in the window are not in it; ticks of 1/%ld s):\n",
                sysconf(_SC_CLK_TCK));
    for (const auto& e : after) {
        auto b = before.find(e.first);
        row(e.first.c_str(), e.second.threads, e.second, b == before.end() ? zero : b->second);
    }
    const ThreadCounts all = sum(after), allBefore = sum(before);
    row("all", all.threads, all, allBefore);
    const ThreadCounts ref = sum(refAfter), refWas = sum(refBefore);
    row("reference", ref.threads, ref, refWas);
}

struct Figures {
    std::vector<double> app, ref, ratio;
    // The last window's threads.
    ThreadTable before, after, refBefore, refAfter;
    double seconds = 0;
};

Figures Measure(pid_t app, pid_t ref, double seconds, int runs) {
    Figures f;
    ThreadTable before, after, refBefore, refAfter;
    for (int i = 0; i < runs; ++i) {
        before = Threads(app);
        refBefore = Threads(ref);
        CpuMeter a(app), r(ref);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double ca = a.Cores(), cr = r.Cores();
        after = Threads(app);
        refAfter = Threads(ref);
        f.app.push_back(100 * ca);
        f.ref.push_back(100 * cr);
        f.ratio.push_back(cr > 0 ? ca / cr : 0);
    }
    f.before = before;
    f.after = after;
    f.refBefore = refBefore;
    f.refAfter = refAfter;
    f.seconds = seconds;
    return f;
}

// The figures of one state, and the verdict on its ratio to the reference.
void Print(gwbench::Verdicts& verdicts, const char* target, const char* what, const Figures& f, double maxRatio,
           double maxShare) {
    const double ratio = gwbench::Percentile(f.ratio, 0.5);
    std::printf("%s\n  vex2_app  %s %% of a core (on an idle machine it should stay under %.0f %%)\n"
                "  reference %s %% of a core (1000 timed wake-ups a second on one thread)\n"
                "  ratio     %s\n",
                what, gwbench::Spread(f.app, "%.3f").c_str(), maxShare, gwbench::Spread(f.ref, "%.3f").c_str(),
                gwbench::Spread(f.ratio).c_str());
    PrintThreads(f.before, f.after, f.refBefore, f.refAfter, f.seconds);
    verdicts.Judge(ratio <= maxRatio, target,
                   "CPU %.2f times the reference's, median of %zu windows (target: at most %.1f)", ratio,
                   f.ratio.size(), maxRatio);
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
    Print(verdicts, "idle, unconfigured", "1. unconfigured, no host on the links", bare, 1.5, 3);
    if (!gw.Configure(100000)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Figures configured = Measure(gw.Pid(), ref, seconds, runs);
    Print(verdicts, "idle, configured",
          "2. configured: both groups, 18 UDP ports each, a host on each link clocking 256 bytes every 100 ms",
          configured, 3, 10);
    const bool running = gw.Running();
    verdicts.Judge(running, "gateway still running", "%s", running ? "yes" : "no");
    gw.Stop();
    kill(ref, SIGKILL);
    waitpid(ref, nullptr, 0);
    return verdicts.Finish();
}
