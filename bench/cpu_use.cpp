/*
 * Measures the CPU use of a process and of its threads. CpuSeconds reads the process CPU clock.
 * Threads walks /proc/PID/task and sums each thread's context switches, run nanoseconds and user
 * and system ticks under its name. Two readings are subtracted with operator-, and the rates per
 * second and per wake-up are taken from that difference.
 */
#include "cpu_use.h"

#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gwbench {

double CpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec t{};
    // If either call fails, for example because the process has already ended, the result is 0.
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

ThreadCounts ThreadCounts::operator-(const ThreadCounts& b) const {
    ThreadCounts d = *this;
    d.switches -= b.switches;
    d.runNs -= b.runNs;
    d.userTicks -= b.userTicks;
    d.systemTicks -= b.systemTicks;
    return d;
}

// threads is summed here but keeps the later reading's value in operator-, so a difference still
// carries the current number of threads.
ThreadCounts& ThreadCounts::operator+=(const ThreadCounts& o) {
    switches += o.switches;
    runNs += o.runNs;
    userTicks += o.userTicks;
    systemTicks += o.systemTicks;
    threads += o.threads;
    return *this;
}

namespace {

std::string ReadFile(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "";
    char buf[4096];
    // One read of at most 4095 bytes; a longer file is cut off there, and a file that cannot be
    // opened gives an empty string.
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    return std::string(buf, n);
}

uint64_t Field(const std::string& status, const char* name) {
    size_t at = status.find(name);
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + std::strlen(name), nullptr, 10);
}

}  // namespace

ThreadTable Threads(pid_t pid) {
    ThreadTable t;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return t;
    while (dirent* e = readdir(d)) {
        // Skips "." and "..".
        if (e->d_name[0] == '.') continue;
        const std::string task = dir + "/" + e->d_name;
        std::string name = ReadFile(task + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        const std::string status = ReadFile(task + "/status"), stat = ReadFile(task + "/stat");
        unsigned long long utime = 0, stime = 0, runNs = 0;
        // The first field of schedstat is nanoseconds spent on a CPU; when it cannot be read, it
        // counts as 0.
        if (std::sscanf(ReadFile(task + "/schedstat").c_str(), "%llu", &runNs) != 1) runNs = 0;
        // The name in parentheses may contain spaces, so fields are counted from the last ')'. The
        // scan skips the state and ten more fields, then reads utime and stime, fields 14 and 15.
        const size_t paren = stat.rfind(')');
        if (paren != std::string::npos) {
            std::sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime);
        }
        ThreadCounts c;
        // The leading newline keeps the first search from landing inside
        // nonvoluntary_ctxt_switches, which ends with the same words.
        c.switches = Field(status, "\nvoluntary_ctxt_switches:") + Field(status, "nonvoluntary_ctxt_switches:");
        c.runNs = runNs;
        c.userTicks = utime;
        c.systemTicks = stime;
        c.threads = 1;
        // Threads with the same name add up into one entry, and threads counts how many there
        // were.
        t[name] += c;
    }
    closedir(d);
    return t;
}

ThreadCounts AllThreads(const ThreadTable& table) {
    ThreadCounts all;
    for (const auto& e : table) all += e.second;
    return all;
}

ThreadCounts ThreadsNamed(const ThreadTable& table, const std::string& name) {
    const auto at = table.find(name);
    return at == table.end() ? ThreadCounts{} : at->second;
}

double WakeUpsPerSecond(const ThreadCounts& d, double seconds) {
    return seconds > 0 ? (double)d.switches / seconds : 0;
}

double ThreadCores(const ThreadCounts& d, double seconds) {
    return seconds > 0 ? (double)d.runNs / 1e9 / seconds : 0;
}

double UsPerWakeUp(const ThreadCounts& d) {
    // For example, 2,000,000 ns over 100 switches gives 20 µs per wake-up; with no switches the
    // result is 0.
    return d.switches ? (double)d.runNs / 1e3 / (double)d.switches : 0;
}

}  // namespace gwbench
