// The host kernel: the board's CPU is one host thread (the board thread), and every task is a
// context of its own on it, with its own stack; a task switch is a call into the context switch.
//
// Scheduling decisions happen only at interruption points (kernel calls, register accesses,
// Hwi_restore, the idle loop), which is where a single CPU would take an interrupt, a tick or a
// device timer, so firmware code between two such points runs without interference, as on the
// board.
//
// Real time needs no timer thread: a running task's interruption points read the clock (those with
// nothing pending and nothing due at the last reading skip it, a few in a row), and the idle task
// waits once on the idle CPU's futex word until the next tick that has work or the next
// device timer (or an interrupt from another host thread), then hands the CPU straight to the task
// that became ready. When the board thread gets the CPU late, board time slips (kSlipAfterNs).

#include <sched.h>
#include <sys/prctl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/System.h>

#include "kernel_state.h"

namespace host::k {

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

std::nullptr_t CreateFailed(xdc_runtime_Error_Block* eb, xdc_UInt16 code, const char* what) {
    if (!eb) KernelError(what);
    eb->code = code;
    eb->msg = what;
    return nullptr;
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
        k.cpuMarkValid = true;
        k.sinceWait = false;
        k.cheapPoints = kCheapPoints;  // the first interruption point reads the clock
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

void CheckMayBlock(const char* what) {
    Kernel& k = K();
    if (k.cur->pseudo || k.inIsr) KernelError(what);
    if (k.schedLocked) KernelError("blocking call with the scheduler locked");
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

// Real time: true when an interruption point may skip the clock. Nothing is pending, nothing was
// due at the board time last read, and fewer than kCheapPoints points in a row have skipped it.
bool NothingDueYet() {
    Kernel& k = K();
    if (k.mode != TimeMode::Real || k.anyLocalPending || k.anyPending.load(std::memory_order_relaxed)) return false;
    if (k.lastNowNs >= k.nextTickNs || k.lastNowNs >= k.earliestDue.load(std::memory_order_relaxed)) return false;
    return ++k.cheapPoints < kCheapPoints;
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

namespace {

// The interruption point of a task that takes interrupts (out of line, so that the points inside
// handlers and masked sections return at once).
__attribute__((noinline)) void PollTask(Kernel& k) {
    if (!NothingDueYet()) TakeTicksAndInterrupts();
    if (!k.schedLocked) Reschedule();
}

}  // namespace

void Poll() {
    Kernel& k = K();
    if (k.mode == TimeMode::Virtual) {
        k.vnow.store(k.vnow.load(std::memory_order_relaxed) + (k.inIsr ? kIsrPollStepNs : kPollStepNs),
                     std::memory_order_relaxed);
    }
    if (k.inIsr || !tBoardThread) return;
    Tcb* c = k.cur;
    if (c->pseudo || c->irqMasked) return;
    PollTask(k);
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

void NameHostThread(const char* name) {
    std::string n = name;
    if (n.size() > 15) n.resize(15);
    pthread_setname_np(pthread_self(), n.c_str());
}

namespace {
std::atomic<bool> gRaisedAllowed{false};
}  // namespace

void AllowRaisedPriority(bool allow) {
    gRaisedAllowed.store(allow);
}

bool RaiseThreadPriority() {
    if (!gRaisedAllowed.load()) return false;
    sched_param p{};
    p.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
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

extern "C" {

void ti_sysbios_BIOS_start__E(void) {
    CreateStaticTasks();
    StartScheduler();
    // The context that ran main gives the CPU away for good.
    SwitchTo(PopHighest());
    KernelError("BIOS_start: main resumed");
}

}  // extern "C"
