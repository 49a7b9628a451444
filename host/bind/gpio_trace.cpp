// --gpio-trace: every change of a GPIO output as a line "tick bank pin level" in a file. After a
// board reset the trace goes on in the same file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bind/binding.h"
#include "host/board.h"

namespace host::app {

namespace {

HOST_BINDING_STATE std::string gFile;  // --gpio-trace; empty: no trace

const Option kOptions[] = {
    {"--gpio-trace", "FILE", "write every change of a GPIO output to FILE as a line \"tick bank pin level\"",
     [](const char* v) -> const char* {
         if (!*v) return "expected a file";
         gFile = v;
         return nullptr;
     }},
};

void AddTraceOptions() {
    AddOptions(kOptions);
}

void CheckTrace() {
    const std::string& file = gFile;
    if (file.empty()) return;
    struct stat st;
    if (stat(file.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) FailStart("--gpio-trace", file + " is not a regular file");
        if (access(file.c_str(), W_OK) != 0) FailStart("--gpio-trace", "cannot write " + file);
        return;
    }
    if (errno != ENOENT) FailStart("--gpio-trace", "cannot use " + file + ": " + std::strerror(errno));
    std::string dir = DirName(file);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) FailStart("--gpio-trace", dir + " is not a directory");
    if (access(dir.c_str(), W_OK | X_OK) != 0) FailStart("--gpio-trace", "cannot write in " + dir);
}

void BindTrace() {
    const std::string& file = gFile;
    if (file.empty()) return;
    // Closed on exec: the run after a board reset opens it again, to append.
    const RunPlace place = PlaceOf("--gpio-trace", file);
    const int flags = O_WRONLY | O_CLOEXEC | (Restarted() ? O_APPEND : O_TRUNC);
    int fd = openat(place.dir, place.name.c_str(), flags | O_CREAT | O_EXCL, 0666);
    const bool made = fd >= 0;
    if (!made && errno == EEXIST) fd = openat(place.dir, place.name.c_str(), flags);
    FILE* f = fd >= 0 ? fdopen(fd, Restarted() ? "a" : "w") : nullptr;
    if (!f) FailStart("--gpio-trace", "cannot write " + file + ": " + std::strerror(errno));
    // A trace that did not exist before is removed again if the start fails; once running it stays.
    if (made) MadeOutputFile(place);
    gpio::SetTraceFile(f);
    std::fprintf(stderr, "vex2_app: GPIO trace (tick bank pin level) in %s\n", file.c_str());
}

}  // namespace

HOST_BINDING(gpio_trace_options, kOptions, 40, AddTraceOptions);
HOST_BINDING(gpio_trace_check, kCheck, 30, CheckTrace);
HOST_BINDING(gpio_trace, kPreBoot, 30, BindTrace);

}  // namespace host::app
