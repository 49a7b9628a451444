// Model of the real-time clock ("rtc").
#include <ti/csl/rtc.h>

#include "rtc.h"

#include "devices.h"
#include "host/kernel.h"
#include "host/rtc.h"
#include "model.h"

namespace host::rtc {

namespace {

constexpr uint64_t kSecondNs = 1000000000ull;

uint32_t ToBcd(uint32_t v) {
    return ((v / 10) << 4) | (v % 10);
}
uint32_t FromBcd(uint32_t v) {
    return ((v >> 4) & 0xF) * 10 + (v & 0xF);
}

// The calendar in c is advanced lazily from simulated time. Read32, Write32 and the test accessors
// each catch it up to NowNs before they use it.
struct Rtc : RegisterDevice {
    // Power-on values: 00-01-01, 00:00:00, week day 0, stopped, 24-hour mode, internal clock off.
    Clock c{0, 1, 1, 0, 0, 0, 0};
    // Holds only the RUN, 12-hour and DISABLE bits, because SetCtrl masks the rest.
    uint32_t ctrl = 0;
    uint32_t osc = 0;
    // While this is set, writes to the registers in Writable are dropped and counted in
    // protectedWrites.
    bool locked = true;
    bool kick0 = false;     // the first half of the kick sequence came
    uint64_t updateNs = 0;  // start of the current second while counting
    uint64_t partNs = 0;    // part of the current second already counted while stopped
    int busyWrites = 0;
    int protectedWrites = 0;

    // All three conditions are needed: running, not disabled, and the 32 kHz clock enabled.
    bool Counts() const { return (ctrl & RTC_CTRL_RUN) && !(ctrl & RTC_CTRL_DISABLE) && (osc & RTC_OSC_32KCLK_EN); }

    static uint32_t DaysIn(uint32_t month, uint32_t year) {
        static const uint32_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // With two-digit years, every year divisible by 4 is a leap year, including year 0. A
        // month outside 1..12 is given 31 days.
        if (month == 2 && year % 4 == 0) return 29;
        return (month >= 1 && month <= 12) ? days[month - 1] : 31;
    }

    // Each unit carries into the next and the method stops at the first one that does not
    // overflow. At 23:59:59 on the last day of month 12, the clock moves to 00:00:00 on day 1 of
    // month 1, the week day moves on by one, and year 99 wraps to 0.
    void OneSecond() {
        if (++c.second < 60) return;
        c.second = 0;
        if (++c.minute < 60) return;
        c.minute = 0;
        if (++c.hour < 24) return;
        c.hour = 0;
        c.weekDay = (c.weekDay + 1) % 7;
        if (++c.day <= DaysIn(c.month, c.year)) return;
        c.day = 1;
        if (++c.month <= 12) return;
        c.month = 1;
        c.year = (c.year + 1) % 100;
    }

    // Counts the seconds that have passed up to `now`.
    void Advance(uint64_t now) {
        if (!Counts()) return;
        // updateNs moves in whole seconds, so any remainder carries over. With updateNs at 0 and
        // now at 2.5 s, the clock ticks twice and updateNs ends at 2 s.
        while (now - updateNs >= kSecondNs) {
            updateNs += kSecondNs;
            OneSecond();
        }
    }

    // Busy is reported only during the last kBusyNs before the next tick.
    bool Busy(uint64_t now) const { return Counts() && now - updateNs >= kSecondNs - kBusyNs; }

    // Starting and stopping keep the part of the second already counted.
    void SetCtrl(uint64_t now, uint32_t v) {
        Reclock(now, ctrl, v & (RTC_CTRL_RUN | RTC_CTRL_MODE_12H | RTC_CTRL_DISABLE));
    }
    void SetOsc(uint64_t now, uint32_t v) { Reclock(now, osc, v & (RTC_OSC_32KCLK_SEL | RTC_OSC_32KCLK_EN)); }
    // Writes a register that may start or stop the clock.
    void Reclock(uint64_t now, uint32_t& reg, uint32_t v) {
        if (Counts()) partNs = now - updateNs;
        reg = v;
        if (Counts()) updateNs = now - partNs;
    }

    // In 12-hour mode, hour 0 reads as 0x12 AM, 12 as 0x12 with PM, and 13 as 0x01 with PM.
    uint32_t HoursRegister() const {
        if (!(ctrl & RTC_CTRL_MODE_12H)) return ToBcd(c.hour);
        uint32_t h = c.hour % 12;
        return ToBcd(h == 0 ? 12 : h) | (c.hour >= 12 ? RTC_HOURS_PM : 0);
    }
    void SetHours(uint32_t v) {
        if (!(ctrl & RTC_CTRL_MODE_12H)) {
            c.hour = FromBcd(v & 0x3F);
            return;
        }
        // The % 12 maps 12 AM to hour 0 and 12 PM to hour 12.
        uint32_t h = FromBcd(v & 0x1F) % 12;
        c.hour = h + ((v & RTC_HOURS_PM) ? 12 : 0);
    }

    uint32_t Register(uint64_t now, uint32_t off) const {
        switch (off) {
            case RTC_SECONDS: return ToBcd(c.second);
            case RTC_MINUTES: return ToBcd(c.minute);
            case RTC_HOURS: return HoursRegister();
            case RTC_DAYS: return ToBcd(c.day);
            case RTC_MONTHS: return ToBcd(c.month);
            case RTC_YEARS: return ToBcd(c.year);
            case RTC_WEEKS: return c.weekDay;
            case RTC_CTRL: return ctrl;
            case RTC_STATUS: return (Busy(now) ? RTC_STATUS_BUSY : 0) | (Counts() ? RTC_STATUS_RUN : 0);
            case RTC_OSC: return osc;
            default: UnknownRegister(this, Access::kRead, off);
        }
    }

    static bool Writable(uint32_t off) {
        switch (off) {
            case RTC_SECONDS:
            case RTC_MINUTES:
            case RTC_HOURS:
            case RTC_DAYS:
            case RTC_MONTHS:
            case RTC_YEARS:
            case RTC_WEEKS:
            case RTC_CTRL:
            case RTC_OSC: return true;
            default: return false;
        }
    }

    uint32_t Read32(uint32_t off) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        uint64_t now = NowNs();
        board::OnAccess(now);
        Advance(now);
        return Register(now, off);
    }

    void Write32(uint32_t off, uint32_t v) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        uint64_t now = NowNs();
        board::OnAccess(now);
        Advance(now);
        // A KICK0 write of the key arms the sequence, and any other value locks and disarms it. A
        // KICK1 write unlocks only right after an armed KICK0, and every KICK1 write disarms it.
        if (off == RTC_KICK0) {
            kick0 = (v == RTC_KICK0_KEY);
            if (!kick0) locked = true;
            return;
        }
        if (off == RTC_KICK1) {
            if (kick0 && v == RTC_KICK1_KEY) locked = false;
            kick0 = false;
            return;
        }
        if (!Writable(off)) UnknownRegister(this, Access::kWrite, off, v);
        if (locked) {
            protectedWrites++;
            return;
        }
        // Every writable offset up to RTC_WEEKS counts as a calendar register. Only those writes
        // are refused in the busy window and counted in busyWrites.
        bool timeRegister = off <= RTC_WEEKS;
        if (timeRegister && Busy(now)) {
            busyWrites++;
            return;
        }
        switch (off) {
            case RTC_SECONDS: c.second = FromBcd(v & 0x7F); break;
            case RTC_MINUTES: c.minute = FromBcd(v & 0x7F); break;
            case RTC_HOURS: SetHours(v); break;
            case RTC_DAYS: c.day = FromBcd(v & 0x3F); break;
            case RTC_MONTHS: c.month = FromBcd(v & 0x1F); break;
            case RTC_YEARS: c.year = FromBcd(v & 0xFF); break;
            case RTC_WEEKS: c.weekDay = v & 0x7; break;
            case RTC_CTRL: SetCtrl(now, v); break;
            case RTC_OSC: SetOsc(now, v); break;
            default: UnknownRegister(this, Access::kWrite, off, v);
        }
    }
};

// The model is created on first use and never destroyed.
Rtc& R() {
    static Rtc* r = new Rtc;
    return *r;
}

HOST_BOARD_MODEL("rtc", kBase, kWindowSize, []() -> RegisterDevice& { return R(); });

// Each test accessor takes the board lock and catches the clock up first, so it sees the current
// simulated time.
template <typename F>
auto Locked_(F f) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    R().Advance(NowNs());
    return f(R());
}

}  // namespace

Clock Now() {
    return Locked_([](Rtc& r) { return r.c; });
}
uint32_t PeekRegister(uint32_t offset) {
    return Locked_([offset](Rtc& r) { return r.Register(NowNs(), offset); });
}
bool Locked() {
    return Locked_([](Rtc& r) { return r.locked; });
}
bool Counting() {
    return Locked_([](Rtc& r) { return r.Counts(); });
}
int BusyWrites() {
    return Locked_([](Rtc& r) { return r.busyWrites; });
}
int ProtectedWrites() {
    return Locked_([](Rtc& r) { return r.protectedWrites; });
}
// While the clock is stopped, updateNs does not move, so this value stays fixed until counting
// resumes.
uint64_t NextUpdateNs() {
    return Locked_([](Rtc& r) { return r.updateNs + kSecondNs; });
}

}  // namespace host::rtc
