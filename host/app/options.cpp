// vex2_app's options: one table row per option.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app.h"

namespace host::app {

Settings& Config() {
    static Settings* s = new Settings;
    return *s;
}

std::string SerialBinding(int line) {
    const std::string& sci = Config().sci[line - 1];
    return sci.empty() ? "pty:" + Config().runDir + "/sci" + std::to_string(line) : sci;
}

namespace {

bool SerialSpecOk(const char* v) {
    return std::strncmp(v, "pty:", 4) == 0 || std::strncmp(v, "tty:", 4) == 0 || std::strcmp(v, "none") == 0;
}

struct Option {
    const char* name;  // with its leading dashes
    const char* arg;   // the value's form, or NULL for a flag
    const char* help;
    // Applies the value; returns an explanation when the value is not acceptable.
    const char* (*apply)(const char* value);
};

void PrintHelp();

const char* SetSci(int i, const char* v) {
    if (!SerialSpecOk(v) || (std::strncmp(v, "none", 4) != 0 && v[4] == '\0')) {
        return "expected pty:PATH, tty:DEVICE or none";
    }
    Config().sci[i] = v;
    return nullptr;
}

const char* SetEth(int i, const char* v) {
    if (!*v || std::strlen(v) >= 16 || std::strchr(v, '/')) return "expected a network device name";
    Config().eth[i] = v;
    return nullptr;
}

const char* SetMac(int i, const char* v) {
    unsigned char mac[6];
    if (!ParseMac(v, mac)) return "expected six hexadecimal bytes, as 02:00:00:00:00:01";
    Config().mac[i] = v;
    return nullptr;
}

const Option kOptions[] = {
    {"--help", nullptr, "print this help and exit",
     [](const char*) -> const char* {
         PrintHelp();
         std::exit(0);
     }},
    {"--run-dir", "DIR",
     "directory for the serial lines' links, the link sockets and the lock that keeps a second vex2_app "
     "out: your own, writable by you alone, not a symbolic link (default: run)",
     [](const char* v) -> const char* {
         if (!*v) return "expected a directory";
         Config().runDir = v;
         return nullptr;
     }},
    {"--sci1", "pty:PATH|tty:DEVICE|none",
     "serial line 1 (UART 1): a pseudo-terminal with a link at PATH (default: pty:DIR/sci1), a serial "
     "device, or no line",
     [](const char* v) { return SetSci(0, v); }},
    {"--sci2", "pty:PATH|tty:DEVICE|none", "serial line 2 (UART 2), as --sci1 (default: pty:DIR/sci2)",
     [](const char* v) { return SetSci(1, v); }},
    {"--sci3", "pty:PATH|tty:DEVICE|none", "serial line 3 (UART 3), as --sci1 (default: pty:DIR/sci3)",
     [](const char* v) { return SetSci(2, v); }},
    {"--spi1", "PATH",
     "socket of host SPI link 1 (McSPI2), where a host is the SPI master: each byte written is one transfer "
     "and is answered by one byte (default: DIR/spi1)",
     [](const char* v) -> const char* {
         if (!*v) return "expected a path";
         Config().spi[0] = v;
         return nullptr;
     }},
    {"--spi2", "PATH", "socket of host SPI link 2 (McSPI4), as --spi1 (default: DIR/spi2)",
     [](const char* v) -> const char* {
         if (!*v) return "expected a path";
         Config().spi[1] = v;
         return nullptr;
     }},
    {"--gpio-trace", "FILE", "write every change of a GPIO output to FILE as a line \"tick bank pin level\"",
     [](const char* v) -> const char* {
         if (!*v) return "expected a file";
         Config().gpioTrace = v;
         return nullptr;
     }},
    {"--eth0", "DEV", "Linux network device of Ethernet interface 0 (default: lo)",
     [](const char* v) { return SetEth(0, v); }},
    {"--eth1", "DEV", "Linux network device of Ethernet interface 1 (default: lo)",
     [](const char* v) { return SetEth(1, v); }},
    {"--mac0", "MAC", "MAC address of interface 0 in the control module (default: the device's, or 02:00:00:00:00:01)",
     [](const char* v) { return SetMac(0, v); }},
    {"--mac1", "MAC", "MAC address of interface 1 in the control module (default: the device's, or 02:00:00:00:00:02)",
     [](const char* v) { return SetMac(1, v); }},
    {"--hang-after", "MS",
     "test aid: MS milliseconds after the start the board's CPU hangs with interrupts off, until the "
     "watchdog resets the board (the run after the reset does not hang)",
     [](const char* v) -> const char* {
         char* end = nullptr;
         long ms = std::strtol(v, &end, 10);
         if (!*v || *end || ms < 0 || ms > 3600000) return "expected milliseconds from 0 to 3600000";
         Config().hangAfterMs = (int)ms;
         return nullptr;
     }},
    {"--on-reset", "exit|restart",
     "what a board reset (watchdog) does: start the program again (default) or exit with status 77",
     [](const char* v) -> const char* {
         if (std::strcmp(v, "exit") == 0) {
             Config().onReset = OnReset::Exit;
         } else if (std::strcmp(v, "restart") == 0) {
             Config().onReset = OnReset::Restart;
         } else {
             return "expected exit or restart";
         }
         return nullptr;
     }},
};

void PrintHelp() {
    std::printf("usage: vex2_app [OPTION]...\n"
                "Runs the gateway firmware on a simulated board. The console (UART 0) is this terminal:\n"
                "keys go to the board, its output comes here; Ctrl-C ends the program.\n"
                "Board time follows the host's clock; when the host runs the board late (a loaded machine,\n"
                "Ctrl-Z, kill -STOP), board time slips behind instead, and at its end the program says how far\n"
                "on stderr (\"vex2_app: board time slipped N ms behind wall time\").\n\n");
    for (const Option& o : kOptions) {
        char head[64];
        std::snprintf(head, sizeof(head), "%s%s%s", o.name, o.arg ? "=" : "", o.arg ? o.arg : "");
        std::printf("  %-34s %s\n", head, o.help);
    }
}

}  // namespace

void ParseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const Option* found = nullptr;
        const char* value = nullptr;
        for (const Option& o : kOptions) {
            size_t n = std::strlen(o.name);
            if (std::strncmp(a, o.name, n) != 0) continue;
            if (a[n] == '\0') {
                found = &o;
                if (o.arg) {
                    if (i + 1 >= argc) {
                        std::fprintf(stderr, "vex2_app: %s needs a value (%s)\n", o.name, o.arg);
                        std::exit(2);
                    }
                    value = argv[++i];
                }
                break;
            }
            if (a[n] == '=' && o.arg) {
                found = &o;
                value = a + n + 1;
                break;
            }
        }
        if (!found) {
            std::fprintf(stderr, "vex2_app: unknown option '%s' (see --help)\n", a);
            std::exit(2);
        }
        if (const char* why = found->apply(value ? value : "")) {
            std::fprintf(stderr, "vex2_app: %s: %s\n", found->name, why);
            std::exit(2);
        }
    }
}

}  // namespace host::app
