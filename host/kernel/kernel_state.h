// Internal state of the host kernel. One CPU, one host thread (the board thread): every task is a
// context of its own on that thread, beside the thread's own context (the firmware's main, or the
// test harness); exactly one of them runs at a time, and only the board thread touches this state.
// Other host threads reach the board through interrupts, device timers and the idle CPU's wait word.
//
// The kernel's own bookkeeping (ready queues, wait queues, the timed list, clock functions) is
// linked through the objects themselves, so no kernel call allocates memory: the board heap holds
// only what the firmware asked for.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <time.h>

#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>

#include "context.h"
#include "host/kernel.h"

namespace host::k {

constexpr int kNumPriorities = 16;
constexpr uint64_t kTickNs = 1000000;  // 1 ms
constexpr uint64_t kNever = UINT64_MAX;
// Virtual time that passes at each interruption point, so that polling loops finish. Inside an
// interrupt handler the points are register accesses in quick succession, each a few dozen cycles.
constexpr uint64_t kPollStepNs = 100;
constexpr uint64_t kIsrPollStepNs = 50;
// Simulated length of one pass of the idle loop. The board's idle loop spins; the host's waits for
// the next event and then makes up the passes the board would have made meanwhile, each one this
// long, so the idle functions (the CPU-load meter) see what they would see on the board.
constexpr uint64_t kIdlePassNs = 50000;
// Real time: when the board thread gets the CPU more than kSlipAfterNs after the moment it last
// lived (its last clock read, or the end of the wait it was in), less the CPU time it had
// meanwhile, it takes the ticks of the last kReplayNs of that time back to back and lets the rest
// go by: board time falls behind wall time by it (slips), and the board's own periods hold.
constexpr uint64_t kSlipAfterNs = 5 * kTickNs;
constexpr uint64_t kReplayNs = 5 * kTickNs;
// Real time: a task's interruption point with nothing pending and nothing due at the last board
// time read skips the clock, up to this many in a row; the next one reads it. So a masked section
// or a register access in a tight loop costs a few loads, and an interrupt or tick that falls due
// meanwhile is taken within this many interruption points.
constexpr uint32_t kCheapPoints = 16;
// A chain of interrupts counts as interrupt work its wall time, but no more than a plausible cost:
// kPlausibleRuns times the usual cost of one handler run for each run, plus kPlausibleSlackNs.
// Beyond that the host machine held the board thread off in the middle of the chain: that time was
// not the board's CPU, and the interrupt lines are not charged with it. The usual cost follows the
// cheaper chains at once and the dearer ones slowly, so that short hold-offs inside chains on a
// loaded machine do not raise it.
constexpr uint64_t kPlausibleRuns = 4;
constexpr uint64_t kPlausibleSlackNs = 5000;
// Every task's host stack: generous, as host code (the C library, the sanitizers) runs on it too.
// Only the pages a task touches take memory.
constexpr size_t kTaskStackBytes = 512 * 1024;

enum class TaskState { Ready, Running, Blocked, Terminated };

struct Tcb;

// A first-in first-out queue of tasks, linked through the tasks: a ready queue or a semaphore's
// waiters. A task is in at most one such queue.
struct TaskQueue {
    Tcb* head = nullptr;
    Tcb* tail = nullptr;
    bool Empty() const { return head == nullptr; }
    void PushBack(Tcb* t);
    void PushFront(Tcb* t);
    Tcb* PopFront();
    void Remove(Tcb* t);
};

struct Tcb {
    std::string name;
    int priority = 0;
    size_t stackSize = 0;
    ti_sysbios_knl_Task_FuncPtr fxn = nullptr;
    xdc_UArg arg0 = 0;
    xdc_UArg arg1 = 0;
    TaskState state = TaskState::Ready;
    Context ctx;
    int hostDepth = 0;       // HostScope nesting, saved with the context
    bool board = true;       // runs board code (its operator new serves from the board heap)
    bool irqMasked = false;  // the processor's interrupt mask, saved with the task's context
    bool pseudo = false;     // the board thread's own context: never scheduled, never preempted
    // The ready queue or the semaphore queue the task is in.
    TaskQueue* queue = nullptr;
    Tcb* qprev = nullptr;
    Tcb* qnext = nullptr;
    // Timed waits, in the kernel's list ordered by wake tick.
    bool timed = false;
    uint32_t wakeTick = 0;
    bool timedOut = false;
    Tcb* tprev = nullptr;
    Tcb* tnext = nullptr;
    void* boardStack = nullptr;  // the stack's share of the board heap
};

struct ClockObj {
    ti_sysbios_knl_Clock_FuncPtr fxn = nullptr;
    xdc_UArg arg = 0;
    uint32_t period = 0;
    uint32_t next = 0;
    bool active = false;
    ClockObj* link = nullptr;  // the kernel's list of clocks, in creation order
};

struct Irq {
    IsrFn fn = nullptr;
    uintptr_t arg = 0;
};

// A device model's timed event.
struct DeviceTimer {
    std::atomic<uint64_t> due{kNever};
    std::atomic<uint64_t> wakeBy{kNever};  // when an idle CPU must have noticed it
    TimerFn fn = nullptr;
    uintptr_t arg = 0;
    int irq = -1;  // the interrupt line whose work it is (for IrqTimeNs)
};
constexpr int kMaxTimers = 16;

struct Kernel {
    Kernel();
    TimeMode mode = TimeMode::Real;
    std::chrono::steady_clock::time_point t0;
    std::atomic<uint64_t> vnow{0};
    int64_t t0MonoNs = 0;  // t0 on the host's monotonic clock
    // Real time: host nanoseconds (since t0) that do not count for the board (suspended or
    // slipped), the board time at which it stands still while suspended (kNever while it runs),
    // and the slipped share.
    std::atomic<uint64_t> offsetNs{0};
    std::atomic<uint64_t> frozenAt{kNever};
    std::atomic<uint64_t> slippedNs{0};
    // Board time up to which the board thread has lived (its last clock read) or may wait (the
    // end of its idle wait; kNever: no end, or the harness holds the thread), and the board time
    // that the watcher of a stuck CPU has counted as lived.
    std::atomic<uint64_t> liveNs{kNever};
    // The board thread's own CPU time at the last tick it took (or wait it began): a gap in which
    // the thread ran (a long stretch of board code without an interruption point) is time the
    // board lived, and its ticks are all taken; only the rest can slip.
    // It is read only when needed: when a slip is suspected, and at a tick while the board is busy
    // (it has not waited since the tick before). `cpuMarkValid` says whether `cpuMarkNs` is of the
    // stretch the thread is in; `sinceWait` that the thread has not run board code since the end
    // of its last idle wait (liveNs is that wait's end), so it ran nothing in a gap found now.
    uint64_t cpuMarkNs = 0;
    bool cpuMarkValid = false;
    bool sinceWait = false;
    bool waitedSinceTick = false;
    // Board time as the board thread last read it (real time), and the interruption points since
    // that skipped the clock.
    uint64_t lastNowNs = 0;
    uint32_t cheapPoints = 0;
    // The board time at which the running chain of interrupts read the clock, the recent cost of
    // one handler run (in 1/16 ns), and the wall time of chains not charged (held off).
    uint64_t chainNs = 0;
    uint64_t runCost16 = 1000 * 16;
    uint64_t heldOffNs = 0;
    // A test's own clocks in place of the host's (UseHostClocks), or none.
    HostClock hostClock = nullptr;
    HostClock cpuClock = nullptr;
    std::atomic<uint64_t> floorNs{0};
    std::mutex slipMu;

    uint32_t ticks = 0;
    uint64_t nextTickNs = kTickNs;
    // Board time at which a replay of due ticks began to wait for the CPU to idle (kNever: none).
    uint64_t replayHeldAt = kNever;
    bool started = false;

    Tcb mainCtx;  // the thread's own context: firmware main before the kernel starts, the test harness after
    Tcb* cur = &mainCtx;
    Tcb* idle = nullptr;
    TaskQueue ready[kNumPriorities];
    uint32_t readyMask = 0;  // bit p: ready[p] is not empty
    std::vector<Tcb*> all;
    Tcb* timedHead = nullptr;  // timed waits, earliest wake tick first
    ClockObj* clocksHead = nullptr;
    ClockObj* clocksTail = nullptr;
    std::vector<void*> objects;  // every semaphore and mailbox: kernel objects live for the whole run
    xdc_UInt schedLocked = 0;
    bool inIsr = false;

    Irq irqs[kNumIrqs];
    std::atomic<uint64_t> irqNs[kNumIrqs] = {};
    std::atomic<uint64_t> pending[(kNumIrqs + 63) / 64] = {};
    std::atomic<bool> anyPending{false};
    // Interrupts raised by the context that holds the CPU (a device model inside a register access):
    // only that context touches them, so they need no locked instructions.
    uint64_t localPending[(kNumIrqs + 63) / 64] = {};
    bool anyLocalPending = false;

    DeviceTimer timers[kMaxTimers];
    std::atomic<int> numTimers{0};
    std::atomic<uint64_t> earliestDue{kNever};  // no timer is due before this

    // The idle CPU's one wait object (real time): a futex word that other threads bump when they
    // raise an interrupt, arm a device timer before the idle CPU's deadline, or resume board time.
    std::atomic<uint32_t> idleSeq{0};
    std::atomic<bool> idleWaiting{false};
    std::atomic<uint64_t> idleDeadline{kNever};  // board time the idle CPU waits until (0: choosing)

    // Test harness.
    bool harness = false;
    uint32_t stopAtTick = 0;
    std::function<bool()> stopWhen;
    bool stopNow = false;

    // Seconds counter.
    uint32_t secondsBase = 0;
    uint64_t secondsSetNs = 0;

    ResetHandler resetHandler = nullptr;

    // Idle passes: while the idle functions run, the cycle counter shows the pass's own moment.
    bool idleStampActive = false;
    uint64_t idleStampNs = 0;
    uint64_t timestampHz = 600000000ull;
};

// HostScope nesting of the running context (saved with each task's context at a switch).
inline thread_local int tHostDepth = 0;
// The board thread: the one that starts the scheduler, or that MarkBoardThread marks.
inline thread_local bool tBoardThread = false;

// The kernel, created by the first kernel call (which the host thread that runs main makes before
// any other thread exists); never destroyed, as host threads may still raise interrupts when the
// process exits.
extern Kernel* gKernel;
Kernel* CreateKernel();
inline Kernel& K() {
    Kernel* k = gKernel;
    if (__builtin_expect(k == nullptr, 0)) k = CreateKernel();
    return *k;
}
// ---- scheduler.cpp: ready queues, switching ----
void SetReadyBit(int p);
void UpdateReadyBit(int p);
Tcb* PopHighest();
int HighestReady();
void PushFrontReady(Tcb* t);
void NoteSwitch(Tcb* self, Tcb* next);
void SwitchTo(Tcb* next);
Tcb* NextToRun();
void StartScheduler();
// Parks the running task and hands the CPU on; returns when the task runs again.
void Block();
void MakeReady(Tcb* t);
// Switches to a higher-priority ready task (or to the harness when it asked to stop) when allowed.
void Reschedule();
bool NothingDueYet();
// Timed waits.
void AddTimed(Tcb* t, uint32_t wakeTick);
void RemoveTimed(Tcb* t);
[[noreturn]] void KernelError(const char* what);
// A create call's failure: recorded in the caller's error block (the call then returns NULL), or
// without one the abort with the same text.
std::nullptr_t CreateFailed(xdc_runtime_Error_Block* eb, xdc_UInt16 code, const char* what);
// Creates the kernel configuration's static tasks (BIOS_start).
void CreateStaticTasks();
void CheckMayBlock(const char* what);

// ---- clock.cpp: board time, ticks ----
uint64_t HostNs();
uint64_t BoardClockNs();
uint64_t ThreadCpuNs();
uint64_t BoardThreadNow();
struct timespec HostDeadline(uint64_t ns);
void Tick();
uint64_t Now();
void TakeTicks(uint64_t now);
// True while a replay of due ticks waits for the work of the last one: the idle CPU goes on at once.
bool ReplayPending();
uint32_t TicksToWork();

// ---- hwi.cpp: interrupts, device timers ----
void AddNs(int irq, uint64_t ns);
void LowerEarliest(uint64_t due);
void ServiceIrqs(uint64_t now);
void TakeTicksAndInterrupts();

// ---- idle.cpp: the idle task ----
void WakeIdleCpu();
uint64_t NextWakeNs();
void IdleWait();
void IdlePassAt(uint64_t ns);
void IdleTask(xdc_UArg, xdc_UArg);

// ---- task.cpp: task life ----
[[noreturn]] void TaskExit();
void TaskEntry(void* arg);
Tcb* CreateTask(const char* name, int priority, size_t stackSize, ti_sysbios_knl_Task_FuncPtr fxn, xdc_UArg a0,
                xdc_UArg a1, xdc_runtime_Error_Block* eb, bool isIdle = false);

// Board heap.
void* BoardHeapAlloc(size_t size, size_t align);
void BoardHeapFree(void* p);
bool InBoardHeap(const void* p);
bool OnBoardThread();

}  // namespace host::k
