// The host kernel: one simulated CPU shared by host threads, one per task.
//
// A task's thread runs only while its context holds the CPU; every other task thread waits on its
// own semaphore. Scheduling decisions happen only at interruption points (kernel calls, register
// accesses, Hwi_restore, the idle loop), which is where a single CPU would take an interrupt or a
// tick, so firmware code between two such points runs without interference, as on the board.
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <unistd.h>

#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/hal/Seconds.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Idle.h>
#include <ti/sysbios/knl/Mailbox.h>
#include <ti/sysbios/knl/Semaphore.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/System.h>
#include <xdc/runtime/Timestamp.h>

#include "kernel_state.h"

namespace host::k {

namespace {
thread_local Tcb* tSelf = nullptr;
thread_local int tHostDepth = 0;
thread_local bool tBoard = false;
}  // namespace

namespace {
// Created by the first kernel call, which the host thread that runs main makes before any other
// thread exists; never destroyed, as task threads may still be parked on it when the process exits.
Kernel* gKernel = nullptr;
}  // namespace

Kernel& K() {
    if (__builtin_expect(gKernel == nullptr, 0)) gKernel = new Kernel;
    return *gKernel;
}

Kernel::Kernel() {
    t0 = std::chrono::steady_clock::now();
    mainCtx.name = "";
    mainCtx.pseudo = true;
    mainCtx.irqMasked = true;
    mainCtx.state = TaskState::Running;
}

void KernelError(const char* what) {
    // A kernel error raised without an error block aborts, as on the board.
    xdc_runtime_System_abort__E(what);
}

bool OnBoardThread() {
    return tBoard && tHostDepth == 0;
}

namespace {

Tcb* PopHighest() {
    Kernel& k = K();
    for (int p = kNumPriorities - 1; p >= 0; --p) {
        if (!k.ready[p].empty()) {
            Tcb* t = k.ready[p].front();
            k.ready[p].pop_front();
            return t;
        }
    }
    return nullptr;
}

int HighestReady() {
    Kernel& k = K();
    for (int p = kNumPriorities - 1; p >= 0; --p) {
        if (!k.ready[p].empty()) return p;
    }
    return -1;
}

// Hands the CPU from the running context to `next` and waits until the CPU comes back.
void SwitchTo(Tcb* next) {
    Kernel& k = K();
    Tcb* self = k.cur;
    if (next == self) {
        self->state = TaskState::Running;
        return;
    }
    k.cur = next;
    next->state = TaskState::Running;
    next->run.release();
    self->run.acquire();
    if (k.cur != self) {
        // Two contexts believe they hold the CPU: the scheduler is broken.
        std::fprintf(stderr, "host kernel: %s resumed while %s holds the CPU\n", self->name.c_str(),
                     k.cur->name.c_str());
        std::abort();
    }
}

void RemoveTimed(Tcb* t) {
    Kernel& k = K();
    if (!t->timed) return;
    t->timed = false;
    for (size_t i = 0; i < k.timed.size(); ++i) {
        if (k.timed[i] == t) {
            k.timed[i] = k.timed.back();
            k.timed.pop_back();
            break;
        }
    }
}

void RemoveFromWaitQueue(Tcb* t) {
    if (!t->waitQueue) return;
    auto& q = *t->waitQueue;
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (*it == t) {
            q.erase(it);
            break;
        }
    }
    t->waitQueue = nullptr;
}

void Tick() {
    Kernel& k = K();
    k.ticks++;
    bool wasIsr = k.inIsr;
    k.inIsr = true;  // clock work runs like an interrupt: nothing switches inside it
    for (size_t i = 0; i < k.timed.size();) {
        Tcb* t = k.timed[i];
        if ((int32_t)(k.ticks - t->wakeTick) >= 0) {
            k.timed[i] = k.timed.back();
            k.timed.pop_back();
            t->timed = false;
            t->timedOut = t->waitQueue != nullptr;
            RemoveFromWaitQueue(t);
            MakeReady(t);
        } else {
            ++i;
        }
    }
    for (ClockObj* c : k.clocks) {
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

// The tick is an interrupt too: takes every tick that has fallen due.
void TakeTicks() {
    Kernel& k = K();
    bool mayBeDue = k.mode == TimeMode::Virtual
                        ? k.vnow.load(std::memory_order_relaxed) >= k.nextTickNs
                        : k.tickDue.load(std::memory_order_relaxed) && k.tickDue.exchange(false);
    if (k.started && mayBeDue) {
        uint64_t now = NowNs();
        while (now >= k.nextTickNs) {
            k.nextTickNs += kTickNs;
            Tick();
        }
    }
}

void ServiceIrqs() {
    Kernel& k = K();
    k.inIsr = true;
    // Interrupts the CPU raised itself (plain words) and those of other threads, every round, so a
    // chain of the one kind does not hold off the other; and the tick between rounds, so that a
    // stream of device interrupts does not hold off the clock.
    for (;;) {
        uint64_t taken[sizeof(k.pending) / sizeof(k.pending[0])] = {};
        bool any = false;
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
                Irq& irq = k.irqs[w * 64 + b];
                if (irq.fn) irq.fn(irq.arg);
            }
        }
        TakeTicks();
    }
    k.inIsr = false;
}

void TakeTicksAndInterrupts() {
    Kernel& k = K();
    TakeTicks();
    if (k.anyLocalPending || k.anyPending.load(std::memory_order_acquire)) ServiceIrqs();
}

void IdleWait() {
    Kernel& k = K();
    if (k.anyLocalPending || k.anyPending.load()) return;
    if (k.mode == TimeMode::Virtual) {
        // Every task waits: time jumps to the next tick.
        uint64_t now = k.vnow.load(std::memory_order_relaxed);
        if (now < k.nextTickNs) k.vnow.store(k.nextTickNs, std::memory_order_relaxed);
        return;
    }
    std::unique_lock<std::mutex> lock(k.idleMu);
    k.idleWaiting.store(true);
    if (!k.anyPending.load() && !k.tickDue.load()) {
        uint64_t now = NowNs();
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::nanoseconds(k.nextTickNs > now ? k.nextTickNs - now : 0);
        k.idleCv.wait_until(lock, deadline, [&] { return k.anyPending.load() || k.tickDue.load(); });
    }
    k.idleWaiting.store(false);
    k.tickDue.store(true);  // woken by the deadline, or early: let the next interruption point look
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
    uint64_t last = NowNs();
    uint64_t waitFrom = 0, waitTo = 0;
    for (;;) {
        // The passes the board's spinning idle loop makes while the host waited; made up only now,
        // after whatever the wait's end made ready has run, and in their own moments.
        if (waitTo) {
            for (uint64_t t = waitFrom + kIdlePassNs; t < waitTo; t += kIdlePassNs) {
                IdlePassAt(t);
                last = t;
            }
            waitTo = 0;
        }
        uint64_t now = NowNs();
        last = now > last + kIdlePassNs ? now : last + kIdlePassNs;
        IdlePassAt(last);
        Poll();
        if (k.harness && k.stopWhen && k.stopWhen()) {
            k.stopNow = true;
            Reschedule();
        }
        if (HighestReady() <= 0) {
            waitFrom = NowNs();
            if (waitFrom < last) waitFrom = last;
            IdleWait();
            waitTo = NowNs();
            Poll();
        }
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

void TaskExit() {
    Kernel& k = K();
    Tcb* self = k.cur;
    self->state = TaskState::Terminated;
    Tcb* next = NextToRun();
    k.cur = next;
    next->state = TaskState::Running;
    next->run.release();
}

void Trampoline(Tcb* t) {
    tSelf = t;
    tBoard = true;
    t->run.acquire();
    t->fxn(t->arg0, t->arg1);
    TaskExit();
}

Tcb* CreateTask(const char* name, int priority, size_t stackSize, ti_sysbios_knl_Task_FuncPtr fxn, xdc_UArg a0,
                xdc_UArg a1, xdc_runtime_Error_Block* eb) {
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
        k.all.push_back(t);
        std::thread(Trampoline, t).detach();
    }
    MakeReady(t);
    if (k.started && !k.inIsr && !k.schedLocked && !k.cur->pseudo && priority > k.cur->priority) Reschedule();
    return t;
}

void StartScheduler() {
    Kernel& k = K();
    if (k.started) return;
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    k.idle = CreateTask("ti.sysbios.knl.Task.IdleTask", 0, 2048, IdleTask, 0, 0, nullptr);
    k.started = true;
    uint64_t now = NowNs();
    k.nextTickNs = now + kTickNs;
    if (k.mode == TimeMode::Real) {
        host::HostScope hs;
        std::thread([first = k.nextTickNs] {
            Kernel& kk = K();
            for (uint64_t at = first;; at += kTickNs) {
                // Board time is host time less the time spent suspended.
                for (uint64_t now = NowNs(); now < at; now = NowNs()) {
                    std::this_thread::sleep_for(std::chrono::nanoseconds(at - now));
                }
                kk.tickDue.store(true);
                if (kk.idleWaiting.load()) {
                    std::lock_guard<std::mutex> lock(kk.idleMu);
                    kk.idleCv.notify_one();
                }
            }
        }).detach();
    }
}

void CheckMayBlock(const char* what) {
    Kernel& k = K();
    if (k.cur->pseudo || k.inIsr) KernelError(what);
    if (k.schedLocked) KernelError("blocking call with the scheduler locked");
}

}  // namespace

void MakeReady(Tcb* t) {
    Kernel& k = K();
    t->state = TaskState::Ready;
    k.ready[t->priority].push_back(t);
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
        self->state = TaskState::Ready;
        k.ready[self->priority].push_front(self);
        SwitchTo(&k.mainCtx);
        return;
    }
    if (HighestReady() > self->priority) {
        // A preempted task goes back to the front of its queue: equal priorities get no time slices.
        self->state = TaskState::Ready;
        k.ready[self->priority].push_front(self);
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

bool InterruptsMasked() {
    Kernel& k = K();
    return k.cur->irqMasked || k.inIsr;
}

uint32_t TickCount() {
    return K().ticks;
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

namespace {
// Board time is host time since the start less `gOffsetNs`; while suspended it stays at
// `gFrozenNs` (0: not suspended). A resume stores the new offset before it clears the frozen time,
// so that a reader that sees the time move on also sees the new offset.
std::atomic<int64_t> gOffsetNs{0};
std::atomic<int64_t> gFrozenNs{0};

int64_t HostSinceStart() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - K().t0).count();
}
}  // namespace

void SuspendBoardTime() {
    if (gFrozenNs.load() != 0) return;
    // A microsecond ahead, so that no reader that raced the suspension saw a later time.
    gFrozenNs.store(HostSinceStart() - gOffsetNs.load() + 1000);
}

void ResumeBoardTime() {
    int64_t frozen = gFrozenNs.load();
    if (frozen == 0) return;
    gOffsetNs.store(HostSinceStart() - frozen, std::memory_order_release);
    gFrozenNs.store(0, std::memory_order_release);
}

uint64_t NowNs() {
    Kernel& k = K();
    if (k.mode == TimeMode::Virtual) return k.vnow.load(std::memory_order_relaxed);
    int64_t frozen = gFrozenNs.load(std::memory_order_acquire);
    if (frozen != 0) return (uint64_t)frozen;
    return (uint64_t)(HostSinceStart() - gOffsetNs.load(std::memory_order_relaxed));
}

void Poll() {
    Kernel& k = K();
    if (k.mode == TimeMode::Virtual) k.vnow.store(k.vnow.load(std::memory_order_relaxed) + kPollStepNs,
                                                  std::memory_order_relaxed);
    if (k.inIsr) return;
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
    if (tSelf != nullptr && k.cur == tSelf) {
        // Raised by the context that holds the CPU: it takes the interrupt at its next
        // interruption point, and the CPU is not idle, so nobody needs waking.
        k.localPending[irq / 64] |= 1ull << (irq % 64);
        k.anyLocalPending = true;
        return;
    }
    k.pending[irq / 64].fetch_or(1ull << (irq % 64));
    k.anyPending.store(true);
    if (k.idleWaiting.load()) {
        std::lock_guard<std::mutex> lock(k.idleMu);
        k.idleCv.notify_one();
    }
}

bool InIsr() {
    return K().inIsr;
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

void MarkBoardThread() {
    tBoard = true;
}

void SetResetHandler(ResetHandler handler) {
    K().resetHandler = handler;
}

void BoardReset(const char* why) {
    Kernel& k = K();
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
    StartScheduler();
    Kernel& k = K();
    // The host thread that ran main gives the CPU away for good.
    SwitchTo(PopHighest());
    for (;;) k.mainCtx.run.acquire();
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
    self->timed = true;
    self->wakeTick = k.ticks + nticks;
    self->timedOut = false;
    k.timed.push_back(self);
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
    if (!key) host::Poll();
}

ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_self__E(void) {
    Kernel& k = K();
    return k.cur->pseudo ? nullptr : reinterpret_cast<ti_sysbios_knl_Task_Handle>(k.cur);
}

void ti_sysbios_knl_Task_yield__E(void) {
    host::Poll();
    Kernel& k = K();
    Tcb* self = k.cur;
    if (self->pseudo || k.inIsr || k.schedLocked || k.ready[self->priority].empty()) return;
    MakeReady(self);
    SwitchTo(PopHighest());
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

// ---- semaphores ----

struct ti_sysbios_knl_Semaphore_Object {
    int count;
    bool binary;
    std::deque<Tcb*> waiters;
};

void ti_sysbios_knl_Semaphore_Params_init(ti_sysbios_knl_Semaphore_Params* prms) {
    std::memset(prms, 0, sizeof(*prms));
    prms->instance = &prms->__iprms;
    prms->mode = ti_sysbios_knl_Semaphore_Mode_COUNTING;
}

ti_sysbios_knl_Semaphore_Handle ti_sysbios_knl_Semaphore_create(xdc_Int count,
                                                                const ti_sysbios_knl_Semaphore_Params* prms,
                                                                xdc_runtime_Error_Block*) {
    host::HostScope hs;
    auto* s = new ti_sysbios_knl_Semaphore_Object;
    K().objects.push_back(s);
    s->binary = prms && prms->mode == ti_sysbios_knl_Semaphore_Mode_BINARY;
    s->count = s->binary ? (count ? 1 : 0) : count;
    return s;
}

xdc_Bool ti_sysbios_knl_Semaphore_pend__E(ti_sysbios_knl_Semaphore_Handle s, xdc_UInt32 timeout) {
    host::Poll();
    if (s->count > 0) {
        s->count--;
        return TRUE;
    }
    if (timeout == 0) return FALSE;
    Kernel& k = K();
    CheckMayBlock("Semaphore_pend would block outside a task");
    Tcb* self = k.cur;
    self->waitQueue = &s->waiters;
    s->waiters.push_back(self);
    self->timedOut = false;
    if (timeout != ti_sysbios_BIOS_WAIT_FOREVER) {
        self->timed = true;
        self->wakeTick = k.ticks + timeout;
        k.timed.push_back(self);
    }
    Block();
    return self->timedOut ? FALSE : TRUE;
}

void ti_sysbios_knl_Semaphore_post__E(ti_sysbios_knl_Semaphore_Handle s) {
    host::Poll();
    if (!s->waiters.empty()) {
        // The count goes straight to the first waiter.
        Tcb* t = s->waiters.front();
        s->waiters.pop_front();
        t->waitQueue = nullptr;
        RemoveTimed(t);
        MakeReady(t);
        Reschedule();
        return;
    }
    if (s->binary) {
        s->count = 1;
    } else {
        s->count++;
    }
}

xdc_Int ti_sysbios_knl_Semaphore_getCount__E(ti_sysbios_knl_Semaphore_Handle s) {
    return s->count;
}

// ---- mailboxes ----

struct ti_sysbios_knl_Mailbox_Object {
    size_t msgSize;
    unsigned numMsgs;
    unsigned head;
    unsigned count;
    uint8_t* buffer;
    ti_sysbios_knl_Semaphore_Object* dataSem;  // one count per waiting message
    ti_sysbios_knl_Semaphore_Object* freeSem;  // one count per free slot
};

void ti_sysbios_knl_Mailbox_Params_init(ti_sysbios_knl_Mailbox_Params* prms) {
    std::memset(prms, 0, sizeof(*prms));
    prms->instance = &prms->__iprms;
}

ti_sysbios_knl_Mailbox_Handle ti_sysbios_knl_Mailbox_create(xdc_SizeT msgSize, xdc_UInt numMsgs,
                                                            const ti_sysbios_knl_Mailbox_Params*,
                                                            xdc_runtime_Error_Block* eb) {
    if (msgSize == 0 || numMsgs == 0) {
        if (eb) {
            eb->code = 1;
            eb->msg = "Mailbox_create: bad size";
            return nullptr;
        }
        KernelError("Mailbox_create: bad size");
    }
    // The message buffer comes from the board heap, as on the target.
    void* buffer = BoardHeapAlloc(msgSize * numMsgs, 8);
    if (!buffer) {
        if (eb) {
            eb->code = 2;
            eb->msg = "Mailbox_create: out of memory";
            return nullptr;
        }
        KernelError("Mailbox_create: out of memory");
    }
    host::HostScope hs;
    auto* m = new ti_sysbios_knl_Mailbox_Object;
    K().objects.push_back(m);
    m->msgSize = msgSize;
    m->numMsgs = numMsgs;
    m->head = 0;
    m->count = 0;
    m->buffer = static_cast<uint8_t*>(buffer);
    m->dataSem = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    m->freeSem = ti_sysbios_knl_Semaphore_create((xdc_Int)numMsgs, nullptr, nullptr);
    return m;
}

xdc_Bool ti_sysbios_knl_Mailbox_post__E(ti_sysbios_knl_Mailbox_Handle m, xdc_Ptr msg, xdc_UInt32 timeout) {
    if (!ti_sysbios_knl_Semaphore_pend__E(m->freeSem, timeout)) return FALSE;
    unsigned slot = (m->head + m->count) % m->numMsgs;
    std::memcpy(m->buffer + slot * m->msgSize, msg, m->msgSize);
    m->count++;
    ti_sysbios_knl_Semaphore_post__E(m->dataSem);
    return TRUE;
}

xdc_Bool ti_sysbios_knl_Mailbox_pend__E(ti_sysbios_knl_Mailbox_Handle m, xdc_Ptr msg, xdc_UInt32 timeout) {
    if (!ti_sysbios_knl_Semaphore_pend__E(m->dataSem, timeout)) return FALSE;
    std::memcpy(msg, m->buffer + m->head * m->msgSize, m->msgSize);
    m->head = (m->head + 1) % m->numMsgs;
    m->count--;
    ti_sysbios_knl_Semaphore_post__E(m->freeSem);
    return TRUE;
}

xdc_Int ti_sysbios_knl_Mailbox_getNumPendingMsgs__E(ti_sysbios_knl_Mailbox_Handle m) {
    return (xdc_Int)m->count;
}

// ---- clock ----

xdc_UInt32 ti_sysbios_knl_Clock_getTicks__E(void) {
    // A reader of the tick count gets it up to date even when the host's timer thread runs late.
    K().tickDue.store(true, std::memory_order_relaxed);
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
    host::HostScope hs;
    auto* c = new ClockObj;
    c->fxn = fxn;
    c->arg = prms ? prms->arg : 0;
    c->period = prms ? prms->period : 0;
    c->next = k.ticks + (timeout ? timeout : (c->period ? c->period : 1));
    c->active = prms && prms->startFlag;
    k.clocks.push_back(c);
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
