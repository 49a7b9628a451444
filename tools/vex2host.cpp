// vex2host: a host of the vex2 gateway on one SPI link socket. See --help.
//
// The host is the SPI master: every byte written to the socket is one transfer and the gateway
// answers each with one byte. So the program clocks all the time, filler when it has nothing to
// send, and reads the gateway's frames out of the answers: the library's SPI host does that, in
// passes that this program's loop drives beside its reading of stdin.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "hostproto/spi_host.h"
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
// The gateway sends its status each time its link comes up, which is as soon as it hears the
// first keepalive; a link still up from an earlier host brings none. Then the host stays silent
// longer than the gateway's 2 s receive time-out, so that its next keepalive brings the link up.
constexpr milliseconds kFirstStatusWait(1000);
constexpr milliseconds kLapse(3000);
// A board halted on a fatal error answers no transfer until its watchdog resets it, 10 s on. A
// gateway at work answers each chunk within milliseconds, a loaded one within a second or so.
constexpr milliseconds kHalted(3000);
// Why a configuration the gateway took may still halt it: the platform refuses the interface's
// address or a port.
constexpr const char* kLikelyCause =
    "an address the device does not hold (on lo it must be in 127.0.0.0/8) or a UDP port in use on this machine";

void Say(const std::string& s) {
    std::fprintf(stderr, "vex2host: %s\n", s.c_str());
}

class Host {
public:
    explicit Host(const vex2host::Options& o) : o_(o) {}
    int Run();

private:
    // WaitLink: nothing heard yet. FirstStatus: the link is up, the status its coming up brings is
    // due. Lapse: no keepalives, so that the gateway takes its link down. WaitStatus: the
    // configuration is sent. Carry: messages both ways. Linger: stdin has ended.
    enum class Phase { WaitLink, FirstStatus, Lapse, WaitStatus, Carry, Linger };

    bool Step(int stdinFd);
    void Send(std::vector<uint8_t> text, uint16_t port, uint32_t addr, uint16_t fromPort, uint32_t fromAddr);
    void TakeInput(const char* data, size_t n);
    void Received(const dured::Message& m);
    void Status(const std::vector<uint8_t>& text, const vexcfg::Status& s);
    void Print(const std::string& line);
    void LinkGone();
    void Enter(Phase p, milliseconds timeout);

    const vex2host::Options& o_;
    dured::SpiHost link_{dured::SpiHostOptions{kKeepaliveWindow, kIdleChunk, kIdlePeriod, kMaxChunk, dured::kSyn}};
    Phase phase_ = Phase::WaitLink;
    Clock::time_point deadline_;
    int seenKeepalives_ = 0;
    std::vector<uint8_t> config_;  // the configuration message this host means
    bool configSent_ = false;
    bool lapsed_ = false;
    std::string partial_;
    bool inputOpen_ = false;
    int exit_ = -1;
};

// While the link lapses the host sends no keepalives.
void Host::Enter(Phase p, milliseconds timeout) {
    phase_ = p;
    deadline_ = Clock::now() + timeout;
    link_.SetKeepalives(p != Phase::Lapse);
}

void Host::Send(std::vector<uint8_t> text, uint16_t port, uint32_t addr, uint16_t fromPort, uint32_t fromAddr) {
    link_.Send(dured::Message{port, addr, fromPort, fromAddr, std::move(text)});
}

void Host::TakeInput(const char* data, size_t n) {
    if (o_.raw) {
        for (size_t at = 0; at < n; at += dured::kMaxText) {
            size_t len = std::min(n - at, dured::kMaxText);
            Send(std::vector<uint8_t>(data + at, data + at + len), o_.toPort, o_.toAddr, o_.fromPort, o_.fromAddr);
        }
        return;
    }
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

// Text for the user: stdout, or stderr when stdout carries raw messages.
void Host::Print(const std::string& text) {
    std::fputs(text.c_str(), o_.raw ? stderr : stdout);
    std::fflush(o_.raw ? stderr : stdout);
}

void Host::Received(const dured::Message& m) {
    // Status messages travel between the configuration ports at 0.0.0.0; a datagram from UDP port
    // 1024 does not.
    bool statusLike = m.destPort == vexcfg::kPortConfig && m.sourcePort == vexcfg::kPortConfig &&
                      m.destAddr == vexcfg::kAddrConfig && m.sourceAddr == vexcfg::kAddrConfig && m.text.size() >= 2 &&
                      m.text[0] == vexcfg::kBc && m.text[1] == vexcfg::kBm;
    vexcfg::Status s;
    std::string error;
    if (statusLike && vexcfg::DecodeStatus(m.text, s, error)) {
        Status(m.text, s);
        return;
    }
    if (o_.raw) {
        (void)!fwrite(m.text.data(), 1, m.text.size(), stdout);
        std::fflush(stdout);
    } else {
        Print(vex2host::FormatMessage(m) + "\n");
    }
    if (statusLike) Say("a status message that does not decode: " + error);
}

void Host::Status(const std::vector<uint8_t>& text, const vexcfg::Status& s) {
    bool ours = !config_.empty() && !s.unconfigured && vexcfg::Echoes(text, config_);
    Print("configuration status (" + std::to_string(text.size()) + " bytes)" +
          (s.unconfigured ? ", group not configured" : "") + ":\n" + vex2host::FormatStatus(s));
    if (phase_ != Phase::FirstStatus && phase_ != Phase::Lapse && phase_ != Phase::WaitStatus) return;
    if (s.unconfigured) {
        // Another link-up while the configuration is on its way changes nothing.
        if (configSent_) return;
        Send(config_, vexcfg::kPortConfig, vexcfg::kAddrConfig, vexcfg::kPortConfig, vexcfg::kAddrConfig);
        configSent_ = true;
        Say("configuration sent (" + std::to_string(config_.size()) + " bytes), waiting for the status");
        Enter(Phase::WaitStatus, milliseconds(o_.statusTimeoutMs));
        return;
    }
    // A configured group keeps its configuration until the gateway resets; another message would
    // only print an error on its console, or, once both groups are configured, go out as a datagram
    // to UDP port 1024. So none is sent to it.
    if (!ours) {
        Say("the group already holds another configuration, which it keeps until the gateway resets");
    } else if (configSent_) {
        Say("the gateway took the configuration");
    } else {
        Say("the gateway already holds this configuration (a group is configured once per run; only a reset "
            "clears it)");
    }
    Say("the gateway routes only once both groups are configured: until then what is sent goes nowhere");
    Enter(Phase::Carry, milliseconds(0));
}

// The gateway closed the socket: the reason depends on how far the session had come.
void Host::LinkGone() {
    if (configSent_) {
        Say("the link went away after the configuration: the gateway reset, and its console shows why; likely "
            "cause: " +
            std::string(kLikelyCause));
    } else if (phase_ != Phase::WaitLink) {
        Say("the gateway closed the link socket: it reset or ended (its console shows why)");
    } else {
        Say("the gateway closed the link socket at once: another host holds the link");
    }
    exit_ = 1;
}

// One round of the loop: clock, read the answers, read input, move the phases on. False when the
// program is done.
bool Host::Step(int stdinFd) {
    bool reading = inputOpen_ && (phase_ == Phase::Carry) && link_.Pending() < 4 * kMaxChunk;
    pollfd input{reading ? stdinFd : -1, POLLIN, 0};
    if (!link_.Step(milliseconds(100), &input)) {
        if (link_.gone() == dured::SpiHost::Gone::kClosed) {
            LinkGone();
        } else {
            Say(link_.error());
            exit_ = 1;
        }
        return false;
    }
    if (input.revents & (POLLIN | POLLHUP | POLLERR)) {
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

    // The messages are taken at every pass, so any there now are new.
    std::vector<dured::Message> messages = link_.TakeMessages();
    bool heard = link_.Keepalives() > seenKeepalives_ || !messages.empty();
    seenKeepalives_ = link_.Keepalives();
    if (phase_ == Phase::WaitLink && heard) {
        Say("link up: the gateway's keepalives arrive on " + o_.link);
        if (o_.configure) {
            Enter(Phase::FirstStatus, kFirstStatusWait);
        } else {
            Enter(Phase::Carry, milliseconds(0));
        }
    }
    for (const dured::Message& m : messages) Received(m);

    auto now = Clock::now();
    switch (phase_) {
        case Phase::WaitLink:
            if (now >= deadline_) {
                Say("nothing from the gateway on " + o_.link + " within " + vex2host::SecondsText(o_.connectTimeoutMs) +
                    " s: is vex2_app running with this link?");
                exit_ = 1;
            }
            break;
        case Phase::FirstStatus:
            if (now < deadline_) break;
            if (lapsed_) {
                Say("no status from the gateway within " + vex2host::SecondsText(o_.statusTimeoutMs) +
                    " s of its link coming up afresh: is this the gateway's link socket?");
                exit_ = 1;
            } else {
                Say("no status since the link came up: the gateway's link is still up from an earlier host; letting it "
                    "lapse for a fresh one");
                lapsed_ = true;
                Enter(Phase::Lapse, kLapse);
            }
            break;
        case Phase::Lapse:
            if (now >= deadline_) Enter(Phase::FirstStatus, milliseconds(o_.statusTimeoutMs));
            break;
        case Phase::WaitStatus:
            if (link_.Owed() > kHalted) {
                Say("the gateway stopped answering after the configuration: it halted on a fatal error, its console "
                    "shows "
                    "why, and its watchdog resets it; likely cause: " +
                    std::string(kLikelyCause));
                exit_ = 1;
            } else if (now >= deadline_) {
                Say("no configuration status within " + vex2host::SecondsText(o_.statusTimeoutMs) +
                    " s: the gateway refused the message (its console shows an ERROR line)");
                exit_ = 1;
            }
            break;
        case Phase::Carry: break;
        case Phase::Linger:
            if (now >= deadline_ && link_.Drained()) exit_ = 0;
            break;
    }
    return exit_ < 0;
}

int Host::Run() {
    // The first line says which group this host configures, and on which link.
    const std::string head = "group " + std::to_string(o_.group) + " on " + o_.link + ": ";
    std::string error;
    if (!link_.Connect(o_.link, milliseconds(o_.connectTimeoutMs), &error)) {
        if (error.rfind("cannot connect", 0) == 0) {
            error += " (--link names the link socket, which vex2_app makes in its run directory: run/ by default, "
                     "--run-dir otherwise)";
        }
        Say(head + error);
        return 1;
    }
    Say(head + "connected");
    inputOpen_ = o_.haveTo;
    if (o_.configure) config_ = vexcfg::Encode(o_.config);
    Enter(Phase::WaitLink, milliseconds(o_.connectTimeoutMs));
    while (Step(STDIN_FILENO)) {}
    link_.Close();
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
