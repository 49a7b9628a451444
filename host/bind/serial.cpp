// UART 1 to 3 (the serial lines) on a pseudo-terminal, a real serial device or nothing. A line with
// nobody attached drops its output: a UART sends whether or not anyone listens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bind/binding.h"
#include "bind/serial_fd.h"
#include "host/board.h"

namespace host::app {

namespace {

class NullPeer : public uart::Peer {
public:
    void Transmit(uint8_t) override {}
};

// The pseudo-terminal of each line, handed on across a restart (-1: none).
int gPtys[3] = {-1, -1, -1};

// The key under which line `line`'s pseudo-terminal is handed on.
std::string HandOverKey(int line) {
    return "sci" + std::to_string(line);
}

// The pseudo-terminal the run before a restart handed on for line `line`, when it is still one
// (the master side, which has a slave's name); -1 otherwise.
int InheritedPty(int line) {
    const int fd = HandedOnDescriptor(HandOverKey(line).c_str());
    return fd >= 0 && isatty(fd) && ptsname(fd) != nullptr ? fd : -1;
}

// What the check found for each line, for its bind.
struct Line {
    std::string option;   // "--sciN"
    std::string binding;  // "pty:PATH", "tty:DEVICE" or "none"
    std::string path;
    int deviceFd = -1;  // tty: the device, opened by the check
};
// Made on first use: the start runs before the static initialisers.
Line& L(int i) {
    static Line* lines = new Line[3];
    return lines[i];
}

// The name of line `line`'s link in the run directory, where it is by default.
std::string LinkName(int line) {
    return "sci" + std::to_string(line);
}

// True when `at` holds a symbolic link into the pseudo-terminal directory.
bool IsPtyLink(const RunPlace& at) {
    char target[256];
    ssize_t n = readlinkat(at.dir, at.name.c_str(), target, sizeof(target) - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strncmp(target, "/dev/pts/", 9) == 0;
}

// A link at the line's path (looked at through `at`) may be replaced only when it is a link into
// the pseudo-terminal directory: the one an earlier run of this program left there. Anything else
// belongs to the user.
void CheckLinkPath(const Line& l, const RunPlace& at) {
    struct stat st;
    if (fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) FailStart(l.option, "cannot use " + l.path + ": " + std::strerror(errno));
        struct stat dir;
        std::string parent = DirName(l.path);
        if (at.dir == AT_FDCWD && stat(parent.c_str(), &dir) == 0 && !S_ISDIR(dir.st_mode)) {
            FailStart(l.option, parent + " is not a directory");
        }
        return;
    }
    if (!S_ISLNK(st.st_mode) || !IsPtyLink(at)) {
        FailStart(l.option, l.path + " exists and is not a link to a pseudo-terminal; it is left alone: remove it "
                                     "or give another path");
    }
}

// A run killed before its clean-up left its lines' links in the run directory, and this run has
// taken them over: they go now, and the binds make the lines' links anew.
void RemoveLeftLinks() {
    if (!TookOverDeadRun()) return;
    for (int line = 1; line <= 3; ++line) {
        const RunPlace at = InRunDir(LinkName(line));
        if (IsPtyLink(at)) unlinkat(at.dir, at.name.c_str(), 0);
    }
}

void CheckSerialLines() {
    for (int i = 0; i < 3; ++i) {
        Line& l = L(i);
        l.option = "--sci" + std::to_string(i + 1);
        l.binding = SerialBinding(i + 1);
        if (l.binding == "none") continue;
        l.path = l.binding.substr(4);
        if (l.binding.compare(0, 4, "pty:") == 0) {
            CheckLinkPath(l, LookAt(l.path));
            for (int j = 0; j < i; ++j) {
                if (L(j).path == l.path) FailStart(l.option, l.path + " is also the path of " + L(j).option);
            }
            continue;
        }
        // A serial device: opened here already, since opening is what shows it can be used.
        int fd = ::open(l.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) FailStart(l.option, "cannot open " + l.path + ": " + std::strerror(errno));
        if (!isatty(fd)) {
            ::close(fd);
            FailStart(l.option, l.path + " is not a terminal device (tty: needs a serial port)");
        }
        l.deviceFd = fd;
    }
}

void BindSerialLine(int line) {
    Line& l = L(line - 1);
    if (l.binding == "none") {
        uart::Attach(line, new NullPeer);
        std::fprintf(stderr, "vex2_app: serial line %d (UART %d): not connected\n", line, line);
        return;
    }
    std::string path = l.path;
    int fd = l.deviceFd;
    bool isTty = fd >= 0;
    if (!isTty) {
        fd = InheritedPty(line);
        if (fd < 0) {
            fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
                FailStart(l.option, std::string("no pseudo-terminal: ") + std::strerror(errno));
            }
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        const char* slave = ptsname(fd);
        // Raw and without echo on the terminal program's side.
        int s = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (s >= 0) {
            uart::MakeRaw(s);
            ::close(s);
        }
        const RunPlace place = PlaceOf(l.option, path);
        // The check allowed only an earlier link into the pseudo-terminal directory here; it looks
        // again right before the link is replaced.
        CheckLinkPath(l, place);
        ::unlinkat(place.dir, place.name.c_str(), 0);
        if (::symlinkat(slave, place.dir, place.name.c_str()) != 0) {
            FailStart(l.option, "cannot link " + path + ": " + std::strerror(errno));
        }
        MadeRunFile(place);
        path = path + " -> " + slave;
    }
    if (!isTty) gPtys[line - 1] = fd;
    uart::AttachFd(line, fd, isTty);
    std::fprintf(stderr, "vex2_app: serial line %d (UART %d): %s %s\n", line, line, isTty ? "device" : "pty",
                 path.c_str());
}

void BindSerialLines() {
    for (int line = 1; line <= 3; ++line) BindSerialLine(line);
}

HOST_BINDING_STATE std::string gSci[3];  // "pty:PATH", "tty:DEVICE" or "none"; empty: pty under the run directory

const char* SetSci(int i, const char* v) {
    const bool known =
        std::strncmp(v, "pty:", 4) == 0 || std::strncmp(v, "tty:", 4) == 0 || std::strcmp(v, "none") == 0;
    if (!known || (std::strncmp(v, "none", 4) != 0 && v[4] == '\0')) return "expected pty:PATH, tty:DEVICE or none";
    gSci[i] = v;
    return nullptr;
}

const Option kOptions[] = {
    {"--sci1", "pty:PATH|tty:DEVICE|none",
     "serial line 1 (UART 1): a pseudo-terminal with a link at PATH (default: pty:DIR/sci1), a serial "
     "device, or no line",
     [](const char* v) { return SetSci(0, v); }},
    {"--sci2", "pty:PATH|tty:DEVICE|none", "serial line 2 (UART 2), as --sci1 (default: pty:DIR/sci2)",
     [](const char* v) { return SetSci(1, v); }},
    {"--sci3", "pty:PATH|tty:DEVICE|none", "serial line 3 (UART 3), as --sci1 (default: pty:DIR/sci3)",
     [](const char* v) { return SetSci(2, v); }},
};

void AddSerialOptions() {
    AddOptions(kOptions);
}

}  // namespace

std::string SerialBinding(int line) {
    const std::string& sci = gSci[line - 1];
    return sci.empty() ? "pty:" + RunDir() + "/" + LinkName(line) : sci;
}

HOST_BINDING(serial_lines_options, kOptions, 20, AddSerialOptions);
HOST_BINDING(serial_lines_left, kPreBoot, 1, RemoveLeftLinks);
HOST_BINDING(serial_lines_check, kCheck, 20, CheckSerialLines);
HOST_BINDING(serial_lines, kPreBoot, 20, BindSerialLines);

void HandOverSerialLines() {
    for (int i = 0; i < 3; ++i) {
        if (gPtys[i] >= 0) HandOnDescriptor(HandOverKey(i + 1).c_str(), gPtys[i]);
    }
}

HOST_BINDING(serial_lines_hand_over, kHandOver, 20, HandOverSerialLines);

}  // namespace host::app
