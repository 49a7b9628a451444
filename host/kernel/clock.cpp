// Board time and the system clock of the host kernel: the host's clock less the time the board
// did not live (suspended or slipped), the 1 ms tick with its timed waits and clock functions, the
// seconds counter and the cycle counter.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <ti/sysbios/hal/Seconds.h>
#include <ti/sysbios/knl/Clock.h>
#include <xdc/runtime/Timestamp.h>

#include "kernel_state.h"

namespace host::k {

// ---- time ----

uint64_t HostNs() {
    Kernel& k = K();
    if (k.hostClock) return k.hostClock();
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - k.t0)
        .count();
}

// Board time as any thread sees it (real time): the host's clock less what did not count.
uint64_t BoardClockNs() {
    Kernel& k = K();
    uint64_t frozen = k.frozenAt.load(std::memory_order_acquire);
    if (frozen != kNever) return frozen;
    uint64_t host = HostNs();
    uint64_t off = k.offsetNs.load(std::memory_order_acquire);
    return host > off ? host - off : 0;
}

uint64_t ThreadCpuNs() {
    Kernel& k = K();
    if (k.cpuClock) return k.cpuClock();
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The CPU time the board thread had since it last lived, read when a slip is suspected. Right
// after an idle wait it ran nothing (the wait's end is where it last lived); in a stretch of board
// code it had what its CPU clock says since the mark; without a mark of this stretch (it began
// with the end of a wait less than a busy tick ago) the gap counts as time it did not run.
uint64_t RanSinceLive() {
    Kernel& k = K();
    if (k.sinceWait || !k.cpuMarkValid) return 0;
    return ThreadCpuNs() - k.cpuMarkNs;
}

// At a tick taken on time: a board that waited since the tick before needs no mark (a gap after
// the wait is measured from the wait's end); a busy one marks its CPU time, once a tick.
void MarkCpuAtTick() {
    Kernel& k = K();
    if (!k.waitedSinceTick) {
        k.cpuMarkNs = ThreadCpuNs();
        k.cpuMarkValid = true;
    }
    k.waitedSinceTick = false;
}

// Board time as the board thread reads it: when the thread comes back more than kSlipAfterNs after
// it last lived, all but the last kReplayNs of the gap (less the CPU time the thread had in it) is
// time the board did not live.
uint64_t BoardThreadNow() {
    Kernel& k = K();
    uint64_t now = BoardClockNs();
    uint64_t live = k.liveNs.load(std::memory_order_relaxed);
    if (__builtin_expect(live != kNever && now > live + kSlipAfterNs, 0)) {
        std::lock_guard<std::mutex> lock(k.slipMu);
        uint64_t ref = std::max(live, k.floorNs.load());
        now = BoardClockNs();
        uint64_t ran = RanSinceLive();
        if (k.frozenAt.load() == kNever && now > ref + ran + kSlipAfterNs) {
            uint64_t slip = now - ref - ran - kReplayNs;
            k.offsetNs.fetch_add(slip);
            k.slippedNs.fetch_add(slip);
            now -= slip;
        }
    }
    k.sinceWait = false;
    k.liveNs.store(now, std::memory_order_relaxed);
    k.lastNowNs = now;
    k.cheapPoints = 0;
    return now;
}

// The host's monotonic clock (absolute) at which board time reaches `ns`, while it runs.
struct timespec HostDeadline(uint64_t ns) {
    Kernel& k = K();
    int64_t host = k.t0MonoNs + (int64_t)(ns + k.offsetNs.load(std::memory_order_acquire));
    struct timespec ts;
    ts.tv_sec = (time_t)(host / 1000000000);
    ts.tv_nsec = (long)(host % 1000000000);
    return ts;
}

void Tick() {
    Kernel& k = K();
    k.ticks++;
    bool wasIsr = k.inIsr;
    k.inIsr = true;  // clock work runs like an interrupt: nothing switches inside it
    while (k.timedHead && (int32_t)(k.ticks - k.timedHead->wakeTick) >= 0) {
        Tcb* t = k.timedHead;
        RemoveTimed(t);
        // A timed task in a queue waits on a semaphore (rather than sleeps): its wait timed out.
        t->timedOut = t->queue != nullptr;
        if (t->queue) t->queue->Remove(t);
        MakeReady(t);
    }
    // A clock function may create another clock: it joins the end of the list and is first due
    // at a later tick.
    for (ClockObj* c = k.clocksHead; c; c = c->link) {
        if (c->active && (int32_t)(k.ticks - c->next) >= 0) {
            if (c->period == 0) {
                c->active = false;
            } else {
                c->next += c->period;
            }
            c->fxn(c->arg);
        }
    }
    k.inIsr = wasIsr;
    if (k.harness && (k.ticks == k.stopAtTick || (k.stopWhen && k.stopWhen()))) k.stopNow = true;
}

uint64_t Now() {
    Kernel& k = K();
    if (k.mode == TimeMode::Virtual) return k.vnow.load(std::memory_order_relaxed);
    return tBoardThread && k.started ? BoardThreadNow() : BoardClockNs();
}

// ---- replay of due ticks ----
// When the board thread comes back to several due ticks (Linux held it off), the work each tick
// brings runs before the next one is taken, as it ran between the board's ticks, where the CPU
// idles most of each millisecond: a tick after which a task is ready holds the rest of the replay
// until the CPU idles (the tick's tasks, those they made ready and the work they broke into have
// run and wait again), or for at most kReplayPaceNs of board time, so that a replay under steady
// work still catches up at once. Ticks due for longer than kReplayNs are taken at once, so the
// replay never lags board time by more than the window.

namespace {

constexpr uint64_t kReplayPaceNs = kTickNs / 5;

// True while the replay waits for the work of the last tick taken.
bool ReplayHeld(uint64_t now) {
    Kernel& k = K();
    if (k.replayHeldAt == kNever) return false;
    const bool busy = k.cur->priority > 0 || HighestReady() > 0;
    if (busy && now - k.replayHeldAt < kReplayPaceNs && now - k.nextTickNs < kReplayNs) return true;
    k.replayHeldAt = kNever;
    return false;
}

// After a tick, with more due: holds the replay when a task is ready.
void HoldReplay(uint64_t now) {
    Kernel& k = K();
    if (now >= k.nextTickNs && HighestReady() > 0) k.replayHeldAt = now;
}

}  // namespace

bool ReplayPending() {
    return K().replayHeldAt != kNever;
}

// The tick is an interrupt too: takes every tick that has fallen due, paced as above. Ticks without
// work (which an idle CPU slept through) are counted at once.
void TakeTicks(uint64_t now) {
    Kernel& k = K();
    if (!k.started) return;
    while (now >= k.nextTickNs) {
        if (ReplayHeld(now)) return;
        uint64_t due = (now - k.nextTickNs) / kTickNs + 1;
        if (due > 1) {
            uint64_t skip = std::min<uint64_t>(due - 1, TicksToWork() - 1);
            k.ticks += (uint32_t)skip;
            k.nextTickNs += skip * kTickNs;
        }
        k.nextTickNs += kTickNs;
        Tick();
        if (k.mode == TimeMode::Real && now < k.nextTickNs) MarkCpuAtTick();
        HoldReplay(now);
    }
}

// Ticks until the next one with work: a timed wait or a clock function due, or the harness's stop.
uint32_t TicksToWork() {
    Kernel& k = K();
    if (k.harness && k.stopWhen) return 1;  // its condition is looked at every tick
    uint32_t n = UINT32_MAX;
    if (k.harness) n = std::min(n, k.stopAtTick - k.ticks);
    if (k.timedHead) n = std::min(n, k.timedHead->wakeTick - k.ticks);
    for (ClockObj* c = k.clocksHead; c; c = c->link) {
        if (c->active) n = std::min(n, c->next - k.ticks);
    }
    return n == 0 ? 1 : n;
}

void AddTimed(Tcb* t, uint32_t wakeTick) {
    Kernel& k = K();
    t->timed = true;
    t->wakeTick = wakeTick;
    // Ordered by ticks still to wait, so the order holds across the count's wrap.
    uint32_t wait = wakeTick - k.ticks;
    Tcb* prev = nullptr;
    Tcb* at = k.timedHead;
    while (at && at->wakeTick - k.ticks <= wait) {
        prev = at;
        at = at->tnext;
    }
    t->tprev = prev;
    t->tnext = at;
    if (at) at->tprev = t;
    if (prev) {
        prev->tnext = t;
    } else {
        k.timedHead = t;
    }
}

void RemoveTimed(Tcb* t) {
    Kernel& k = K();
    if (!t->timed) return;
    t->timed = false;
    if (t->tprev) {
        t->tprev->tnext = t->tnext;
    } else {
        k.timedHead = t->tnext;
    }
    if (t->tnext) t->tnext->tprev = t->tprev;
    t->tprev = t->tnext = nullptr;
}

}  // namespace host::k

using namespace host::k;

namespace host {

void KernelConfigure(TimeMode mode, uint32_t startTick) {
    Kernel& k = K();
    k.mode = mode;
    k.ticks = startTick;
}

void UseHostClocks(HostClock monotonicNs, HostClock boardCpuNs) {
    Kernel& k = K();
    k.hostClock = monotonicNs;
    k.cpuClock = boardCpuNs;
}

uint64_t BoardTimeSlippedNs() {
    return K().slippedNs.load();
}

bool BoardCpuStuck(uint64_t ns) {
    Kernel& k = K();
    if (k.mode != TimeMode::Real) return false;
    uint64_t live = k.liveNs.load(std::memory_order_relaxed);  // kNever until the tasks run
    uint64_t now = BoardClockNs();
    if (live == kNever || now < live + ns) return false;
    // The CPU runs but takes nothing: its time counts as lived, should it ever come back.
    std::lock_guard<std::mutex> lock(k.slipMu);
    if (now > k.floorNs.load()) k.floorNs.store(now);
    return true;
}

uint32_t TickCount() {
    return K().ticks;
}

uint64_t LastTickDueNs() {
    return K().nextTickNs - kTickNs;
}

void AdvanceTimeTo(uint64_t ns) {
    Kernel& k = K();
    if (k.mode == TimeMode::Virtual) k.vnow.store(ns);
}

void SetTimestampFrequency(uint64_t hz) {
    K().timestampHz = hz;
}

TimeMode KernelTimeMode() {
    return K().mode;
}

uint64_t NowNs() {
    return Now();
}

void SuspendBoardTime() {
    Kernel& k = K();
    if (k.mode != TimeMode::Real || k.frozenAt.load() != kNever) return;
    k.frozenAt.store(BoardClockNs(), std::memory_order_release);
}

void ResumeBoardTime() {
    Kernel& k = K();
    uint64_t frozen = k.frozenAt.load();
    if (frozen == kNever) return;
    // Board time goes on from where it stood.
    uint64_t host = HostNs();
    k.offsetNs.store(host > frozen ? host - frozen : 0, std::memory_order_release);
    k.frozenAt.store(kNever, std::memory_order_release);
    WakeIdleCpu();  // signal-safe, as a stop's handler may resume
}

namespace {
std::atomic<void (*)(const char*, size_t)> gStderrLineWriter{nullptr};
}  // namespace

void SetStderrLineWriter(void (*write)(const char* line, size_t n)) {
    gStderrLineWriter.store(write);
}

void ReportBoardTimeSlipped() {
    // Safe in a signal handler: no allocation, no stdio.
    char line[160];
    int n = std::snprintf(line, sizeof(line), "%s: board time slipped %llu ms behind wall time\n",
                          program_invocation_short_name, (unsigned long long)(K().slippedNs.load() / 1000000));
    if (n <= 0) return;
    const size_t len = std::min((size_t)n, sizeof(line) - 1);
    if (auto* writer = gStderrLineWriter.load()) {
        writer(line, len);
    } else {
        ssize_t w = write(2, line, len);
        (void)w;
    }
}

}  // namespace host

extern "C" {

// ---- clock ----

xdc_UInt32 ti_sysbios_knl_Clock_getTicks__E(void) {
    host::Poll();
    return K().ticks;
}

void ti_sysbios_knl_Clock_Params_init(ti_sysbios_knl_Clock_Params* prms) {
    std::memset(prms, 0, sizeof(*prms));
    prms->instance = &prms->__iprms;
}

ti_sysbios_knl_Clock_Handle ti_sysbios_knl_Clock_create(ti_sysbios_knl_Clock_FuncPtr fxn, xdc_UInt timeout,
                                                        const ti_sysbios_knl_Clock_Params* prms,
                                                        xdc_runtime_Error_Block* eb) {
    Kernel& k = K();
    // The function is called from the tick, where a null one would be found only when it falls due.
    if (fxn == nullptr) {
        return CreateFailed(eb, 1, "Clock_create: no function");
    }
    ClockObj* c;
    {
        host::HostScope hs;
        c = new ClockObj;
    }
    c->fxn = fxn;
    c->arg = prms ? prms->arg : 0;
    c->period = prms ? prms->period : 0;
    c->next = k.ticks + (timeout ? timeout : (c->period ? c->period : 1));
    c->active = prms && prms->startFlag;
    if (k.clocksTail) {
        k.clocksTail->link = c;
    } else {
        k.clocksHead = c;
    }
    k.clocksTail = c;
    return reinterpret_cast<ti_sysbios_knl_Clock_Handle>(c);
}

// ---- seconds and timestamp ----

void ti_sysbios_hal_Seconds_set__E(xdc_UInt32 seconds) {
    Kernel& k = K();
    k.secondsBase = seconds;
    k.secondsSetNs = host::NowNs();
}

xdc_UInt32 ti_sysbios_hal_Seconds_get__E(void) {
    Kernel& k = K();
    return k.secondsBase + (xdc_UInt32)((host::NowNs() - k.secondsSetNs) / 1000000000ull);
}

xdc_Bits32 xdc_runtime_Timestamp_get32__E(void) {
    Kernel& k = K();
    uint64_t ns;
    if (k.idleStampActive) {
        ns = k.idleStampNs;
    } else {
        host::Poll();
        ns = host::NowNs();
    }
    // 600 MHz: 3 cycles every 5 ns.
    return (xdc_Bits32)(ns * 3 / 5);
}

void xdc_runtime_Timestamp_getFreq__E(xdc_runtime_Types_FreqHz* freq) {
    uint64_t hz = K().timestampHz;
    freq->hi = (xdc_Bits32)(hz >> 32);
    freq->lo = (xdc_Bits32)hz;
}

}  // extern "C"
