// Start-up and the task "main": the firmware's main runs in this process, on the simulated board.
#define main firmware_main
#include "../core/main.cpp"
#undef main

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bdpoolapl.h"
#include "board_support.h"
#include "host/board.h"
#include "host/kernel.h"

namespace {

struct Section {
    uint32_t addr;
    bool bufferable;
    bool cacheable;
    int tex;
};

TEST(MainTest, MemoryMapSectionsAndTheirTex) {
    mainMmuInit();
    // TEX carries over from entry to entry: it is cleared by the first entry that is neither
    // bufferable nor cacheable, so the four sections from 0x30000000 keep TEX 1 and 0x80000000 gets 0.
    const Section expected[] = {
        {0x30000000, 0, 1, 1}, {0x30100000, 0, 1, 1}, {0x30200000, 0, 1, 1}, {0x30300000, 0, 1, 1},
        {0x40300000, 0, 0, 0}, {0x44D00000, 1, 0, 0}, {0x44E00000, 1, 0, 0}, {0x47900000, 1, 0, 0},
        {0x48000000, 1, 0, 0}, {0x48100000, 0, 0, 0}, {0x48200000, 1, 0, 0}, {0x48300000, 1, 0, 0},
        {0x49000000, 1, 0, 0}, {0x4A000000, 1, 0, 0}, {0x4A100000, 1, 0, 0}, {0x54400000, 1, 0, 0},
        {0x80000000, 0, 1, 0},
    };
    auto written = host::mmu::Written();
    ASSERT_EQ(written.size(), sizeof(expected) / sizeof(expected[0]));
    for (size_t i = 0; i < written.size(); ++i) {
        const auto& d = written[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(d.virtualAddr, expected[i].addr);
        EXPECT_EQ(d.phyAddr, expected[i].addr);
        EXPECT_EQ(d.bufferable, expected[i].bufferable);
        EXPECT_EQ(d.cacheable, expected[i].cacheable);
        EXPECT_EQ(d.tex, expected[i].tex);
        EXPECT_EQ(d.type, ti_sysbios_family_arm_a8_Mmu_FirstLevelDesc_SECTION);
        EXPECT_FALSE(d.shareable);
        EXPECT_FALSE(d.noexecute);
        EXPECT_EQ(d.domain, 0);
        EXPECT_EQ(d.imp, 1);
        EXPECT_EQ(d.accPerm, 3);
        EXPECT_FALSE(d.mmuWasEnabled);
    }
    EXPECT_TRUE(host::mmu::Enabled());
}

TEST(MainTest, VersionBytes) {
    EXPECT_EQ(AppSwVer::GetMajorDigit() * 16 + AppSwVer::GetMinorDigit(), 0x10);
    EXPECT_EQ(AppSwVer::GetRevision(), 0x00);
}

void DumpUart0AtReset(const char*) {
    std::fprintf(stderr, "SENT<%s>\n", testboard::Escaped(host::uart::Sent(0)).c_str());
}

// Watches the running board from a task of its own, then ends the process with a summary.
void Observer(UArg, UArg) {
    ti_sysbios_knl_Task_sleep__E(5500);
    // Configuration at tick 0, then the toggles counted from the first one: the loop starts once
    // the Ethernet interfaces are discovered.
    std::string led;
    uint32_t firstToggle = 0;
    int n = 0;
    for (const auto& e : host::gpio::Trace()) {
        if (e.bank != 5 || e.pin != 12) continue;
        if (n++ == 1) firstToggle = e.tick;
        char item[32];
        std::snprintf(item, sizeof(item), " %u:%d", n == 1 ? e.tick : e.tick - firstToggle, e.level);
        led += item;
    }
    // The stack's address line goes straight to UART 0 and may land inside the banner.
    std::string sent = host::uart::Sent(0);
    const std::string hookLine = "Network Added: If-1:0.0.0.0\r\n";
    size_t at = sent.find(hookLine);
    bool hook = at != std::string::npos;
    if (hook) sent.erase(at, hookLine.size());
    BDPOOL_STATS_T pool;
    BdPool::GetStats(pool);
    std::string mainTaskInfo;
    for (const auto& t : host::TaskList()) {
        char info[32];
        std::snprintf(info, sizeof(info), "%d/%zu", t.priority, t.stackSize);
        if (t.name == "main") mainTaskInfo = info;
    }
    std::fprintf(stderr, "BOARD 0x%X\nLED%s\nWDT %u\nPOOL %u\nTASK %s\nHOOK %d\nBANNER %s\n", host::BoardInitFlags(),
                 led.c_str(), host::wdt::TriggerValue(), pool.numOfFreeBds, mainTaskInfo.c_str(), hook ? 1 : 0,
                 testboard::Escaped(sent).c_str());
    std::fflush(stderr);
    _exit(0);
}

TEST(MainDeathTest, StartUpThenLedAndWatchdogEverySecond) {
    EXPECT_EXIT(
        {
            host::KernelConfigure(host::TimeMode::Virtual);
            ti_sysbios_knl_Task_Params p;
            ti_sysbios_knl_Task_Params_init(&p);
            p.priority = 1;
            ti_sysbios_knl_Task_create(Observer, &p, nullptr);
            firmware_main();
        },
        ::testing::ExitedWithCode(0),
        "BOARD 0x5C\n"
        "LED 0:1 0:0 1000:1 2000:0 3000:1 4000:0 5000:1\n"
        "WDT 6\n"
        "POOL 128\n"
        "TASK 1/4096\n"
        "HOOK 1\n"
        "BANNER \\\\r\\\\n\\\\r\\\\n\\*\\*\\* Application Software for VEX2/AM437x \\*\\*\\*\\\\r\\\\n"
        "v1\\.0\\.00_beta4 2018-03-27\\\\r\\\\n[^\\\\]+\\\\r\\\\n\\\\r\\\\n"
        "2 Ethernet interfaces detected: eth0 eth1\\\\r\\\\nWaiting for configuration\\.\\.\\.\\\\r\\\\n\n");
}

TEST(MainDeathTest, BoardInitFailureStopsTheStartUpSilently) {
    EXPECT_EXIT(
        {
            host::KernelConfigure(host::TimeMode::Virtual);
            host::SetResetHandler(DumpUart0AtReset);
            host::BoardSetInitResult(-1);
            firmware_main();
        },
        ::testing::ExitedWithCode(host::kResetExitStatus), "watchdog stopped.*SENT<>");
}

}  // namespace
