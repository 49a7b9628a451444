// The host's clock as the benchmarks read it, and waiting for traffic on its way to arrive.
#pragma once
#include <cstdint>
#include <functional>

namespace gwbench {

// Host monotonic clock in seconds.
double Now();
// Waits until `count` has not changed for `quietS` seconds (looked at every `quietS`), `maxS` at
// most: until what is still on its way has arrived. Returns the seconds it waited.
double WaitQuiet(const std::function<uint64_t()>& count, double quietS, double maxS);

}  // namespace gwbench
