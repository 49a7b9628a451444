// vex2_app's start: everything the board needs from Linux is set up here, before the firmware's own
// main runs. glibc calls the functions of .init_array with argc, argv and envp, so main() stays the
// firmware's main as on the board.
//
// Order: the options (kOptions steps, then the command line); what the run before a board reset's
// restart handed on (hand_over.cpp), and the program's signals blocked (signals.cpp); the run
// directory and its lock, so that a second instance on the same directory is refused before it
// looks any further; every binding's check (kCheck); then, with nothing found wrong, the run
// directory is made and locked (a lock that a killed run left is taken over, with that run's
// files), every binding binds (kPreBoot), the signal thread starts, the kBoot steps run and the
// board's CPU starts.
// What the start makes is recorded (run_files.cpp), and removed again when the start fails or the
// program ends (a restart after a board reset is the same instance: it hands all of it on).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app.h"
#include "host/board.h"
#include "host/kernel.h"
#include "ti/sysbios/hal/Hwi.h"

namespace host::app {

namespace {

// ---- the bindings' steps, in registration order until the start sorts them ----
constexpr int kMaxSteps = 48;
const BindingStep* gSteps[kMaxSteps];
int gNumSteps = 0;

const char* const kLockName = "vex2_app.lock";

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
// What it holds tells it from a file of someone else's, and says whether the run made the run
// directory, for a run that takes it over.
int gLockFd = -1;
const char* const kLockText[] = {"vex2_app lock; the run directory was there\n",
                                 "vex2_app lock; the run directory was made by the run\n"};
// The lock was there, and no one held it: a run that ended without its clean-up left it, and this
// run takes over that run's files (after kCheck).
bool gTookOver = false;
bool gLeftRunMadeDir = false;  // and that run had made the run directory

// What the lock at `fd` holds: 0 or 1 for kLockText, -1 for anything else.
int LockTextOf(int fd) {
    char text[128];
    const ssize_t n = pread(fd, text, sizeof(text), 0);
    for (int i = 0; i < 2 && n > 0; ++i) {
        if (std::string(text, (size_t)n) == kLockText[i]) return i;
    }
    return -1;
}

// Makes the lock file in `run`, locked and holding its text before it has its name, so that no one
// finds a lock without its text; -1 with errno set (EEXIST: there is one).
int MakeLockFile(int run, bool madeDir) {
    const std::string text = kLockText[madeDir ? 1 : 0];
    const auto fill = [&](int fd) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size()) return true;
        const int e = errno;
        close(fd);
        errno = e;
        return false;
    };
    int fd = openat(run, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (!fill(fd)) return -1;
        const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, unnamed.c_str(), run, kLockName, AT_SYMLINK_FOLLOW) == 0) return fd;
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    // A file system without unnamed files: made at its name, and filled at once.
    fd = openat(run, kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd >= 0 && fill(fd) ? fd : -1;
}

[[noreturn]] void RefuseLock(const std::string& lock) {
    FailStart("--run-dir", lock + " exists and is not a lock of vex2_app's; it is left alone: remove it or give "
                                  "another --run-dir");
}

// Takes the lock in the run directory `run` (`dir` names it; `madeDir`: this run made it), making
// the lock file when it is missing. A lock file that is there and held by no one is taken over
// when it is a lock of this program's; anything else at its name is refused.
void LockRunDir(int run, const std::string& dir, bool madeDir) {
    const std::string lock = dir + "/" + kLockName;
    const RunPlace place = {run, kLockName};
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = MakeLockFile(run, madeDir);
        const bool made = fd >= 0;
        if (!made && errno == EEXIST) {
            struct stat st;
            if (fstatat(run, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) RefuseLock(lock);
            fd = openat(run, kLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) continue;  // gone meanwhile
            if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
                close(fd);
                RefuseLock(lock);
            }
        }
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
            if (made || IsRunFile(place)) {
                gLockFd = fd;
                MadeRunFile(place, fd);
                return;
            }
            const int text = LockTextOf(fd);
            if (text < 0) {
                close(fd);
                RefuseLock(lock);
            }
            gLockFd = fd;
            gTookOver = true;
            gLeftRunMadeDir = text == 1;
            return;
        }
        close(fd);
    }
    FailStart("--run-dir", "cannot lock " + lock + ": it keeps changing");
}

// A run that ended without its clean-up had made the run directory `dir`, held as `run`: this run
// removes it at its end, as that run would have (when it is still that directory, and empty).
void TakeOverRunDir(const std::string& dir, int run) {
    std::string failed;
    const int parent = OpenDirectory(DirName(dir), failed);
    struct stat held, there;
    const std::string name = BaseName(dir);
    if (parent >= 0 && fstat(run, &held) == 0 && fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == there.st_dev && held.st_ino == there.st_ino) {
        MadeRunFile({parent, name});
    }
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
    if (there) LockRunDir(run, dir, false);
}

void MakeRunDir(const std::string& dir) {
    int run = RunDirFd();
    bool made = false;
    if (run < 0) {
        std::string failed;
        const int parent = OpenDirectory(DirName(dir), failed);
        if (parent < 0) FailStart("--run-dir", failed + ": " + std::strerror(errno));
        const std::string name = BaseName(dir);
        if (mkdirat(parent, name.c_str(), 0700) == 0) {
            MadeRunFile({parent, name});
            made = true;
        } else if (errno != EEXIST) {
            FailStart("--run-dir", "cannot create " + dir + ": " + std::strerror(errno));
        }
        // Made with mode 0700, or made by someone else since the check: looked at again.
        const int fd = openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) FailStart("--run-dir", "cannot use " + dir + ": " + std::strerror(errno));
        CheckRunDirIsSafe(fd, dir, false);
        run = SetRunDir(fd);
    }
    if (gLockFd < 0) LockRunDir(run, dir, made);
    // A run that ended without its clean-up left this lock: this run takes it over with what that
    // run left in the run directory (the bindings' first steps remove that), and removes it at its
    // end, the run directory too when that run had made it.
    if (gTookOver) {
        if (gLeftRunMadeDir) TakeOverRunDir(dir, run);
        MadeRunFile({run, kLockName}, gLockFd);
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

bool TookOverDeadRun() {
    return gTookOver;
}

[[noreturn]] void FailStart(const std::string& option, const std::string& what) {
    std::fprintf(stderr, "vex2_app: %s: %s\n", option.c_str(), what.c_str());
    EndRun();
    std::exit(2);
}

void Start(int argc, char** argv, char**) {
    OpenStandardDescriptors();
    KeepCommandLine(argc, argv);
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
    TakeHandOver();
    std::atexit(EndRun);
    BlockProgramSignals();

    CheckRunDir(cfg.runDir);
    RunPhase(Phase::kCheck);
    MakeRunDir(cfg.runDir);
    RunPhase(Phase::kPreBoot);
    RunFilesStartDone();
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
