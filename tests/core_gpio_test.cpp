// GPIO pins on the simulated GPIO banks.
#include <gtest/gtest.h>

#include "board_support.h"
#include "gpiodrvapl.h"
#include "host/board.h"
#include "host/kernel.h"

namespace {

class GpioTest : public ::testing::Test {
protected:
    void SetUp() override { host::KernelConfigure(host::TimeMode::Virtual); }
};

TEST_F(GpioTest, HealthLedIsAnOutputDrivenHighAndToggles) {
    GpioDrv led;
    led.Config(HEALTH_LED);
    EXPECT_TRUE(host::gpio::IsOutput(5, 12));
    EXPECT_EQ(host::gpio::PadLevel(5, 12), 1);
    led.Toggle();
    EXPECT_EQ(host::gpio::PadLevel(5, 12), 0);
    led.Toggle();
    EXPECT_EQ(host::gpio::PadLevel(5, 12), 1);
    // The level is driven before the pin becomes an output: it never shows low before the first
    // toggle.
    auto trace = host::gpio::Trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].level, 1);
    EXPECT_EQ(trace[1].level, 0);
    EXPECT_EQ(trace[2].level, 1);
    for (const auto& e : trace) {
        EXPECT_EQ(e.bank, 5);
        EXPECT_EQ(e.pin, 12);
    }
}

TEST_F(GpioTest, TheRecordInMemoryKeepsOnlyTheLatestChanges) {
    // The router toggles a test point for every message: what is kept of the changes must not grow
    // with the run.
    GpioDrv tp;
    tp.Config(TEST_POINT5);  // low
    const size_t toggles = 3 * host::gpio::kTraceDepth;
    for (size_t i = 0; i < toggles; ++i) tp.Toggle();
    auto trace = host::gpio::Trace();
    ASSERT_EQ(trace.size(), host::gpio::kTraceDepth);
    // Oldest first, the last one the level the pin drives now.
    for (size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].level, (int)((toggles - trace.size() + 1 + i) & 1)) << i;
        EXPECT_EQ(trace[i].pin, 29);
    }
    EXPECT_EQ(trace.back().level, host::gpio::PadLevel(4, 29));
}

TEST_F(GpioTest, ToggleFollowsTheOutputLatchNotThePad) {
    // An input pin's pad can differ from its latch; Toggle reads the latch.
    GpioDrv tp;
    tp.Config(TEST_POINT5);  // output, low
    tp.Set();
    tp.Write(0);
    EXPECT_EQ(host::gpio::PadLevel(4, 29), 0);
    tp.Write(1);
    EXPECT_EQ(host::gpio::PadLevel(4, 29), 1);
    tp.Write(7);  // anything but 1 drives low
    EXPECT_EQ(host::gpio::PadLevel(4, 29), 0);
    tp.Toggle();
    EXPECT_EQ(host::gpio::PadLevel(4, 29), 1);

    GpioDrv in;
    in.Config(0x10000 | 0x503);  // GPIO4 pin 3 as an input
    EXPECT_FALSE(host::gpio::IsOutput(4, 3));
    host::gpio::SetInputLevel(4, 3, 1);
    EXPECT_EQ(in.Read(), 1u);
    host::gpio::SetInputLevel(4, 3, 0);
    EXPECT_EQ(in.Read(), 0u);
}

TEST_F(GpioTest, EachModuleIsEnabledOnce) {
    GpioDrv a, b, c;
    a.Config(M0_SP336E_U8);
    b.Config(M1_SP336E_U8);
    c.Config(M0_SP336E_U9);
    EXPECT_EQ(host::gpio::EnableCount(3), 1);
    EXPECT_EQ(host::gpio::EnableCount(5), 0);
}

class GpioBadWordTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GpioBadWordTest, IsFatal) {
    EXPECT_EXIT(
        {
            host::KernelConfigure(host::TimeMode::Virtual);
            testboard::OpenFatalLineUart();
            GpioDrv pin;
            pin.Config(GetParam());
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "FATAL ERROR: code= -20 module= \\.\\./gpiodrvapl file= \\.\\./gpiodrvapl line= 169");
}

// Port 0 and port 7 name no module; pin 32 and above do not exist.
INSTANTIATE_TEST_SUITE_P(Words, GpioBadWordTest, ::testing::Values(0x8000Cu, 0x8070Cu, 0x80620u, 0x806FFu, 0x80000u));

}  // namespace
