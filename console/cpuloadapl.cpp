// CPU-load meter. Each idle pass stamps the cycle counter; the shortest gap seen between two passes
// is the cost of one uninterrupted pass, so (passes x shortest gap) estimates the idle cycles of a
// window, and the rest of the window was busy.
#include "cpuloadapl.h"

#include <ti/sysbios/hal/Hwi.h>
#include <xdc/runtime/Timestamp.h>

#include "exmapl.h"

static const char* const _MODULE_ = "../cpuloadapl";

static uint32_t cpuLoad = 0;
static uint32_t cyclesCount = 0;
static uint32_t startCycle = 0;
static uint32_t minCyclesCount = 0xFFFFFFFF;
static uint32_t runCount = 0;

void CpuLoad::Init() {
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    cpuLoad = 0;
    cyclesCount = 0;
    startCycle = xdc_runtime_Timestamp_get32__E();
    minCyclesCount = 0xFFFFFFFF;
    runCount = 0;
    ti_sysbios_hal_Hwi_restore(key);
}

uint32_t CpuLoad::GetLoad() {
    return cpuLoad;
}

void CpuLoad::Calculate() {
    uint32_t cycle = xdc_runtime_Timestamp_get32__E();
    uint32_t delta = cycle - startCycle;
    startCycle = cycle;
    if (delta != 0 && delta < minCyclesCount) minCyclesCount = delta;
    runCount += 1;
    cyclesCount += delta;

    xdc_runtime_Types_FreqHz freq;
    xdc_runtime_Timestamp_getFreq__E(&freq);
    if (freq.hi != 0) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 146);
    uint32_t window = (freq.lo / 1000) * BENCHMARK_WINDOW_IN_MS;
    if (cyclesCount < window) return;

    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    uint32_t idle = minCyclesCount * runCount;
    // The product can exceed 32 bits only when it exceeds the window too: clamp either way.
    if ((uint64_t)minCyclesCount * runCount > cyclesCount) idle = cyclesCount;
    if (cyclesCount > 0x1000000) {
        // Both operands scaled down by 128 so that the product by 100 stays within 32 bits; half the
        // divisor rounds to the nearest percent.
        cpuLoad = (((cyclesCount - idle) >> 7) * 100 + (cyclesCount >> 8)) / (cyclesCount >> 7);
    } else if (cyclesCount == 0) {
        cpuLoad = 0;
    } else {
        cpuLoad = 100 - ((idle * 100 + cyclesCount / 2) / cyclesCount);
    }
    runCount = 0;
    cyclesCount = 0;
    ti_sysbios_hal_Hwi_restore(key);
}

extern "C" void cpuloadIdleFunc(void) {
    CpuLoad::Calculate();
}
