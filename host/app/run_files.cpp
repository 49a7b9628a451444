// The run files: what the run made (pseudo-terminal links, sockets, the lock, directories, the GPIO
// trace) and the directories it holds open to reach them. A failed start, a signal and the end of
// the run remove what is still the run's own (the same file it made: device, inode and type, and a
// link's target), each through its directory's descriptor; a board reset's restart hands the
// records and the descriptors on to the next run (hand_over.cpp carries them), which checks each
// before it takes it.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "hand_over_text.h"

// renameat2 through its system call: glibc has no wrapper for it before 2.28.
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace host::app {

namespace {

constexpr int kMaxDirs = 24;
constexpr int kMaxRunFiles = 48;
constexpr size_t kMaxTarget = handover::kMaxTarget + 1;
static_assert(handover::kMaxName == NAME_MAX, "a record holds any name a directory does");

// What a file is: device, inode and type, and a symbolic link's target.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    char target[kMaxTarget] = {};  // a link's; empty for anything else
};

// What the file `name` in `dir` is now; false when there is none (or a link's target is longer
// than is kept). Safe in a signal handler.
bool IdentityOf(int dir, const char* name, Identity& id) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.type = st.st_mode & S_IFMT;
    id.target[0] = '\0';
    if (S_ISLNK(st.st_mode)) {
        ssize_t n = readlinkat(dir, name, id.target, sizeof(id.target));
        if (n < 0 || (size_t)n >= sizeof(id.target)) return false;
        id.target[n] = '\0';
    }
    return true;
}

bool SameFile(const Identity& a, const Identity& b) {
    return a.dev == b.dev && a.ino == b.ino && a.type == b.type && std::strcmp(a.target, b.target) == 0;
}

// Fixed storage, so that a signal handler can walk it. Records are written by the start on one
// thread, each complete before it becomes live; after that only `live` changes: cleared when a
// record for the same place replaces it (a place made again gets a new record), when the start is
// done (an output file), or when the removal takes the record.
struct RunFile {
    std::atomic<bool> live{false};
    int dir = -1;  // a held directory's descriptor
    char name[NAME_MAX + 1] = {};
    Identity id;
    bool output = false;  // dropped once the start is done
    int keptFd = -1;      // a descriptor the run keeps on the file (the lock), or -1
};
HOST_BINDING_STATE RunFile gFiles[kMaxRunFiles];
std::atomic<int> gNumFiles{0};

// The directories the run holds open, one descriptor each.
struct HeldDir {
    int fd;
    dev_t dev;
    ino_t ino;
};
HeldDir gDirs[kMaxDirs];
int gNumDirs = 0;
std::atomic<int> gRunDir{-1};

// Holds `fd`, a directory's descriptor: returns the descriptor held for that directory (`fd`
// itself, or one held before for it, `fd` being closed then); -1 with errno set when it cannot.
int HoldDirectory(int fd) {
    struct stat st;
    if (fd < 0) return -1;
    const bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISDIR(st.st_mode)) {
        const int e = stated ? ENOTDIR : errno;
        close(fd);
        errno = e;
        return -1;
    }
    for (int i = 0; i < gNumDirs; ++i) {
        if (gDirs[i].dev == st.st_dev && gDirs[i].ino == st.st_ino) {
            if (gDirs[i].fd != fd) close(fd);
            return gDirs[i].fd;
        }
    }
    if (gNumDirs == kMaxDirs) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    gDirs[gNumDirs++] = {fd, st.st_dev, st.st_ino};
    return fd;
}

bool IsHeld(int fd) {
    for (int i = 0; i < gNumDirs; ++i) {
        if (gDirs[i].fd == fd) return true;
    }
    return false;
}

// The live record of `place`, or null.
RunFile* RecordOf(const RunPlace& place) {
    for (int i = gNumFiles.load() - 1; i >= 0; --i) {
        RunFile& f = gFiles[i];
        if (f.live.load() && f.dir == place.dir && place.name == f.name) return &f;
    }
    return nullptr;
}

void Record(const RunPlace& place, const Identity& id, bool output, int keptFd) {
    if (RunFile* earlier = RecordOf(place)) earlier->live.store(false);
    const int n = gNumFiles.load();
    if (n == kMaxRunFiles) {
        unlinkat(place.dir, place.name.c_str(), id.type == S_IFDIR ? AT_REMOVEDIR : 0);
        FailStart("--run-dir", "too many run files to keep track of");
    }
    RunFile& f = gFiles[n];
    f.dir = place.dir;
    std::snprintf(f.name, sizeof(f.name), "%s", place.name.c_str());
    f.id = id;
    f.output = output;
    f.keptFd = keptFd;
    f.live.store(true);
    gNumFiles.store(n + 1);
}

void RecordNow(const RunPlace& place, bool output, int keptFd) {
    Identity id;
    if (place.dir == AT_FDCWD || place.name.size() > NAME_MAX || !IdentityOf(place.dir, place.name.c_str(), id)) {
        return;  // nothing there to be the run's
    }
    Record(place, id, output, keptFd);
}

// ---- the removal ----

int RenameAt2(int dir, const char* from, const char* to, unsigned flags) {
    return (int)syscall(SYS_renameat2, dir, from, dir, to, flags);
}

// Appends the decimal digits of `v` at `p`; returns the end. Safe in a signal handler.
char* AppendNumber(char* p, unsigned long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// The run's private name number `n` in a directory: ".vex2_app-PID-N". Safe in a signal handler.
void PrivateName(char (&out)[48], unsigned n) {
    char* p = out;
    for (const char* s = ".vex2_app-"; *s;) *p++ = *s++;
    p = AppendNumber(p, (unsigned long)getpid());
    *p++ = '-';
    p = AppendNumber(p, n);
    *p = '\0';
}

// True when the directory `name` in `dir` holds nothing. Safe in a signal handler.
bool IsEmptyDirectory(int dir, const char* name) {
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct Entry {  // the kernel's linux_dirent64
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buf[1024];
    bool empty = true;
    for (long n; empty && (n = syscall(SYS_getdents64, fd, buf, sizeof(buf))) != 0;) {
        if (n < 0) {
            empty = false;
            break;
        }
        for (long at = 0; at < n && empty;) {
            const Entry* e = reinterpret_cast<const Entry*>(buf + at);
            empty = std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0;
            at += e->reclen;
        }
    }
    close(fd);
    return empty;
}

// Removes the file `name` in `dir` when it is still `id`. Looking and removing are two steps, and
// the name may be given to another file between them: the file is first moved to a private name
// of the run's in the same directory, what was moved is looked at there, and it is removed when it
// is the run's, or put back where it was. Safe in a signal handler.
void RemoveIfStill(int dir, const char* name, const Identity& id) {
    Identity now;
    if (!IdentityOf(dir, name, now) || !SameFile(now, id)) return;  // gone, or not the run's any more
    const int flags = id.type == S_IFDIR ? AT_REMOVEDIR : 0;
    if (flags != 0 && !IsEmptyDirectory(dir, name)) return;  // it would stay all the same
    char aside[48];
    int moved = -1;
    for (unsigned n = 0; n < 8 && moved != 0; ++n) {
        PrivateName(aside, n);
        moved = RenameAt2(dir, name, aside, RENAME_NOREPLACE);
        if (moved != 0 && errno != EEXIST) break;
    }
    if (moved != 0) {
        // A file system that cannot move without replacing: removed as looked at just now.
        if (errno == EINVAL || errno == ENOSYS) unlinkat(dir, name, flags);
        return;
    }
    for (int round = 0;; ++round) {
        if (IdentityOf(dir, aside, now) && SameFile(now, id) && unlinkat(dir, aside, flags) == 0) return;
        // Not the run's (or a directory no longer empty): it goes back.
        if (RenameAt2(dir, aside, name, RENAME_NOREPLACE) == 0 || errno != EEXIST || round == 3) return;
        // The name was given to another file meanwhile: the two change places in one step, the
        // one moved aside back at its name, and the newcomer is looked at in its turn.
        if (RenameAt2(dir, aside, name, RENAME_EXCHANGE) != 0) return;
    }
}

// ---- the hand-over ----

// A directory handed on: taken when the descriptor is still that directory.
void TakeDir(const handover::Dir& d) {
    struct stat st;
    if (fcntl(d.fd, F_GETFD) < 0 || fstat(d.fd, &st) != 0 || !S_ISDIR(st.st_mode) || (uint64_t)st.st_dev != d.dev ||
        (uint64_t)st.st_ino != d.ino || gNumDirs == kMaxDirs) {
        return;  // not the descriptor handed on: left alone
    }
    if (st.st_nlink == 0) {
        close(d.fd);  // the directory was removed meanwhile: nothing of the run is in it any more
        return;
    }
    fcntl(d.fd, F_SETFD, FD_CLOEXEC);
    gDirs[gNumDirs++] = {d.fd, st.st_dev, st.st_ino};
    if (d.runDir) gRunDir.store(d.fd);
}

// A file handed on: taken when it is still the file the run made, in a directory taken.
void TakeFile(const handover::File& f) {
    Identity want;
    want.dev = (dev_t)f.dev;
    want.ino = (ino_t)f.ino;
    want.type = (mode_t)f.type;
    std::snprintf(want.target, sizeof(want.target), "%s", f.target.c_str());
    Identity now;
    const bool own = IsHeld(f.dir) && IdentityOf(f.dir, f.name.c_str(), now) && SameFile(now, want);
    int kept = f.kept;
    if (kept >= 0) {
        struct stat st;
        const bool keptOwn = fcntl(kept, F_GETFD) >= 0 && fstat(kept, &st) == 0 && st.st_dev == want.dev &&
                             st.st_ino == want.ino;
        if (keptOwn && own) {
            fcntl(kept, F_SETFD, FD_CLOEXEC);
        } else {
            if (keptOwn) close(kept);  // on a file that is no longer there
            kept = -1;
        }
    }
    if (own) Record({f.dir, f.name}, want, f.output, kept);
}

}  // namespace

std::string DirName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int RunDirFd() {
    return gRunDir.load();
}

int SetRunDir(int fd) {
    fd = HoldDirectory(fd);
    gRunDir.store(fd);
    return fd;
}

int OpenDirectory(const std::string& dir, std::string& failed) {
    // Where each part of `dir` ends; the deepest part that is there is opened by its path as a
    // whole, and the missing ones are made in it, one in the other.
    std::vector<size_t> starts, ends;
    for (size_t at = 0; at <= dir.size();) {
        size_t end = dir.find('/', at);
        if (end == std::string::npos) end = dir.size();
        const std::string part = dir.substr(at, end - at);
        if (!part.empty() && part != ".") {
            starts.push_back(at);
            ends.push_back(end);
        }
        at = end + 1;
    }
    const bool absolute = !dir.empty() && dir[0] == '/';
    const auto prefix = [&](size_t parts) {
        return parts > 0 ? dir.substr(0, ends[parts - 1]) : std::string(absolute ? "/" : ".");
    };
    size_t have = ends.size();
    int fd = open(prefix(have).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == ENOENT && have > 0) {
        --have;
        fd = open(prefix(have).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        failed = "cannot open " + prefix(have);
        return -1;
    }
    for (size_t i = have; i < ends.size(); ++i) {
        const std::string part = dir.substr(starts[i], ends[i] - starts[i]);
        // Made here: the directory it is made in is held, so that it can be removed again.
        fd = HoldDirectory(fd);
        if (fd < 0) {
            failed = "cannot open " + prefix(i);
            return -1;
        }
        if (mkdirat(fd, part.c_str(), 0700) == 0) {
            RecordNow({fd, part}, false, -1);
        } else if (errno != EEXIST) {
            failed = "cannot create " + prefix(i + 1);
            return -1;
        }
        fd = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            failed = "cannot open " + prefix(i + 1);
            return -1;
        }
    }
    fd = HoldDirectory(fd);
    if (fd < 0) failed = "cannot open " + dir;
    return fd;
}

RunPlace LookAt(const std::string& path) {
    const int run = gRunDir.load();
    if (run >= 0 && DirName(path) == RunDir()) return {run, BaseName(path)};
    return {AT_FDCWD, path};
}

RunPlace PlaceOf(const std::string& option, const std::string& path) {
    const std::string name = BaseName(path);
    if (name.empty() || name == "." || name == "..") FailStart(option, path + " names no file");
    const RunPlace at = LookAt(path);
    if (at.dir != AT_FDCWD) return at;
    std::string failed;
    const int dir = OpenDirectory(DirName(path), failed);
    if (dir < 0) FailStart(option, failed + ": " + std::strerror(errno));
    return {dir, name};
}

RunPlace InRunDir(const std::string& name) {
    return {gRunDir.load(), name};
}

std::string PathThrough(const RunPlace& place) {
    if (place.dir == AT_FDCWD) return place.name;
    return "/proc/self/fd/" + std::to_string(place.dir) + "/" + place.name;
}

void MadeRunFile(const RunPlace& place) {
    RecordNow(place, false, -1);
}

void MadeRunFile(const RunPlace& place, int keptFd) {
    RecordNow(place, false, keptFd);
}

void MadeOutputFile(const RunPlace& place) {
    RecordNow(place, true, -1);
}

int KeptFd(const RunPlace& place) {
    const RunFile* f = RecordOf(place);
    return f ? f->keptFd : -1;
}

bool IsRunFile(const RunPlace& place) {
    return RecordOf(place) != nullptr;
}

void RemoveRunFilesNow() {
    for (int i = gNumFiles.load() - 1; i >= 0; --i) {
        RunFile& f = gFiles[i];
        if (f.live.exchange(false)) RemoveIfStill(f.dir, f.name, f.id);
    }
}

void RunFilesStartDone() {
    const int n = gNumFiles.load();
    for (int i = 0; i < n; ++i) {
        if (gFiles[i].output) gFiles[i].live.store(false);
    }
    int kept = 0;
    for (int d = 0; d < gNumDirs; ++d) {
        bool used = gDirs[d].fd == gRunDir.load();
        for (int i = 0; i < n && !used; ++i) used = gFiles[i].live.load() && gFiles[i].dir == gDirs[d].fd;
        if (used) {
            gDirs[kept++] = gDirs[d];
        } else {
            close(gDirs[d].fd);
        }
    }
    gNumDirs = kept;
}

void HandOnRunFiles(handover::Text& text) {
    for (int d = 0; d < gNumDirs; ++d) {
        fcntl(gDirs[d].fd, F_SETFD, 0);
        text.dirs.push_back({gDirs[d].fd, (uint64_t)gDirs[d].dev, (uint64_t)gDirs[d].ino, gDirs[d].fd == gRunDir.load()});
    }
    const int n = gNumFiles.load();
    for (int i = 0; i < n; ++i) {
        const RunFile& f = gFiles[i];
        if (!f.live.load()) continue;
        if (f.keptFd >= 0) fcntl(f.keptFd, F_SETFD, 0);
        text.files.push_back(
            {f.dir, f.output, f.keptFd, (uint64_t)f.id.dev, (uint64_t)f.id.ino, (unsigned)f.id.type, f.name, f.id.target});
    }
}

void TakeRunFiles(const handover::Text& text) {
    // The directories first: each file names the descriptor of its directory.
    for (const handover::Dir& d : text.dirs) TakeDir(d);
    for (const handover::File& f : text.files) TakeFile(f);
}

}  // namespace host::app
