// Chip-support functions of the chip's real-time clock (RTC_SS). Each takes the module's base
// address and reaches the module only through its memory-mapped registers. Time and date go in and
// come out as plain binary values; the functions convert them to and from the registers'
// binary-coded decimal, and wait for the clock's busy flag to clear before they write or read
// (spinning; the flag is up only just before each second's update, so the wait is short). Writes
// take effect only while the registers are unlocked (CSL_rtcWriteProtectEnable with 0).
#pragma once
#include <stdint.h>

// Register offsets.
#define RTC_SECONDS 0x00u
#define RTC_MINUTES 0x04u
#define RTC_HOURS 0x08u  // bits 0-5 hours; bit 7 PM in 12-hour mode
#define RTC_DAYS 0x0Cu
#define RTC_MONTHS 0x10u
#define RTC_YEARS 0x14u  // two decimal digits, 00 to 99
#define RTC_WEEKS 0x18u  // week day 0 to 6
#define RTC_CTRL 0x40u
#define RTC_STATUS 0x44u
#define RTC_OSC 0x54u
#define RTC_KICK0 0x6Cu
#define RTC_KICK1 0x70u

// RTC_CTRL
#define RTC_CTRL_RUN 0x01u       // 1: the clock counts (0: frozen)
#define RTC_CTRL_MODE_12H 0x08u  // 1: hours register in 12-hour mode with the PM bit
#define RTC_CTRL_DISABLE 0x40u   // 1: the module is disabled
// RTC_STATUS
#define RTC_STATUS_BUSY 0x01u  // the registers are about to be updated: do not write them now
#define RTC_STATUS_RUN 0x02u   // the clock counts
// RTC_OSC
#define RTC_OSC_32KCLK_SEL 0x08u  // 1: external 32768 Hz oscillator
#define RTC_OSC_32KCLK_EN 0x40u   // 1: the 32 kHz clock reaches the counter
// RTC_HOURS
#define RTC_HOURS_PM 0x80u
// The kick sequence that unlocks the registers: KICK0 then KICK1. Any other value written to KICK0
// locks them again.
#define RTC_KICK0_KEY 0x83E70B13u
#define RTC_KICK1_KEY 0x95A4F1E0u

#define CSL_RTC_CLK_SRC_INTERNAL 0u
#define CSL_RTC_CLK_SRC_EXTERNAL 1u

#define CSL_RTC_TIME_MODE_24H 0u
#define CSL_RTC_TIME_MODE_12H 1u
#define CSL_RTC_MERIDIEM_AM 0u
#define CSL_RTC_MERIDIEM_PM 1u

struct CSL_rtcTimeObj {
    uint32_t hours;         // 0 to 23 in 24-hour mode, 1 to 12 in 12-hour mode
    uint32_t minutes;       // 0 to 59
    uint32_t seconds;       // 0 to 59
    uint32_t timeMode;      // CSL_RTC_TIME_MODE_24H or _12H
    uint32_t meridiemMode;  // 12-hour mode only: CSL_RTC_MERIDIEM_AM or _PM
};

struct CSL_rtcDateObj {
    uint32_t day;      // 1 to 31
    uint32_t month;    // 1 to 12
    uint32_t year;     // 0 to 99: the last two decimal digits
    uint32_t weekDay;  // 0 to 6
};

extern "C" {
// Nonzero: locks the registers against writes; 0: unlocks them with the kick sequence.
void CSL_rtcWriteProtectEnable(uint32_t baseAddr, uint32_t enableWriteProtect);
// CSL_RTC_CLK_SRC_INTERNAL or CSL_RTC_CLK_SRC_EXTERNAL; the chosen clock is switched on.
void CSL_rtcClkSrcSelect(uint32_t baseAddr, uint32_t clkSrc);
// Nonzero enables the module, 0 disables it.
void CSL_rtcEnable(uint32_t baseAddr, uint32_t enableRtc);
// Lets the clock count.
void CSL_rtcRun(uint32_t baseAddr);
// Writes the time (and the time mode) once the busy flag has cleared.
void CSL_rtcSetTime(uint32_t baseAddr, const CSL_rtcTimeObj* time);
// Writes the date once the busy flag has cleared.
void CSL_rtcSetDate(uint32_t baseAddr, const CSL_rtcDateObj* date);
// Reads the time; the mode fields tell how `hours` is counted.
void CSL_rtcGetTime(uint32_t baseAddr, CSL_rtcTimeObj* time);
void CSL_rtcGetDate(uint32_t baseAddr, CSL_rtcDateObj* date);
}
