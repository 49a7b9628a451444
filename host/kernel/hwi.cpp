// Interrupts of the host kernel: the interrupt lines with their handlers, the device models' timed
// events, and the processor's interrupt mask. Pending interrupts and due timers are taken at the
// running context's next interruption point.

#include <cstdint>

#include <ti/sysbios/hal/Hwi.h>

#include "kernel_state.h"

namespace host::k {

void AddNs(int irq, uint64_t ns) {
    if (irq < 0) return;
    auto& a = K().irqNs[irq];
    a.store(a.load(std::memory_order_relaxed) + ns, std::memory_order_relaxed);
}

void LowerEarliest(uint64_t due) {
    Kernel& k = K();
    uint64_t e = k.earliestDue.load();
    while (due < e && !k.earliestDue.compare_exchange_weak(e, due)) {}
}

// Interrupt lines whose work ran in a chain, with how many runs each had.
struct ChainRuns {
    static constexpr int kMax = kMaxTimers + 8;
    int line[kMax];
    uint32_t runs[kMax];
    int n = 0;
    uint32_t total = 0;
    void Add(int l) {
        ++total;
        for (int i = 0; i < n; ++i) {
            if (line[i] == l) {
                ++runs[i];
                return;
            }
        }
        if (n < kMax) {
            line[n] = l;
            runs[n++] = 1;
        }
    }
};

// Runs the device timers due at `now`; returns whether any ran. Lines whose work ran go to `runs`.
bool RunTimers(uint64_t now, ChainRuns& runs) {
    Kernel& k = K();
    if (now < k.earliestDue.load()) return false;
    k.earliestDue.store(kNever);
    bool any = false;
    int n = k.numTimers.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        DeviceTimer& t = k.timers[i];
        uint64_t due = t.due.load();
        if (due > now) {
            if (due != kNever) LowerEarliest(due);
            continue;
        }
        if (!t.due.compare_exchange_strong(due, kNever)) {
            LowerEarliest(t.due.load());
            continue;
        }
        any = true;
        t.fn(t.arg);
        if (t.irq >= 0) runs.Add(t.irq);
    }
    return any;
}

// One round at the chain's time: the due device timers, the interrupts the CPU raised itself
// (plain words) and those of other threads, each pending handler once. Returns whether anything ran.
bool RunRound(uint64_t t, ChainRuns& runs) {
    Kernel& k = K();
    bool any = RunTimers(t, runs);
    uint64_t taken[sizeof(k.pending) / sizeof(k.pending[0])] = {};
    if (k.anyLocalPending) {
        k.anyLocalPending = false;
        any = true;
        for (size_t w = 0; w < sizeof(taken) / sizeof(taken[0]); ++w) {
            taken[w] = k.localPending[w];
            k.localPending[w] = 0;
        }
    }
    if (k.anyPending.load(std::memory_order_relaxed) && k.anyPending.exchange(false)) {
        any = true;
        for (size_t w = 0; w < sizeof(taken) / sizeof(taken[0]); ++w) {
            if (k.pending[w].load(std::memory_order_relaxed)) taken[w] |= k.pending[w].exchange(0);
        }
    }
    for (size_t w = 0; w < sizeof(taken) / sizeof(taken[0]); ++w) {
        uint64_t bits = taken[w];
        while (bits) {
            int b = __builtin_ctzll(bits);
            bits &= bits - 1;
            int line = (int)(w * 64 + (size_t)b);
            Irq& irq = k.irqs[line];
            if (!irq.fn) continue;
            irq.fn(irq.arg);
            runs.Add(line);
        }
    }
    return any;
}

// Charges a chain's wall time `ns` to its interrupt lines, in the share of their runs, up to a
// plausible cost (what lies beyond is time the host machine held the board thread off).
void ChargeChain(const ChainRuns& runs, uint64_t ns) {
    Kernel& k = K();
    if (runs.total == 0) return;
    const uint64_t plausible = runs.total * kPlausibleRuns * k.runCost16 / 16 + kPlausibleSlackNs;
    if (ns > plausible) {
        k.heldOffNs += ns - plausible;
        ns = plausible;
    } else {
        // The usual cost of a run: down by an eighth of the difference, up by a 64th.
        const uint64_t sample16 = ns * 16 / runs.total;
        if (sample16 < k.runCost16) {
            k.runCost16 -= (k.runCost16 - sample16) / 8;
        } else {
            k.runCost16 += (sample16 - k.runCost16) / 64;
        }
    }
    for (int i = 0; i < runs.n; ++i) AddNs(runs.line[i], ns * runs.runs[i] / runs.total);
}

// Interrupts in chains: everything due at the board time `now` (the clock read that found it due)
// runs back to back, round after round while handlers and transfers make more work due at that
// moment, with the tick in between; then one clock read measures the chain's work and looks for
// what fell due meanwhile, which is the next chain.
void ServiceIrqs(uint64_t now) {
    Kernel& k = K();
    k.inIsr = true;
    uint64_t t = now;
    for (;;) {
        k.chainNs = t;
        ChainRuns runs;
        while (RunRound(t, runs)) {
            if (t >= k.nextTickNs) TakeTicks(t);
        }
        if (runs.total == 0) break;
        uint64_t after = Now();
        ChargeChain(runs, after > t ? after - t : 0);
        t = after;
        TakeTicks(t);
    }
    k.inIsr = false;
}

void TakeTicksAndInterrupts() {
    Kernel& k = K();
    uint64_t now = Now();
    TakeTicks(now);
    if (k.anyLocalPending || k.anyPending.load(std::memory_order_acquire) ||
        now >= k.earliestDue.load(std::memory_order_relaxed)) {
        ServiceIrqs(now);
    }
}

}  // namespace host::k

using namespace host::k;

namespace host {

bool InterruptsMasked() {
    Kernel& k = K();
    return k.cur->irqMasked || k.inIsr;
}

bool IrqRegister(int irq, IsrFn fn, uintptr_t arg) {
    Kernel& k = K();
    if (irq < 0 || irq >= kNumIrqs || fn == nullptr || k.irqs[irq].fn != nullptr) return false;
    k.irqs[irq].arg = arg;
    k.irqs[irq].fn = fn;
    return true;
}

void IrqUnregister(int irq) {
    if (irq >= 0 && irq < kNumIrqs) K().irqs[irq].fn = nullptr;
}

void IrqRaise(int irq) {
    Kernel& k = K();
    if (irq < 0 || irq >= kNumIrqs) return;
    if (tBoardThread) {
        // Raised by the board's CPU itself: the interrupt is taken at its next interruption
        // point, and the CPU is not idle, so nobody needs waking.
        k.localPending[irq / 64] |= 1ull << (irq % 64);
        k.anyLocalPending = true;
        return;
    }
    k.pending[irq / 64].fetch_or(1ull << (irq % 64));
    k.anyPending.store(true);
    WakeIdleCpu();
}

bool InIsr() {
    return K().inIsr;
}

uint64_t IrqChainNs() {
    Kernel& k = K();
    return k.inIsr ? k.chainNs : NowNs();
}

uint64_t IrqHeldOffNs() {
    return K().heldOffNs;
}

uint64_t IrqTimeNs(int irq) {
    if (irq < 0 || irq >= kNumIrqs) return 0;
    return K().irqNs[irq].load(std::memory_order_relaxed);
}

int TimerCreate(TimerFn fn, uintptr_t arg, int irq) {
    Kernel& k = K();
    int n = k.numTimers.load();
    if (n >= kMaxTimers || fn == nullptr) KernelError("TimerCreate: no more timers");
    k.timers[n].fn = fn;
    k.timers[n].arg = arg;
    k.timers[n].irq = irq;
    k.numTimers.store(n + 1, std::memory_order_release);
    return n;
}

void TimerSet(int timer, uint64_t ns, uint64_t lateNs) {
    Kernel& k = K();
    DeviceTimer& t = k.timers[timer];
    t.wakeBy.store(ns + lateNs);
    t.due.store(ns);
    LowerEarliest(ns);
    // Another thread wakes the idle CPU only when it would otherwise sleep past the timer.
    if (!tBoardThread && ns + lateNs < k.idleDeadline.load()) WakeIdleCpu();
}

void TimerCancel(int timer) {
    K().timers[timer].due.store(kNever);
}

}  // namespace host

extern "C" {

void ti_sysbios_hal_Hwi_checkStack(void) {}

xdc_UInt ti_sysbios_hal_Hwi_disable(void) {
    Kernel& k = K();
    Tcb* c = k.cur;
    xdc_UInt key = c->irqMasked ? 1 : 0;
    c->irqMasked = true;
    return key;
}

void ti_sysbios_hal_Hwi_restore(xdc_UInt key) {
    Kernel& k = K();
    Tcb* c = k.cur;
    if (c->pseudo) return;  // before the kernel starts interrupts stay off
    c->irqMasked = key != 0;
    if (!key) host::Poll();
}

}  // extern "C"
