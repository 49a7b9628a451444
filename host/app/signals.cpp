// vex2_app's signals and the end of its run: the signal thread, which takes the signals that end
// the program, the stop signals and SIGCONT, and which makes a board reset's restart; the abort
// handler; the one end of the run, whoever calls it.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "app.h"
#include "host/board.h"
#include "host/kernel.h"

namespace host::app {

namespace {

std::vector<char*> gArgv;
char gExe[4096];

// Where the program's life is: running; a board reset's restart under way (the program is about to
// be replaced by its next run); or ending (a signal, a failed start, an exit), which removes what
// the run made. Exactly one caller ends the run.
enum Life : int { kRunning, kRestarting, kEnding };
std::atomic<int> gLife{kRunning};
std::atomic<bool> gStartDone{false};
std::atomic<bool> gExitStepsRun{false};
std::atomic<bool> gEnded{false};

// The signals that end the program, SIGABRT aside, and the stop signals. Every thread of the
// program holds them blocked, from the start to the end and across a restart's exec, and one
// thread of its own ("signals") takes them as they come. That thread also makes a board reset's
// restart: a signal taken by a thread that the exec then ends would be lost (under qemu-user, the
// emulator takes a signal for a thread well before the program sees it; the kernel drops a stop
// that a thread takes during an exec), so the exec is made only by the one thread that takes these
// signals, when it holds none; one that comes during the exec waits, pending, for the next run's
// thread.
const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
// What the restarting thread sends the signal thread once the restart is ready for its exec.
int RestartSignal() {
    return SIGRTMIN;
}
std::atomic<bool> gRestartReady{false};
pthread_t gSignalThread;  // set before the board's CPU starts, never changed
// What the signal thread calls at a stop, before it stops the program, and at SIGCONT. Taken there
// rather than by handlers, since a handler may be run late: under ThreadSanitizer one that comes
// while the thread that took the stop is still in its handler waits until that thread's next call,
// which can be a read of the terminal that never returns.
std::atomic<void (*)()> gOnStop{nullptr};
std::atomic<void (*)()> gOnContinue{nullptr};
// How many stop signals the signal thread has taken.
std::atomic<unsigned> gStopsTaken{0};

bool IsStopSignal(int sig) {
    for (int s : kStopSignals) {
        if (s == sig) return true;
    }
    return false;
}

// What the signal thread takes: the end signals, the stop signals, the restarting thread's word
// and SIGCONT.
sigset_t SignalThreadSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndSignals) sigaddset(&set, sig);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    sigaddset(&set, RestartSignal());
    sigaddset(&set, SIGCONT);
    return set;
}

void Nap() {
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
}

// The kExit steps (once), then the run files that are still the run's own.
void RemoveAll() {
    if (!gExitStepsRun.exchange(true)) RunPhase(Phase::kExit);
    RemoveRunFilesNow();
    gEnded.store(true);
}

// Waits, a few seconds at most, until the one that ends the run has removed what it made.
void WaitEnded() {
    for (int i = 0; i < 5000 && !gEnded.load(); ++i) Nap();
}

// The one that ends the run ends the program too.
[[noreturn]] void WaitForTheEnd() {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The signal thread, for end signal `sig`, with the run's end taken: removes what the run made and
// ends the program by that signal.
[[noreturn]] void EndBySignal(int sig) {
    RemoveAll();
    signal(sig, SIG_DFL);
    raise(sig);  // pending in this thread, which ends the program as it lets the signal in
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    WaitForTheEnd();
}

// A restart that cannot go on: the run ends with the reset's exit status.
[[noreturn]] void CannotStartAgain(const char* what) {
    std::fprintf(stderr, "vex2_app: cannot start again: %s: %s\n", what, std::strerror(errno));
    gLife.store(kEnding);
    RemoveAll();
    std::fflush(nullptr);
    _exit(kResetExitStatus);
}

// The signal thread, on the restarting thread's word: starts the next run in place of this one. A
// stop signal that came during the restart is made pending again for the program, all of whose
// threads block it: the next run's signal thread takes it.
[[noreturn]] void StartAgain(int stop) {
    if (gLife.load() != kRestarting) WaitForTheEnd();  // an abort took the end meanwhile
    if (stop != 0) kill(getpid(), stop);
    execv(gExe, gArgv.data());
    CannotStartAgain("exec");
}

// A stop signal, on the signal thread: the program stops (the bindings' stop first), and goes on
// here when it is continued. One that comes while a restart is under way is the next run's.
void Stop(int& forNextRun, int sig) {
    const int life = gLife.load();
    if (life == kRestarting) {
        forNextRun = sig;
    } else if (life == kRunning) {
        if (auto fn = gOnStop.load()) fn();
        raise(SIGSTOP);
    }
    gStopsTaken.fetch_add(1);
}

// The signal thread. SIGINT, SIGTERM, SIGHUP, SIGQUIT: the run ends with the signal, having removed
// what it made. One that comes while a board reset's restart is under way waits until the restart
// has put back what it must (kReset) and then ends the run in place of the restart.
void TakeSignals() {
    NameHostThread("signals");
    const sigset_t set = SignalThreadSignals();
    int pending = 0;  // an end signal that came during the restart
    int stop = 0;     // a stop signal that came during the restart
    for (;;) {
        const int sig = sigwaitinfo(&set, nullptr);
        if (sig < 0) continue;  // a handler of another signal ran on this thread
        if (sig == SIGCONT) {
            if (auto fn = gOnContinue.load()) fn();
            continue;
        }
        if (IsStopSignal(sig)) {
            Stop(stop, sig);
            continue;
        }
        if (sig == RestartSignal()) {
            if (!gRestartReady.load()) continue;  // not the restarting thread's
            int state = kRestarting;
            if (pending != 0 && gLife.compare_exchange_strong(state, kEnding)) EndBySignal(pending);
            StartAgain(stop);
        }
        int state = kRunning;
        if (gLife.compare_exchange_strong(state, kEnding)) {
            host::ReportBoardTimeSlipped();
            EndBySignal(sig);
        }
        if (state == kRestarting && pending == 0) pending = sig;
        // kEnding: the one that took the end ends the program.
    }
}

// SIGABRT (an abort in a host thread): the run's files go first; the abort then ends the program.
void OnAbort(int sig) {
    if (gLife.exchange(kEnding) != kEnding) {
        if (gStartDone.load()) host::ReportBoardTimeSlipped();
        RemoveAll();
    } else {
        WaitEnded();
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// SIGTTIN in a thread that lets it in (LetTheTerminalStopThisThread): blocked in this thread too,
// and sent again to the program, where every thread now blocks it, so that the signal thread takes
// it as it takes the others, or the next run's does. This thread waits here until the signal
// thread has taken a stop, and for good while a restart is under way (the exec ends this thread),
// so that its read of the terminal, which raised the signal, is made again only once the program
// has gone on. The thread's signals are put back as they were: under ThreadSanitizer a handler may
// be called outside the kernel's signal frame, which would not put them back.
void PassStopOn(int sig) {
    const int saved = errno;
    sigset_t one, before;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_BLOCK, &one, &before);
    const unsigned taken = gStopsTaken.load();
    kill(getpid(), sig);
    while (gStopsTaken.load() == taken || gLife.load() == kRestarting) Nap();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
}

}  // namespace

void KeepCommandLine(int argc, char** argv) {
    ssize_t n = readlink("/proc/self/exe", gExe, sizeof(gExe) - 1);
    if (n <= 0) n = (ssize_t)std::snprintf(gExe, sizeof(gExe), "/proc/self/exe");
    gExe[n] = '\0';
    gArgv.assign(argv, argv + argc);
    gArgv.push_back(nullptr);
}

void EndRun() {
    if (gLife.exchange(kEnding) != kEnding) {
        RemoveAll();
    } else {
        WaitEnded();
    }
}

// A restarted run has had these signals blocked since before its exec. One that the parent ignores
// (SIGHUP under nohup) ends the run all the same.
void BlockProgramSignals() {
    for (int sig : kEndSignals) signal(sig, SIG_DFL);
    const sigset_t set = SignalThreadSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    InstallHandler(SIGABRT, OnAbort);
}

// Once the start has made everything: a signal that came meanwhile (or during the exec of a
// restart) is taken now, and nothing of the start is made after the end has removed it.
void StartSignalThread() {
    gStartDone = true;
    HostScope hs;
    std::thread taker(TakeSignals);
    gSignalThread = taker.native_handle();
    taker.detach();
}

void OnBoardReset(const char* why) {
    HostScope hs;
    const bool exiting = Config().onReset == OnReset::Exit;
    int state = kRunning;
    if (!gLife.compare_exchange_strong(state, exiting ? kEnding : kRestarting)) WaitForTheEnd();
    RunPhase(Phase::kReset);
    std::fflush(nullptr);  // the GPIO trace goes on in the same file
    if (exiting) {
        std::fprintf(stderr, "vex2_app: board reset (%s): exiting with status %d\n", why, kResetExitStatus);
        RemoveAll();
        return;  // the kernel exits with kResetExitStatus
    }
    std::fprintf(stderr, "vex2_app: board reset (%s): starting again\n", why);
    std::fflush(stderr);
    RunPhase(Phase::kHandOver);
    if (!MakeHandOver()) CannotStartAgain("hand-over");
    // The signal thread makes the exec (or ends the run, for a signal that came meanwhile).
    gRestartReady.store(true);
    pthread_kill(gSignalThread, RestartSignal());
    WaitForTheEnd();
}

void CallOnStop(void (*fn)()) {
    gOnStop.store(fn);
}

void CallOnContinue(void (*fn)()) {
    gOnContinue.store(fn);
}

void LetTheTerminalStopThisThread() {
    // Without SA_RESTART: the interrupted read fails with EINTR and is made again by its caller, as
    // ThreadSanitizer runs a handler that comes during a read only at the thread's next call.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = PassStopOn;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTTIN, &sa, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGTTIN);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

void InstallHandler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

}  // namespace host::app
