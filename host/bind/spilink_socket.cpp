// The link sockets: a host program clocks a simulated McSPI module by writing to a Unix-domain
// stream socket. With no host connected the bus is not clocked. The link's state lives in the
// firmware's protocol, so a host that leaves and comes back is a bus that stopped and started
// clocking again.
#include "spilink_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/kernel.h"
#include "host/mcspi.h"
#include "bind/binding.h"

namespace host::app {

namespace {

// Bytes read from the host at a time, and answers written back at a time at most.
constexpr size_t kChunk = 16384;
constexpr size_t kBatch = 16384;  // a wake-up of this thread costs more than a copy of this
static_assert(kChunk <= host::mcspi::kMaxInFlight, "a chunk fits the module's queue");

std::string Option(int link) {
    return "--spi" + std::to_string(link);
}

[[noreturn]] void Fail(int link, const std::string& what) {
    FailStart(Option(link), what);
}

std::string Errno() {
    return std::strerror(errno);
}

// `dir` (`st` is what it is) must be a real directory of this user that nobody else can enter: the
// socket's mode alone does not keep others out on every system.
void CheckDirectory(int link, const std::string& dir, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) Fail(link, dir + " is not a directory");
    if (st.st_uid != geteuid()) Fail(link, dir + " belongs to another user");
    if ((st.st_mode & 077) != 0) {
        Fail(link, dir +
                       " can be entered by other users; give the socket a directory only you can enter "
                       "(chmod 700 " +
                       dir + ")");
    }
}

// The directory of the socket at `path`, which is looked at through `at`: checked when it exists (a
// directory that does not exist yet is created owner-only by the bind).
void CheckDirectoryOf(int link, const std::string& path, const RunPlace& at) {
    const std::string dir = DirName(path);
    struct stat st;
    if ((at.dir == AT_FDCWD ? lstat(dir.c_str(), &st) : fstat(at.dir, &st)) != 0) {
        if (errno == ENOENT) return;
        Fail(link, "cannot use " + dir + ": " + Errno());
    }
    CheckDirectory(link, dir, st);
}

sockaddr_un Address(int link, const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty()) Fail(link, "expected a path");
    if (path.size() >= sizeof(addr.sun_path)) Fail(link, "path too long for a socket: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// True when a program listens on the socket at `at`.
bool Answers(int link, const RunPlace& at) {
    const sockaddr_un addr = Address(link, PathThrough(at));
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool alive = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(probe);
    return alive;
}

// A socket left behind by an earlier run may be replaced; one that still answers belongs to a
// running program, and anything else at the path to the user: both are left alone. `at` is where
// to look at `path`.
void CheckSocketPath(int link, const std::string& path, const RunPlace& at) {
    struct stat st;
    if (fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        Fail(link, "cannot use " + path + ": " + Errno());
    }
    if (!S_ISSOCK(st.st_mode)) Fail(link, path + " exists and is not a socket; it is left alone");
    if (st.st_uid != geteuid()) Fail(link, path + " belongs to another user");
    if (Answers(link, at)) Fail(link, path + " is in use by another program; give another path");
}

// Refuses a second host: it is accepted and closed at once.
void RefuseWaiting(int listenFd) {
    for (;;) {
        int extra = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (extra < 0) return;
        close(extra);
    }
}

// The host has closed its end for good (a host that only shut down its writing still reads).
bool HostGone(int fd) {
    pollfd p = {fd, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

// The module's wake-up of a link's thread, on the board's CPU: one write to the link's eventfd.
void WakeLink(uintptr_t efd) {
    uint64_t one = 1;
    (void)!write((int)efd, &one, sizeof(one));
}

void Drain(int efd) {
    uint64_t v;
    (void)!read(efd, &v, sizeof(v));
}

// Sends what is left of `out` without blocking; returns false when the host's socket is full. A
// host that cannot be written to any more (it shut down its reading) loses its answers.
bool SendAnswers(int fd, const uint8_t* out, size_t len, size_t& sent, bool& writing) {
    while (sent < len) {
        if (!writing) {
            sent = len;
            break;
        }
        ssize_t w = send(fd, out + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            sent += (size_t)w;
        } else if (w < 0 && errno == EAGAIN) {
            return false;
        } else if (w < 0 && errno != EINTR) {
            writing = false;
        }
    }
    return true;
}

// One host's session, both directions in this one thread: it reads what the host writes and queues
// it on the module while the module has room (the socket holds a faster host back, as its clock
// would), and sends the answers back as they come, asking the module to wake it (through `efd`)
// once a batch of them waits or every queued byte is answered, so that a stream is written back in
// large pieces and a short transfer at once. A host that closes its socket is gone at once: the
// bytes it wrote that were not clocked yet are dropped with it, and a waiting host is the next one.
// A host that only shuts down its writing gets the answers to everything it wrote, then the end.
void Session(int index, int fd, int listenFd, int efd) {
    static thread_local uint8_t in[kChunk];
    static thread_local uint8_t out[kBatch];
    uint64_t queued = 0, taken = 0;
    size_t have = 0, used = 0;  // bytes read from the host, and how many of them are clocked
    size_t outLen = 0, outSent = 0;
    bool inputEnded = false, writing = true, gone = false;
    Drain(efd);
    for (;;) {
        bool blocked = false;
        for (;;) {
            if (!SendAnswers(fd, out, outLen, outSent, writing)) {
                blocked = true;
                break;
            }
            outLen = host::mcspi::TakeAnswers(index, out, sizeof(out));
            outSent = 0;
            taken += outLen;
            if (outLen == 0) break;
        }
        if (used < have) {
            size_t q = host::mcspi::Clock(index, in + used, have - used);
            used += q;
            queued += q;
        }
        size_t inFlight = (size_t)(queued - taken);
        if (inputEnded && inFlight == 0 && !blocked) break;
        if (!blocked && inFlight > 0 && host::mcspi::WakeWhen(index, kBatch)) continue;
        bool wantInput = !inputEnded && used == have && inFlight < host::mcspi::kMaxInFlight;
        short events = (short)((wantInput ? POLLIN : 0) | (blocked ? POLLOUT : 0));
        pollfd fds[3] = {{fd, events, 0}, {listenFd, POLLIN, 0}, {efd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            gone = true;
            break;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            gone = true;
            break;
        }
        if (fds[1].revents & POLLIN) {
            // A host connecting while this one is still there is refused; if this one has just left,
            // the new one is the next host.
            if (HostGone(fd)) {
                gone = true;
                break;
            }
            RefuseWaiting(listenFd);
        }
        if (fds[2].revents & POLLIN) Drain(efd);
        if (wantInput && (fds[0].revents & POLLIN)) {
            ssize_t n = read(fd, in, std::min(host::mcspi::kMaxInFlight - inFlight, sizeof(in)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                gone = true;
                break;
            }
            if (n == 0) inputEnded = true;
            have = (size_t)n;
            used = 0;
        }
    }
    if (gone) host::mcspi::Abandon(index);
    shutdown(fd, SHUT_RDWR);
}

void Serve(int index, int listenFd) {
    host::RaiseThreadPriority();  // the link's master keeps up with the board's CPU
    pthread_setname_np(pthread_self(), index == 0 ? "spi1-link" : "spi2-link");
    const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
        std::fprintf(stderr, "vex2_app: SPI link %d: eventfd: %s\n", index + 1, Errno().c_str());
        std::exit(1);
    }
    host::mcspi::SetWake(index, WakeLink, (uintptr_t)efd);
    for (;;) {
        pollfd p = {listenFd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Session(index, fd, listenFd, efd);
        close(fd);
    }
}

HOST_BINDING_STATE std::string gSocket[2];  // --spi1, --spi2; empty: DIR/spi1 and DIR/spi2

// The name of link `link`'s socket in the run directory, where it is by default.
std::string SocketName(int link) {
    return "spi" + std::to_string(link);
}

std::string SocketPath(int link) {
    const std::string& spi = gSocket[link - 1];
    return spi.empty() ? RunDir() + "/" + SocketName(link) : spi;
}

void CheckSpiLinks() {
    HostScope hs;
    for (int link = 1; link <= 2; ++link) {
        std::string path = SocketPath(link);
        Address(link, path);
        // The bind reaches the socket's directory through its descriptor: that path must fit too.
        if (PathThrough({INT32_MAX, BaseName(path)}).size() >= sizeof(sockaddr_un::sun_path)) {
            Fail(link, "path too long for a socket: " + path);
        }
        const RunPlace at = LookAt(path);
        CheckDirectoryOf(link, path, at);
        CheckSocketPath(link, path, at);
        if (link == 2 && path == SocketPath(1)) Fail(link, path + " is also the socket of --spi1");
        for (int line = 1; line <= 3; ++line) {
            if (SerialBinding(line) == "pty:" + path)
                Fail(link, path + " is also the link of --sci" + std::to_string(line));
        }
    }
}

void BindSpiLink(int link) {
    HostScope hs;
    std::string path = SocketPath(link);
    const RunPlace place = PlaceOf(Option(link), path);
    CheckDirectoryOf(link, path, place);
    CheckSocketPath(link, path, place);
    if (unlinkat(place.dir, place.name.c_str(), 0) != 0 && errno != ENOENT) {
        Fail(link, "cannot remove the old " + path + ": " + Errno());
    }
    const sockaddr_un addr = Address(link, PathThrough(place));

    // Non-blocking, so that refusing a second host never waits in accept.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Fail(link, "socket: " + Errno());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        Fail(link, "bind " + path + ": " + Errno());
    MadeRunFile(place);
    if (fchmodat(place.dir, place.name.c_str(), 0600, 0) != 0) Fail(link, "chmod " + path + ": " + Errno());
    if (listen(fd, 4) != 0) Fail(link, "listen: " + Errno());

    host::mcspi::EnsureModules();
    std::thread(Serve, link - 1, fd).detach();
    std::fprintf(stderr, "vex2_app: SPI link %d (McSPI%d) on socket %s\n", link, link == 1 ? 2 : 4, path.c_str());
}

void BindSpiLinks() {
    for (int link = 1; link <= 2; ++link) BindSpiLink(link);
}

// A run killed before its clean-up left its links' sockets in the run directory, and this run has
// taken them over: they go now (one that answers is another program's and stays), and the binds
// make the sockets anew.
void RemoveLeftSockets() {
    if (!TookOverDeadRun()) return;
    HostScope hs;
    for (int link = 1; link <= 2; ++link) {
        const RunPlace at = InRunDir(SocketName(link));
        struct stat st;
        if (fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == geteuid() && !Answers(link, at)) {
            unlinkat(at.dir, at.name.c_str(), 0);
        }
    }
}

const ::host::app::Option kOptions[] = {
    {"--spi1", "PATH",
     "socket of host SPI link 1 (McSPI2), where a host is the SPI master: each byte written is one transfer "
     "and is answered by one byte (default: DIR/spi1)",
     [](const char* v) -> const char* {
         if (!*v) return "expected a path";
         gSocket[0] = v;
         return nullptr;
     }},
    {"--spi2", "PATH", "socket of host SPI link 2 (McSPI4), as --spi1 (default: DIR/spi2)",
     [](const char* v) -> const char* {
         if (!*v) return "expected a path";
         gSocket[1] = v;
         return nullptr;
     }},
};

void AddSpiOptions() {
    AddOptions(kOptions);
}

}  // namespace

HOST_BINDING(spi_links_options, kOptions, 30, AddSpiOptions);
HOST_BINDING(spi_links_left, kPreBoot, 2, RemoveLeftSockets);
HOST_BINDING(spi_links_check, kCheck, 40, CheckSpiLinks);
HOST_BINDING(spi_links, kPreBoot, 40, BindSpiLinks);

}  // namespace host::app
