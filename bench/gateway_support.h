// The benchmarks' library: the verdict on each target and the exit status; CPU use from the
// kernel's nanosecond counts; texts that carry their own check; and the running gateway for the
// benchmarks that measure vex2_app from outside (the program as a child process with its console
// on pipes, a host on each SPI link socket, both groups configured on lo, its counters read back
// from the console pages) with the reference program of 1000 timed wake-ups a second.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checked_text.h"
#include "console_app.h"
#include "hostproto/spi_host.h"

namespace gwbench {

using Bytes = std::vector<uint8_t>;

// ---- Verdicts ----

// The targets a benchmark judges. Each gets one line, "verdict: TARGET: DETAIL: met" (or "NOT
// met"); Finish prints the closing line, with the machine's load, and gives the exit status.
class Verdicts {
public:
    // Prints the verdict line of `target` (a short name) with `detail` (printf style: the figure
    // and its bound) and returns `met`.
    bool Judge(bool met, const std::string& target, const char* detail, ...) __attribute__((format(printf, 4, 5)));
    // "verdicts: all N targets met" or "verdicts: K of N targets NOT met: NAME; NAME", and the load
    // average; 0 when every target was met, else 1.
    int Finish();

private:
    int judged_ = 0;
    std::vector<std::string> missed_;
};

// The machine's cores and load average (1, 5 and 15 minutes), for beside the figures: other work on
// the machine raises the figures of a benchmark and of its reference alike.
std::string MachineLoad();

// ---- Figures ----

// Host monotonic clock in seconds.
double Now();
// CPU seconds (user and system, every thread, ended ones included) that process `pid` has used so
// far, to the nanosecond; 0 when it cannot be read.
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
// The value below which the share `q` (0 to 1) of `v` lies: 0.5 the median, 1 the maximum.
double Percentile(std::vector<double> v, double q);
// "min A, median B, p99 C, max D" of `v`, each with `format`.
std::string Quantiles(const std::vector<double>& v, const char* format = "%7.1f");
// Waits until `count` has not changed for `quietS` seconds (looked at every `quietS`), `maxS` at
// most: until what is still on its way has arrived. Returns the seconds it waited.
double WaitQuiet(const std::function<uint64_t()>& count, double quietS, double maxS);
// One row of a table of where messages went: `what`, the count and its share of `of` (none when
// `of` is 0).
void PrintStage(const char* what, int64_t n, uint64_t of);

// ---- Texts that carry their own check ----

// Texts that carry their own check (the tests' own, checked_text.h).
using checkedtext::CheckedText;

// What receivers found, from any thread: texts intact, intact ones that came twice, and damaged
// ones (anything that is not an intact text, or an intact one where it should not be), of which the
// first few are kept as hex lines for the report.
class TextTally {
public:
    // `where` names the receiver for a damaged text's line; `expected` (when given) says whether an
    // intact text of that stream and number belongs at this receiver.
    using Expected = std::function<bool(uint16_t stream, uint32_t seq)>;
    void Add(const uint8_t* text, size_t n, const std::string& where, const Expected& expected = nullptr);
    void Add(const Bytes& text, const std::string& where, const Expected& expected = nullptr) {
        Add(text.data(), text.size(), where, expected);
    }
    uint64_t Intact();
    uint64_t Duplicates();
    uint64_t Damaged();
    // Every text received so far: intact, a second time or damaged.
    uint64_t Total();
    // The damaged texts kept since the last call, one line each, and forgets them.
    std::vector<std::string> TakeDamaged();

private:
    std::mutex mutex_;
    uint64_t intact_ = 0, duplicates_ = 0, damaged_ = 0;
    std::vector<std::vector<bool>> seen_;  // by stream, by number
    std::vector<std::string> examples_;
};

// ---- Processes and networks ----

// Moves the calling thread (and the processes it starts from then on) into a network namespace
// of its own with lo up, when it may (as root); says which network the benchmark uses. Called
// again, it makes another one: each gateway started after a call has a network of its own. The
// namespace has no name and goes when the last process in it ends. `made` (when given) says
// whether it could.
std::string PrivateNetwork(bool* made = nullptr);

// A UDP socket bound to `addr`:`port` (close-on-exec), with a receive buffer of `rcvbuf` bytes (the
// default is large, so that a peer of the benchmark never drops what the gateway sends it; 0 keeps
// Linux's default); ends the program when it cannot be bound.
int UdpSocket(const std::string& addr, uint16_t port, int rcvbuf = 1 << 22);

// The reference program: `self` run with "--reference" wakes on a timer every millisecond (1000
// timed wake-ups a second on one thread) until killed, or until this process ends. RunReference is
// that mode's body; call it from main when argv[1] is "--reference".
pid_t StartReference(const char* self);
[[noreturn]] void RunReference();

// ---- The gateway ----

// A host on a link socket, clocking all the time: the frames it is given, a keepalive after 0.5 s
// with nothing queued, else passes of filler (`idleChunk` bytes, 256 by default), `idlePauseUs`
// apart while the gateway has nothing to send either; passes of 16384 bytes with no pause keep the
// link near its line rate all the time. Messages it receives go to the function SetOnMessage gave;
// the moments at which the gateway gives signs of life (keepalives and frames) are kept.
class Host {
public:
    explicit Host(int idlePauseUs = 500);
    ~Host() { Stop(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool Connect(const std::string& path) { return link_.Connect(path); }
    void Start();
    void Stop();
    // Stops clocking and closes the socket, so that another host may take the link.
    void Close() { link_.Close(); }
    // Queues a frame of `text` to `port` (as destination and source) at `addr`; returns its size.
    size_t Send(uint16_t port, uint32_t addr, const Bytes& text);
    size_t Pending() { return link_.Pending(); }
    // Drops what was not clocked yet; returns how many bytes.
    size_t DropPending() { return link_.DropPending(); }
    void SetClocking(int idlePauseUs, size_t idleChunk = 256);
    // The longest gap, in seconds, between the gateway's signs of life on the link (keepalives and
    // frames) from moment `since` (Now()) on, counting from `since` to the first and from the last
    // to now.
    double LongestKeepaliveGap(double since);
    // How many signs of life (keepalives and frames) the gateway has given so far.
    size_t Keepalives();

    // Where the messages received from now on go (none: nullptr). Safe while the host clocks: the
    // function in use is never swapped under a call of it, and once this returns the old one is
    // not called again.
    void SetOnMessage(std::function<void(const dured::Message&)> fn);

    std::atomic<uint64_t> received{0};

private:
    void Heard();

    dured::SpiHost link_;
    std::mutex messageMutex_;  // held while onMessage_ is called or swapped
    std::function<void(const dured::Message&)> onMessage_;
    std::mutex mutex_;
    std::vector<double> keepaliveAt_;  // under mutex_
};

// The gateway's counters on its console pages that say where a message went: the SPI pages, the
// router page, the stack's UDP counters and the table of UDP ports. Differences of two readings give
// the traffic in between.
struct LinkCounters {
    uint64_t recvd = 0, sent = 0, recvRingFull = 0, sendRingFull = 0, recvLengthErrors = 0, sendLengthErrors = 0,
             formatErrors = 0, crcErrors = 0;
};
struct Counters {
    LinkCounters spi[2];
    uint64_t routerTaken = 0, unknownUdpPort = 0;
    uint64_t udpRecvTotal = 0, udpRecvFull = 0, udpSendTotal = 0;  // the stack's, both interfaces
    uint64_t portRx[2] = {}, portRxErrors[2] = {}, portTx[2] = {}, portTxErrors[2] = {};  // by group
    bool complete = false;                                                                // every page came whole
    Counters operator-(const Counters& before) const;
};

// vex2_app with its run files in a temporary directory that it makes and removes itself, the
// serial lines unbound; it ends (SIGTERM, removing its run files) if this program does.
class Gateway {
public:
    static constexpr int kPorts = 18;
    static constexpr uint16_t kFirstPort = 5000;

    Gateway() = default;
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Starts the program (`app`, or the vex2_app built beside the benchmarks) and waits for the
    // router's first line. False (with a line on stderr) when it did not come.
    bool Start(const std::string& app = "");
    // The socket of link 1 (group 0) or 2 (group 1), for a host of the benchmark's own.
    std::string LinkPath(int group) const;
    // Connects a host to each link (clocking as Host::SetClocking says) and configures both groups
    // with 18 UDP ports each (5000-5017); waits until the router says so.
    bool Configure(int idlePauseUs, size_t idleChunk = 256);
    pid_t Pid() const { return app_ ? app_->Pid() : -1; }
    // Whether the program still runs; once it has ended, ExitStatus() says how (-1 while it runs).
    bool Running();
    int ExitStatus() const { return exitStatus_; }
    // The console page that `keys` bring up, read until row `last` has come with the rest of its
    // line (when given; else until nothing more comes for 300 ms), or until `done` holds for it;
    // 5 s at most.
    std::string Page(const std::string& keys, const std::string& last = "");
    std::string PageUntil(const std::string& keys, const std::function<bool(const std::string&)>& done);
    // The value in row `label` of `page` (0 when there is none).
    static uint64_t Value(const std::string& page, const std::string& label);
    // The value in row `label` of the console page that `keys` bring up (0 when there is none).
    uint64_t Counter(const std::string& keys, const std::string& label);
    uint64_t RouterTaken() {
        return Counter("\x1b"
                       "61",
                       "MsgsToRoute:");
    }
    Counters ReadCounters();
    // Everything the console printed so far.
    std::string Console();
    // Ends the program (SIGTERM) and returns what it printed on stderr.
    std::string Stop();
    // The group's interface address (host byte order) and its text.
    static std::string Address(int group);

    Host hosts[2];

private:
    // Types `keys`, what the console printed before them kept in console_, and the page starting at them.
    void TypePage(const std::string& keys);

    std::unique_ptr<ConsoleApp> app_;
    std::string runDir_;
    std::string console_;
    int exitStatus_ = -1;
};

// The UDP peers of both groups: a socket on each of the 18 ports of group g at an address of the
// group's subnet, addr[g], read by a thread of their own. While `checking` holds, each datagram is
// checked into tally[g] as a text of stream `streamBase` + g, whose number modulo 18 gives the port
// it belongs to; while `echo` holds, it is sent back.
class Peers {
public:
    explicit Peers(uint16_t streamBase, bool echo = false);
    ~Peers();
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    std::string addr[2];
    int fds[2][Gateway::kPorts];
    TextTally tally[2];
    std::atomic<bool> echo, checking{true};

private:
    void Read();

    // A datagram's receiver and what belongs there, by group and port, made once.
    std::string where_[2][Gateway::kPorts];
    TextTally::Expected expected_[2][Gateway::kPorts];
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Has both hosts of `gw` check, while `on` holds, each message into `tally` as a text of stream
// g * 18 + p for the host of group g and port 5000 + p: what a sender sends to that port of that
// group. The configuration's statuses are left out.
void CheckAtHosts(Gateway& gw, TextTally& tally, const std::atomic<bool>& on);

// The line on which vex2_app, at its end, says how far its board time slipped behind wall time
// (empty when `stderrText` has none).
std::string SlippedLine(const std::string& stderrText);

}  // namespace gwbench
