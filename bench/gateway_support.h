// The running gateway for the benchmarks that measure vex2_app from outside: the program as a
// child process with its console on pipes, a host on each SPI link socket, both groups configured
// on lo, its CPU use from /proc, its counters read back from the console pages, and the reference
// program of 1000 timed wake-ups a second.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console_app.h"
#include "hostproto/spi_host.h"

namespace gwbench {

using Bytes = std::vector<uint8_t>;

// Host monotonic clock in seconds.
double Now();
// CPU seconds (user and system) that process `pid` has used so far.
double CpuSeconds(pid_t pid);
// A process's CPU use over a stretch of wall time, in cores.
class CpuMeter {
public:
    explicit CpuMeter(pid_t pid) : pid_(pid), cpu0_(CpuSeconds(pid)), t0_(Now()) {}
    double Cores() const { return (CpuSeconds(pid_) - cpu0_) / (Now() - t0_); }

private:
    pid_t pid_;
    double cpu0_, t0_;
};

// Minimum, median and maximum of `v`, as "min/median/max" with `format` for each.
std::string Spread(std::vector<double> v, const char* format = "%.2f");

// Moves this process (and the children it starts later) into a network namespace of its own with
// lo up, when it may (as root); says which network the benchmark uses.
std::string PrivateNetwork();

// A UDP socket bound to `addr`:`port` (close-on-exec), with a receive buffer of `rcvbuf` bytes (the
// default is large, so that a peer of the benchmark never drops what the gateway sends it; 0 keeps
// Linux's default); ends the program when it cannot be bound.
int UdpSocket(const std::string& addr, uint16_t port, int rcvbuf = 1 << 22);

// The reference program: `self` run with "--reference" wakes on a timer every millisecond (1000
// timed wake-ups a second on one thread) until killed. RunReference is that mode's body; call it
// from main when argv[1] is "--reference".
pid_t StartReference(const char* self);
[[noreturn]] void RunReference();

// A host on a link socket, clocking all the time: the frames it is given, a keepalive after 0.5 s
// with nothing queued, else passes of 256 filler bytes, `idlePauseUs` apart while the gateway has
// nothing to send either. Messages it receives go to `onMessage`; the moments at which the gateway
// gives signs of life (keepalives and frames) are kept.
class Host {
public:
    explicit Host(int idlePauseUs = 500);
    ~Host() { Stop(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool Connect(const std::string& path) { return link_.Connect(path); }
    void Start();
    void Stop();
    void Send(uint16_t port, uint32_t addr, const Bytes& text);
    size_t Pending() { return link_.Pending(); }
    // Drops what was not clocked yet; returns how many bytes.
    size_t DropPending() { return link_.DropPending(); }
    void SetIdlePause(int us);
    // The longest gap, in seconds, between the gateway's signs of life on the link (keepalives and
    // frames) from moment `since` (Now()) on, counting from `since` to the first and from the last
    // to now.
    double LongestKeepaliveGap(double since);
    // How many signs of life (keepalives and frames) the gateway has given so far.
    size_t Keepalives();

    std::atomic<uint64_t> received{0};
    std::function<void(const dured::Message&)> onMessage;

private:
    void Heard();

    dured::SpiHost link_;
    std::mutex mutex_;
    std::vector<double> keepaliveAt_;  // under mutex_
};

// vex2_app with its run files in a temporary directory of its own and the serial lines unbound.
class Gateway {
public:
    static constexpr int kPorts = 18;
    static constexpr uint16_t kFirstPort = 5000;

    Gateway() = default;
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Starts the program and waits for the router's first line. False (with a line on stderr) when
    // it did not come.
    bool Start();
    // Connects a host to each link (pausing `idlePauseUs` between idle passes) and configures both
    // groups with 18 UDP ports each (5000-5017); waits until the router says so.
    bool Configure(int idlePauseUs);
    pid_t Pid() const { return app_ ? app_->Pid() : -1; }
    // Whether the program still runs; once it has ended, ExitStatus() says how (-1 while it runs).
    bool Running();
    int ExitStatus() const { return exitStatus_; }
    // The console page that `keys` bring up, read until row `last` has come (when given).
    std::string Page(const std::string& keys, const std::string& last = "");
    // The value in row `label` of the console page that `keys` bring up (0 when there is none).
    uint64_t Counter(const std::string& keys, const std::string& label);
    uint64_t RouterTaken() {
        return Counter("\x1b"
                       "61",
                       "MsgsToRoute:");
    }
    // Everything the console printed so far.
    std::string Console();
    // Ends the program (SIGTERM) and returns what it printed on stderr.
    std::string Stop();
    // The group's interface address (host byte order) and its text.
    static std::string Address(int group);

    Host hosts[2];

private:
    std::unique_ptr<ConsoleApp> app_;
    std::string runDir_;
    std::string console_;
    int exitStatus_ = -1;
};

}  // namespace gwbench
