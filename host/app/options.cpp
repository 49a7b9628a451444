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

// --help is wrapped here, in one place, whatever the options' own texts hold: no line is wider
// than kHelpWidth. An option's text starts in column kHelpTextColumn, on the option's own line when
// the option and its value's form leave room for it, on the next line otherwise.
constexpr size_t kHelpWidth = 80;
constexpr size_t kHelpTextColumn = 25;

// Prints `text` from column `column` (what the caller has printed on the line so far), word by word,
// going on to a new line indented by `indent` before a word that would pass kHelpWidth. A word wider
// than a whole line stands on a line of its own. Ends the last line.
void PrintWrapped(const char* text, size_t column, size_t indent) {
    bool lineEmpty = true;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        size_t word = std::strcspn(p, " ");
        if (!lineEmpty && column + 1 + word > kHelpWidth) {
            std::printf("\n%*s", (int)indent, "");
            column = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            std::putchar(' ');
            ++column;
        }
        std::printf("%.*s", (int)word, p);
        column += word;
        lineEmpty = false;
        p += word;
    }
    std::putchar('\n');
}

void PrintParagraph(const char* text) {
    PrintWrapped(text, 0, 0);
}

void PrintHelp() {
    std::printf("usage: vex2_app [OPTION]...\n");
    PrintParagraph(
        "Runs the gateway firmware on a simulated board. The console (UART 0) is this terminal: keys go "
        "to the board, its output comes here; press ESC for the main menu, Ctrl-C ends the program. "
        "stderr says where each serial line and SPI link can be reached.");
    std::printf("\n");
    PrintParagraph(
        "Board time follows the host's clock; when the host runs the board late (a loaded machine, "
        "Ctrl-Z, kill -STOP), board time slips behind instead, and at its end the program says how far "
        "on stderr (\"vex2_app: board time slipped N ms behind wall time\").");
    std::printf("\nOptions:\n");
    for (size_t i = 0; i < gNumOptions; ++i) {
        const Option& o = *gOptions[i];
        int head = std::printf("  %s%s%s", o.name, o.arg ? "=" : "", o.arg ? o.arg : "");
        size_t column = head > 0 ? (size_t)head : 0;
        if (column + 1 > kHelpTextColumn) {
            std::putchar('\n');
            column = 0;
        }
        std::printf("%*s", (int)(kHelpTextColumn - column), "");
        PrintWrapped(o.help, kHelpTextColumn, kHelpTextColumn);
    }
    std::printf("\nExample: the gateway with its run files in /tmp/gw, exiting on a board reset:\n"
                "  vex2_app --run-dir=/tmp/gw --on-reset=exit\n\n");
    PrintParagraph(
        "Exit status: 0 after --help; 2 for a bad option or a start that failed (one line on stderr "
        "names the option); 77 for a board reset under --on-reset=exit. Ended by a signal (Ctrl-C, "
        "kill), it removes its run files and ends by that signal (the shell shows 128 + its number: "
        "130 for Ctrl-C).");
    std::printf("\n");
    PrintParagraph(
        "A host speaks to the gateway through an SPI link socket: vex2host (build/tools/vex2host, see "
        "its --help) configures a group and carries messages. README.md of the source tree starts "
        "with a quick start: the gateway, both hosts and a UDP peer in a network namespace of their "
        "own.");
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
