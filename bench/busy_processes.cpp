/*
 * Starts child processes that each spin on a CPU, as a load for a benchmark condition. The
 * constructor forks them and Stop kills and reaps them. Cores gives the default count, Condition
 * words the condition, and TakeBusyOption takes --busy=N out of argv before the other options are
 * read.
 */
#include "busy_processes.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "verdicts.h"

namespace gwbench {

int Cores() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell, so at least one core is reported.
    return n > 0 ? (int)n : 1;
}

BusyProcesses::BusyProcesses(int count) {
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);  // the benchmark ended before the line above
            volatile uint64_t x = 0;
            // The volatile keeps the compiler from dropping the endless loop, so the child stays
            // runnable on a CPU.
            for (;;) x = (uint64_t)x + 1;
        }
        // A failed fork (-1) is skipped, so Count can come out below `count`.
        if (pid > 0) pids_.push_back(pid);
    }
}

void BusyProcesses::Stop() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
}

std::string Condition(int busy) {
    const std::string load = MachineLoad();
    if (busy == 0) return "the machine as it is, " + load;
    // For example, 3 busy on 8 cores gives "beside 3 busy processes (on 8 cores), load average
    // ...".
    const std::string count = busy == Cores() ? "one per core" : "on " + std::to_string(Cores()) + " cores";
    return "beside " + std::to_string(busy) + " busy processes (" + count + "), " + load;
}

int TakeBusyOption(int& argc, char** argv, int fallback) {
    int busy = fallback;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--busy=", 7) == 0) {
            busy = std::atoi(argv[i] + 7);
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    // For example, prog --busy=4 x leaves argc 2 and argv {prog, x, null}; a negative N comes back
    // as 0.
    argv[argc] = nullptr;
    return busy < 0 ? 0 : busy;
}

}  // namespace gwbench
