// The link sockets: a host program clocks a simulated McSPI module by writing to a Unix-domain
// stream socket. With no host connected the bus is not clocked. The link's state lives in the
// firmware's protocol, so a host that leaves and comes back is a bus that stopped and started
// clocking again.
#include "spilink_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/kernel.h"
#include "host/mcspi.h"
#include "app.h"

namespace host::app {

namespace {

// Bytes read from the host at a time; all of them are answered before the next read.
constexpr size_t kChunk = 16384;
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

// `dir` must be a real directory of this user that nobody else can enter: the socket's mode alone
// does not keep others out on every system. A directory that does not exist yet is created
// owner-only by the bind.
void CheckDirectory(int link, const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        Fail(link, "cannot use " + dir + ": " + Errno());
    }
    if (!S_ISDIR(st.st_mode)) Fail(link, dir + " is not a directory");
    if (st.st_uid != geteuid()) Fail(link, dir + " belongs to another user");
    if ((st.st_mode & 077) != 0) {
        Fail(link, dir + " can be entered by other users; give the socket a directory only you can enter "
                         "(chmod 700 " + dir + ")");
    }
}

// A socket left behind by an earlier run may be replaced; one that still answers belongs to a
// running program, and anything else at the path to the user: both are left alone.
void CheckSocketPath(int link, const std::string& path, const sockaddr_un& addr) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        Fail(link, "cannot use " + path + ": " + Errno());
    }
    if (!S_ISSOCK(st.st_mode)) Fail(link, path + " exists and is not a socket; it is left alone");
    if (st.st_uid != geteuid()) Fail(link, path + " belongs to another user");
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        bool alive = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
        close(probe);
        if (alive) Fail(link, path + " is in use by another program; give another path");
    }
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= (size_t)w;
    }
    return true;
}

// Refuses a second host: it is accepted and closed at once.
void RefuseWaiting(int listenFd) {
    for (;;) {
        int extra = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (extra < 0) return;
        close(extra);
    }
}

// One host's session. This thread reads what the host writes and queues it on the module, up to
// the module's limit of bytes in flight; a second thread sends the answers back as they come, so
// reading, clocking and answering overlap and the bus never waits for the socket.
void Session(int index, int fd, int listenFd) {
    static thread_local uint8_t in[kChunk];
    std::atomic<uint64_t> queued{0};
    std::atomic<bool> hostGone{false};
    std::thread answerer([&] {
        HostScope hs;
        static thread_local uint8_t out[kChunk];
        uint64_t taken = 0;
        bool writing = true;
        // Until the host is gone and every byte it clocked is answered: a byte the host wrote was a
        // transfer, answered or not.
        while (!hostGone.load() || taken < queued.load()) {
            // Batches of answers, so that a stream is written back in large pieces; the model wakes
            // this thread early when its queue runs empty.
            uint64_t pending = queued.load() - taken;
            size_t want = pending == 0 ? 1 : (size_t)std::min<uint64_t>(pending, kChunk / 4);
            host::mcspi::WaitAnswers(index, want, std::chrono::milliseconds(pending == 0 ? 2 : 20));
            size_t n = host::mcspi::TakeAnswers(index, out, sizeof(out));
            taken += n;
            if (n > 0 && writing && !WriteAll(fd, out, n)) writing = false;
        }
    });
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {listenFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The host's own end first: when it has left, a waiting host is the next one, not a second.
        ssize_t n = 0;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            n = read(fd, in, sizeof(in));
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        if (fds[1].revents & POLLIN) RefuseWaiting(listenFd);
        size_t done = 0;
        while (done < (size_t)(n > 0 ? n : 0)) {
            size_t q = host::mcspi::Clock(index, in + done, (size_t)n - done);
            done += q;
            queued.fetch_add(q);
            if (done < (size_t)n) std::this_thread::sleep_for(std::chrono::microseconds(50));  // full: wait for room
        }
    }
    hostGone.store(true);
    answerer.join();
}

void Serve(int index, int listenFd) {
    for (;;) {
        pollfd p = {listenFd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);  // the session's socket blocks
        if (fd < 0) continue;
        Session(index, fd, listenFd);
        close(fd);
    }
}

}  // namespace

namespace {

sockaddr_un Address(int link, const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty()) Fail(link, "expected a path");
    if (path.size() >= sizeof(addr.sun_path)) Fail(link, "path too long for a socket: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

std::string SocketPath(int link) {
    const std::string& spi = Config().spi[link - 1];
    return spi.empty() ? Config().runDir + "/spi" + std::to_string(link) : spi;
}

void CheckSpiLinks() {
    HostScope hs;
    for (int link = 1; link <= 2; ++link) {
        std::string path = SocketPath(link);
        sockaddr_un addr = Address(link, path);
        CheckDirectory(link, DirName(path));
        CheckSocketPath(link, path, addr);
        if (link == 2 && path == SocketPath(1)) Fail(link, path + " is also the socket of --spi1");
        for (int line = 1; line <= 3; ++line) {
            const std::string& sci = Config().sci[line - 1];
            std::string pty = sci.empty() ? "pty:" + Config().runDir + "/sci" + std::to_string(line) : sci;
            if (pty == "pty:" + path) Fail(link, path + " is also the link of --sci" + std::to_string(line));
        }
    }
}

void BindSpiLink(int link) {
    HostScope hs;
    std::string path = SocketPath(link);
    sockaddr_un addr = Address(link, path);
    std::string dir = DirName(path), failed;
    if (!MakeDirectories(dir, failed)) Fail(link, "cannot create " + failed + ": " + Errno());
    CheckDirectory(link, dir);
    CheckSocketPath(link, path, addr);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) Fail(link, "cannot remove the old " + path + ": " + Errno());

    // Non-blocking, so that refusing a second host never waits in accept.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Fail(link, "socket: " + Errno());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) Fail(link, "bind " + path + ": " + Errno());
    MadeRunFile(path);
    if (chmod(path.c_str(), 0600) != 0) Fail(link, "chmod " + path + ": " + Errno());
    if (listen(fd, 4) != 0) Fail(link, "listen: " + Errno());

    host::mcspi::EnsureModules();
    std::thread(Serve, link - 1, fd).detach();
    std::fprintf(stderr, "vex2_app: SPI link %d (McSPI%d) on socket %s\n", link, link == 1 ? 2 : 4, path.c_str());
}

const Binding kSpiLinks = {"SPI links", 40, CheckSpiLinks, [] {
                               for (int link = 1; link <= 2; ++link) BindSpiLink(link);
                           }};
VEX2_BINDING_REGISTRAR RegisterBinding gRegisterSpiLinks(kSpiLinks);

}  // namespace

}  // namespace host::app
