/*
 * A forked child re-executes this program in its --reference mode, which sleeps to absolute
 * deadlines one millisecond apart.
 */
#include "reference_loop.h"

#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace gwbench {

pid_t StartReference(const char* self) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child is killed when its parent ends, so the endless loop never outlives the
        // benchmark.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(self, self, "--reference", (char*)nullptr);
        _exit(127);
    }
    return pid;
}

void RunReference() {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

}  // namespace gwbench
