// Conversions between a count of seconds and a date with a time of day, and access to the chip's
// real-time clock.
#pragma once
#include <stdint.h>

// As a duration every field counts from 0; as a calendar date `year` is the full year, `month` runs
// from 1 to 12 and `day` from 1; for the real-time clock the fields are its registers' values.
struct DATE_TIME_T {
    uint32_t year;
    uint32_t month;
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
};

class DateTime {
public:
    static const uint32_t SECONDS_PER_MINUTE = 60;
    static const uint32_t SECONDS_PER_HOUR = 3600;
    static const uint32_t SECONDS_PER_DAY = 86400;
    static const uint32_t SECONDS_PER_365_YEAR = 31536000;
    static const uint32_t BASE_YEAR = 1900;
    static const uint32_t RTC_SS_REGS = 0x44E3E000;

    // A duration in years of 365 days, calendar months from January on, days, hours, minutes and
    // seconds.
    static void ToYearsCount(uint32_t seconds, DATE_TIME_T& dt);
    // Days, hours, minutes and seconds of a duration; `year` and `month` stay as they are.
    static void ToDaysCount(uint32_t seconds, DATE_TIME_T& dt);
    // Seconds since 1 January 1900, 00:00:00, to a date. The calendar has no 29 February: a year's
    // leap day is 32 December.
    static void ToDateTime(uint32_t seconds, DATE_TIME_T& dt);
    // The inverse of ToDateTime, modulo 2^32.
    static void ToTimestamp(DATE_TIME_T dt, uint32_t& seconds);

    // Unlocks the real-time clock, selects its external clock, enables it and lets it run.
    static void InitRtc();
    // Date and time into the clock (the year register keeps the last two digits of `year`).
    static void SetRtc(DATE_TIME_T dt);
    // Date and time from the clock; `year` is the two-digit year register.
    static void GetRtc(DATE_TIME_T& dt);
};
