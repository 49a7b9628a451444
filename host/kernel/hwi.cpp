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

// Runs the device timers due at `now`; returns whether any ran. Lines whose work ran go to `lines`.
bool RunTimers(uint64_t now, int* lines, int& numLines) {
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
        if (t.irq >= 0 && numLines < kMaxTimers) lines[numLines++] = t.irq;
    }
    return any;
}

void ServiceIrqs() {
    Kernel& k = K();
    k.inIsr = true;
    // Interrupts the CPU raised itself (plain words), those of other threads and the device timers,
    // every round, so a chain of the one kind does not hold off the others; and the tick between
    // rounds, so that a stream of device interrupts does not hold off the clock. A round's time is
    // shared among the interrupt lines whose work ran in it (one clock read per round).
    uint64_t t = Now();
    for (;;) {
        int lines[kMaxTimers + 8];
        int numLines = 0;
        bool any = RunTimers(t, lines, numLines);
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
        if (!any) break;
        for (size_t w = 0; w < sizeof(taken) / sizeof(taken[0]); ++w) {
            uint64_t bits = taken[w];
            while (bits) {
                int b = __builtin_ctzll(bits);
                bits &= bits - 1;
                int line = (int)(w * 64 + (size_t)b);
                Irq& irq = k.irqs[line];
                if (!irq.fn) continue;
                irq.fn(irq.arg);
                bool listed = false;
                for (int i = 0; i < numLines; ++i) listed = listed || lines[i] == line;
                if (!listed && numLines < kMaxTimers + 8) lines[numLines++] = line;
            }
        }
        uint64_t after = Now();
        for (int i = 0; i < numLines; ++i) AddNs(lines[i], (after - t) / (uint64_t)numLines);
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
        ServiceIrqs();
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
