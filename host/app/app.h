// The Linux side of vex2_app: what the program's options set, and the bindings of the board's
// UARTs to the terminal, pseudo-terminals and serial devices.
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
};

Settings& Config();

// Parses the options into Config(). Prints the help and exits for --help; prints the problem and
// exits with status 2 for a bad option.
void ParseOptions(int argc, char** argv);

// The console (UART 0) on stdin and stdout; stdin in raw mode while it is a terminal.
void BindConsole();
// Restores the terminal; safe to call more than once and from a signal handler.
void RestoreTerminal();
// Writes out what the console has queued for stdout (before an exit or a restart).
void FlushConsole();

// Serial line `line` (1 to 3, UART 1 to 3) as `binding` says.
void BindSerialLine(int line, const std::string& binding);
// Keeps the pseudo-terminals of the serial lines open across a restart of the program, so that a
// terminal program attached to one stays attached.
void HandOverSerialLines();

// The Ethernet interfaces on their Linux devices, with the MAC addresses in the control module.
void BindEthernet();
// Text "aa:bb:cc:dd:ee:ff" into six bytes; false when it is not such a text.
bool ParseMac(const char* text, unsigned char mac[6]);

}  // namespace host::app
