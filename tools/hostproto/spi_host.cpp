/*
 * Runs the host side of the link over a Unix stream socket. Queue appends outgoing bytes to tx_
 * under mu_. Step moves them into chunk_ one pass at a time, writes the chunk and reads one answer
 * per written byte, and Deliver feeds those answers to the decoder. State under mu_ is shared with
 * threads that send or read messages, while the chunk state belongs to whichever thread clocks, a
 * caller's loop or Run.
 */
#include "hostproto/spi_host.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dured {

using std::chrono::milliseconds;

SpiHost::SpiHost(const SpiHostOptions& options) : options_(options) {}

SpiHost::~SpiHost() {
    Close();
}

// Closes any earlier link and thread first, then retries every 20 ms with a fresh socket, closing
// the failed one, until the deadline.
bool SpiHost::Connect(const std::string& path, milliseconds timeout, std::string* error) {
    Close();
    auto say = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path as long as the field is refused.
    if (path.size() >= sizeof(addr.sun_path)) return say("path too long for a socket");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return say(std::string("socket: ") + std::strerror(errno));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            fd_ = fd;
            gone_ = Gone::kNo;
            error_.clear();
            chunk_.clear();
            written_ = answered_ = 0;
            busy_ = false;
            // nextPass_ at now makes the first Step start a pass at once, and queuedYet_ false
            // makes it queue a keepalive at once when keepalives are on.
            nextPass_ = lastAnswer_ = Clock::now();
            std::lock_guard<std::mutex> lock(mu_);
            queuedYet_ = false;
            return true;
        }
        int err = errno;
        ::close(fd);
        if (Clock::now() >= deadline) return say(std::string("cannot connect: ") + std::strerror(err));
        std::this_thread::sleep_for(milliseconds(20));
    }
}

void SpiHost::Close() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SpiHost::Queue(const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        tx_.insert(tx_.end(), bytes.begin(), bytes.end());
        lastQueued_ = Clock::now();
        queuedYet_ = true;
    }
    if (wake_[1] >= 0) {
        const uint8_t b = 1;
        (void)!::write(wake_[1], &b, 1);  // a full pipe wakes the thread all the same
    }
}

void SpiHost::Send(const Message& m) {
    Queue(Frame(m));
}

void SpiHost::SendBytes(const std::vector<uint8_t>& bytes) {
    Queue(bytes);
}

void SpiHost::SetKeepalives(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    keepalives_ = on;
}

size_t SpiHost::Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return tx_.size();
}

size_t SpiHost::DropPending() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = tx_.size();
    tx_.clear();
    return n;
}

bool SpiHost::Fail(Gone why, const std::string& error) {
    gone_ = why;
    error_ = error;
    return false;
}

bool SpiHost::Step(milliseconds maxWait, pollfd* extra) {
    if (fd_ < 0) return Fail(Gone::kFailed, "not connected");
    auto now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // With keepaliveAfter 500 ms and nothing queued since t = 0, the first Step at or after t
        // = 0.5 s appends DLE ACK and restarts the silence.
        if (keepalives_ && (!queuedYet_ || now - lastQueued_ >= options_.keepaliveAfter)) {
            const std::vector<uint8_t> k = Keepalive();
            tx_.insert(tx_.end(), k.begin(), k.end());
            lastQueued_ = now;
            queuedYet_ = true;
        }
        // The next chunk once the last one is answered.
        if (answered_ == chunk_.size() && (busy_ || !tx_.empty() || now >= nextPass_)) {
            // With the defaults, 10 queued bytes give a chunk of 10 plus 246 filler, and 5000 give
            // 4096 with 904 left for the next pass.
            size_t n = std::min(tx_.size(), options_.maxChunk);
            chunk_.assign(tx_.begin(), tx_.begin() + (long)n);
            tx_.erase(tx_.begin(), tx_.begin() + (long)n);
            if (chunk_.size() < options_.idleChunk) chunk_.resize(options_.idleChunk, options_.filler);
            written_ = answered_ = 0;
            lastAnswer_ = now;
        }
    }
    // POLLOUT is asked for only while chunk bytes remain unwritten; without extra the second entry
    // has fd -1, which poll ignores.
    pollfd fds[2] = {{fd_, (short)(POLLIN | (written_ < chunk_.size() ? POLLOUT : 0)), 0},
                     {extra ? extra->fd : -1, extra ? extra->events : (short)0, 0}};
    auto wait = maxWait;
    // With the chunk fully answered nothing happens before nextPass_, so the wait is that distance
    // rounded up to whole milliseconds by the added 999 µs and clamped to 0..maxWait: 2.3 ms ahead
    // waits 3 ms.
    if (answered_ == chunk_.size()) {
        wait = std::clamp(std::chrono::duration_cast<milliseconds>(nextPass_ - now + std::chrono::microseconds(999)),
                          milliseconds(0), maxWait);
    }
    if (::poll(fds, 2, (int)wait.count()) < 0) {
        if (errno != EINTR) return Fail(Gone::kFailed, std::string("poll: ") + std::strerror(errno));
        fds[0].revents = fds[1].revents = 0;
    }
    if (extra) extra->revents = fds[1].revents;
    if ((fds[0].revents & POLLOUT) && written_ < chunk_.size()) {
        // A short write only advances written_; MSG_NOSIGNAL keeps a closed peer from raising
        // SIGPIPE.
        ssize_t w = ::send(fd_, chunk_.data() + written_, chunk_.size() - written_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) written_ += (size_t)w;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        // One byte more than is owed shows a link that answers what was not clocked.
        in_.resize(std::max(options_.maxChunk, options_.idleChunk) + 1);
        // With 100 written and 40 answered it reads up to 61, and getting all 61 would mean 101
        // answers for 100 transfers.
        ssize_t r = ::recv(fd_, in_.data(), std::min(in_.size(), written_ - answered_ + 1), MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
            return Fail(Gone::kClosed, "the gateway closed the link socket");
        }
        if (r > 0 && answered_ + (size_t)r > written_) {
            return Fail(Gone::kOverAnswered, "the link socket answered more transfers than were clocked");
        }
        if (r > 0) {
            answered_ += (size_t)r;
            lastAnswer_ = Clock::now();
            // Any answer byte other than SYN or 0x00 makes the next pass start without idlePause.
            busy_ = std::any_of(in_.data(), in_.data() + r, [](uint8_t b) { return b != kSyn && b != 0x00; });
            if (answered_ == chunk_.size()) nextPass_ = lastAnswer_ + options_.idlePause;
            Deliver(in_.data(), (size_t)r);
        }
    }
    return true;
}

// Keepalives are counted by the change in the decoder's counter, and messages are swapped out so
// each goes once; callbacks run after mu_ is released, so they may call Send, whose Queue locks
// mu_.
void SpiHost::Deliver(const uint8_t* in, size_t n) {
    const int before = decoder_.keepalives;
    decoder_.Feed(in, n);
    const int heard = decoder_.keepalives - before;
    std::vector<Message> got;
    got.swap(decoder_.messages);
    {
        std::lock_guard<std::mutex> lock(mu_);
        heardKeepalives_ += heard;
        if (!onMessage) {
            for (Message& m : got) messages_.push_back(std::move(m));
        }
    }
    if (onKeepalive) {
        for (int i = 0; i < heard; ++i) onKeepalive();
    }
    if (onMessage) {
        for (const Message& m : got) onMessage(m);
    }
}

// Stop first leaves at most one thread; without a pipe the thread still runs, waking only on
// socket activity or its 100 ms poll timeout.
void SpiHost::Start() {
    Stop();
    stop_ = false;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
}

// The pipe write ends the thread's poll at once; the pipe is closed only after the join, so the
// thread never polls a closed descriptor.
void SpiHost::Stop() {
    stop_ = true;
    if (wake_[1] >= 0) {
        const uint8_t b = 1;
        (void)!::write(wake_[1], &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Ends when Step fails, leaving gone_ and error_ set; the nonblocking pipe is read until empty so
// old wake bytes do not end the next poll at once.
void SpiHost::Run() {
    while (!stop_) {
        pollfd wake{wake_[0], POLLIN, 0};
        if (!Step(milliseconds(100), &wake)) return;
        if (wake.revents & POLLIN) {
            uint8_t b[64];
            while (::read(wake_[0], b, sizeof(b)) > 0) {}
        }
    }
}

bool SpiHost::Drained() {
    std::lock_guard<std::mutex> lock(mu_);
    return tx_.empty() && answered_ == chunk_.size();
}

SpiHost::Clock::duration SpiHost::Owed() const {
    if (written_ <= answered_) return Clock::duration::zero();
    return Clock::now() - lastAnswer_;
}

// Leaves tx_ and the chunk state untouched, and decodes the answers in one Deliver only once all
// of them are in.
std::vector<uint8_t> SpiHost::Exchange(const std::vector<uint8_t>& out, milliseconds timeout) {
    if (fd_ < 0) return {};
    std::vector<uint8_t> in(out.size());
    size_t written = 0, got = 0;
    const auto deadline = Clock::now() + timeout;
    // Writes and reads at once, so that neither side's socket buffer can fill up and stop the other.
    while (got < out.size()) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd_, (short)(POLLIN | (written < out.size() ? POLLOUT : 0)), 0};
        int r = ::poll(&p, 1, (int)left.count());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return {};
        if (p.revents & POLLIN) {
            ssize_t n = ::recv(fd_, in.data() + got, in.size() - got, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return {};
            if (n > 0) got += (size_t)n;
        } else if (p.revents & (POLLHUP | POLLERR)) {
            return {};
        }
        if ((p.revents & POLLOUT) && written < out.size()) {
            ssize_t n = ::send(fd_, out.data() + written, out.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return {};
            if (n > 0) written += (size_t)n;
        }
    }
    Deliver(in.data(), in.size());
    return in;
}

std::vector<uint8_t> SpiHost::Idle(size_t n, uint8_t filler) {
    return Exchange(std::vector<uint8_t>(n, filler));
}

std::vector<Message> SpiHost::Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
}

std::vector<Message> SpiHost::TakeMessages() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Message> out;
    out.swap(messages_);
    return out;
}

size_t SpiHost::MessageCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.size();
}

// Polls every 5 ms and counts only kept messages, so with onMessage set it runs to the timeout
// unless n is 0.
bool SpiHost::WaitMessages(size_t n, milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (MessageCount() < n) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

int SpiHost::Keepalives() {
    std::lock_guard<std::mutex> lock(mu_);
    return heardKeepalives_;
}

}  // namespace dured
