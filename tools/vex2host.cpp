// vex2host: a host of the vex2 gateway on one SPI link socket. See --help.
//
// The host is the SPI master: every byte written to the socket is one transfer and the gateway
// answers each with one byte. So the program clocks all the time, filler when it has nothing to
// send, and reads the gateway's frames out of the answers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "vex2host_cli.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Idle clocking: a few hundred transfers every few milliseconds keep the answers flowing without
// loading the gateway; while frames are coming the program clocks without pause.
constexpr size_t kIdleChunk = 256;
constexpr size_t kMaxChunk = 4096;
constexpr milliseconds kIdlePeriod(10);
// The gateway takes the link down 2 s after it last heard the host; it sends its own keepalive
// after 1 s without a frame. Half of that leaves room for a loaded machine.
constexpr milliseconds kKeepaliveWindow(500);
constexpr uint8_t kFiller = dured::kSyn;

void Say(const std::string& s) {
    std::fprintf(stderr, "vex2host: %s\n", s.c_str());
}

int ConnectSocket(const std::string& path, milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        Say("socket path too long: " + path);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            return fd;
        }
        int err = errno;
        close(fd);
        if (Clock::now() >= deadline) {
            Say("cannot connect to " + path + ": " + std::strerror(err));
            return -1;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    Say(std::string("socket: ") + std::strerror(errno));
    return -1;
}

class Host {
public:
    explicit Host(const vex2host::Options& o) : o_(o) {}
    int Run();

private:
    enum class Phase { WaitLink, WaitStatus, Carry, Linger };

    bool Step(int stdinFd);
    void QueueFrame(const std::vector<uint8_t>& frame);
    void Send(std::vector<uint8_t> text, uint16_t port, uint32_t addr, uint16_t fromPort, uint32_t fromAddr);
    void TakeInput(const char* data, size_t n);
    void Received(const dured::Message& m);
    void Enter(Phase p, milliseconds timeout);

    const vex2host::Options& o_;
    int fd_ = -1;
    Phase phase_ = Phase::WaitLink;
    Clock::time_point deadline_;
    dured::Decoder decoder_;
    int seenKeepalives_ = 0;
    std::deque<uint8_t> tx_;
    Clock::time_point lastQueued_ = Clock::now() - kKeepaliveWindow;
    std::vector<uint8_t> chunk_;
    size_t written_ = 0;
    size_t answered_ = 0;
    bool busy_ = false;  // the last answers held more than filler
    Clock::time_point nextClock_ = Clock::now();
    std::vector<uint8_t> sentConfig_;
    std::string partial_;
    bool inputOpen_ = false;
    int exit_ = -1;
};

void Host::Enter(Phase p, milliseconds timeout) {
    phase_ = p;
    deadline_ = Clock::now() + timeout;
}

void Host::QueueFrame(const std::vector<uint8_t>& frame) {
    tx_.insert(tx_.end(), frame.begin(), frame.end());
    lastQueued_ = Clock::now();
}

void Host::Send(std::vector<uint8_t> text, uint16_t port, uint32_t addr, uint16_t fromPort, uint32_t fromAddr) {
    dured::Message m{port, addr, fromPort, fromAddr, std::move(text)};
    QueueFrame(dured::Frame(m));
}

void Host::TakeInput(const char* data, size_t n) {
    partial_.append(data, n);
    size_t start = 0;
    auto send = [&](size_t len) {
        Send(std::vector<uint8_t>(partial_.begin() + (long)start, partial_.begin() + (long)(start + len)), o_.toPort,
             o_.toAddr, o_.fromPort, o_.fromAddr);
        start += len;
    };
    for (;;) {
        size_t nl = partial_.find('\n', start);
        size_t end = nl == std::string::npos ? partial_.size() : nl;
        // A line longer than one message travels in several; an empty line is not sent.
        if (end - start >= dured::kMaxText) {
            send(dured::kMaxText);
            continue;
        }
        if (nl == std::string::npos) break;
        if (end > start) send(end - start);
        start = nl + 1;
    }
    partial_.erase(0, start);
}

void Host::Received(const dured::Message& m) {
    bool statusLike = m.destPort == vexcfg::kPortConfig && m.sourcePort == vexcfg::kPortConfig &&
                      m.text.size() >= 2 && m.text[0] == vexcfg::kBc && m.text[1] == vexcfg::kBm;
    if (!statusLike) {
        std::printf("%s\n", vex2host::FormatMessage(m).c_str());
        std::fflush(stdout);
        return;
    }
    vexcfg::Status s;
    std::string error;
    if (!vexcfg::DecodeStatus(m.text, s, error)) {
        std::printf("%s\n", vex2host::FormatMessage(m).c_str());
        std::fflush(stdout);
        Say("a status message that does not decode: " + error);
        return;
    }
    bool answer = !sentConfig_.empty() && vexcfg::Echoes(m.text, sentConfig_);
    std::printf("configuration status (%zu bytes)%s:\n%s", m.text.size(),
                answer ? "" : s.unconfigured ? ", group not configured" : "", vex2host::FormatStatus(s).c_str());
    std::fflush(stdout);
    if (phase_ != Phase::WaitStatus || s.unconfigured) return;
    if (!answer) {
        Say("the group already holds another configuration, which it keeps until the gateway resets");
    } else {
        Say("the gateway took the configuration");
    }
    Enter(Phase::Carry, milliseconds(0));
}

// One round of the loop: clock, read the answers, read input, move the phases on. False when the
// program is done.
bool Host::Step(int stdinFd) {
    auto now = Clock::now();
    if (now - lastQueued_ >= kKeepaliveWindow) QueueFrame(dured::Keepalive());
    // A new chunk of transfers once the last one is answered.
    if (answered_ == chunk_.size() && (busy_ || !tx_.empty() || now >= nextClock_)) {
        size_t n = std::min(tx_.size(), kMaxChunk);
        chunk_.assign(tx_.begin(), tx_.begin() + (long)n);
        tx_.erase(tx_.begin(), tx_.begin() + (long)n);
        if (chunk_.size() < kIdleChunk) chunk_.resize(kIdleChunk, kFiller);
        written_ = answered_ = 0;
        nextClock_ = now + kIdlePeriod;
    }
    bool reading = inputOpen_ && (phase_ == Phase::Carry) && tx_.size() < 4 * kMaxChunk;
    pollfd fds[2] = {{fd_, (short)(POLLIN | (written_ < chunk_.size() ? POLLOUT : 0)), 0},
                     {reading ? stdinFd : -1, POLLIN, 0}};
    auto wait = std::chrono::duration_cast<milliseconds>(nextClock_ - now).count();
    if (answered_ < chunk_.size()) wait = 100;  // answers are due
    if (poll(fds, 2, (int)std::clamp<long>(wait, 0, 100)) < 0 && errno != EINTR) {
        Say(std::string("poll: ") + std::strerror(errno));
        exit_ = 1;
        return false;
    }
    if (fds[0].revents & POLLOUT) {
        ssize_t w = send(fd_, chunk_.data() + written_, chunk_.size() - written_, MSG_NOSIGNAL);
        if (w > 0) written_ += (size_t)w;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t in[kMaxChunk];
        ssize_t r = recv(fd_, in, std::min(sizeof(in), written_ - answered_ + 1), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
            Say("the gateway closed the link socket (another host may hold the link)");
            exit_ = 1;
            return false;
        }
        if (r > 0 && answered_ + (size_t)r > written_) {
            Say("the link socket answered more transfers than were clocked");
            exit_ = 1;
            return false;
        }
        if (r > 0) {
            answered_ += (size_t)r;
            decoder_.Feed(in, (size_t)r);
            busy_ = std::any_of(in, in + r, [](uint8_t b) { return b != kFiller && b != 0x00; });
        }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t r = read(stdinFd, buf, sizeof(buf));
        if (r > 0) {
            TakeInput(buf, (size_t)r);
        } else if (r == 0 || errno != EINTR) {
            if (!partial_.empty()) TakeInput("\n", 1);
            inputOpen_ = false;
            Enter(Phase::Linger, milliseconds(o_.waitMs));
        }
    }

    // The decoder's messages are taken at every pass, so any there now are new.
    bool heard = decoder_.keepalives > seenKeepalives_ || !decoder_.messages.empty();
    seenKeepalives_ = decoder_.keepalives;
    if (phase_ == Phase::WaitLink && heard) {
        Say("link up: the gateway's keepalives arrive on " + o_.link);
        if (o_.configure) {
            sentConfig_ = vexcfg::Encode(o_.config);
            Send(sentConfig_, vexcfg::kPortConfig, vexcfg::kAddrConfig, vexcfg::kPortConfig, vexcfg::kAddrConfig);
            Say("configuration sent (" + std::to_string(sentConfig_.size()) + " bytes), waiting for the status");
            Enter(Phase::WaitStatus, milliseconds(o_.statusTimeoutMs));
        } else {
            Enter(Phase::Carry, milliseconds(0));
        }
    }
    for (const dured::Message& m : decoder_.messages) Received(m);
    decoder_.messages.clear();

    now = Clock::now();
    switch (phase_) {
    case Phase::WaitLink:
        if (now >= deadline_) {
            Say("nothing from the gateway on " + o_.link + " within " + std::to_string(o_.connectTimeoutMs / 1000) +
                " s: is vex2_app running with this link?");
            exit_ = 1;
        }
        break;
    case Phase::WaitStatus:
        if (now >= deadline_) {
            Say("no configuration status within " + std::to_string(o_.statusTimeoutMs / 1000) +
                " s: the gateway refused the message (its console shows an ERROR line) or has no configuration "
                "module");
            exit_ = 1;
        }
        break;
    case Phase::Carry:
        break;
    case Phase::Linger:
        if (now >= deadline_ && tx_.empty() && answered_ == chunk_.size()) exit_ = 0;
        break;
    }
    return exit_ < 0;
}

int Host::Run() {
    fd_ = ConnectSocket(o_.link, milliseconds(o_.connectTimeoutMs));
    if (fd_ < 0) return 1;
    Say("connected to " + o_.link);
    inputOpen_ = o_.haveTo;
    Enter(Phase::WaitLink, milliseconds(o_.connectTimeoutMs));
    while (Step(STDIN_FILENO)) {
    }
    close(fd_);
    return exit_;
}

}  // namespace

int main(int argc, char** argv) {
    vex2host::Options o;
    std::string error;
    if (!vex2host::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), o, error)) {
        std::fprintf(stderr, "vex2host: %s\nTry 'vex2host --help'.\n", error.c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(vex2host::HelpText().c_str(), stdout);
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    return Host(o).Run();
}
