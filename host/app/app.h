// The Linux side of vex2_app: what the program's options set, the run files it makes, and the
// bindings of the board's devices to the terminal, pseudo-terminals, serial devices and sockets.
#pragma once
#include <string>

namespace host::app {

enum class OnReset { Restart, Exit };

// What the options set. A new option adds a field here and a row to the table in options.cpp.
struct Settings {
    std::string runDir = "run";
    std::string sci[3];  // "pty:PATH", "tty:DEVICE" or "none"; empty: pty under the run directory
    std::string gpioTrace;
    std::string spi[2];  // link sockets; empty: DIR/spi1 and DIR/spi2
    OnReset onReset = OnReset::Restart;
    std::string eth[2] = {"lo", "lo"};  // Linux network device of each Ethernet interface
    std::string mac[2];                 // MAC address in the control module; empty: the device's
    int hangAfterMs = -1;               // test aid: the board's CPU hangs this long after the first start
};

Settings& Config();
// The binding of serial line `line` (1 to 3): its --sciN value, or the pseudo-terminal under the
// run directory.
std::string SerialBinding(int line);

// Parses the options into Config(). Prints the help and exits for --help; prints the problem and
// exits with status 2 for a bad option.
void ParseOptions(int argc, char** argv);

// True in a run started again after a board reset (the same instance goes on).
bool Restarted();

// ---- bindings ----
// A binding ties a device of the board to something of Linux. Start-up first runs every binding's
// check, which looks at its paths and devices and creates nothing, then every binding's bind, in
// the order of `phase`. A check or bind that finds a problem calls FailStart. A binding registers
// itself from its own file with a static RegisterBinding.
struct Binding {
    const char* name;
    int phase;
    void (*check)();
    void (*bind)();
};
struct RegisterBinding {
    explicit RegisterBinding(const Binding& b);
};
// Registrars run before the start-up, which runs before the other static initialisers.
#define VEX2_BINDING_REGISTRAR __attribute__((init_priority(101)))

// ---- run files ----
// Prints "vex2_app: OPTION: WHAT", removes what this run has made, restores the terminal and exits
// with status 2.
[[noreturn]] void FailStart(const std::string& option, const std::string& what);
// Records a file, link, socket or directory this run made; a failed start and a clean exit remove
// them (directories only when empty), in the reverse order of making.
void MadeRunFile(const std::string& path, bool directory = false);
// Records an output file this run made (the GPIO trace): a failed start removes it, a clean exit
// keeps it.
void MadeOutputFile(const std::string& path);
// Removes the recorded run files and runs the clean-ups registered with AtRunEnd (each once);
// safe from a signal handler and more than once.
void RemoveRunFiles();
// Registers a clean-up of what a binding changed outside the run directory (an address it put on a
// network device), run wherever the run files are removed: a failed start, a clean end, a signal.
void AtRunEnd(void (*cleanup)());
// Creates the missing directories of `dir` with mode 0700 and records them. Returns false and sets
// errno, with `failed` naming the directory that could not be made.
bool MakeDirectories(const std::string& dir, std::string& failed);
// The directory part of a path ("." when none).
std::string DirName(const std::string& path);

// ---- console ----
// The console (UART 0) on stdin and stdout; stdin in raw mode while it is a terminal in the
// foreground. Ctrl-Z restores the terminal and halts the board's time until the program goes on.
void BindConsole();
// Restores the terminal; safe to call more than once and from a signal handler.
void RestoreTerminal();
// Writes out what the console has queued for stdout (before an exit or a restart).
void FlushConsole();

// Keeps the pseudo-terminals of the serial lines open across a restart of the program, so that a
// terminal program attached to one stays attached.
void HandOverSerialLines();

// Text "aa:bb:cc:dd:ee:ff" into six bytes; false when it is not such a text.
bool ParseMac(const char* text, unsigned char mac[6]);

}  // namespace host::app
