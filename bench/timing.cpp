/*
 * Reads the steady clock in seconds and waits for a counter to settle.
 */
#include "timing.h"

#include <chrono>
#include <thread>

namespace gwbench {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double WaitQuiet(const std::function<uint64_t()>& count, double quietS, double maxS) {
    const double from = Now();
    // The loop stops at the first look that finds the count unchanged. maxS is checked only
    // between sleeps, so the wait can overrun by up to one quietS.
    for (uint64_t last = count(); Now() - from < maxS;) {
        std::this_thread::sleep_for(std::chrono::duration<double>(quietS));
        const uint64_t now = count();
        if (now == last) break;
        last = now;
    }
    return Now() - from;
}

}  // namespace gwbench
