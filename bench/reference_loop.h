// The reference program of the idle benchmarks: 1000 timed wake-ups a second on one thread, what a
// board with a 1 ms tick and nothing to do may cost at most per tick.
#pragma once
#include <sys/types.h>

namespace gwbench {

// `self` run with "--reference" wakes on a timer every millisecond until killed, or until this
// process ends. RunReference is that mode's body; call it from main when argv[1] is "--reference".
pid_t StartReference(const char* self);
[[noreturn]] void RunReference();

}  // namespace gwbench
