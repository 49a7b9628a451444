// The fatal-error line, the kernel's output hooks and the watchdog that resets the board.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <hw_types.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/System.h>

#include "board_support.h"
#include "exmapl.h"
#include "host/board.h"
#include "host/kernel.h"
#include "wdtdrvapl.h"

namespace {

// At the reset, writes everything UART 0 sent as "SENT<...>" on stderr, control bytes escaped, so
// that a death test can match the output byte for byte, then the last watchdog trigger value.
void DumpUart0AtReset(const char*) {
    std::fprintf(stderr, "SENT<%s>\nTRIGGER<%u>\n", testboard::Escaped(host::uart::Sent(0)).c_str(),
                 host::wdt::TriggerValue());
}

// `text` as a POSIX regular expression matching it literally.
std::string Quote(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

const std::string kPoolLine = "\r\nFATAL ERROR: code= -30 module= ../bdpoolapl file= ../bdpoolapl line= 132";

class ExmDeathTest : public ::testing::Test {
protected:
    static void Board() {
        host::KernelConfigure(host::TimeMode::Virtual);
        host::SetResetHandler(DumpUart0AtReset);
    }
};

TEST_F(ExmDeathTest, FatalLineByteForByteThenTheWatchdogResets) {
    EXPECT_EXIT(
        {
            Board();
            testboard::OpenFatalLineUart();
            WtdDrv::Init();
            exmFatalError(EC_ERROR_BD_POOL_EMPTY, "../bdpoolapl", "../bdpoolapl", 132);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        // The fatal path restarted the watchdog once: the first restart after Init writes 1.
        "watchdog expired.*SENT<" + Quote(testboard::Escaped(kPoolLine)) + ">\nTRIGGER<1>");
}

TEST_F(ExmDeathTest, BeforeTheConsoleOpensTheLineIsCutAtAFullFifo) {
    // UART 0 not open: the bytes that find the FIFO full are given up (64 in the FIFO, one in the
    // shift register), and the board still resets.
    EXPECT_EXIT(
        {
            Board();
            exmFatalError(EC_ERROR_BD_POOL_EMPTY, "../bdpoolapl", "../bdpoolapl", 132);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "SENT<" + Quote(testboard::Escaped(kPoolLine.substr(0, 65))) + ">");
}

TEST_F(ExmDeathTest, KernelAbortPrintsItsTextThenTheFatalLine) {
    EXPECT_EXIT(
        {
            Board();
            testboard::OpenFatalLineUart();
            xdc_runtime_System_abort__E("out of stack\n");
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "SENT<" +
            Quote(testboard::Escaped("out of stack\r\n\r\nFATAL ERROR: code= -3 module= ../exmapl file= ../exmapl "
                                     "line= 139")) +
            ">");
}

TEST_F(ExmDeathTest, KernelExitEndsInTheFatalPath) {
    EXPECT_EXIT(
        {
            Board();
            testboard::OpenFatalLineUart();
            xdc_runtime_System_exit__E(5);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "SENT<" + Quote(testboard::Escaped("\r\nFATAL ERROR: code= -2 module= ../exmapl file= ../exmapl line= 121")) +
            ">");
}

TEST_F(ExmDeathTest, FatalInATaskStopsEveryOtherTask) {
    // A higher-priority task that wakes every tick would print; once the fatal path masks
    // interrupts, nothing else runs until the reset.
    EXPECT_EXIT(
        {
            Board();
            testboard::OpenFatalLineUart();
            WtdDrv::Init();
            ti_sysbios_knl_Task_Params p;
            ti_sysbios_knl_Task_Params_init(&p);
            p.priority = 5;
            ti_sysbios_knl_Task_create(
                [](xdc_UArg, xdc_UArg) {
                    for (;;) {
                        ti_sysbios_knl_Task_sleep__E(1);
                        xdc_runtime_System_printf__E("tick");
                    }
                },
                &p, nullptr);
            p.priority = 1;
            ti_sysbios_knl_Task_create(
                [](xdc_UArg, xdc_UArg) {
                    ti_sysbios_knl_Task_sleep__E(3);
                    exmFatalError(EC_ERROR_INVALID_SWITCH, "../router", "../router", 7);
                },
                &p, nullptr);
            host::RunFor(100);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "SENT<(tick){2,3}" +
            Quote(testboard::Escaped("\r\nFATAL ERROR: code= -23 module= ../router file= ../router line= 7")) + ">");
}

TEST(ExmTest, KernelMessagesGoToUart0WithCrLf) {
    host::KernelConfigure(host::TimeMode::Virtual);
    testboard::OpenFatalLineUart();
    xdc_runtime_System_printf__E("eth0 %d\nup\n", 1);
    host::uart::DrainAll();
    EXPECT_EQ(host::uart::Sent(0), "eth0 1\r\nup\r\n");
}

class WdtTest : public ::testing::Test {
protected:
    void SetUp() override { host::KernelConfigure(host::TimeMode::Virtual); }
};

TEST_F(WdtTest, InitStartsTheTimerAndEachRestartWritesTheNextTrigger) {
    EXPECT_FALSE(host::wdt::Running());
    WtdDrv::Init();
    EXPECT_TRUE(host::wdt::Running());
    EXPECT_EQ(host::wdt::TriggerValue(), RELOAD_COUNT_VALUE);
    for (uint32_t i = 1; i <= 3; ++i) {
        WtdDrv::Restart();
        EXPECT_EQ(host::wdt::TriggerValue(), i);
    }
    // Every write waited for its pending bit: none was lost.
    EXPECT_EQ(host::wdt::LostWrites(), 0);
    // A reload gives the load register's 0x50000 counts at 32768 Hz.
    uint64_t left = host::wdt::NsToExpiry();
    EXPECT_GT(left, 9990000000ull);
    EXPECT_LE(left, 10000000000ull);
}

TEST_F(WdtTest, AWriteWhileThePreviousIsPendingIsLost) {
    WtdDrv::Init();
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WTGR, 1);
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WTGR, 2);
    EXPECT_EQ(host::wdt::LostWrites(), 1);
    EXPECT_EQ(host::wdt::TriggerValue(), 1u);
}

TEST_F(WdtTest, RestartsEverySecondKeepTheBoardAlive) {
    WtdDrv::Init();
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    ti_sysbios_knl_Task_create(
        [](xdc_UArg, xdc_UArg) {
            for (;;) {
                WtdDrv::Restart();
                ti_sysbios_knl_Task_sleep__E(1000);
            }
        },
        &p, nullptr);
    host::RunFor(60000);
    EXPECT_TRUE(host::wdt::Running());
}

TEST_F(WdtTest, WithoutRestartsTheWatchdogResetsTheBoardAfterTenSeconds) {
    EXPECT_EXIT(
        {
            host::KernelConfigure(host::TimeMode::Virtual);
            WtdDrv::Init();
            host::RunFor(9990);
            std::fprintf(stderr, "alive at %u\n", ti_sysbios_knl_Clock_getTicks__E());
            host::RunFor(100);
            std::fprintf(stderr, "still alive\n");
        },
        ::testing::ExitedWithCode(host::kResetExitStatus), "alive at 9990\n.*watchdog expired");
}

}  // namespace
