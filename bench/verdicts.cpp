/*
 * Prints one verdict line per judged target and collects the names of the missed ones. Finish then
 * prints a summary with the machine's load and turns the misses into an exit status of 0 or 1.
 */
#include "verdicts.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace gwbench {

bool Verdicts::Judge(bool met, const std::string& target, const char* detail, ...) {
    char text[768];
    va_list args;
    va_start(args, detail);
    // A formatted detail longer than 767 characters is cut short.
    std::vsnprintf(text, sizeof(text), detail, args);
    va_end(args);
    std::printf("verdict: %s: %s: %s\n", target.c_str(), text, met ? "met" : "NOT met");
    // The line is flushed at once, so it is not left in a buffer when output goes to a pipe.
    std::fflush(stdout);
    ++judged_;
    if (!met) missed_.push_back(target);
    return met;
}

int Verdicts::Finish() {
    if (missed_.empty()) {
        std::printf("verdicts: all %d targets met", judged_);
    } else {
        std::printf("verdicts: %zu of %d targets NOT met:", missed_.size(), judged_);
        for (size_t i = 0; i < missed_.size(); ++i) std::printf("%s %s", i ? ";" : "", missed_[i].c_str());
    }
    std::printf(" (%s)\n", MachineLoad().c_str());
    std::fflush(stdout);
    return missed_.empty() ? 0 : 1;
}

std::string MachineLoad() {
    double load[3] = {-1, -1, -1};
    // When the file cannot be opened, all three figures print as -1.00; a short read resets only
    // the first figure.
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    char text[128];
    std::snprintf(text, sizeof(text), "load average %.2f %.2f %.2f over 1, 5, 15 min on %ld cores", load[0], load[1],
                  load[2], sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

}  // namespace gwbench
