// The running-time split, the calendar conversions and the real-time clock over its model.
#include <gtest/gtest.h>

#include <hw_types.h>
#include <ti/csl/rtc.h>

#include "datetimeapl.h"
#include "host/kernel.h"
#include "host/rtc.h"

namespace {

std::string Str(const DATE_TIME_T& dt) {
    char b[96];
    snprintf(b, sizeof b, "%u-%u-%u %u:%u:%u", dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second);
    return b;
}

TEST(DateTimeTest, YearsCountSplitsTheRunningTime) {
    struct Case {
        uint32_t seconds;
        const char* split;  // years-months-days hours:minutes:seconds
    };
    const Case cases[] = {
        {0, "0-0-0 0:0:0"},
        {40 * 86400, "0-1-9 0:0:0"},
        {65 * 86400, "0-2-6 0:0:0"},  // 31 + 28 days walked off
        {59 * 86400 - 1, "0-1-27 23:59:59"},
        {26 * 3600, "0-0-1 2:0:0"},
        {31535999, "0-11-30 23:59:59"},
        {31536000, "1-0-0 0:0:0"},
        {4294967295u, "136-2-11 6:28:15"},
    };
    for (const Case& c : cases) {
        DATE_TIME_T dt;
        DateTime::ToYearsCount(c.seconds, dt);
        EXPECT_EQ(Str(dt), c.split) << c.seconds;
    }
}

TEST(DateTimeTest, DaysCountLeavesYearAndMonth) {
    DATE_TIME_T dt{7, 5, 0, 0, 0, 0};
    DateTime::ToDaysCount(3 * 86400 + 3661, dt);
    EXPECT_EQ(Str(dt), "7-5-3 1:1:1");
}

TEST(DateTimeTest, DatesOfKnownCounts) {
    struct Case {
        uint32_t seconds;
        const char* date;
    };
    const uint32_t y = 31536000, d = 86400;
    const Case cases[] = {
        {0, "1900-1-1 0:0:0"},
        {2678400, "1900-2-1 0:0:0"},
        {y - 1, "1900-12-31 23:59:59"},
        {y, "1901-1-1 0:0:0"},
        // The year before each fourth one takes the leap day after 31 December; the month walk
        // stops at December instead of running past the table.
        {4 * y - 1, "1903-12-31 23:59:59"},
        {4 * y, "1903-12-32 0:0:0"},
        {4 * y + d - 1, "1903-12-32 23:59:59"},
        {4 * y + d, "1904-1-1 0:0:0"},
        {96 * y + 23 * d, "1995-12-32 0:0:0"},
        {100 * y + 24 * d, "2000-1-1 0:0:0"},  // 1999 has no leap day: 100 years hold 24
        {4294967295u, "2036-2-7 6:28:15"},
    };
    for (const Case& c : cases) {
        DATE_TIME_T dt;
        DateTime::ToDateTime(c.seconds, dt);
        EXPECT_EQ(Str(dt), c.date) << c.seconds;
        uint32_t back = 0;
        DateTime::ToTimestamp(dt, back);
        EXPECT_EQ(back, c.seconds) << c.date;
    }
}

// Every day of the 32-bit range (at a time that changes from day to day), the days where the walk
// stops at December included, converts to a date and back.
TEST(DateTimeTest, EveryDayRoundTrips) {
    int december32 = 0;
    for (uint64_t s = 0; s <= 0xFFFFFFFFull; s += 86400 + 7) {
        DATE_TIME_T dt;
        DateTime::ToDateTime((uint32_t)s, dt);
        ASSERT_TRUE(dt.month >= 1 && dt.month <= 12) << s;
        ASSERT_TRUE(dt.day >= 1 && dt.day <= (dt.month == 12 ? 32u : 31u)) << s;
        if (dt.month == 12 && dt.day == 32) december32++;
        uint32_t back = 0;
        DateTime::ToTimestamp(dt, back);
        ASSERT_EQ(back, (uint32_t)s) << Str(dt);
    }
    EXPECT_GT(december32, 20);
}

TEST(DateTimeTest, TimestampOfDatesOutsideTheTableDoesNotReadPastIt) {
    uint32_t s = 0;
    DateTime::ToTimestamp({1900, 0, 1, 0, 0, 0}, s);  // month 0: no month walked
    EXPECT_EQ(s, 0u);
    DateTime::ToTimestamp({1900, 200, 1, 0, 0, 0}, s);  // all months before December, no more
    EXPECT_EQ(s, 31536000u - 31 * 86400u);
}

class RtcTest : public ::testing::Test {
protected:
    void SetUp() override { host::KernelConfigure(host::TimeMode::Virtual); }
};

TEST_F(RtcTest, LockedAndStoppedUntilStarted) {
    EXPECT_TRUE(host::rtc::Locked());
    EXPECT_FALSE(host::rtc::Counting());
    DateTime::SetRtc({2026, 12, 15, 22, 30, 5});
    EXPECT_GT(host::rtc::ProtectedWrites(), 0);
    DATE_TIME_T dt;
    DateTime::GetRtc(dt);
    EXPECT_EQ(Str(dt), "0-1-1 0:0:0");  // power-on values

    DateTime::InitRtc();
    EXPECT_FALSE(host::rtc::Locked());
    EXPECT_TRUE(host::rtc::Counting());
    EXPECT_EQ(host::rtc::PeekRegister(RTC_OSC) & RTC_OSC_32KCLK_SEL, RTC_OSC_32KCLK_SEL);
    EXPECT_EQ(host::rtc::PeekRegister(RTC_STATUS) & RTC_STATUS_RUN, RTC_STATUS_RUN);
}

TEST_F(RtcTest, SetWritesBcdRegistersAndTheClockCounts) {
    DateTime::InitRtc();
    DateTime::SetRtc({2026, 12, 31, 23, 59, 58});
    EXPECT_EQ(host::rtc::PeekRegister(RTC_YEARS), 0x26u);  // the last two digits
    EXPECT_EQ(host::rtc::PeekRegister(RTC_MONTHS), 0x12u);
    EXPECT_EQ(host::rtc::PeekRegister(RTC_DAYS), 0x31u);
    EXPECT_EQ(host::rtc::PeekRegister(RTC_WEEKS), 0u);
    EXPECT_EQ(host::rtc::PeekRegister(RTC_HOURS), 0x23u);
    EXPECT_EQ(host::rtc::PeekRegister(RTC_MINUTES), 0x59u);
    EXPECT_EQ(host::rtc::PeekRegister(RTC_SECONDS), 0x58u);
    EXPECT_EQ(host::rtc::PeekRegister(RTC_CTRL) & RTC_CTRL_MODE_12H, 0u);

    DATE_TIME_T dt;
    DateTime::GetRtc(dt);
    EXPECT_EQ(Str(dt), "26-12-31 23:59:58");
    host::RunFor(2000);  // two seconds: over midnight into the new year
    DateTime::GetRtc(dt);
    EXPECT_EQ(Str(dt), "27-1-1 0:0:0");
    EXPECT_EQ(host::rtc::PeekRegister(RTC_WEEKS), 1u);

    DateTime::SetRtc({28, 2, 28, 23, 59, 59});  // a two-digit year goes in as it is; 28 is a leap year
    host::RunFor(1000);
    DateTime::GetRtc(dt);
    EXPECT_EQ(Str(dt), "28-2-29 0:0:0");
    EXPECT_EQ(host::rtc::BusyWrites(), 0);
}

// Inside the busy window before an update the registers must not be written: setting the clock
// there waits for the update, so no write is lost and the clock starts from the value set.
TEST_F(RtcTest, SetWaitsOutTheBusyFlag) {
    DateTime::InitRtc();
    host::AdvanceTimeTo(host::rtc::NextUpdateNs() - host::rtc::kBusyNs / 3);
    ASSERT_EQ(host::rtc::PeekRegister(RTC_STATUS) & RTC_STATUS_BUSY, RTC_STATUS_BUSY);
    DateTime::SetRtc({99, 12, 31, 12, 0, 30});
    EXPECT_EQ(host::rtc::BusyWrites(), 0);
    DATE_TIME_T dt;
    DateTime::GetRtc(dt);
    EXPECT_EQ(Str(dt), "99-12-31 12:0:30");

    // The model itself drops a write that ignores the flag.
    host::AdvanceTimeTo(host::rtc::NextUpdateNs() - host::rtc::kBusyNs / 3);
    HW_WR_REG32(DateTime::RTC_SS_REGS + RTC_SECONDS, 0x45);
    EXPECT_EQ(host::rtc::BusyWrites(), 1);
}

TEST_F(RtcTest, ProtectionComesBackWithTheLock) {
    DateTime::InitRtc();
    DateTime::SetRtc({30, 6, 15, 8, 0, 0});
    CSL_rtcWriteProtectEnable(DateTime::RTC_SS_REGS, 1);
    EXPECT_TRUE(host::rtc::Locked());
    DateTime::SetRtc({31, 7, 16, 9, 1, 1});
    DATE_TIME_T dt;
    DateTime::GetRtc(dt);
    EXPECT_EQ(Str(dt), "30-6-15 8:0:0");
}

TEST_F(RtcTest, TwelveHourModeReadsBack) {
    DateTime::InitRtc();
    CSL_rtcTimeObj t{12, 5, 0, CSL_RTC_TIME_MODE_12H, CSL_RTC_MERIDIEM_AM};  // 12 AM: midnight
    CSL_rtcSetTime(DateTime::RTC_SS_REGS, &t);
    EXPECT_EQ(host::rtc::Now().hour, 0u);
    t = {1, 0, 0, CSL_RTC_TIME_MODE_12H, CSL_RTC_MERIDIEM_PM};
    CSL_rtcSetTime(DateTime::RTC_SS_REGS, &t);
    EXPECT_EQ(host::rtc::Now().hour, 13u);
    EXPECT_EQ(host::rtc::PeekRegister(RTC_HOURS), 0x81u);
    CSL_rtcTimeObj r{};
    CSL_rtcGetTime(DateTime::RTC_SS_REGS, &r);
    EXPECT_EQ(r.hours, 1u);
    EXPECT_EQ(r.meridiemMode, CSL_RTC_MERIDIEM_PM);
    // SetRtc goes back to 24-hour mode.
    DateTime::SetRtc({30, 1, 1, 13, 0, 0});
    EXPECT_EQ(host::rtc::PeekRegister(RTC_HOURS), 0x13u);
}

}  // namespace
