// CPU-load meter: measures, from the kernel's idle loop, the share of each window of about one
// second of CPU cycles that was not spent in idle passes.
#pragma once
#include <stdint.h>

const uint32_t BENCHMARK_WINDOW_IN_MS = 1000;
const uint32_t MIN_IDLE_CYCLES = 0;

class CpuLoad {
public:
    // A timestamp frequency of 2^32 Hz or more is fatal.
    static void Init();
    // Load of the last evaluated window in percent; 0 before the first.
    static uint32_t GetLoad();
    // One sample, on every idle pass; evaluates a window once it is complete.
    static void Calculate();
};

// The first idle function of the kernel configuration.
extern "C" void cpuloadIdleFunc(void);
