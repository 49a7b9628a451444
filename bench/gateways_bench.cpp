// Many gateways on one machine: GATEWAYS (8) configured idle vex2_app at once, each in a network
// namespace of its own, in the configured state of idle_bench (both groups, 18 UDP ports each, the
// two "ipgate" tasks polling every millisecond, a host on each link clocking 256 filler bytes every
// 100 ms and a keepalive every 0.5 s), beside as many copies of the reference program (1000 timed
// wake-ups a second on one thread each). Their CPU, from the kernel's nanosecond counts, in RUNS (3)
// windows of SECONDS (3) each, min/median/max: per gateway and per reference loop, the ratio of the
// two (target: at most 1.5, the configured target of idle_bench), and how many of each fit on a core
// (one core over the CPU of one); and the gateways' board threads' wake-ups and CPU per wake-up
// beside the reference loops'. Other work on the machine raises both alike.
//
// It needs network namespaces (as root). What it makes goes with it however it ends: the
// namespaces have no name and vanish with the last process in them; every gateway gets SIGTERM
// when this program ends (and removes its run files), the references SIGKILL; Ctrl-C, SIGTERM and
// SIGHUP end the measuring at once and clean up the same way.
//
// Usage: gateways_bench [GATEWAYS] [SECONDS] [RUNS]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "cpu_use.h"
#include "gateway.h"
#include "network.h"
#include "quantiles.h"
#include "reference_loop.h"
#include "verdicts.h"

namespace {

volatile sig_atomic_t gStop = 0;

void OnSignal(int) {
    gStop = 1;
}

// Sleeps `seconds` unless a signal ends the run first; false then.
bool Sleep(double seconds) {
    const double end = gwbench::Now() + seconds;
    while (!gStop && gwbench::Now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !gStop;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--reference") == 0) gwbench::RunReference();
    const int count = argc > 1 ? std::atoi(argv[1]) : 8;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    if (count < 1 || seconds <= 0 || runs < 1) {
        std::fprintf(stderr, "usage: gateways_bench [GATEWAYS] [SECONDS] [RUNS]\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::printf("%d configured idle gateways, each in a network namespace of its own, beside %d reference loops; "
                "%s\n",
                count, count, gwbench::MachineLoad().c_str());

    gwbench::Verdicts verdicts;
    std::vector<std::unique_ptr<gwbench::Gateway>> gateways;
    std::vector<pid_t> refs;
    auto cleanUp = [&] {
        gateways.clear();
        for (pid_t pid : refs) kill(pid, SIGKILL);
        for (pid_t pid : refs) waitpid(pid, nullptr, 0);
        refs.clear();
    };
    for (int i = 0; i < count && !gStop; ++i) {
        bool made = false;
        gwbench::PrivateNetwork(&made);
        if (!made) {
            std::fprintf(stderr, "gateways_bench: needs network namespaces of its own (run it as root)\n");
            cleanUp();
            return 2;
        }
        gateways.push_back(std::make_unique<gwbench::Gateway>());
        if (!gateways.back()->Start() || !gateways.back()->Configure(100000)) {
            std::fprintf(stderr, "gateways_bench: gateway %d did not come up\n", i + 1);
            cleanUp();
            return 1;
        }
    }
    for (int i = 0; i < count && !gStop; ++i) refs.push_back(gwbench::StartReference("/proc/self/exe"));

    std::vector<double> perGateway, perRef, ratio, gatewaysPerCore, refsPerCore, lastWindow;
    // The last window's board threads of all gateways, and all reference loops.
    gwbench::ThreadCounts boards, loops;
    double window = 0;
    bool measured = Sleep(1);  // the hosts' first passes and the references' start are done
    for (int run = 0; run < runs && measured; ++run) {
        std::vector<gwbench::CpuMeter> apps, references;
        gwbench::ThreadCounts boards0, loops0;
        for (auto& gw : gateways) {
            apps.emplace_back(gw->Pid());
            boards0 += gwbench::ThreadsNamed(gwbench::Threads(gw->Pid()), "board");
        }
        for (pid_t pid : refs) {
            references.emplace_back(pid);
            loops0 += gwbench::AllThreads(gwbench::Threads(pid));
        }
        measured = Sleep(seconds);
        window = apps.empty() ? 0 : apps.front().Seconds();
        boards = loops = gwbench::ThreadCounts{};
        for (auto& gw : gateways) boards += gwbench::ThreadsNamed(gwbench::Threads(gw->Pid()), "board");
        for (pid_t pid : refs) loops += gwbench::AllThreads(gwbench::Threads(pid));
        boards = boards - boards0;
        loops = loops - loops0;
        double app = 0, ref = 0;
        lastWindow.clear();
        for (const auto& m : apps) {
            const double cores = m.Cores();
            lastWindow.push_back(100 * cores);
            app += cores;
        }
        for (const auto& m : references) ref += m.Cores();
        app /= count;
        ref /= count;
        perGateway.push_back(100 * app);
        perRef.push_back(100 * ref);
        ratio.push_back(ref > 0 ? app / ref : 0);
        gatewaysPerCore.push_back(app > 0 ? 1 / app : 0);
        refsPerCore.push_back(ref > 0 ? 1 / ref : 0);
    }
    if (!measured) {
        std::printf("interrupted: the gateways and references end now\n");
        cleanUp();
        return 1;
    }
    std::printf("CPU, %d windows of %.1f s each, min/median/max\n", runs, seconds);
    std::printf("  per gateway        %s %% of a core (the %d gateways in the last window: %s)\n",
                gwbench::Spread(perGateway).c_str(), count, gwbench::Spread(lastWindow).c_str());
    std::printf("  per reference loop %s %% of a core (1000 timed wake-ups a second on one thread)\n",
                gwbench::Spread(perRef).c_str());
    std::printf("  on one core fit    %s configured idle gateways, against %s reference loops\n",
                gwbench::Spread(gatewaysPerCore, "%.1f").c_str(), gwbench::Spread(refsPerCore, "%.1f").c_str());
    const double median = gwbench::Quantile(ratio, 0.5);
    verdicts.Judge(median <= 1.5, "configured idle gateway beside the reference",
                   "ratio %s, median %.2f; in the last window a board thread %.0f wake-ups/s at %.2f us each, a "
                   "reference loop %.0f/s at %.2f us (target: at most 1.5)",
                   gwbench::Spread(ratio).c_str(), median, gwbench::WakeUpsPerSecond(boards, window) / count,
                   gwbench::UsPerWakeUp(boards), gwbench::WakeUpsPerSecond(loops, window) / count,
                   gwbench::UsPerWakeUp(loops));
    int running = 0;
    std::vector<double> slipped;
    for (auto& gw : gateways) {
        running += gw->Running();
        const double ms = gwbench::SlippedMs(gw->Stop());
        if (ms >= 0) slipped.push_back(ms);
    }
    std::printf("board time slipped behind wall time, min/median/max over the gateways: %s ms\n",
                gwbench::Spread(slipped, "%.0f").c_str());
    verdicts.Judge(running == count, "every gateway still running", "%d of %d", running, count);
    cleanUp();
    return verdicts.Finish();
}
