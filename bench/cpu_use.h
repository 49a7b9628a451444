// CPU use of a process and of its threads, from the kernel's nanosecond counts: the process CPU
// clock for a whole process, /proc/PID/task/*/schedstat for its threads by name, with their
// wake-ups (context switches) so that a figure can be given per wake-up.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "timing.h"

namespace gwbench {

// CPU seconds (user and system, every thread, ended ones included) that process `pid` has used so
// far, to the nanosecond; 0 when it cannot be read.
double CpuSeconds(pid_t pid);

// A process's CPU use over a stretch of wall time, in cores.
class CpuMeter {
public:
    explicit CpuMeter(pid_t pid) : pid_(pid), cpu0_(CpuSeconds(pid)), t0_(Now()) {}
    double Cores() const { return (CpuSeconds(pid_) - cpu0_) / Seconds(); }
    double Seconds() const { return Now() - t0_; }

private:
    pid_t pid_;
    double cpu0_, t0_;
};

// What the threads of one name have used so far: context switches (voluntary and not: each
// voluntary one ends a wake-up), nanoseconds on a CPU and the kernel's tick samples in user and
// system mode. Threads that ended are not in it.
struct ThreadCounts {
    uint64_t switches = 0, runNs = 0, userTicks = 0, systemTicks = 0;
    int threads = 0;
    ThreadCounts operator-(const ThreadCounts& before) const;
    ThreadCounts& operator+=(const ThreadCounts& other);
};
using ThreadTable = std::map<std::string, ThreadCounts>;

// The threads of process `pid`, by name (empty when it cannot be read).
ThreadTable Threads(pid_t pid);
// All threads of `table` together.
ThreadCounts AllThreads(const ThreadTable& table);
// The threads of `name` in `table` (none: zeros).
ThreadCounts ThreadsNamed(const ThreadTable& table, const std::string& name);

// Over a stretch of `seconds`: wake-ups a second, CPU share in cores and CPU microseconds per
// wake-up of the difference `d` of two readings.
double WakeUpsPerSecond(const ThreadCounts& d, double seconds);
double ThreadCores(const ThreadCounts& d, double seconds);
double UsPerWakeUp(const ThreadCounts& d);

}  // namespace gwbench
