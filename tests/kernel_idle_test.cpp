// The idle loop's passes give the CPU-load meter what it would measure on the board.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>

#include "cpuloadapl.h"
#include "host/kernel.h"

namespace {

// Busy for `a` ticks out of every 10 (polling the tick count, as a busy task would), then sleeps.
void PartlyBusy(xdc_UArg a, xdc_UArg) {
    for (;;) {
        uint32_t t0 = ti_sysbios_knl_Clock_getTicks__E();
        while (ti_sysbios_knl_Clock_getTicks__E() - t0 < a) {}
        ti_sysbios_knl_Task_sleep__E(10 - (uint32_t)a);
    }
}

struct LoadCase {
    const char* name;
    host::TimeMode mode;
    int busyTicksOf10;  // -1: no busy task
    uint32_t minLoad;
    uint32_t maxLoad;
};

// The case's name, so that the test's listing does not show the record's bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class IdleLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(IdleLoadTest, MeterReadsTheShareOfBusyTime) {
    const LoadCase& c = GetParam();
    host::KernelConfigure(c.mode);
    CpuLoad::Init();
    if (c.busyTicksOf10 >= 0) {
        ti_sysbios_knl_Task_Params p;
        ti_sysbios_knl_Task_Params_init(&p);
        p.priority = 3;
        p.arg0 = (xdc_UArg)c.busyTicksOf10;
        ti_sysbios_knl_Task_create(PartlyBusy, &p, nullptr);
    }
    host::RunFor(2100);
    EXPECT_GE(CpuLoad::GetLoad(), c.minLoad);
    EXPECT_LE(CpuLoad::GetLoad(), c.maxLoad);
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleLoadTest,
                         ::testing::Values(LoadCase{"IdleVirtual", host::TimeMode::Virtual, -1, 0, 2},
                                           LoadCase{"FifthBusyVirtual", host::TimeMode::Virtual, 2, 15, 25},
                                           LoadCase{"IdleReal", host::TimeMode::Real, -1, 0, 20}),
                         [](const ::testing::TestParamInfo<LoadCase>& param) { return std::string(param.param.name); });

}  // namespace
