/*
 * Runs a reader thread from construction to destruction that polls the descriptor every 5 ms and
 * appends every byte read to received_ under mu_. Writes run on the caller's thread through
 * WriteAll without a stop flag, so Write returns only once every byte is taken or the write fails.
 * The readers copy or count received_ under the same mutex.
 */
#include "zivov_peer.h"

#include "serial_line.h"

#include <poll.h>
#include <unistd.h>

namespace zivov {

Peer::Peer(int fd) : fd_(fd) {
    thread_ = std::thread([this] { Run(); });
}

Peer::~Peer() {
    stop_ = true;
    // Run sees stop_ within one 5 ms poll, so the join waits at most about that long plus one
    // read.
    thread_.join();
}

void Peer::Write(const Bytes& bytes) {
    serialline::WriteAll(fd_, bytes.data(), bytes.size());
}

void Peer::WriteBursts(const std::vector<Bytes>& bursts, std::chrono::milliseconds pause) {
    for (size_t i = 0; i < bursts.size(); ++i) {
        // The pause comes only between bursts, never after the last one.
        if (i > 0) std::this_thread::sleep_for(pause);
        Write(bursts[i]);
    }
}

Bytes Peer::Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

size_t Peer::ReceivedCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
}

bool Peer::WaitReceived(size_t n, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Checked every 2 ms, with a final check after the deadline for bytes that came during the
        // last sleep.
        if (ReceivedCount() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ReceivedCount() >= n;
}

void Peer::Run() {
    uint8_t buf[512];
    while (!stop_) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
        ssize_t n = ::read(fd_, buf, sizeof(buf));
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        received_.insert(received_.end(), buf, buf + n);
    }
}

}  // namespace zivov
