/*
 * Drives one DUReD link socket as its master. Connect retries a Unix stream connection until a
 * deadline; Exchange then writes bytes and reads the same number back, feeding them to the public
 * decoder. Idle is Exchange with filler bytes. A failure returns an empty vector and leaves the
 * socket open.
 */
#include "dured_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace dured {

Peer::~Peer() {
    Close();
}

bool Peer::Connect(const std::string& path, std::chrono::milliseconds timeout) {
    Close();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating null, so a path of sizeof(sun_path) bytes or more is
    // refused.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // Each try uses a fresh socket and waits 20 ms, since the gateway may not have created its
        // socket yet.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            fd_ = fd;
            return true;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Peer::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::vector<uint8_t> Peer::Exchange(const std::vector<uint8_t>& out, std::chrono::milliseconds timeout) {
    // in has the size of out because each byte clocked gets one answer, so reads never take more
    // than that count.
    std::vector<uint8_t> in(out.size());
    if (fd_ < 0) return {};
    size_t written = 0, got = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Write and read at once, so neither side's socket buffer can fill up and stop the other.
    while (got < out.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        // POLLOUT is asked for only while bytes remain to send; otherwise poll would return at
        // once on every round.
        pollfd p{fd_, (short)(POLLIN | (written < out.size() ? POLLOUT : 0)), 0};
        int r = ::poll(&p, 1, (int)left.count());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return {};
        if (p.revents & POLLIN) {
            ssize_t n = ::read(fd_, in.data() + got, in.size() - got);
            if (n <= 0) return {};
            got += (size_t)n;
        } else if (p.revents & (POLLHUP | POLLERR)) {
            return {};
        }
        if ((p.revents & POLLOUT) && written < out.size()) {
            // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, and MSG_DONTWAIT turns a full
            // buffer into EAGAIN instead of blocking the reads.
            ssize_t n = ::send(fd_, out.data() + written, out.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return {};
            if (n > 0) written += (size_t)n;
        }
    }
    // The decoder is fed only once every answer has arrived; failed exchanges feed it nothing.
    decoder.Feed(in);
    return in;
}

std::vector<uint8_t> Peer::Idle(size_t n, uint8_t filler) {
    return Exchange(std::vector<uint8_t>(n, filler));
}

}  // namespace dured
