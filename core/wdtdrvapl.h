// Driver of the chip's watchdog timer 1.
#pragma once
#include <stdint.h>

const uint32_t WDT_BASE_ADDR = 0x44E35000;
const uint32_t WDT_WDSC = 0x10;  // system configuration: bit 1 soft reset, bit 5 emulation mode
const uint32_t WDT_WDST = 0x14;  // system status: bit 0 reset done
const uint32_t WDT_WCLR = 0x24;  // control: bit 5 prescaler enable, bits 2-4 prescaler value
const uint32_t WDT_WCRR = 0x28;  // counter
const uint32_t WDT_WLDR = 0x2C;  // load (never written)
const uint32_t WDT_WTGR = 0x30;  // trigger
const uint32_t WDT_WWPS = 0x34;  // write-posting status
const uint32_t WDT_WSPR = 0x48;  // start/stop

// Pending bits of the write-posting status register.
enum WDT_WRITE_POST_E : uint32_t {
    WDT_WRITE_POST_WCLR = 1,
    WDT_WRITE_POST_WCRR = 2,
    WDT_WRITE_POST_WLDR = 4,
    WDT_WRITE_POST_WTGR = 8,
    WDT_WRITE_POST_WSPR = 16,
    WDT_WRITE_POST_WDLY = 32,
};

// The prescaler divides the timer clock by 2 to the power of the value.
enum WDT_PRESCALER_CLK_DIV_E : uint32_t {
    WDT_PRESCALER_CLK_DIV_1 = 0,
    WDT_PRESCALER_CLK_DIV_2 = 1,
    WDT_PRESCALER_CLK_DIV_4 = 2,
    WDT_PRESCALER_CLK_DIV_8 = 3,
    WDT_PRESCALER_CLK_DIV_16 = 4,
    WDT_PRESCALER_CLK_DIV_32 = 5,
    WDT_PRESCALER_CLK_DIV_64 = 6,
    WDT_PRESCALER_CLK_DIV_128 = 7,
    WDT_PRESCALER_CLK_DIV_MIN = 0,
    WDT_PRESCALER_CLK_DIV_MAX = 7,
};

const uint32_t INITIAL_COUNT_VALUE = 0xFFFE0000;
const uint32_t RELOAD_COUNT_VALUE = 0xFFFF8000;
const uint32_t WDT_DISABLE_SEQ1 = 0xAAAA;
const uint32_t WDT_DISABLE_SEQ2 = 0x5555;
const uint32_t WDT_ENABLE_SEQ1 = 0xBBBB;
const uint32_t WDT_ENABLE_SEQ2 = 0x4444;

class WtdDrv {
public:
    // Soft reset, stop, prescaler, counter, trigger, start: from here on the watchdog runs.
    static void Init();
    // Writes a trigger value that differs from the previous one: the counter reloads.
    static void Restart();

    static void Reset();
    static void Disable();
    static void PrescalerClkEnable(uint32_t div);
    static void SetCounter(uint32_t value);
    static void TriggerReload(uint32_t value);
    static void Enable();
    static void EmuModeEnable();

private:
    static uint32_t mTriggerValue;
};
