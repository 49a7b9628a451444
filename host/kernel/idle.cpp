// The idle task of the host kernel: one wait on the idle CPU's futex word until the next moment
// with work, then the idle functions' passes that the board's spinning loop would have made.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <ti/sysbios/knl/Idle.h>

#include "kernel_state.h"

namespace host::k {

// Wakes the idle CPU from any thread, a signal handler included.
void WakeIdleCpu() {
    Kernel& k = K();
    k.idleSeq.fetch_add(1);
    if (k.idleWaiting.load()) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&k.idleSeq), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

// When the idle CPU must look again: the next tick with work (ticks without any are taken when it
// wakes, all at once) or device timer.
uint64_t NextWakeNs() {
    Kernel& k = K();
    uint32_t ticks = TicksToWork();
    uint64_t wake = ticks == UINT32_MAX ? kNever : k.nextTickNs + (uint64_t)(ticks - 1) * kTickNs;
    int n = k.numTimers.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        uint64_t w = k.timers[i].wakeBy.load();
        if (k.timers[i].due.load() != kNever && w < wake) wake = w;
    }
    return wake;
}

void IdleWait() {
    Kernel& k = K();
    if (k.anyLocalPending || k.anyPending.load() || ReplayPending()) return;
    if (k.mode == TimeMode::Virtual) {
        // Every task waits: time jumps to the next tick or device timer.
        uint64_t now = k.vnow.load(std::memory_order_relaxed);
        uint64_t next = std::min(k.nextTickNs, k.earliestDue.load());
        if (now < next) k.vnow.store(next, std::memory_order_relaxed);
        return;
    }
    // One timed wait until the next moment with work. A thread that arms a device timer before the
    // deadline, raises an interrupt or resumes board time bumps the word (and wakes the wait);
    // a bump after the word was read makes the wait return at once.
    k.idleDeadline.store(0);
    uint32_t seq = k.idleSeq.load();
    k.idleWaiting.store(true);
    if (!k.anyPending.load()) {
        bool frozen = k.frozenAt.load() != kNever;
        uint64_t wake = frozen ? kNever : NextWakeNs();
        k.idleDeadline.store(wake);
        k.liveNs.store(wake, std::memory_order_relaxed);  // the wait is time the board lives
        // The thread runs nothing until the wait ends: a gap found at its next clock read is time
        // it was held off, and its CPU time need not be read.
        k.sinceWait = true;
        k.waitedSinceTick = true;
        k.cpuMarkValid = false;
        struct timespec ts;
        if (wake != kNever) ts = HostDeadline(wake);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&k.idleSeq), FUTEX_WAIT_BITSET_PRIVATE, seq,
                wake == kNever ? nullptr : &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
    k.idleWaiting.store(false);
    k.idleDeadline.store(kNever);
}

// One pass through the idle functions, with the cycle counter showing the moment `ns`.
void IdlePassAt(uint64_t ns) {
    Kernel& k = K();
    k.idleStampNs = ns;
    k.idleStampActive = true;
    for (xdc_UInt i = 0; i < ti_sysbios_knl_Idle_funcList__N; ++i) ti_sysbios_knl_Idle_funcList__A[i]();
    k.idleStampActive = false;
}

void IdleTask(xdc_UArg, xdc_UArg) {
    Kernel& k = K();
    // The idle loop owns only the time in which nothing else ran: interrupts and tasks taken at its
    // interruption points are left out, and a pass is made for every kIdlePassNs of idle time, at
    // the moment it would have ended, so the passes the board's spinning loop makes while the host
    // waited are made up with their own moments.
    uint64_t mark = Now();
    uint64_t credit = 0;
    for (;;) {
        if (HighestReady() <= 0) IdleWait();
        uint64_t now = Now();
        uint64_t t = mark;
        while (now > t && now - t >= kIdlePassNs - credit) {
            t += kIdlePassNs - credit;
            credit = 0;
            IdlePassAt(t);
        }
        if (now > t) credit += now - t;
        Poll();
        if (k.harness && k.stopWhen && k.stopWhen()) {
            k.stopNow = true;
            Reschedule();
        }
        mark = Now();
    }
}

}  // namespace host::k
