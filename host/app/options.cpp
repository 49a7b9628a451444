// vex2_app's options: the program's own, and the command line that the bindings' options join.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"

namespace host::app {

Settings& Config() {
    static Settings* s = new Settings;
    return *s;
}

const std::string& RunDir() {
    return Config().runDir;
}

namespace {

// Every option of the command line, in the order of --help: the kOptions steps add them.
constexpr size_t kMaxOptions = 32;
const Option* gOptions[kMaxOptions];
size_t gNumOptions = 0;

void PrintHelp();

// The program's own options: the first two and the last two of --help, around the bindings'.
const Option kFirstOptions[] = {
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
         // Without trailing slashes, so that the paths of the run files in it are its path, a
         // slash and their names.
         std::string dir = v;
         while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
         Config().runDir = dir;
         return nullptr;
     }},
};

const Option kLastOptions[] = {
    {"--hang-after", "MS",
     "test aid: MS milliseconds after the start the board's CPU hangs with interrupts off, until the "
     "watchdog resets the board (the run after the reset does not hang)",
     [](const char* v) -> const char* {
         // Digits only: no sign, no spaces.
         long ms = 0;
         bool digits = *v != '\0';
         for (const char* d = v; *d && digits; ++d) {
             digits = *d >= '0' && *d <= '9';
             if (digits && ms <= 3600000) ms = ms * 10 + (*d - '0');
         }
         if (!digits || ms > 3600000) return "expected milliseconds from 0 to 3600000";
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

void AddFirstOptions() {
    AddOptions(kFirstOptions);
}
void AddLastOptions() {
    AddOptions(kLastOptions);
}

void PrintHelp() {
    std::printf("usage: vex2_app [OPTION]...\n"
                "Runs the gateway firmware on a simulated board. The console (UART 0) is this terminal:\n"
                "keys go to the board, its output comes here; Ctrl-C ends the program.\n"
                "Board time follows the host's clock; when the host runs the board late (a loaded machine,\n"
                "Ctrl-Z, kill -STOP), board time slips behind instead, and at its end the program says how far\n"
                "on stderr (\"vex2_app: board time slipped N ms behind wall time\").\n\n");
    for (size_t i = 0; i < gNumOptions; ++i) {
        const Option& o = *gOptions[i];
        char head[64];
        std::snprintf(head, sizeof(head), "%s%s%s", o.name, o.arg ? "=" : "", o.arg ? o.arg : "");
        std::printf("  %-34s %s\n", head, o.help);
    }
}

}  // namespace

HOST_BINDING(program_options_first, kOptions, 0, AddFirstOptions);
HOST_BINDING(program_options_last, kOptions, 90, AddLastOptions);

void AddOptions(const Option* options, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (gNumOptions == kMaxOptions) std::abort();
        gOptions[gNumOptions++] = &options[i];
    }
}

void ParseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const Option* found = nullptr;
        const char* value = nullptr;
        for (size_t k = 0; k < gNumOptions; ++k) {
            const Option& o = *gOptions[k];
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
