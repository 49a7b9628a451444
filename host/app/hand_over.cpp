// The hand-over of a board reset's restart: what the restarting run tells the next one across its
// exec (the run files, hand_over_text.h, and the descriptors the bindings keep). The environment is
// anyone's to set, so the hand-over is not in it: the restarting run writes it into a sealed memfd,
// made for this one exec and left open across it, and the environment only tells its number. The
// next run believes it only when that descriptor is such a memfd of the program's name, sealed
// against change, made for this process (its pid), and it closes it then. Anything else, a caller's
// variable or descriptor among it, is an ordinary start.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "hand_over_text.h"

namespace host::app {

namespace {

// The variable that tells the next run the hand-over's descriptor.
const char* const kVar = "VEX2_HAND_OVER";
const char* const kName = "vex2_app hand-over";
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr off_t kMaxSize = 64 * 1024;

bool gRestarted = false;
// The bindings' descriptors: handed on to this run (taken by HandedOnDescriptor), and to hand on.
std::vector<handover::Fd> gHandedOn, gToHandOn;

bool IsDecimal(const char* s) {
    if (!*s || (s[0] == '0' && s[1] != '\0') || std::strlen(s) > 9) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// The text of the hand-over at `fd`, when `fd` is one the restarting program made; else why not.
const char* ReadOwnHandOver(int fd, std::string& text) {
    if (fd <= 2) return "a standard descriptor";
    struct stat st;
    if (fcntl(fd, F_GETFD) < 0 || fstat(fd, &st) != 0) return "not open";
    if (!S_ISREG(st.st_mode) || st.st_nlink != 0 || st.st_size > kMaxSize) return "not a hand-over";
    if (fcntl(fd, F_GET_SEALS) != (int)kSeals) return "not sealed";
    char link[64];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
    if (n < 0 || std::string(link, (size_t)n) != std::string("/memfd:") + kName + " (deleted)") {
        return "not a hand-over";
    }
    text.assign((size_t)st.st_size, '\0');
    if (pread(fd, &text[0], text.size(), 0) != (ssize_t)text.size()) return "cannot be read";
    return nullptr;
}

}  // namespace

void TakeHandOver() {
    const char* v = std::getenv(kVar);
    const std::string value = v ? v : "";
    unsetenv(kVar);
    if (!v) return;  // an ordinary start
    std::string text, why;
    const int fd = IsDecimal(value.c_str()) ? std::atoi(value.c_str()) : -1;
    handover::Text handed;
    std::vector<std::string> refused;
    if (fd < 0) {
        why = "not a descriptor";
    } else if (const char* bad = ReadOwnHandOver(fd, text)) {
        why = bad;
    } else if (handover::Parse(text, fd, handed, why, refused) && handed.pid != (long)getpid()) {
        why = "made for another process";
    }
    if (!why.empty()) {
        std::fprintf(stderr, "vex2_app: %s is not this program's hand-over (%s): an ordinary start\n", kVar,
                     why.c_str());
        return;
    }
    close(fd);
    for (const std::string& r : refused) std::fprintf(stderr, "vex2_app: hand-over: a record is refused (%s)\n", r.c_str());
    gRestarted = true;
    gHandedOn = handed.fds;
    TakeRunFiles(handed);
}

bool Restarted() {
    return gRestarted;
}

int HandedOnDescriptor(const char* key) {
    for (handover::Fd& f : gHandedOn) {
        if (f.key != key || f.fd < 0) continue;
        const int fd = f.fd;
        f.fd = -1;
        if (fcntl(fd, F_GETFD) < 0) return -1;
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    return -1;
}

void HandOnDescriptor(const char* key, int fd) {
    fcntl(fd, F_SETFD, 0);
    gToHandOn.push_back({key, fd});
}

bool MakeHandOver() {
    handover::Text text;
    text.pid = (long)getpid();
    HandOnRunFiles(text);
    text.fds = gToHandOn;
    const std::string s = handover::Format(text);
    // Open across the exec: the next run closes it.
    const int fd = memfd_create(kName, MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    bool written = true;
    for (size_t done = 0; written && done < s.size();) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        written = n > 0 || (n < 0 && errno == EINTR);
        if (n > 0) done += (size_t)n;
    }
    if (!written || fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    setenv(kVar, std::to_string(fd).c_str(), 1);
    return true;
}

}  // namespace host::app
