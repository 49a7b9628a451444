// vex2_app's start: everything the board needs from Linux is set up here, before the firmware's own
// main runs. glibc calls the functions of .init_array with argc, argv and envp, so main() stays the
// firmware's main as on the board.
//
// Order: the options (kOptions steps, then the command line); the run directory and its lock, so
// that a second instance on the same directory is refused before it looks any further; every
// binding's check (kCheck); then, with nothing found wrong, the run directory is made and locked,
// every binding binds (kPreBoot), the kBoot steps run and the board's CPU starts.
// What the start makes is recorded, and removed again when the start fails or the program ends
// (a restart after a board reset is the same instance and keeps it).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
std::atomic<bool> gExitRun{false};

// ---- run files: fixed storage, so that a signal handler can remove them ----
constexpr int kMaxRunFiles = 32;
constexpr size_t kMaxPath = 4096;
struct RunFile {
    char path[kMaxPath];
    bool directory;
    bool output;  // kept once the start is done
};
RunFile gRunFiles[kMaxRunFiles];
std::atomic<int> gNumRunFiles{0};
std::atomic<bool> gStartDone{false};

const char* kLockName = "vex2_app.lock";

void HandOverLock();

void OnBoardReset(const char* why) {
    HostScope hs;
    RunPhase(Phase::kReset);
    std::fflush(nullptr);  // the GPIO trace goes on in the same file
    if (Config().onReset == OnReset::Exit) {
        std::fprintf(stderr, "vex2_app: board reset (%s): exiting with status %d\n", why, kResetExitStatus);
        RemoveRunFiles();
        return;  // the kernel exits with kResetExitStatus
    }
    std::fprintf(stderr, "vex2_app: board reset (%s): starting again\n", why);
    std::fflush(stderr);
    RunPhase(Phase::kHandOver);
    HandOverLock();
    setenv("VEX2_RESTARTED", "1", 1);
    execv(gExe, gArgv.data());
    std::fprintf(stderr, "vex2_app: cannot start again: %s\n", std::strerror(errno));
}

// True when `fd` is the file at `path` (not one removed or replaced since it was opened).
bool IsFileAt(int fd, const std::string& path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// The run directory's lock: an open file under flock for the program's life. A second instance
// finds it taken and stops before it binds anything. Like every descriptor of the program it is
// closed on exec, except across a board reset's restart, which hands it on (HandOverLock).
int gLockFd = -1;

void LockRunDir(const std::string& dir) {
    std::string lock = dir + "/" + kLockName;
    if (const char* inherited = std::getenv("VEX2_LOCK_FD")) {
        int fd = std::atoi(inherited);
        unsetenv("VEX2_LOCK_FD");
        if (fcntl(fd, F_GETFD) >= 0) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            if (IsFileAt(fd, lock)) {
                gLockFd = fd;
                MadeRunFile(lock);
                return;
            }
            close(fd);  // a lock on a file that is gone: taken anew below
        }
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool made = fd >= 0;
        if (!made && errno == EEXIST) fd = open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) FailStart("--run-dir", "cannot lock " + dir + ": " + lock + ": " + std::strerror(errno));
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            if (errno == EWOULDBLOCK) {
                FailStart("--run-dir", dir + " is in use by another vex2_app; give this one another --run-dir");
            }
            FailStart("--run-dir", "cannot lock " + lock + ": " + std::strerror(errno));
        }
        // The holder before us may have removed the file as it ended: the lock must be on the file
        // that is there now.
        if (IsFileAt(fd, lock)) {
            gLockFd = fd;
            MadeRunFile(lock);
            return;
        }
        close(fd);
    }
    FailStart("--run-dir", "cannot lock " + lock + ": it keeps changing");
}

// Right before the restart's exec: the lock goes on to the next run, which takes it over.
void HandOverLock() {
    if (gLockFd < 0) return;
    fcntl(gLockFd, F_SETFD, 0);
    char value[16];
    std::snprintf(value, sizeof(value), "%d", gLockFd);
    setenv("VEX2_LOCK_FD", value, 1);
}

bool gLocked = false;

// The lock and the links are made in the run directory: it must be a directory of this user's own
// that no other user can write in, or another user could replace them. A symbolic link is not
// followed. True when `dir` is there and passes; false when it does not exist.
bool RunDirIsSafe(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        FailStart("--run-dir", "cannot use " + dir + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) FailStart("--run-dir", dir + " is a symbolic link; give the directory itself");
    if (!S_ISDIR(st.st_mode)) FailStart("--run-dir", dir + " is not a directory");
    if (st.st_uid != geteuid()) FailStart("--run-dir", dir + " belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        FailStart("--run-dir", dir +
                                   " can be written by other users; give a directory only you can write in "
                                   "(chmod go-w " +
                                   dir + ")");
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) FailStart("--run-dir", "cannot write in " + dir);
    return true;
}

// Before anything is made: the run directory must be one this user can safely write in, and one
// whose lock no other instance holds. An existing lock file is taken now; a missing one (and the
// directory) is made after every binding's check.
void CheckRunDir(const std::string& dir) {
    if (!RunDirIsSafe(dir)) return;
    struct stat st;
    if (lstat((dir + "/" + kLockName).c_str(), &st) == 0 || std::getenv("VEX2_LOCK_FD")) {
        LockRunDir(dir);
        gLocked = true;
    }
}

void MakeRunDir(const std::string& dir) {
    std::string failed;
    if (!MakeDirectories(dir, failed)) {
        FailStart("--run-dir", "cannot create " + failed + ": " + std::strerror(errno));
    }
    // Made with mode 0700, or made by someone else since the check: looked at again.
    if (!RunDirIsSafe(dir)) FailStart("--run-dir", "cannot use " + dir + ": " + std::strerror(ENOENT));
    if (!gLocked) LockRunDir(dir);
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

namespace {
void Made(const std::string& path, bool directory, bool output) {
    int n = gNumRunFiles.load();
    if (n == kMaxRunFiles || path.size() >= kMaxPath) return;
    std::memcpy(gRunFiles[n].path, path.c_str(), path.size() + 1);
    gRunFiles[n].directory = directory;
    gRunFiles[n].output = output;
    gNumRunFiles.store(n + 1);
}
}  // namespace

void MadeRunFile(const std::string& path, bool directory) {
    Made(path, directory, false);
}

void MadeOutputFile(const std::string& path) {
    Made(path, false, true);
}

void RemoveRunFiles() {
    if (!gExitRun.exchange(true)) RunPhase(Phase::kExit);
    bool started = gStartDone.load();
    for (int i = gNumRunFiles.exchange(0) - 1; i >= 0; --i) {
        if (gRunFiles[i].output && started) continue;
        if (gRunFiles[i].directory) {
            rmdir(gRunFiles[i].path);
        } else {
            unlink(gRunFiles[i].path);
        }
    }
}

[[noreturn]] void FailStart(const std::string& option, const std::string& what) {
    std::fprintf(stderr, "vex2_app: %s: %s\n", option.c_str(), what.c_str());
    RemoveRunFiles();
    std::exit(2);
}

bool MakeDirectories(const std::string& dir, std::string& failed) {
    std::string partial;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if ((i == dir.size() || dir[i] == '/') && !partial.empty()) {
            if (mkdir(partial.c_str(), 0700) == 0) {
                MadeRunFile(partial, true);
            } else if (errno != EEXIST) {
                failed = partial;
                return false;
            }
        }
        if (i < dir.size()) partial.push_back(dir[i]);
    }
    return true;
}

std::string DirName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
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
    // A normal exit (the firmware's, or --on-reset=exit) removes what the start made.
    std::atexit(RemoveRunFiles);

    CheckRunDir(cfg.runDir);
    RunPhase(Phase::kCheck);
    MakeRunDir(cfg.runDir);
    RunPhase(Phase::kPreBoot);
    gStartDone = true;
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
