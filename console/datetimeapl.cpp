// Running-time split and calendar conversions; real-time clock access.
#include "datetimeapl.h"

#include <ti/csl/rtc.h>
#include <ti/sysbios/hal/Hwi.h>

// Seconds of January to December of a year without a leap day; they add up to 365 days.
static const uint32_t secondsPerMonth[12] = {2678400, 2419200, 2678400, 2592000, 2678400, 2592000,
                                             2678400, 2678400, 2592000, 2678400, 2592000, 2678400};

static const uint32_t DECEMBER = 11;  // index in secondsPerMonth

// Walks whole months off `secondsLeft`, January first, and returns how many. The walk never goes
// past December: what is left after November stays in December, even when it is more than 31 days
// (the leap day that ToDateTime leaves at the end of some years).
static uint32_t WalkMonths(uint32_t& secondsLeft) {
    uint32_t month = 0;
    while (month < DECEMBER && secondsLeft >= secondsPerMonth[month]) {
        secondsLeft -= secondsPerMonth[month];
        month++;
    }
    return month;
}

static uint32_t LeapDays(uint32_t years) {
    return years / 4 - years / 100 + years / 400;
}

void DateTime::ToDaysCount(uint32_t seconds, DATE_TIME_T& dt) {
    dt.day = seconds / SECONDS_PER_DAY;
    uint32_t rest = seconds % SECONDS_PER_DAY;
    dt.hour = rest / SECONDS_PER_HOUR;
    dt.minute = (rest % SECONDS_PER_HOUR) / SECONDS_PER_MINUTE;
    dt.second = rest % SECONDS_PER_MINUTE;
}

void DateTime::ToYearsCount(uint32_t seconds, DATE_TIME_T& dt) {
    dt.year = seconds / SECONDS_PER_365_YEAR;
    uint32_t secondsLeft = seconds % SECONDS_PER_365_YEAR;
    dt.month = WalkMonths(secondsLeft);
    ToDaysCount(secondsLeft, dt);
}

void DateTime::ToDateTime(uint32_t seconds, DATE_TIME_T& dt) {
    uint32_t years = seconds / SECONDS_PER_365_YEAR;
    uint32_t secondsLeft = seconds % SECONDS_PER_365_YEAR;
    uint32_t numLeapYears = LeapDays(years);
    if (numLeapYears > secondsLeft / SECONDS_PER_DAY) {
        years--;
        secondsLeft += SECONDS_PER_365_YEAR;
        numLeapYears = LeapDays(years);
    }
    secondsLeft -= SECONDS_PER_DAY * numLeapYears;
    dt.year = years + BASE_YEAR;
    dt.month = WalkMonths(secondsLeft) + 1;
    ToDaysCount(secondsLeft, dt);
    dt.day += 1;
}

void DateTime::ToTimestamp(DATE_TIME_T dt, uint32_t& seconds) {
    uint32_t years = dt.year - BASE_YEAR;
    uint32_t s = years * SECONDS_PER_365_YEAR + SECONDS_PER_DAY * LeapDays(years);
    for (uint32_t m = 0; m + 1 < dt.month && m < DECEMBER; ++m) s += secondsPerMonth[m];
    s += SECONDS_PER_DAY * (dt.day - 1) + SECONDS_PER_HOUR * dt.hour + SECONDS_PER_MINUTE * dt.minute + dt.second;
    seconds = s;
}

void DateTime::InitRtc() {
    CSL_rtcWriteProtectEnable(RTC_SS_REGS, 0);
    CSL_rtcClkSrcSelect(RTC_SS_REGS, CSL_RTC_CLK_SRC_EXTERNAL);
    CSL_rtcEnable(RTC_SS_REGS, 1);
    CSL_rtcRun(RTC_SS_REGS);
}

void DateTime::SetRtc(DATE_TIME_T dt) {
    CSL_rtcDateObj date;
    date.day = dt.day;
    date.month = dt.month;
    date.year = dt.year;
    date.weekDay = 0;
    CSL_rtcTimeObj time;
    time.hours = dt.hour;
    time.minutes = dt.minute;
    time.seconds = dt.second;
    time.timeMode = CSL_RTC_TIME_MODE_24H;
    time.meridiemMode = CSL_RTC_MERIDIEM_AM;
    // Date and time go in together, within one second of the clock.
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    CSL_rtcSetDate(RTC_SS_REGS, &date);
    CSL_rtcSetTime(RTC_SS_REGS, &time);
    ti_sysbios_hal_Hwi_restore(key);
}

void DateTime::GetRtc(DATE_TIME_T& dt) {
    CSL_rtcTimeObj time;
    CSL_rtcDateObj date;
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    CSL_rtcGetTime(RTC_SS_REGS, &time);
    CSL_rtcGetDate(RTC_SS_REGS, &date);
    ti_sysbios_hal_Hwi_restore(key);
    dt.hour = time.hours;
    dt.minute = time.minutes;
    dt.second = time.seconds;
    dt.day = date.day;
    dt.month = date.month;
    dt.year = date.year;
}
