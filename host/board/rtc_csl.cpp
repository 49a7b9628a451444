// Chip-support functions of the real-time clock: each one is a few reads and writes of the module's
// registers.
#include <ti/csl/rtc.h>

#include "csl_regs.h"

namespace {

using host::csl::Modify;
using host::csl::Rd;
using host::csl::Wr;

// Keeps the two lowest decimal digits: 59 gives 0x59, and 123 gives 0x23 because the hundreds
// digit is dropped.
uint32_t Bcd(uint32_t v) {
    return ((v / 10 % 10) << 4) | (v % 10);
}
// Inverse of Bcd: 0x59 gives 59. Callers mask off the bits that are not digits first.
uint32_t Binary(uint32_t v) {
    return ((v >> 4) & 0xF) * 10 + (v & 0xF);
}
// The registers change at the end of the busy window: neither write nor read them inside it.
void WaitNotBusy(uint32_t base) {
    while (Rd(base, RTC_STATUS) & RTC_STATUS_BUSY) {}
}

}  // namespace

// Any write to KICK0 other than its key locks the registers. Unlocking needs both keys, KICK0
// first and then KICK1.
void CSL_rtcWriteProtectEnable(uint32_t baseAddr, uint32_t enableWriteProtect) {
    if (enableWriteProtect) {
        Wr(baseAddr, RTC_KICK0, 0);
    } else {
        Wr(baseAddr, RTC_KICK0, RTC_KICK0_KEY);
        Wr(baseAddr, RTC_KICK1, RTC_KICK1_KEY);
    }
}

void CSL_rtcClkSrcSelect(uint32_t baseAddr, uint32_t clkSrc) {
    // The external source also sets the select bit. The 32 kHz clock enable is set in both cases.
    uint32_t sel = (clkSrc == CSL_RTC_CLK_SRC_EXTERNAL) ? RTC_OSC_32KCLK_SEL : 0;
    Modify(baseAddr, RTC_OSC, RTC_OSC_32KCLK_SEL, sel | RTC_OSC_32KCLK_EN);
}

void CSL_rtcEnable(uint32_t baseAddr, uint32_t enableRtc) {
    if (enableRtc) {
        Modify(baseAddr, RTC_CTRL, RTC_CTRL_DISABLE, 0);
    } else {
        Modify(baseAddr, RTC_CTRL, 0, RTC_CTRL_DISABLE);
    }
}

void CSL_rtcRun(uint32_t baseAddr) {
    Modify(baseAddr, RTC_CTRL, 0, RTC_CTRL_RUN);
}

void CSL_rtcSetTime(uint32_t baseAddr, const CSL_rtcTimeObj* time) {
    uint32_t hours;
    // The mode bit goes into CTRL before HOURS is written, so the hours value is taken in the
    // matching format. For example, 3 PM in 12-hour mode is 0x03 with the PM bit set.
    if (time->timeMode == CSL_RTC_TIME_MODE_12H) {
        Modify(baseAddr, RTC_CTRL, 0, RTC_CTRL_MODE_12H);
        hours = Bcd(time->hours) | (time->meridiemMode == CSL_RTC_MERIDIEM_PM ? RTC_HOURS_PM : 0);
    } else {
        Modify(baseAddr, RTC_CTRL, RTC_CTRL_MODE_12H, 0);
        hours = Bcd(time->hours);
    }
    // The wait is done once, and all three time writes follow it. The CTRL change above is not
    // held back by the busy window.
    WaitNotBusy(baseAddr);
    Wr(baseAddr, RTC_SECONDS, Bcd(time->seconds));
    Wr(baseAddr, RTC_MINUTES, Bcd(time->minutes));
    Wr(baseAddr, RTC_HOURS, hours);
}

void CSL_rtcSetDate(uint32_t baseAddr, const CSL_rtcDateObj* date) {
    WaitNotBusy(baseAddr);
    Wr(baseAddr, RTC_YEARS, Bcd(date->year));
    Wr(baseAddr, RTC_MONTHS, Bcd(date->month));
    Wr(baseAddr, RTC_DAYS, Bcd(date->day));
    // The week day wraps into 0..6, so 7 is written as 0.
    Wr(baseAddr, RTC_WEEKS, date->weekDay % 7);
}

void CSL_rtcGetTime(uint32_t baseAddr, CSL_rtcTimeObj* time) {
    WaitNotBusy(baseAddr);
    // HOURS is read unmasked because the PM bit is needed once CTRL shows 12-hour mode. The masks
    // keep only each field's BCD digits: 0x1F drops the PM bit in 12-hour mode, and 0x3F keeps two
    // tens bits in 24-hour mode.
    uint32_t hours = Rd(baseAddr, RTC_HOURS);
    time->seconds = Binary(Rd(baseAddr, RTC_SECONDS) & 0x7F);
    time->minutes = Binary(Rd(baseAddr, RTC_MINUTES) & 0x7F);
    if (Rd(baseAddr, RTC_CTRL) & RTC_CTRL_MODE_12H) {
        time->timeMode = CSL_RTC_TIME_MODE_12H;
        time->meridiemMode = (hours & RTC_HOURS_PM) ? CSL_RTC_MERIDIEM_PM : CSL_RTC_MERIDIEM_AM;
        time->hours = Binary(hours & 0x1F);
    } else {
        time->timeMode = CSL_RTC_TIME_MODE_24H;
        // In 24-hour mode the meridiem field is always reported as AM.
        time->meridiemMode = CSL_RTC_MERIDIEM_AM;
        time->hours = Binary(hours & 0x3F);
    }
}

void CSL_rtcGetDate(uint32_t baseAddr, CSL_rtcDateObj* date) {
    WaitNotBusy(baseAddr);
    date->day = Binary(Rd(baseAddr, RTC_DAYS) & 0x3F);
    date->month = Binary(Rd(baseAddr, RTC_MONTHS) & 0x1F);
    date->year = Binary(Rd(baseAddr, RTC_YEARS) & 0xFF);
    date->weekDay = Rd(baseAddr, RTC_WEEKS) & 0x7;
}
