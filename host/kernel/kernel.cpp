// The host kernel: the board's CPU is one host thread (the board thread), and every task is a
// context of its own on it, with its own stack; a task switch is a call into the context switch.
//
// Scheduling decisions happen only at interruption points (kernel calls, register accesses,
// Hwi_restore, the idle loop), which is where a single CPU would take an interrupt, a tick or a
// device timer, so firmware code between two such points runs without interference, as on the
// board.
//
// Real time needs no timer thread: a running task's interruption points read the clock, and the
// idle task waits once on the idle CPU's futex word until the next tick that has work or the next
// device timer (or an interrupt from another host thread), then hands the CPU straight to the task
// that became ready. When the board thread gets the CPU late, board time slips (kSlipAfterNs).
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/hal/Seconds.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Idle.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/System.h>
#include <xdc/runtime/Timestamp.h>

#include "kernel_state.h"

namespace host::k {

namespace {
// HostScope nesting of the running context (saved with each task's context at a switch).
thread_local int tHostDepth = 0;
// The board thread: the one that starts the scheduler, or that MarkBoardThread marks.
thread_local bool tBoardThread = false;
}  // namespace

Kernel* gKernel = nullptr;

Kernel* CreateKernel() {
    gKernel = new Kernel;
    return gKernel;
}

Kernel::Kernel() {
    t0 = std::chrono::steady_clock::now();
    t0MonoNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
    mainCtx.name = "";
    mainCtx.pseudo = true;
    mainCtx.board = false;
    mainCtx.irqMasked = true;
    mainCtx.state = TaskState::Running;
}

void KernelError(const char* what) {
    // A kernel error raised without an error block aborts, as on the board.
    xdc_runtime_System_abort__E(what);
}

bool OnBoardThread() {
    return tBoardThread && tHostDepth == 0 && gKernel && gKernel->cur->board;
}

// ---- task queues ----

void TaskQueue::PushBack(Tcb* t) {
    t->queue = this;
    t->qnext = nullptr;
    t->qprev = tail;
    if (tail) {
        tail->qnext = t;
    } else {
        head = t;
    }
    tail = t;
}

void TaskQueue::PushFront(Tcb* t) {
    t->queue = this;
    t->qprev = nullptr;
    t->qnext = head;
    if (head) {
        head->qprev = t;
    } else {
        tail = t;
    }
    head = t;
}

Tcb* TaskQueue::PopFront() {
    Tcb* t = head;
    if (t) Remove(t);
    return t;
}

void TaskQueue::Remove(Tcb* t) {
    if (t->qprev) {
        t->qprev->qnext = t->qnext;
    } else {
        head = t->qnext;
    }
    if (t->qnext) {
        t->qnext->qprev = t->qprev;
    } else {
        tail = t->qprev;
    }
    t->qprev = t->qnext = nullptr;
    t->queue = nullptr;
}

namespace {

// ---- time ----

uint64_t HostNs() {
    Kernel& k = K();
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
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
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
        uint64_t ran = ThreadCpuNs() - k.cpuMarkNs;
        if (k.frozenAt.load() == kNever && now > ref + ran + kSlipAfterNs) {
            uint64_t slip = now - ref - ran - kReplayNs;
            k.offsetNs.fetch_add(slip);
            k.slippedNs.fetch_add(slip);
            now -= slip;
        }
    }
    k.liveNs.store(now, std::memory_order_relaxed);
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

// Wakes the idle CPU from any thread, a signal handler included.
void WakeIdleCpu() {
    Kernel& k = K();
    k.idleSeq.fetch_add(1);
    if (k.idleWaiting.load()) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&k.idleSeq), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

// ---- scheduling ----

void SetReadyBit(int p) {
    K().readyMask |= 1u << p;
}

void UpdateReadyBit(int p) {
    Kernel& k = K();
    if (k.ready[p].Empty()) k.readyMask &= ~(1u << p);
}

Tcb* PopHighest() {
    Kernel& k = K();
    if (k.readyMask == 0) return nullptr;
    int p = 31 - __builtin_clz(k.readyMask);
    Tcb* t = k.ready[p].PopFront();
    UpdateReadyBit(p);
    return t;
}

int HighestReady() {
    Kernel& k = K();
    return k.readyMask == 0 ? -1 : 31 - __builtin_clz(k.readyMask);
}

void PushFrontReady(Tcb* t) {
    Kernel& k = K();
    t->state = TaskState::Ready;
    k.ready[t->priority].PushFront(t);
    SetReadyBit(t->priority);
}

// Marks the harness's (or main's) time as time the board does not live, and the tasks' as lived.
void NoteSwitch(Tcb* self, Tcb* next) {
    Kernel& k = K();
    if (k.mode != TimeMode::Real) return;
    if (next->pseudo) {
        k.liveNs.store(kNever, std::memory_order_relaxed);
    } else if (self->pseudo) {
        k.liveNs.store(BoardClockNs(), std::memory_order_relaxed);
        k.cpuMarkNs = ThreadCpuNs();
    }
}

// Hands the CPU from the running context to `next`; returns when the CPU comes back.
void SwitchTo(Tcb* next) {
    Kernel& k = K();
    Tcb* self = k.cur;
    if (next == self) {
        self->state = TaskState::Running;
        return;
    }
    k.cur = next;
    next->state = TaskState::Running;
    NoteSwitch(self, next);
    self->hostDepth = tHostDepth;
    ContextSwitch(&self->ctx, &next->ctx);
    tHostDepth = self->hostDepth;
    if (k.cur != self) {
        // Two contexts believe they hold the CPU: the scheduler is broken.
        std::fprintf(stderr, "host kernel: %s resumed while %s holds the CPU\n", self->name.c_str(),
                     k.cur->name.c_str());
        std::abort();
    }
}

// ---- ticks, timers, interrupts ----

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

uint32_t TicksToWork();

// The tick is an interrupt too: takes every tick that has fallen due. Ticks without work (which an
// idle CPU slept through) are counted at once.
void TakeTicks(uint64_t now) {
    Kernel& k = K();
    if (!k.started) return;
    while (now >= k.nextTickNs) {
        uint64_t due = (now - k.nextTickNs) / kTickNs + 1;
        if (due > 1) {
            uint64_t skip = std::min<uint64_t>(due - 1, TicksToWork() - 1);
            k.ticks += (uint32_t)skip;
            k.nextTickNs += skip * kTickNs;
        }
        k.nextTickNs += kTickNs;
        Tick();
        if (k.mode == TimeMode::Real && now < k.nextTickNs) k.cpuMarkNs = ThreadCpuNs();
    }
}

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

// ---- the idle task ----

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
    if (k.anyLocalPending || k.anyPending.load()) return;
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
        k.cpuMarkNs = ThreadCpuNs();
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

// The context that runs when the running task stops running: the harness when it asked to stop,
// otherwise the highest ready task.
Tcb* NextToRun() {
    Kernel& k = K();
    if (k.stopNow) {
        k.stopNow = false;
        return &k.mainCtx;
    }
    return PopHighest();
}

[[noreturn]] void TaskExit() {
    Kernel& k = K();
    Tcb* self = k.cur;
    self->state = TaskState::Terminated;
    Tcb* next = NextToRun();
    k.cur = next;
    next->state = TaskState::Running;
    NoteSwitch(self, next);
    tHostDepth = next->hostDepth;
    ContextExit(&self->ctx, &next->ctx);
}

// A task's context starts here, at its first switch.
void TaskEntry(void* arg) {
    ContextStarted();
    Tcb* t = static_cast<Tcb*>(arg);
    tHostDepth = 0;
    t->fxn(t->arg0, t->arg1);
    TaskExit();
}

Tcb* CreateTask(const char* name, int priority, size_t stackSize, ti_sysbios_knl_Task_FuncPtr fxn, xdc_UArg a0,
                xdc_UArg a1, xdc_runtime_Error_Block* eb, bool isIdle = false) {
    Kernel& k = K();
    if (priority < 0 || priority >= kNumPriorities || fxn == nullptr) {
        if (eb) {
            eb->code = 1;
            eb->msg = "Task_create: bad priority or function";
            return nullptr;
        }
        KernelError("Task_create: bad priority or function");
    }
    void* stack = BoardHeapAlloc(stackSize, 8);
    if (!stack) {
        if (eb) {
            eb->code = 2;
            eb->msg = "Task_create: out of memory";
            return nullptr;
        }
        KernelError("Task_create: out of memory");
    }
    Tcb* t;
    {
        HostScope hs;
        t = new Tcb;
        t->name = name ? name : "";
        t->priority = priority;
        t->stackSize = stackSize;
        t->fxn = fxn;
        t->arg0 = a0;
        t->arg1 = a1;
        t->boardStack = stack;
        if (!ContextInit(&t->ctx, kTaskStackBytes, TaskEntry, t)) KernelError("Task_create: no host stack");
        if (isIdle) k.idle = t;
        k.all.push_back(t);
    }
    MakeReady(t);
    if (k.started && !k.inIsr && !k.schedLocked && !k.cur->pseudo && priority > k.cur->priority) Reschedule();
    return t;
}

void StartScheduler() {
    Kernel& k = K();
    if (k.started) return;
    tBoardThread = true;
    pthread_setname_np(pthread_self(), "board");
    prctl(PR_SET_TIMERSLACK, 1UL);  // the idle CPU's waits end at ticks and device timers
    CreateTask("ti.sysbios.knl.Task.IdleTask", 0, 2048, IdleTask, 0, 0, nullptr, true);
    k.nextTickNs = Now() + kTickNs;
    k.started = true;
}

}  // namespace

void CheckMayBlock(const char* what) {
    Kernel& k = K();
    if (k.cur->pseudo || k.inIsr) KernelError(what);
    if (k.schedLocked) KernelError("blocking call with the scheduler locked");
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

void MakeReady(Tcb* t) {
    Kernel& k = K();
    t->state = TaskState::Ready;
    k.ready[t->priority].PushBack(t);
    SetReadyBit(t->priority);
}

void Block() {
    Kernel& k = K();
    Tcb* self = k.cur;
    self->state = TaskState::Blocked;
    SwitchTo(NextToRun());
}

void Reschedule() {
    Kernel& k = K();
    Tcb* self = k.cur;
    if (self->pseudo || k.inIsr || k.schedLocked) return;
    if (k.stopNow) {
        k.stopNow = false;
        PushFrontReady(self);
        SwitchTo(&k.mainCtx);
        return;
    }
    if (HighestReady() > self->priority) {
        // A preempted task goes back to the front of its queue: equal priorities get no time slices.
        PushFrontReady(self);
        SwitchTo(PopHighest());
    }
}

}  // namespace host::k

using namespace host::k;

namespace host {

void KernelConfigure(TimeMode mode, uint32_t startTick) {
    Kernel& k = K();
    k.mode = mode;
    k.ticks = startTick;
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

void NameHostThread(const char* name) {
    std::string n = name;
    if (n.size() > 15) n.resize(15);
    pthread_setname_np(pthread_self(), n.c_str());
}

bool InterruptsMasked() {
    Kernel& k = K();
    return k.cur->irqMasked || k.inIsr;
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
    WakeIdleCpu();  // vex2_app resumes from its SIGCONT handler: the wake is signal-safe
}

void Poll() {
    Kernel& k = K();
    if (k.mode == TimeMode::Virtual) {
        k.vnow.store(k.vnow.load(std::memory_order_relaxed) + (k.inIsr ? kIsrPollStepNs : kPollStepNs),
                     std::memory_order_relaxed);
    }
    if (k.inIsr || !tBoardThread) return;
    Tcb* c = k.cur;
    if (c->pseudo || c->irqMasked) return;
    TakeTicksAndInterrupts();
    if (!k.schedLocked) Reschedule();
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

void RunFor(uint32_t ticks) {
    Kernel& k = K();
    StartScheduler();
    if (ticks == 0) return;
    k.harness = true;
    k.stopWhen = nullptr;
    k.stopAtTick = k.ticks + ticks;
    SwitchTo(PopHighest());
}

bool RunUntil(const std::function<bool()>& done, uint32_t maxTicks) {
    Kernel& k = K();
    StartScheduler();
    if (done()) return true;
    k.harness = true;
    k.stopWhen = done;
    k.stopAtTick = k.ticks + maxTicks;
    SwitchTo(PopHighest());
    k.stopWhen = nullptr;
    return done();
}

std::vector<TaskInfo> TaskList() {
    std::vector<TaskInfo> out;
    for (Tcb* t : K().all) out.push_back({t->name, t->priority, t->stackSize, t->state == TaskState::Terminated});
    return out;
}

std::string CurrentTaskName() {
    return K().cur->name;
}

HostScope::HostScope() {
    ++tHostDepth;
}

HostScope::~HostScope() {
    --tHostDepth;
}

void ReportBoardTimeSlipped() {
    // Safe in a signal handler: no allocation, no stdio.
    char line[160];
    int n = std::snprintf(line, sizeof(line), "%s: board time slipped %llu ms behind wall time\n",
                          program_invocation_short_name, (unsigned long long)(K().slippedNs.load() / 1000000));
    if (n > 0) {
        ssize_t w = write(2, line, std::min((size_t)n, sizeof(line) - 1));
        (void)w;
    }
}

void MarkBoardThread() {
    tBoardThread = true;
    K().mainCtx.board = true;
    // The program that runs a board says at its end how far board time fell behind.
    static bool reported = false;
    if (!reported) {
        reported = true;
        std::atexit(ReportBoardTimeSlipped);
    }
}

void SetResetHandler(ResetHandler handler) {
    K().resetHandler = handler;
}

void BoardReset(const char* why) {
    Kernel& k = K();
    if (k.mode == TimeMode::Real && k.mainCtx.board) ReportBoardTimeSlipped();
    if (k.resetHandler) k.resetHandler(why);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(kResetExitStatus);
}

}  // namespace host

// ---------------------------------------------------------------------------------------------
// The kernel's interface as the firmware calls it.

extern "C" {

void ti_sysbios_BIOS_start__E(void) {
    CreateStaticTasks();
    StartScheduler();
    // The context that ran main gives the CPU away for good.
    SwitchTo(PopHighest());
    KernelError("BIOS_start: main resumed");
}

void ti_sysbios_knl_Task_Params_init(ti_sysbios_knl_Task_Params* prms) {
    std::memset(prms, 0, sizeof(*prms));
    prms->instance = &prms->__iprms;
    prms->priority = 1;
    prms->stackSize = 0;
    prms->vitalTaskFlag = TRUE;
}

ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_create(ti_sysbios_knl_Task_FuncPtr fxn,
                                                      const ti_sysbios_knl_Task_Params* prms,
                                                      xdc_runtime_Error_Block* eb) {
    ti_sysbios_knl_Task_Params defaults;
    if (!prms) {
        ti_sysbios_knl_Task_Params_init(&defaults);
        prms = &defaults;
    }
    const char* name = prms->instance ? prms->instance->name : nullptr;
    size_t stack = prms->stackSize ? prms->stackSize : ti_sysbios_knl_Task_defaultStackSize;
    Tcb* t = CreateTask(name, prms->priority, stack, fxn, prms->arg0, prms->arg1, eb);
    return reinterpret_cast<ti_sysbios_knl_Task_Handle>(t);
}

void ti_sysbios_knl_Task_sleep__E(xdc_UInt32 nticks) {
    host::Poll();
    if (nticks == 0) return;
    Kernel& k = K();
    CheckMayBlock("Task_sleep outside a task");
    Tcb* self = k.cur;
    self->timedOut = false;
    AddTimed(self, k.ticks + nticks);
    Block();
}

xdc_UInt ti_sysbios_knl_Task_disable__E(void) {
    host::Poll();
    Kernel& k = K();
    xdc_UInt key = k.schedLocked;
    k.schedLocked = 1;
    return key;
}

void ti_sysbios_knl_Task_restore__E(xdc_UInt key) {
    Kernel& k = K();
    k.schedLocked = key;
    if (key) return;
    // With interrupts masked no interrupt is taken here, but a task made ready under the lock runs.
    if (k.cur->irqMasked) {
        Reschedule();
    } else {
        host::Poll();
    }
}

ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_self__E(void) {
    Kernel& k = K();
    return k.cur->pseudo ? nullptr : reinterpret_cast<ti_sysbios_knl_Task_Handle>(k.cur);
}

void ti_sysbios_knl_Task_yield__E(void) {
    host::Poll();
    Kernel& k = K();
    Tcb* self = k.cur;
    if (self->pseudo || k.inIsr || k.schedLocked || k.ready[self->priority].Empty()) return;
    MakeReady(self);
    SwitchTo(PopHighest());
}

xdc_Int ti_sysbios_knl_Task_setPri__E(ti_sysbios_knl_Task_Handle handle, xdc_Int newpri) {
    Tcb* t = reinterpret_cast<Tcb*>(handle);
    if (t == nullptr || newpri < 0 || newpri >= kNumPriorities) KernelError("Task_setPri: bad task or priority");
    int old = t->priority;
    if (newpri == old) return old;
    if (t->state == TaskState::Ready && t->queue) {
        t->queue->Remove(t);
        UpdateReadyBit(old);
        t->priority = newpri;
        MakeReady(t);
    } else {
        t->priority = newpri;
    }
    host::Poll();
    Reschedule();
    return old;
}

xdc_Int ti_sysbios_knl_Task_getPri__E(ti_sysbios_knl_Task_Handle handle) {
    return reinterpret_cast<Tcb*>(handle)->priority;
}

void ti_sysbios_knl_Task_deleteTerminatedTasksFunc__I(void) {}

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
                                                        xdc_runtime_Error_Block*) {
    Kernel& k = K();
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
