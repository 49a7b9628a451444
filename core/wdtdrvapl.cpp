// Watchdog timer 1. Its registers are posted: before each write the driver waits until the
// register's previous write has gone through.
#include "wdtdrvapl.h"

#include <hw_types.h>

// The last value Restart wrote to the trigger register. Init clears it, so the first Restart
// writes 1, which differs from RELOAD_COUNT_VALUE written during Init.
uint32_t WtdDrv::mTriggerValue = 0;

// Spins with no timeout while the register's previous write is still pending; a write made
// meanwhile would be lost.
static void WaitPosted(uint32_t pendingBit) {
    while (HW_RD_REG32(WDT_BASE_ADDR + WDT_WWPS) & pendingBit) {}
}

void WtdDrv::Init() {
    mTriggerValue = 0;
    Reset();
    Disable();
    PrescalerClkEnable(WDT_PRESCALER_CLK_DIV_1);
    SetCounter(INITIAL_COUNT_VALUE);
    TriggerReload(RELOAD_COUNT_VALUE);
    Enable();
}

void WtdDrv::Restart() {
    mTriggerValue++;
    TriggerReload(mTriggerValue);
}

void WtdDrv::Reset() {
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WDSC, HW_RD_REG32(WDT_BASE_ADDR + WDT_WDSC) | 0x2);
    while ((HW_RD_REG32(WDT_BASE_ADDR + WDT_WDST) & 0x1) == 0) {}
}

// Stopping needs the two sequence values written to WSPR in order, each only after the previous
// WSPR write has gone through.
void WtdDrv::Disable() {
    WaitPosted(WDT_WRITE_POST_WSPR);
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WSPR, WDT_DISABLE_SEQ1);
    WaitPosted(WDT_WRITE_POST_WSPR);
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WSPR, WDT_DISABLE_SEQ2);
}

void WtdDrv::PrescalerClkEnable(uint32_t div) {
    WaitPosted(WDT_WRITE_POST_WCLR);
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WCLR, HW_RD_REG32(WDT_BASE_ADDR + WDT_WCLR) | 0x20);
    WaitPosted(WDT_WRITE_POST_WCLR);
    // The prescaler value goes into bits 2-4 only after the enable bit's write has been posted.
    // `div` is masked to 3 bits, so 9 gives 1.
    uint32_t wclr = HW_RD_REG32(WDT_BASE_ADDR + WDT_WCLR) & ~(0x7u << 2);
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WCLR, wclr | ((div & 0x7u) << 2));
}

void WtdDrv::SetCounter(uint32_t value) {
    WaitPosted(WDT_WRITE_POST_WCRR);
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WCRR, value);
}

void WtdDrv::TriggerReload(uint32_t value) {
    WaitPosted(WDT_WRITE_POST_WTGR);
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WTGR, value);
}

void WtdDrv::Enable() {
    WaitPosted(WDT_WRITE_POST_WSPR);
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WSPR, WDT_ENABLE_SEQ1);
    WaitPosted(WDT_WRITE_POST_WSPR);
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WSPR, WDT_ENABLE_SEQ2);
}

void WtdDrv::EmuModeEnable() {
    HW_WR_REG32(WDT_BASE_ADDR + WDT_WDSC, HW_RD_REG32(WDT_BASE_ADDR + WDT_WDSC) & ~0x20u);
}
