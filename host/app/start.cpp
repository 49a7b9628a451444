// vex2_app's start: everything the board needs from Linux is set up here, before the firmware's own
// main runs. glibc calls the functions of .init_array with argc, argv and envp, so main() stays the
// firmware's main as on the board.
//
// Order: the options (kOptions steps, then the command line); what the run before a board reset's
// restart handed on, and the signals that end the program blocked; the run directory and
// its lock, so that a second instance on the same directory is refused before it looks any
// further; every binding's check (kCheck); then, with nothing found wrong, the run directory is
// made and locked (a lock that a killed run left is taken over, with that run's files), every
// binding binds (kPreBoot), the signal thread starts taking the signals that end the program, the
// kBoot steps run and the board's CPU starts.
// What the start makes is recorded (run_files.cpp), and removed again when the start fails or the
// program ends (a restart after a board reset is the same instance: it hands all of it on).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "ti/sysbios/hal/Hwi.h"

namespace host::app {

namespace {

std::vector<char*> gArgv;
char gExe[4096];

// ---- the bindings' steps, in registration order until the start sorts them ----
constexpr int kMaxSteps = 48;
const BindingStep* gSteps[kMaxSteps];
int gNumSteps = 0;
std::atomic<bool> gStartDone{false};

const char* const kLockName = "vex2_app.lock";

// ---- the end of the run ----
// Where the program's life is: running; a board reset's restart under way (the program is about to
// be replaced by its next run); or ending (a signal, a failed start, an exit), which removes what
// the run made. Exactly one caller ends the run.
enum Life : int { kRunning, kRestarting, kEnding };
std::atomic<int> gLife{kRunning};
std::atomic<bool> gExitStepsRun{false};
std::atomic<bool> gEnded{false};

// The signals that end the program, SIGABRT aside. Every thread of the program holds them blocked,
// from the start to the end and across a restart's exec, and one thread of its own ("signals")
// takes them as they come. That thread also makes a board reset's restart: a signal taken by a
// thread that the exec then ends would be lost (under qemu-user, the emulator takes a signal for a
// thread well before the program sees it), so the exec is made only by the one thread that takes
// these signals, when it holds none; one that comes during the exec waits, pending, for the next
// run's thread.
const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// What the restarting thread sends the signal thread once the restart is ready for its exec.
int RestartSignal() {
    return SIGRTMIN;
}
std::atomic<bool> gRestartReady{false};
pthread_t gSignalThread;  // set before the board's CPU starts, never changed
// SIGCONT, blocked in every thread as well: the signal thread calls this as it comes. Taken there
// rather than by a handler, since a handler may be run late: under ThreadSanitizer one that comes
// while the thread that took the stop is still in its handler waits until that thread's next call,
// which can be a read of the terminal that never returns.
std::atomic<void (*)()> gOnContinue{nullptr};

// What the signal thread takes: the end signals, the restarting thread's word and SIGCONT.
sigset_t SignalThreadSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndSignals) sigaddset(&set, sig);
    sigaddset(&set, RestartSignal());
    sigaddset(&set, SIGCONT);
    return set;
}

// The kExit steps (once), then the run files that are still the run's own.
void RemoveAll() {
    if (!gExitStepsRun.exchange(true)) RunPhase(Phase::kExit);
    RemoveRunFilesNow();
    gEnded.store(true);
}

// Waits, a few seconds at most, until the one that ends the run has removed what it made.
void WaitEnded() {
    for (int i = 0; i < 5000 && !gEnded.load(); ++i) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

// For a caller that exits next: removes what the run made, or waits for the one that does.
void EndRun() {
    if (gLife.exchange(kEnding) != kEnding) {
        RemoveAll();
    } else {
        WaitEnded();
    }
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

// The signal thread, on the restarting thread's word: starts the next run in place of this one.
[[noreturn]] void StartAgain() {
    if (gLife.load() != kRestarting) WaitForTheEnd();  // an abort took the end meanwhile
    execv(gExe, gArgv.data());
    std::fprintf(stderr, "vex2_app: cannot start again: %s\n", std::strerror(errno));
    gLife.store(kEnding);
    RemoveAll();
    std::fflush(nullptr);
    _exit(kResetExitStatus);
}

// The signal thread. SIGINT, SIGTERM, SIGHUP, SIGQUIT: the run ends with the signal, having removed
// what it made. One that comes while a board reset's restart is under way waits until the restart
// has put back what it must (kReset) and then ends the run in place of the restart.
void TakeEndSignals() {
    NameHostThread("signals");
    const sigset_t set = SignalThreadSignals();
    int pending = 0;  // an end signal that came during the restart
    for (;;) {
        const int sig = sigwaitinfo(&set, nullptr);
        if (sig < 0) continue;  // a handler of another signal ran on this thread
        if (sig == SIGCONT) {
            if (auto fn = gOnContinue.load()) fn();
            continue;
        }
        if (sig == RestartSignal()) {
            if (!gRestartReady.load()) continue;  // not the restarting thread's
            int state = kRestarting;
            if (pending != 0 && gLife.compare_exchange_strong(state, kEnding)) EndBySignal(pending);
            StartAgain();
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

// From here on the end signals and SIGCONT are blocked in this thread and in every thread it makes
// (they wait for the signal thread; a stopped program goes on all the same); a restarted run has
// had them blocked since before its exec. One that the parent ignores (SIGHUP under nohup) ends
// the run all the same.
void BlockEndSignals() {
    for (int sig : kEndSignals) signal(sig, SIG_DFL);
    const sigset_t set = SignalThreadSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    InstallHandler(SIGABRT, OnAbort);
}

// Once the start has made everything: a signal that came meanwhile (or during the exec of a
// restart) is taken now, and nothing of the start is made after the end has removed it.
void StartSignalThread() {
    HostScope hs;
    std::thread taker(TakeEndSignals);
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
    HandOverRunFiles();
    setenv("VEX2_RESTARTED", "1", 1);
    // The signal thread makes the exec (or ends the run, for a signal that came meanwhile).
    gRestartReady.store(true);
    pthread_kill(gSignalThread, RestartSignal());
    WaitForTheEnd();
}

// ---- the run directory and its lock ----
// The lock and the links are made in the run directory: it must be a directory of this user's own
// that no other user can write in, or another user could replace them. A symbolic link is not
// followed. Checks the run directory open as `fd` (`dir` names it); FailStart on a problem, closing
// `fd` first unless it is held.
void CheckRunDirIsSafe(int fd, const std::string& dir, bool held) {
    struct stat st;
    std::string problem;
    if (fstat(fd, &st) != 0) {
        problem = "cannot use " + dir + ": " + std::strerror(errno);
    } else if (S_ISLNK(st.st_mode)) {
        problem = dir + " is a symbolic link; give the directory itself";
    } else if (!S_ISDIR(st.st_mode)) {
        problem = dir + " is not a directory";
    } else if (st.st_uid != geteuid()) {
        problem = dir + " belongs to another user";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = dir + " can be written by other users; give a directory only you can write in (chmod go-w " + dir + ")";
    } else if (faccessat(fd, ".", W_OK | X_OK, 0) != 0) {
        problem = "cannot write in " + dir;
    }
    if (problem.empty()) return;
    if (!held) close(fd);
    FailStart("--run-dir", problem);
}

// Opens and checks the run directory at `dir` and holds it as the run directory; -1 when it does not
// exist.
int OpenRunDir(const std::string& dir) {
    const int fd = open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return -1;
        FailStart("--run-dir", "cannot use " + dir + ": " + std::strerror(errno));
    }
    CheckRunDirIsSafe(fd, dir, false);
    return SetRunDir(fd);
}

// True when `fd` is the file `name` in `dir` (not one removed or replaced since it was opened).
bool IsFileAt(int fd, int dir, const char* name) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstatat(dir, name, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
}

// The run directory's lock: an open file under flock for the program's life. A second instance
// finds it taken and stops before it binds anything. Like every descriptor of the program it is
// closed on exec, except across a board reset's restart, which hands it on with the run files.
int gLockFd = -1;
// The lock file was there, and no one held it: a run that ended without its clean-up left it.
bool gLockLeft = false;

// Takes the lock in the run directory `run` (`dir` names it), making the lock file when it is
// missing.
void LockRunDir(int run, const std::string& dir) {
    const std::string lock = dir + "/" + kLockName;
    const RunPlace place = {run, kLockName};
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = openat(run, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const bool made = fd >= 0;
        if (!made && errno == EEXIST) fd = openat(run, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) FailStart("--run-dir", "cannot lock " + dir + ": " + lock + ": " + std::strerror(errno));
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            close(fd);
            if (e == EWOULDBLOCK) {
                FailStart("--run-dir", dir + " is in use by another vex2_app; give this one another --run-dir");
            }
            FailStart("--run-dir", "cannot lock " + lock + ": " + std::strerror(e));
        }
        // The holder before us may have removed the file as it ended: the lock must be on the file
        // that is there now.
        if (IsFileAt(fd, run, kLockName)) {
            gLockFd = fd;
            if (made || IsRunFile(place)) {
                MadeRunFile(place, fd);
            } else {
                gLockLeft = true;
            }
            return;
        }
        close(fd);
    }
    FailStart("--run-dir", "cannot lock " + lock + ": it keeps changing");
}

// Before anything is made: the run directory must be one this user can safely write in, and one
// whose lock no other instance holds. An existing lock file is taken now; a missing one (and the
// directory) is made after every binding's check. After a restart the run directory is the one
// handed on, wherever it is now, and so is the lock.
void CheckRunDir(const std::string& dir) {
    int run = RunDirFd();
    const bool handedOn = run >= 0;
    if (handedOn) {
        CheckRunDirIsSafe(run, dir, true);
    } else if ((run = OpenRunDir(dir)) < 0) {
        return;
    }
    const RunPlace lock = {run, kLockName};
    struct stat st;
    const bool there = fstatat(run, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (handedOn) {
        gLockFd = KeptFd(lock);
        if (gLockFd >= 0) return;
        if (there && !IsRunFile(lock)) {
            FailStart("--run-dir", dir + "/" + kLockName + " was replaced while vex2_app ran; it is left alone");
        }
    }
    if (there) LockRunDir(run, dir);
}

void MakeRunDir(const std::string& dir) {
    int run = RunDirFd();
    if (run < 0) {
        std::string failed;
        const int parent = OpenDirectory(DirName(dir), failed);
        if (parent < 0) FailStart("--run-dir", failed + ": " + std::strerror(errno));
        const std::string name = BaseName(dir);
        if (mkdirat(parent, name.c_str(), 0700) == 0) {
            MadeRunFile({parent, name});
        } else if (errno != EEXIST) {
            FailStart("--run-dir", "cannot create " + dir + ": " + std::strerror(errno));
        }
        // Made with mode 0700, or made by someone else since the check: looked at again.
        const int fd = openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) FailStart("--run-dir", "cannot use " + dir + ": " + std::strerror(errno));
        CheckRunDirIsSafe(fd, dir, false);
        run = SetRunDir(fd);
    }
    if (gLockFd < 0) LockRunDir(run, dir);
    // A run that ended without its clean-up left this lock: this run takes it over with what that
    // run left in the run directory (the bindings' first steps remove that), and removes it at its
    // end.
    if (gLockLeft) {
        MadeRunFile({run, kLockName}, gLockFd);
        SetTookOverDeadRun();
    }
}

// Started with stdin, stdout or stderr closed, the first files the program opens would take their
// numbers, and the console's and the messages' text would go into the lock file or a serial line.
// Each closed one is opened on /dev/null first: the console then has nothing to read, and what it
// and stderr write is dropped.
void OpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open takes the lowest free number: this one, as the lower ones are open.
        int null = open("/dev/null", O_RDWR);
        if (null != fd) std::_Exit(2);  // nothing to say it on
    }
}

// Test aid (--hang-after): the board's CPU takes an interrupt whose handler never returns, so that
// the watchdog, and only the watchdog, gets the board going again.
constexpr int kHangIrq = host::kNumIrqs - 1;
void StartHang(int ms) {
    host::IrqRegister(
        kHangIrq,
        [](uintptr_t) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        0);
    HostScope hs;
    std::thread([ms] {
        NameHostThread("hang-after");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        host::IrqRaise(kHangIrq);
    }).detach();
}

// Test aid (--hang-after), in the first run only.
void StartHangIfAsked() {
    if (Config().hangAfterMs >= 0 && !Restarted()) StartHang(Config().hangAfterMs);
}
HOST_BINDING(hang_after, kBoot, 90, StartHangIfAsked);

}  // namespace

RegisterBindingStep::RegisterBindingStep(const BindingStep& step) {
    if (gNumSteps == kMaxSteps) std::abort();
    gSteps[gNumSteps++] = &step;
}

void RunPhase(Phase phase) {
    for (int i = 0; i < gNumSteps; ++i) {
        if (gSteps[i]->phase == phase) gSteps[i]->run();
    }
}

bool Restarted() {
    return std::getenv("VEX2_RESTARTED") != nullptr;
}

void CallOnContinue(void (*fn)()) {
    gOnContinue.store(fn);
}

void InstallHandler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

[[noreturn]] void FailStart(const std::string& option, const std::string& what) {
    std::fprintf(stderr, "vex2_app: %s: %s\n", option.c_str(), what.c_str());
    EndRun();
    std::exit(2);
}

void Start(int argc, char** argv, char**) {
    OpenStandardDescriptors();
    ssize_t n = readlink("/proc/self/exe", gExe, sizeof(gExe) - 1);
    if (n <= 0) n = (ssize_t)std::snprintf(gExe, sizeof(gExe), "/proc/self/exe");
    gExe[n] = '\0';
    gArgv.assign(argv, argv + argc);
    gArgv.push_back(nullptr);
    std::stable_sort(gSteps, gSteps + gNumSteps, [](const BindingStep* a, const BindingStep* b) {
        return a->phase != b->phase ? a->phase < b->phase : a->order < b->order;
    });
    RunPhase(Phase::kOptions);
    ParseOptions(argc, argv);
    Settings& cfg = Config();

    KernelConfigure(TimeMode::Real, 0);
    SetResetHandler(OnBoardReset);
    // What the run before a restart handed on, then the handlers: from here on whatever ends the
    // program removes what the run made (a normal exit too: the firmware's, or --on-reset=exit).
    AdoptRunFiles();
    std::atexit(EndRun);
    BlockEndSignals();

    CheckRunDir(cfg.runDir);
    RunPhase(Phase::kCheck);
    MakeRunDir(cfg.runDir);
    RunPhase(Phase::kPreBoot);
    RunFilesStartDone();
    gStartDone = true;
    StartSignalThread();
    std::fprintf(stderr, "vex2_app: on a board reset: %s\n",
                 cfg.onReset == OnReset::Exit ? "exit with status 77" : "start again");

    RunPhase(Phase::kBoot);
    BoardStartRealTimeThread();
    // From here on this thread is the board's CPU running the firmware's main.
    MarkBoardThread();
}

}  // namespace host::app

// Runs after the bindings' steps have registered and before the program's other C++ static initialisers;
// glibc hands .init_array functions argc, argv and envp.
__attribute__((constructor(102))) static void Vex2HostStart(int argc, char** argv, char** envp) {
    host::app::Start(argc, argv, envp);
}
