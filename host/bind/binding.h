// A binding ties a device of the board to something of Linux (the console to the terminal, a serial
// line to a pseudo-terminal, an SPI link to a socket). Each binding lives in one file of host/bind
// and registers what it does in each phase of vex2_app's life with HOST_BINDING; vex2_app's start
// (host/app) runs the phases. A new binding is one new file: its options, its checks, its start and
// its clean-up register from there.
#pragma once
#include <cstddef>
#include <string>

namespace host::app {

// The phases, in the order they run. Within a phase the steps run in the order of their `order`
// (ascending; each binding keeps its own number).
enum class Phase {
    kOptions,   // adds the binding's options (AddOptions), before the command line is parsed
    kCheck,     // looks at the paths and devices the options name and creates nothing; the run
                // directory is checked and, when it exists, locked
    kPreBoot,   // binds the device to Linux: the run directory is made and locked, the board's CPU
                // has not started
    kBoot,      // the last step before the board's CPU starts the firmware's main
    kReset,     // a board reset (watchdog), before the program exits or starts again: put back
                // what the board's new run must not find (terminal settings, addresses)
    kHandOver,  // right before a reset's restart replaces the program: hand on the descriptors
                // the next run takes over (HandOnDescriptor; they are closed on exec otherwise)
    kExit,      // the run ends (a clean exit, a failed start, a signal, a reset that exits): undo
                // what the binding changed outside the run directory; runs once, may run in a
                // signal handler or on the signal thread while the others go on, so it takes no
                // lock and allocates nothing
};

struct BindingStep {
    const char* name;
    Phase phase;
    int order;
    void (*run)();
};
struct RegisterBindingStep {
    explicit RegisterBindingStep(const BindingStep& step);
};

// Registers `fn` (void()) to run in `phase` (a Phase name) at `order`. Registration runs before
// vex2_app's start, which runs before the program's other static initialisers.
#define HOST_BINDING(name, phase, order, fn)                                                    \
    const ::host::app::BindingStep name##_step = {#name, ::host::app::Phase::phase, order, fn}; \
    __attribute__((init_priority(101))) const ::host::app::RegisterBindingStep name##_registration(name##_step)

// A binding's state that its options set or its steps keep: made before vex2_app's start, which
// runs before the program's other static initialisers (and would otherwise find it unmade).
#define HOST_BINDING_STATE __attribute__((init_priority(101)))

// ---- options ----
struct Option {
    const char* name;  // with its leading dashes
    const char* arg;   // the value's form, or NULL for a flag
    const char* help;
    // Applies the value; returns an explanation when the value is not acceptable.
    const char* (*apply)(const char* value);
};
// In kOptions: adds options to the command line, after those added before (--help lists them in
// that order). The table must outlive the start.
void AddOptions(const Option* options, size_t count);
template <size_t N>
void AddOptions(const Option (&options)[N]) {
    AddOptions(options, N);
}

// ---- what the program offers the bindings ----
// The run directory (--run-dir).
const std::string& RunDir();
// True in a run started again after a board reset (the same instance goes on): the run before
// made a hand-over for this exec, and it is the program's own. The environment alone never makes
// one: whatever a caller sets, a start without it is an ordinary start.
bool Restarted();
// In kHandOver: keeps `fd` open across the restart's exec and hands it on under `key` (lowercase
// letters, digits and '_', 16 at most).
void HandOnDescriptor(const char* key, int fd);
// In a restarted run, from kCheck on: the descriptor handed on under `key` (closed on exec again),
// once; -1 when there is none. Never 0, 1 or 2, and never one handed on under another key; the
// binding checks that it is still what it handed on before it uses it.
int HandedOnDescriptor(const char* key);
// Prints "vex2_app: OPTION: WHAT", removes what this run has made, restores the terminal and exits
// with status 2.
[[noreturn]] void FailStart(const std::string& option, const std::string& what);
// Installs `handler` for signal `sig` (interrupted calls restart; nothing else blocked while it
// runs). SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGABRT are the program's: they end the run. The
// first four, the stop signals (SIGTSTP, SIGTTIN, SIGTTOU) and SIGCONT are blocked in every thread,
// from the start and across a board reset's restart, and taken by the program's signal thread: a
// thread of a binding inherits that and must not let them in (LetTheTerminalStopThisThread aside).
// With SIGTTOU blocked, a change of the terminal's settings or a write from the background is
// made, not stopped.
void InstallHandler(int sig, void (*handler)(int));
// Has the program's signal thread call `fn` at each stop signal, before it stops the program with
// SIGSTOP, not in a signal handler. A stop signal that comes during a board reset's restart is
// taken by the next run as a stop.
void CallOnStop(void (*fn)());
// Has the program's signal thread call `fn` at each SIGCONT (the program goes on after a stop, or
// someone sent it one), not in a signal handler.
void CallOnContinue(void (*fn)());
// For a thread that reads the terminal: with SIGTTIN blocked, a read from the background fails
// (EIO) instead of stopping the program. Lets SIGTTIN into the calling thread, where a read from
// the background stops the program as any stop signal does; the read then fails with EINTR once
// the program goes on, and is to be made again.
void LetTheTerminalStopThisThread();
// The directory part of a path ("." when none), and the last part.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// ---- run files ----
// Where a file goes: a directory the program holds open, and the file's name in it. Run files are
// made, looked at and removed through the directory's descriptor (openat, unlinkat and their kin),
// so that a directory moved away or replaced by a link since it was opened is not followed.
// `dir` AT_FDCWD: `name` is a path, looked at as it is (before anything is made).
struct RunPlace {
    int dir;
    std::string name;
};
// In kCheck: where to look at `path`, making nothing: through the run directory's descriptor when
// `path` is a name in it and it exists, else the path itself.
RunPlace LookAt(const std::string& path);
// In kPreBoot: where the file at `path` goes: a name in the run directory, or in its own directory,
// opened now by its path; missing directories are made with mode 0700 and recorded as made.
// FailStart(option, ...) when a directory cannot be made or opened.
RunPlace PlaceOf(const std::string& option, const std::string& path);
// The place of `name` in the run directory (made and opened from kPreBoot on).
RunPlace InRunDir(const std::string& name);
// A path to `place` through its directory's descriptor ("/proc/self/fd/N/NAME"), for the calls that
// take no descriptor (bind and connect of a Unix-domain socket).
std::string PathThrough(const RunPlace& place);
// Records the file now at `place` as this run's own, by what it is (device and inode, and a
// symbolic link's target): a failed start and the end of the run remove it (a directory when
// empty), in the reverse order of making, if it is still that file. A later record for the same
// place replaces the earlier one.
void MadeRunFile(const RunPlace& place);
// Records an output file this run made (the GPIO trace): a failed start removes it, as above; once
// the start is done it stays.
void MadeOutputFile(const RunPlace& place);
// True from kPreBoot on when the run directory's lock was there at the start, held by no one, and a
// lock of this program's: a run that ended without its clean-up (killed) left it. This run has
// taken over that run's files in the run directory (and the run directory, when that run had made
// it): a binding's first kPreBoot step removes what it finds under the names the binding gives its
// files there (its binds then make their own anew).
bool TookOverDeadRun();

// ---- what the bindings offer each other ----
// The binding of serial line `line` (1 to 3): its --sciN value, or the pseudo-terminal under the
// run directory (serial.cpp).
std::string SerialBinding(int line);

}  // namespace host::app
