// Host side of the simulated board's kernel: time, interrupts and the test harness.
// Firmware code never includes this header; device models, the Linux bindings and tests do.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

enum class TimeMode {
    Real,     // ticks follow the host's monotonic clock; time the board thread did not run slips
    Virtual,  // time stands still while a task runs and jumps ahead when all tasks wait
};

// Chooses the time mode and the tick count at start. Call before anything else touches the kernel
// (the first kernel call otherwise fixes real time from tick 0).
void KernelConfigure(TimeMode mode, uint32_t startTick = 0);
TimeMode KernelTimeMode();

// Simulated time since the board came out of reset, in nanoseconds. In virtual time it advances a
// little at every interruption point, so loops that poll a register or the tick count finish. In
// real time it is the host's monotonic clock, less the time the board was suspended and the time
// it slipped: when the board thread gets the CPU more than a few ticks late (a loaded host, a
// stopped process), it takes the last few ticks back to back and the rest is time the board did
// not live.
uint64_t NowNs();
// Real time: how far board time has slipped behind the host's clock so far (suspensions aside).
uint64_t BoardTimeSlippedNs();
// Writes "<program>: board time slipped N ms behind wall time" on stderr (safe in a signal handler).
// A program that marks its board thread does so at exit and at a board reset by itself.
void ReportBoardTimeSlipped();
// Where ReportBoardTimeSlipped writes its line (for a terminal that needs its line ends made):
// `write` gets the whole line, ending in "\n", and must be safe in a signal handler. Null (the
// default): straight to descriptor 2.
void SetStderrLineWriter(void (*write)(const char* line, size_t n));
// For a host thread that stands in for the hardware while the board's CPU takes nothing (it spins
// with interrupts off and touches no device, or hangs in a handler): true when the board thread
// has read no clock and waited for nothing for `ns` of board time. Its time then counts as lived.
// The caller makes sure it ran on time itself meanwhile (a stopped process stops it too).
bool BoardCpuStuck(uint64_t ns);

// For tests of real time: clocks of the test's own, read in place of the host's monotonic clock
// (nanoseconds since the kernel was created) and of the board thread's CPU time (nanoseconds), so
// that a stall of a known length can be played. Call before the kernel starts; every reader of
// board time reads them from then on. The board must not go idle under them: the idle CPU's wait
// still ends by the host's own clock.
using HostClock = uint64_t (*)();
void UseHostClocks(HostClock monotonicNs, HostClock boardCpuNs);

// Real time only: board time stands still from SuspendBoardTime until ResumeBoardTime (for a
// process that is stopped meanwhile: no tick, timer or watchdog time passes for the board). Callable
// from any host thread and from a signal handler; a second suspend before the resume changes nothing.
void SuspendBoardTime();
void ResumeBoardTime();

// An interruption point: takes due ticks, device timers and pending interrupts and switches to a
// higher-priority task that became ready. Device models call it at every register access.
void Poll();

// The running context's interrupt mask, and the tick count, as the board's CPU would show them.
bool InterruptsMasked();
uint32_t TickCount();
// Board time at which the last tick taken was due (its lateness is NowNs() less this).
uint64_t LastTickDueNs();

// Virtual time only, for tests: sets simulated time to `ns`. A test that sets it back must stay
// within the current tick.
void AdvanceTimeTo(uint64_t ns);
// Frequency the cycle counter reports (default 600 MHz); tests may set any 64-bit value.
void SetTimestampFrequency(uint64_t hz);

// ---- interrupts ----
using IsrFn = void (*)(uintptr_t arg);
constexpr int kNumIrqs = 192;
// Registers the handler of interrupt line `irq`. Returns false when the line is out of range or taken.
bool IrqRegister(int irq, IsrFn fn, uintptr_t arg);
void IrqUnregister(int irq);
// Raises interrupt line `irq` from any thread; its handler runs at the next point where the CPU
// takes interrupts, in the context of the task that is running there (or of the idle task).
void IrqRaise(int irq);
bool InIsr();
// In interrupt context: the board time at which the running chain of interrupts was entered. Every
// interrupt and device timer due by then runs in that chain, back to back, with no clock read in
// between; what falls due while it runs is taken by the next chain. Outside interrupts: NowNs().
uint64_t IrqChainNs();
// Simulated time spent so far in the handler of interrupt line `irq`, with the timed events of
// the device models that belong to it. A chain's work counts its wall time up to a plausible cost
// of its runs (in real time, the rest is time the host machine held the board thread off).
uint64_t IrqTimeNs(int irq);
// Real time: wall time inside chains of interrupts that no line was charged with (held off).
uint64_t IrqHeldOffNs();

// ---- device timers ----
// A device model's next moment of work (a transfer ends, a byte arrives). `fn(arg)` runs on the
// board's CPU in interrupt context once simulated time reaches the moment, at the next point where
// the CPU takes interrupts; an idle CPU sleeps until the earliest timer or tick. Its time counts as
// work of interrupt line `irq` (-1: none).
using TimerFn = void (*)(uintptr_t arg);
// Returns the timer's number; at most 16 timers exist.
int TimerCreate(TimerFn fn, uintptr_t arg, int irq);
// Arms timer `timer` for simulated time `ns` (re-arming replaces the moment), from any thread. In
// real time an idle CPU may notice it up to `lateNs` late, so that a stream of events is taken in
// batches instead of one host wake-up each; virtual time is always exact.
void TimerSet(int timer, uint64_t ns, uint64_t lateNs = 0);
void TimerCancel(int timer);

// ---- test harness (virtual time) ----
// Starts the scheduler (the first time) and runs the board for `ticks` ticks, then parks every task
// and returns. Between runs the caller may call firmware code; nothing else runs meanwhile.
void RunFor(uint32_t ticks);
// Runs until `done` returns true (checked at every tick and whenever the board goes idle) or
// `maxTicks` have passed. Returns whether `done` became true.
bool RunUntil(const std::function<bool()>& done, uint32_t maxTicks);

// ---- inspection ----
struct TaskInfo {
    std::string name;
    int priority;
    size_t stackSize;
    bool terminated;
};
std::vector<TaskInfo> TaskList();
// Name of the running task ("" outside any task).
std::string CurrentTaskName();

// Keeps operator new and the kernel's own bookkeeping of host code out of the board's heap while
// an object of this type is alive in the calling thread's running context.
class HostScope {
public:
    HostScope();
    ~HostScope();
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;
};
// Marks the calling thread as the board thread, running board code (vex2_app's main thread runs
// the firmware's main and then, as the board's CPU, every task).
void MarkBoardThread();
// Names the calling host thread (at most 15 characters are kept), for top -H and debuggers.
void NameHostThread(const char* name);
// The board's threads ahead of the machine's other work: once allowed (vex2_app allows it unless
// told otherwise), RaiseThreadPriority puts the calling thread (the board thread, a link's thread)
// at the lowest real-time priority, first in first out, where the process may (root, or
// CAP_SYS_NICE); elsewhere it changes nothing. Threads the raised thread starts inherit it (the
// board's own watcher, the network stack's). Each of them sleeps whenever it has nothing to do,
// and the board's interrupt work is held to its budget.
void AllowRaisedPriority(bool allow);
bool RaiseThreadPriority();

// ---- board reset ----
// What the board does when it resets (the watchdog expires). Default: the process exits with
// kResetExitStatus.
constexpr int kResetExitStatus = 77;
using ResetHandler = void (*)(const char* why);
void SetResetHandler(ResetHandler handler);
[[noreturn]] void BoardReset(const char* why);

}  // namespace host
