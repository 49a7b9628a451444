// Model of watchdog timer 1 ("wdt1"): an up-counter at 32768 Hz / prescaler that resets the board when it
// overflows. Writes to its control, counter, load, trigger, delay and start/stop registers are
// posted: each sets its pending bit for three clock periods, and a write that comes while the bit
// is still set is lost. Writing the trigger register with a value other than the last one reloads
// the counter from the load register.
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "wdt.h"

#include "devices.h"
#include "host/board.h"
#include "host/kernel.h"
#include "model.h"
#include "uart.h"

namespace host::wdt {

namespace {

// How long a halted CPU's poll of the counter gives the host's CPU away, in real time; what the
// devices do meanwhile (the console sends a byte every 87 us at 115200 bit/s) is caught up at the
// next poll.
constexpr int kHaltedPollUs = 200;

constexpr uint32_t kWidr = 0x00, kWdsc = 0x10, kWdst = 0x14, kWisr = 0x18, kWier = 0x1C, kWclr = 0x24, kWcrr = 0x28,
                   kWldr = 0x2C, kWtgr = 0x30, kWwps = 0x34, kWdly = 0x44, kWspr = 0x48;
constexpr uint64_t kPeriodNs = 1000000000ull / kClockHz;  // 30517 ns
constexpr uint64_t kPostNs = 3 * kPeriodNs;

enum Posted { kPWclr, kPWcrr, kPWldr, kPWtgr, kPWspr, kPWdly, kNumPosted };

struct Wdt : RegisterDevice {
    bool running = false;  // stopped at power-on
    uint32_t countAtBase = kLoadResetValue;
    uint64_t baseNs = 0;
    uint32_t wdsc = 0;     // idle mode, emulation mode: kept, no behaviour depends on them
    uint32_t wclr = 0x20;  // prescaler enabled, divide by 1
    uint32_t wldr = kLoadResetValue;
    uint32_t wtgr = 0;
    uint32_t wdly = 0;
    uint32_t wspr = 0;
    uint32_t wier = 0, wisr = 0;
    uint64_t pendingUntil[kNumPosted] = {};
    uint64_t resetDoneAt = 0;
    int lostWrites = 0;
    int timer = -1;

    uint64_t Divider() const { return (wclr & 0x20) ? (1ull << ((wclr >> 2) & 7)) : 1; }

    uint32_t CounterAt(uint64_t now) const {
        if (!running || now < baseNs) return countAtBase;
        uint64_t counts = (now - baseNs) / (kPeriodNs * Divider());
        return (uint32_t)(countAtBase + counts);
    }

    uint64_t ExpiryNs() const {
        if (!running) return std::numeric_limits<uint64_t>::max();
        uint64_t counts = (1ull << 32) - countAtBase;
        return baseNs + counts * kPeriodNs * Divider();
    }

    void SetCounter(uint64_t now, uint32_t value) {
        countAtBase = value;
        baseNs = now;
        if (running) Watch();
    }

    bool Post(uint64_t now, Posted reg) {
        if (now < pendingUntil[reg]) {
            lostWrites++;
            return false;
        }
        pendingUntil[reg] = now + kPostNs;
        return true;
    }

    // While the timer runs, a device timer fires at the moment it would run out, so that it fires
    // even when no register is touched (every task asleep, or the idle loop alone). A restart moves
    // that moment later: the timer then finds it not reached and waits for the new one.
    void Watch() {
        if (timer < 0) timer = TimerCreate([](uintptr_t) { OnTimer(); }, 0, -1);
        TimerSet(timer, ExpiryNs());
    }

    static void OnTimer();
    void SoftReset(uint64_t now) {
        running = true;  // the timer runs after a reset, until the stop sequence
        countAtBase = kLoadResetValue;
        baseNs = now;
        wdsc = 0;
        wclr = 0x20;
        wldr = kLoadResetValue;
        wtgr = 0;
        wdly = 0;
        wspr = 0;
        wier = wisr = 0;
        for (auto& p : pendingUntil) p = 0;
        resetDoneAt = now + 2 * kPeriodNs;
        Watch();
    }

    uint32_t Read32(uint32_t off) override {
        // A CPU that polls the counter with interrupts masked waits for its reset and nothing else
        // (the fatal path): in real time it gives the host's CPU up between polls, so that a board
        // waiting 10 s for its watchdog does not spin a core meanwhile (the more so at a raised
        // priority). Its time still passes for the devices at each poll (CpuHalted).
        if (off == kWcrr && board::CpuIrqMasked() && KernelTimeMode() == TimeMode::Real) {
            std::this_thread::sleep_for(std::chrono::microseconds(kHaltedPollUs));
        }
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        uint64_t now = NowNs();
        board::OnAccess(now);
        switch (off) {
            case kWidr: return 0x502A0;  // revision
            case kWdsc: return wdsc | ((now < resetDoneAt) ? 0x2 : 0x0);
            case kWdst: return (now >= resetDoneAt) ? 0x1 : 0x0;
            case kWisr: return wisr;
            case kWier: return wier;
            case kWclr: return wclr;
            case kWcrr:
                if (board::CpuIrqMasked()) CpuHalted(now);
                return CounterAt(now);
            case kWldr: return wldr;
            case kWtgr: return wtgr;
            case kWwps: {
                uint32_t bits = 0;
                for (int i = 0; i < kNumPosted; ++i) {
                    if (now < pendingUntil[i]) bits |= 1u << i;
                }
                return bits;
            }
            case kWdly: return wdly;
            case kWspr: return wspr;
            default: UnknownRegister(this, Access::kRead, off);
        }
    }

    void Write32(uint32_t off, uint32_t v) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        uint64_t now = NowNs();
        board::OnAccess(now);
        switch (off) {
            case kWidr:
            case kWdst:
            case kWwps: break;  // read-only
            case kWdsc:
                if (v & 0x2) {
                    SoftReset(now);
                } else {
                    wdsc = v & 0x3D;
                }
                break;
            case kWisr: wisr &= ~v; break;
            case kWier: wier = v; break;
            case kWclr:
                if (Post(now, kPWclr)) {
                    uint32_t count = CounterAt(now);
                    wclr = v & 0x3C;
                    SetCounter(now, count);
                }
                break;
            case kWcrr:
                if (Post(now, kPWcrr)) SetCounter(now, v);
                break;
            case kWldr:
                if (Post(now, kPWldr)) wldr = v;
                break;
            case kWtgr:
                if (Post(now, kPWtgr)) {
                    if (v != wtgr) SetCounter(now, wldr);
                    wtgr = v;
                }
                break;
            case kWdly:
                if (Post(now, kPWdly)) wdly = v;
                break;
            case kWspr:
                if (Post(now, kPWspr)) {
                    if (v == 0x5555 && wspr == 0xAAAA && running) {
                        countAtBase = CounterAt(now);
                        running = false;
                    } else if (v == 0x4444 && wspr == 0xBBBB && !running) {
                        baseNs = now;
                        running = true;
                        Watch();
                    }
                    wspr = v;
                }
                break;
            default: UnknownRegister(this, Access::kWrite, off, v);
        }
    }
};

Wdt& W() {
    static Wdt* w = new Wdt;
    return *w;
}

[[noreturn]] void Expire(const char* why) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    uart::DrainAll();
    std::fprintf(stderr, "\nhost: %s: board reset\n", why);
    BoardReset(why);
}

HOST_BOARD_MODEL("wdt1", kBase, kWindowSize, []() -> RegisterDevice& { return W(); });

}  // namespace

void Wdt::OnTimer() {
    CheckExpiry(NowNs());
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    if (W().running) TimerSet(W().timer, W().ExpiryNs());
}

void CheckExpiry(uint64_t nowNs) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Wdt& w = W();
    if (w.running && nowNs >= w.ExpiryNs()) Expire("watchdog expired");
}

void CpuHalted(uint64_t nowNs) {
    Wdt& w = W();
    if (!w.running) {
        // Nothing will ever reset this board; end the run rather than hang.
        Expire("CPU halted with interrupts off and the watchdog stopped");
    }
    // In virtual time nothing else can happen before the watchdog fires: let its time pass at once.
    if (KernelTimeMode() == TimeMode::Virtual) Expire("watchdog expired");
    // The hanging CPU's time passes for the other devices too: the console's last lines (the fatal
    // line among them) leave at the line's rate while the board waits for its reset.
    board::TimePasses(nowNs);
}

bool Running() {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return W().running;
}

uint32_t Counter() {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return W().CounterAt(NowNs());
}

uint32_t TriggerValue() {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return W().wtgr;
}

int LostWrites() {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return W().lostWrites;
}

uint64_t NsToExpiry() {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    uint64_t exp = W().ExpiryNs();
    uint64_t now = NowNs();
    if (exp == std::numeric_limits<uint64_t>::max()) return exp;
    return exp > now ? exp - now : 0;
}

}  // namespace host::wdt
