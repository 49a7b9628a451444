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
    kHandOver,  // right before a reset's restart replaces the program: mark the descriptors the
                // next run takes over (they are closed on exec otherwise)
    kExit,      // the run ends (a clean exit, a failed start, a signal, a reset that exits): undo
                // what the binding changed outside the run directory; runs once, may run in a
                // signal handler, so it takes no lock and allocates nothing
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
// True in a run started again after a board reset (the same instance goes on).
bool Restarted();
// Prints "vex2_app: OPTION: WHAT", removes what this run has made, restores the terminal and exits
// with status 2.
[[noreturn]] void FailStart(const std::string& option, const std::string& what);
// Records a file, link, socket or directory this run made; a failed start and a clean exit remove
// them (directories only when empty), in the reverse order of making.
void MadeRunFile(const std::string& path, bool directory = false);
// Records an output file this run made (the GPIO trace): a failed start removes it, a clean exit
// keeps it.
void MadeOutputFile(const std::string& path);
// Runs the kExit steps (once) and removes the recorded run files; safe from a signal handler and
// more than once.
void RemoveRunFiles();
// Creates the missing directories of `dir` with mode 0700 and records them. Returns false and sets
// errno, with `failed` naming the directory that could not be made.
bool MakeDirectories(const std::string& dir, std::string& failed);
// The directory part of a path ("." when none).
std::string DirName(const std::string& path);

// ---- what the bindings offer each other ----
// The binding of serial line `line` (1 to 3): its --sciN value, or the pseudo-terminal under the
// run directory (serial.cpp).
std::string SerialBinding(int line);

}  // namespace host::app
