// The run files: what the run made (pseudo-terminal links, sockets, the lock, directories, the GPIO
// trace) and the directories it holds open to reach them. A failed start, a signal and the end of
// the run remove what is still the run's own (the same file it made: device, inode and type, and a
// link's target), each through its directory's descriptor; a board reset's restart hands the
// records and the descriptors on to the next run, which checks each before it takes it.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"

namespace host::app {

namespace {

constexpr int kMaxDirs = 24;
constexpr int kMaxRunFiles = 48;
constexpr size_t kMaxTarget = 128;
// The environment variable in which a restart tells the next run what it hands on.
const char* const kHandOverVar = "VEX2_RUN_FILES";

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

// Fixed storage, so that a signal handler can walk it. Records are written by the start (and the
// restart) on one thread, each complete before it becomes live, and never changed after; a record
// for a place made again replaces the earlier one by a new record.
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
std::atomic<bool> gTookOver{false};

// Holds `fd`, a directory's descriptor: returns the descriptor held for that directory (`fd`
// itself, or one held before for it, `fd` being closed then); -1 with errno set when it cannot.
int Hold(int fd) {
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

void AppendHex(std::string& out, const char* s) {
    static const char kDigits[] = "0123456789abcdef";
    if (!*s) out += '-';
    for (; *s; ++s) {
        out += kDigits[(unsigned char)*s >> 4];
        out += kDigits[(unsigned char)*s & 15];
    }
}

// "-" is empty; false when `hex` is not an even run of hexadecimal digits that fits.
bool FromHex(const char* hex, char* out, size_t size) {
    if (std::strcmp(hex, "-") == 0) {
        out[0] = '\0';
        return true;
    }
    size_t n = std::strlen(hex);
    if (n % 2 != 0 || n / 2 >= size) return false;
    for (size_t i = 0; i < n / 2; ++i) {
        unsigned v;
        if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
        out[i] = (char)v;
    }
    out[n / 2] = '\0';
    return std::strlen(out) == n / 2;
}

// A directory handed on: taken when the descriptor is still that directory.
void AdoptDir(const char* rec) {
    int fd;
    unsigned long long dev, ino;
    char role;
    if (std::sscanf(rec, "d %d %llu %llu %c", &fd, &dev, &ino, &role) != 4 || fd < 0) return;
    struct stat st;
    if (fcntl(fd, F_GETFD) < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != (dev_t)dev ||
        st.st_ino != (ino_t)ino || gNumDirs == kMaxDirs) {
        return;  // not the descriptor handed on: left alone
    }
    if (st.st_nlink == 0) {
        close(fd);  // the directory was removed meanwhile: nothing of the run is in it any more
        return;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    gDirs[gNumDirs++] = {fd, st.st_dev, st.st_ino};
    if (role == 'r') gRunDir.store(fd);
}

// A file handed on: taken when it is still the file the run made, in a directory taken.
void AdoptFile(const char* rec) {
    int dir, output, kept;
    unsigned long long dev, ino;
    unsigned type;
    char nameHex[2 * NAME_MAX + 2], targetHex[2 * kMaxTarget + 2];
    if (std::sscanf(rec, "f %d %d %d %llu %llu %u %511s %255s", &dir, &output, &kept, &dev, &ino, &type, nameHex,
                    targetHex) != 8) {
        return;
    }
    Identity want;
    want.dev = (dev_t)dev;
    want.ino = (ino_t)ino;
    want.type = (mode_t)type;
    char name[NAME_MAX + 1];
    if (!FromHex(nameHex, name, sizeof(name)) || !FromHex(targetHex, want.target, sizeof(want.target))) return;
    Identity now;
    const bool own = IsHeld(dir) && IdentityOf(dir, name, now) && SameFile(now, want);
    if (kept >= 0) {
        struct stat st;
        const bool keptOwn =
            fcntl(kept, F_GETFD) >= 0 && fstat(kept, &st) == 0 && st.st_dev == want.dev && st.st_ino == want.ino;
        if (keptOwn && own) {
            fcntl(kept, F_SETFD, FD_CLOEXEC);
        } else {
            if (keptOwn) close(kept);  // on a file that is no longer there
            kept = -1;
        }
    }
    if (own) Record({dir, name}, want, output != 0, kept);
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
    fd = Hold(fd);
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
        fd = Hold(fd);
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
    fd = Hold(fd);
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

bool TookOverDeadRun() {
    return gTookOver.load();
}

void SetTookOverDeadRun() {
    gTookOver.store(true);
}

void RemoveRunFilesNow() {
    for (int i = gNumFiles.load() - 1; i >= 0; --i) {
        RunFile& f = gFiles[i];
        if (!f.live.exchange(false)) continue;
        Identity now;
        if (!IdentityOf(f.dir, f.name, now) || !SameFile(now, f.id)) continue;  // gone, or not the run's any more
        unlinkat(f.dir, f.name, f.id.type == S_IFDIR ? AT_REMOVEDIR : 0);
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

void HandOverRunFiles() {
    std::string v;
    char rec[128];
    for (int d = 0; d < gNumDirs; ++d) {
        fcntl(gDirs[d].fd, F_SETFD, 0);
        std::snprintf(rec, sizeof(rec), "d %d %llu %llu %c;", gDirs[d].fd, (unsigned long long)gDirs[d].dev,
                      (unsigned long long)gDirs[d].ino, gDirs[d].fd == gRunDir.load() ? 'r' : '-');
        v += rec;
    }
    const int n = gNumFiles.load();
    for (int i = 0; i < n; ++i) {
        const RunFile& f = gFiles[i];
        if (!f.live.load()) continue;
        if (f.keptFd >= 0) fcntl(f.keptFd, F_SETFD, 0);
        std::snprintf(rec, sizeof(rec), "f %d %d %d %llu %llu %u ", f.dir, f.output ? 1 : 0, f.keptFd,
                      (unsigned long long)f.id.dev, (unsigned long long)f.id.ino, (unsigned)f.id.type);
        v += rec;
        AppendHex(v, f.name);
        v += ' ';
        AppendHex(v, f.id.target);
        v += ';';
    }
    setenv(kHandOverVar, v.c_str(), 1);
}

void AdoptRunFiles() {
    const char* handed = std::getenv(kHandOverVar);
    if (!handed) return;
    const std::string text = handed;
    unsetenv(kHandOverVar);
    // The directories first: each file names the descriptor of its directory.
    for (char kind : {'d', 'f'}) {
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find(';', at);
            if (end == std::string::npos) end = text.size();
            const std::string rec = text.substr(at, end - at);
            at = end + 1;
            if (rec.empty() || rec[0] != kind) continue;
            if (kind == 'd') {
                AdoptDir(rec.c_str());
            } else {
                AdoptFile(rec.c_str());
            }
        }
    }
}

}  // namespace host::app
