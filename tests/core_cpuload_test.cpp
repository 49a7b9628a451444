// The CPU-load meter, driven with chosen cycle counts.
#include <gtest/gtest.h>

#include <ti/sysbios/knl/Idle.h>

#include "board_support.h"
#include "cpuloadapl.h"
#include "host/kernel.h"

namespace {

// Cycles of one window at 600 MHz.
constexpr uint32_t kWindow = 600000000;

class CpuLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual);
        testboard::SetNextCycleCount((uint32_t)base);
        CpuLoad::Init();
        now = base;
    }
    // One idle pass `delta` cycles after the previous stamp.
    void Pass(uint32_t delta) {
        now += delta;
        testboard::SetNextCycleCount((uint32_t)now, (uint32_t)(now >> 32));
        CpuLoad::Calculate();
    }
    uint64_t base = 1000;
    uint64_t now = 0;
};

TEST_F(CpuLoadTest, ZeroUntilTheFirstWindowIsComplete) {
    Pass(50000000);
    Pass(kWindow - 50000001);
    EXPECT_EQ(CpuLoad::GetLoad(), 0u);
}

struct WindowCase {
    const char* name;
    std::vector<uint32_t> deltas;  // idle passes of one window
    uint32_t load;
    uint64_t hz = 600000000;  // frequency the cycle counter reports
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.name;
}

class CpuLoadWindowTest : public CpuLoadTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(CpuLoadWindowTest, LoadOfTheWindow) {
    host::SetTimestampFrequency(GetParam().hz);
    for (uint32_t d : GetParam().deltas) Pass(d);
    EXPECT_EQ(CpuLoad::GetLoad(), GetParam().load);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuLoadWindowTest,
    ::testing::Values(
        // 600,000,000 cycles of which 3 passes x 50,000,000 were idle: 75 %.
        WindowCase{"WorkedExample", {50000000, 50000000, 500000000}, 75},
        // Every pass as short as the shortest: nothing but idle passes.
        WindowCase{"FullyIdle", {100000000, 100000000, 100000000, 100000000, 100000000, 100000000}, 0},
        // Two passes at the same cycle count do not lower the shortest gap but count as passes:
        // the idle estimate (8 x 100,000,000) exceeds the window and is clamped, never negative.
        WindowCase{"IdleEstimateClamped", {100000000, 0, 0, 100000000, 100000000, 100000000, 100000000, 100000000}, 0},
        // 47 passes x 100,000,000 is beyond 32 bits (it would wrap to 405,032,704, below the window):
        // still clamped to the window, not taken as a third of it.
        WindowCase{"IdleEstimateBeyond32Bits",
                   [] {
                       std::vector<uint32_t> d(42, 0);
                       d[0] = 100000000;
                       d.insert(d.end(), 5, 100000000);
                       return d;
                   }(),
                   0},
        // Busy 74.6 %: rounded to the nearest percent, not cut.
        WindowCase{"RoundedToTheNearestPercent", {76200000, 523800000}, 75},
        // A cycle counter slower than about 16.8 MHz: its 10,000,000-cycle window takes the unscaled
        // formula, 100 minus the idle share (29.6 %) rounded.
        WindowCase{"SlowCounter", {1480000, 8520000}, 70, 10000000},
        // Below 1 kHz the window is 0 cycles: a pass without cycles ends a window without dividing
        // by zero.
        WindowCase{"NoCyclesAtAll", {0}, 0, 500},
        // One long busy stretch after a single short pass: near 100 %.
        WindowCase{"BusyStretch", {1000, kWindow}, 100}),
    [](const ::testing::TestParamInfo<WindowCase>& param) { return std::string(param.param.name); });

TEST_F(CpuLoadTest, NextWindowKeepsTheShortestPassLearnt) {
    Pass(50000000);
    Pass(50000000);
    Pass(500000000);
    ASSERT_EQ(CpuLoad::GetLoad(), 75u);
    // Second window: 12 passes of 50,000,000 = all idle at the cost learnt in the first.
    for (int i = 0; i < 12; ++i) Pass(50000000);
    EXPECT_EQ(CpuLoad::GetLoad(), 0u);
}

TEST_F(CpuLoadTest, AGapLongerThanTheCounterWrapIsCountedModulo) {
    Pass(1000);
    // 2^32 + 600,000,000 cycles (about 8.2 s): counted as 600,000,000 busy cycles.
    now += 1ull << 32;
    Pass(kWindow);
    EXPECT_EQ(CpuLoad::GetLoad(), 100u);
}

TEST_F(CpuLoadTest, ACounterOf4GHzOrMoreIsFatalAtTheFirstPass) {
    EXPECT_EXIT(
        {
            testboard::OpenFatalLineUart();
            host::SetTimestampFrequency(1ull << 32);
            Pass(1000);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "FATAL ERROR: code= -20 module= \\.\\./cpuloadapl file= \\.\\./cpuloadapl line= 146");
}

TEST(CpuLoadConfigTest, MeterIsTheFirstIdleFunction) {
    ASSERT_GE(ti_sysbios_knl_Idle_funcList__N, 1u);
    EXPECT_EQ(ti_sysbios_knl_Idle_funcList__A[0], &cpuloadIdleFunc);
}

}  // namespace
