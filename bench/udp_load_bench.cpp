// The IP gates at the load they are designed for: one datagram per endpoint per millisecond,
// 36 000 a second over 2 x 18 ports, into a configured vex2_app, and what of it reaches the hosts,
// each datagram's text checked (target: at least 99.9 % delivered intact, counted at the hosts),
// for SECONDS (30) on the machine as it is and again for SECONDS beside one busy process per core
// (--busy=N sets another number; 0 leaves that condition out). Each gate's task takes at most one
// datagram per endpoint per 1 ms poll pass, so this load is exactly its bound: every pass the board
// misses leaves a datagram waiting in every socket, a backlog that nothing drains, until the
// stack's socket queue is full and drops. The run is long enough for that to show: every 5 s the
// datagrams sent and not yet arrived (the backlog, and what was lost) are printed. The hosts clock
// their links at the line rate all the time, as a master that is always ready to receive: the load
// takes about half of each link (16-byte texts in 33-byte frames).
//
// Where each loss happened, from the gateway's console pages read before and after: the stack
// (UDP counters: datagrams taken off Linux, dropped at a full socket queue), the UDP ports (the
// port table's messages and errors), the router (MsgsToRoute), the host links' transmit rings (the
// SPI pages' SentMessages; SendDataQueueFullErrors counts only the frames whose doubled DLE bytes
// no longer fit) and the hosts (what they received, intact or not). A loss nobody counts, the router
// mailbox's refused post (dropped without a count, as on the board), shows as the remainder
// between the ports' count and the router's.
//
// The references, fed by the same sender in the same milliseconds: two plain Linux pollers of 36
// sockets each that take one datagram per socket per 1 ms pass (a timed wake-up each pass). The one
// "as the gate" loses the passes it wakes too late for, as the gate does (its next pass is at the
// next 1 ms mark); the one "making up" runs the passes it was late for back to back, which the gate
// cannot. Beside each figure: CPU per wake-up of the board thread and of each poller, and the time
// between two datagrams of the load.
//
// Usage: udp_load_bench [--busy=N] [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "busy_processes.h"
#include "counters.h"
#include "cpu_use.h"
#include "gateway.h"
#include "net_support.h"
#include "network.h"
#include "peers.h"
#include "verdicts.h"

namespace {

using gwbench::Gateway;
using gwbench::Now;
using gwbench::PrintStage;

constexpr size_t kTextSize = 16;
constexpr int kEndpoints = 2 * Gateway::kPorts;
constexpr long kNsPerMs = 1000000;

sockaddr_in To(const std::string& addr, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

int64_t Ns(const timespec& t) {
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

timespec At(int64_t ns) {
    return timespec{(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
}

int64_t MonotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return Ns(t);
}

// A reference: 36 plain sockets at `addr`, ports from `firstPort`, one datagram each per 1 ms pass.
// With `makeUp`, a pass that wakes late is followed at once by the ones it was late for; without,
// the next pass is at the next 1 ms mark, as the gate's next poll is at the board's next tick.
class Poller {
public:
    Poller(const std::string& addr, uint16_t firstPort, bool makeUp) : makeUp_(makeUp) {
        for (int i = 0; i < kEndpoints; ++i) {
            fds_.push_back(gwbench::UdpSocket(addr, (uint16_t)(firstPort + i), 0));
            to_.push_back(To(addr, (uint16_t)(firstPort + i)));
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Poller() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    const std::vector<sockaddr_in>& Targets() const { return to_; }
    uint64_t Got() const { return got_; }
    uint64_t Passes() const { return passes_; }
    uint64_t CpuNs() const { return cpuNs_; }

private:
    void Run() {
        char buf[2048];
        int64_t next = MonotonicNs();
        while (!stop_) {
            for (int fd : fds_) {
                if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++got_;
            }
            ++passes_;
            next += kNsPerMs;
            const int64_t now = MonotonicNs();
            if (!makeUp_ && now > next) next += (now - next + kNsPerMs - 1) / kNsPerMs * kNsPerMs;
            const timespec at = At(next);
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
            timespec cpu;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            cpuNs_ = (uint64_t)Ns(cpu);
        }
    }

    const bool makeUp_;
    std::vector<int> fds_;
    std::vector<sockaddr_in> to_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> got_{0}, passes_{0}, cpuNs_{0};
    std::thread thread_;
};

struct PollerFigures {
    uint64_t sent = 0, got = 0, passes = 0, cpuNs = 0;
};

// One condition's run: `seconds` of the designed load from pass `firstPass` on, then the drain.
struct LoadRun {
    double wall = 0, drain = 0;
    uint64_t sentGw = 0, late = 0, intact = 0, damaged = 0, twice = 0;
    PollerFigures ref[2];
    gwbench::Counters d;
    gwbench::ThreadCounts board;
    double appCpu = 0;  // seconds, over the load and the drain
};

LoadRun RunLoad(Gateway& gw, gwbench::TextTally& tally, Poller* const refs[2], uint32_t firstPass, double seconds,
                int busy) {
    LoadRun r;
    const uint64_t intact0 = tally.Intact(), damaged0 = tally.Damaged(), twice0 = tally.Duplicates();
    uint64_t got0[2], passes0[2], cpu0[2];
    for (int k = 0; k < 2; ++k) {
        got0[k] = refs[k]->Got();
        passes0[k] = refs[k]->Passes();
        cpu0[k] = refs[k]->CpuNs();
    }
    const gwbench::Counters before = gwbench::ReadCounters(gw);
    const gwbench::ThreadCounts board0 = gwbench::ThreadsNamed(gwbench::Threads(gw.Pid()), "board");
    const double app0 = gwbench::CpuSeconds(gw.Pid());
    // The sender: every millisecond one datagram to each of the gateway's 36 endpoints and to each
    // of the references', the gateway's with the endpoint's stream and the pass as its number, all
    // of a pass in one system call, so that sending costs the load as little as it can.
    const int out = gwbench::UdpSocket(nettest::Loopback(50), 0, 0);
    std::vector<sockaddr_in> to;
    for (int g = 0; g < 2; ++g)
        for (int p = 0; p < Gateway::kPorts; ++p)
            to.push_back(To(Gateway::Address(g), (uint16_t)(Gateway::kFirstPort + p)));
    for (int k = 0; k < 2; ++k) to.insert(to.end(), refs[k]->Targets().begin(), refs[k]->Targets().end());
    std::vector<gwbench::Bytes> texts(kEndpoints);
    std::vector<iovec> iov(to.size());
    std::vector<mmsghdr> msgs(to.size());
    for (size_t i = 0; i < to.size(); ++i) {
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &to[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(to[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int64_t next = MonotonicNs();
    const double t0 = Now();
    const long passes = (long)(seconds * 1000);
    std::printf("  datagrams sent and not (yet) arrived (the backlog, and what was lost), every 5 s:\n");
    for (long pass = 0; pass < passes; ++pass) {
        for (int i = 0; i < kEndpoints; ++i) {
            texts[(size_t)i] = gwbench::CheckedText((uint16_t)i, firstPass + (uint32_t)pass, kTextSize);
            // The same text to endpoint i of the gateway and of each reference.
            for (size_t k = 0; k < 3; ++k) iov[k * kEndpoints + (size_t)i] = {texts[(size_t)i].data(), kTextSize};
        }
        for (size_t done = 0; done < msgs.size();) {
            const int n = sendmmsg(out, msgs.data() + done, (unsigned)(msgs.size() - done), 0);
            if (n <= 0) break;
            for (size_t i = done; i < done + (size_t)n; ++i) {
                if (i < (size_t)kEndpoints) {
                    ++r.sentGw;
                } else {
                    ++r.ref[(i - kEndpoints) / kEndpoints].sent;
                }
            }
            done += (size_t)n;
        }
        if ((pass + 1) % 5000 == 0) {
            const uint64_t arrived = tally.Total() - intact0 - damaged0 - twice0;
            std::printf("    %5.0f s: vex2_app %8lld; as the gate %8lld; making up %8lld (%s)\n", Now() - t0,
                        (long long)(r.sentGw - arrived), (long long)(r.ref[0].sent - (refs[0]->Got() - got0[0])),
                        (long long)(r.ref[1].sent - (refs[1]->Got() - got0[1])), gwbench::Condition(busy).c_str());
            std::fflush(stdout);
        }
        next += kNsPerMs;
        if (MonotonicNs() > next) ++r.late;
        const timespec at = At(next);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    close(out);
    r.wall = Now() - t0;
    // Drain: until neither the hosts nor the references have received anything for 300 ms (30 s at
    // most).
    r.drain = gwbench::WaitQuiet([&] { return tally.Total() + refs[0]->Got() + refs[1]->Got(); }, 0.3, 30);
    r.appCpu = gwbench::CpuSeconds(gw.Pid()) - app0;
    r.board = gwbench::ThreadsNamed(gwbench::Threads(gw.Pid()), "board") - board0;
    for (int k = 0; k < 2; ++k) {
        r.ref[k].got = refs[k]->Got() - got0[k];
        r.ref[k].passes = refs[k]->Passes() - passes0[k];
        r.ref[k].cpuNs = refs[k]->CpuNs() - cpu0[k];
    }
    r.d = gwbench::ReadCounters(gw) - before;
    r.intact = tally.Intact() - intact0;
    r.damaged = tally.Damaged() - damaged0;
    r.twice = tally.Duplicates() - twice0;
    return r;
}

void PrintRun(const LoadRun& r, const char* condition) {
    const gwbench::Counters& d = r.d;
    const uint64_t sent = r.sentGw;
    const uint64_t atPorts = d.portRx[0] + d.portRx[1], framed = d.spi[0].sent + d.spi[1].sent;
    std::printf("  %.0f datagrams/s offered for %.1f s (%s); %llu of the sender's %.0f passes ended after their 1 ms "
                "mark (the next pass followed at once)\n",
                (double)sent / r.wall, r.wall, condition, (unsigned long long)r.late, r.wall * 1000);
    std::printf("  vex2_app, counted at the hosts: sent %llu, received intact %llu = %.3f %%\n",
                (unsigned long long)sent, (unsigned long long)r.intact, 100.0 * (double)r.intact / (double)sent);
    std::printf("  where each datagram went (the gateway's counters%s):\n",
                d.complete ? "" : "; a page did not come whole, so some of them read 0");
    PrintStage("not taken off Linux by the stack (sent - the stack's UDP RecvTotal)",
               (int64_t)sent - (int64_t)d.udpRecvTotal, sent);
    PrintStage("dropped at the stack's full socket queue (UDP RecvFull)", (int64_t)d.udpRecvFull, sent);
    PrintStage("received by the UDP ports (port table NumRxMsgs)", (int64_t)atPorts, sent);
    PrintStage("  of them receive errors (port table NumRxErrs)", (int64_t)(d.portRxErrors[0] + d.portRxErrors[1]),
               sent);
    PrintStage("refused by the full router mailbox (not counted, as on the board: the remainder)",
               (int64_t)atPorts - (int64_t)d.routerTaken, sent);
    PrintStage("taken by the router (MsgsToRoute)", (int64_t)d.routerTaken, sent);
    PrintStage("refused by the host links' transmit rings (full, or link down: the remainder)",
               (int64_t)d.routerTaken - (int64_t)framed, sent);
    PrintStage("  of them counted: doubled DLE bytes no longer fit (SendDataQueueFullErrors)",
               (int64_t)(d.spi[0].sendRingFull + d.spi[1].sendRingFull), sent);
    PrintStage("framed for the hosts (SentMessages, links 1 and 2)", (int64_t)framed, sent);
    PrintStage("lost between the transmit rings and the hosts (the remainder)",
               (int64_t)framed - (int64_t)(r.intact + r.damaged + r.twice), sent);
    PrintStage("received by the hosts, damaged", (int64_t)r.damaged, sent);
    PrintStage("received by the hosts, intact a second time", (int64_t)r.twice, sent);
    PrintStage("received by the hosts, intact", (int64_t)r.intact, sent);
    const char* names[2] = {"as the gate (late passes lost)", "making up late passes"};
    for (int k = 0; k < 2; ++k) {
        const PollerFigures& p = r.ref[k];
        std::printf("  reference poller %s: took %llu of %llu = %.3f %%, %.0f passes/s at %.2f us CPU each\n", names[k],
                    (unsigned long long)p.got, (unsigned long long)p.sent, 100.0 * (double)p.got / (double)p.sent,
                    (double)p.passes / (r.wall + r.drain), p.passes ? (double)p.cpuNs / 1e3 / (double)p.passes : 0.0);
    }
    std::printf(
        "  vex2_app: %.2f us CPU per datagram delivered, %.3f cores; its board thread %.0f wake-ups/s at %.2f us "
        "each (a datagram every %.1f us of the load)\n",
        r.intact ? 1e6 * r.appCpu / (double)r.intact : 0.0, r.appCpu / (r.wall + r.drain),
        gwbench::WakeUpsPerSecond(r.board, r.wall + r.drain), gwbench::UsPerWakeUp(r.board),
        1e6 / ((double)sent / r.wall));
    std::printf("  drained within %.1f s after the last datagram (the last 0.3 s of it quiet)\n", r.drain);
}

}  // namespace

int main(int argc, char** argv) {
    const int busyCount = gwbench::TakeBusyOption(argc, argv);
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    signal(SIGPIPE, SIG_IGN);
    gwbench::Verdicts verdicts;
    std::printf("network: %s; %s\n", gwbench::PrivateNetwork().c_str(), gwbench::MachineLoad().c_str());
    // The hosts check every message; stream g * 18 + p is what the sender sends to port p of group g.
    // Declared before the gateway, whose hosts' calls use them until it ends.
    gwbench::TextTally tally;
    std::atomic<bool> counting{true};
    Gateway gw;
    gwbench::CheckAtHosts(gw, tally, counting);
    if (!gw.Start() || !gw.Configure(0, 16384)) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Poller asGate(nettest::Loopback(100), 6000, false), makingUp(nettest::Loopback(100), 6100, true);
    Poller* const refs[2] = {&asGate, &makingUp};

    std::printf("designed load: one datagram per endpoint per ms, 2 x %d ports, %zu-byte texts, the hosts clocking "
                "their links at the line rate\n",
                Gateway::kPorts, kTextSize);
    uint32_t pass = 0;
    for (int busy : {0, busyCount}) {
        if (busy == 0 && pass > 0) break;  // --busy=0: the machine as it is only
        std::unique_ptr<gwbench::BusyProcesses> load;
        if (busy > 0) load = std::make_unique<gwbench::BusyProcesses>(busy);
        const std::string condition = gwbench::Condition(busy);
        std::printf("%s:\n", condition.c_str());
        const LoadRun r = RunLoad(gw, tally, refs, pass, seconds, busy);
        load.reset();
        pass += (uint32_t)(seconds * 1000);
        PrintRun(r, condition.c_str());
        for (const std::string& line : tally.TakeDamaged()) std::printf("  damaged: %s\n", line.c_str());
        const double share = r.sentGw ? (double)r.intact / (double)r.sentGw : 0;
        const std::string where = busy ? ", beside busy processes" : ", the machine as it is";
        verdicts.Judge(share >= 0.999, "designed load delivered" + where,
                       "%.3f %% of the datagrams reached the hosts intact over %.0f s (target: at least 99.9 %%; the "
                       "reference pollers took %.3f %% as the gate, %.3f %% making up late passes; %s)",
                       100.0 * share, r.wall, 100.0 * (double)r.ref[0].got / (double)r.ref[0].sent,
                       100.0 * (double)r.ref[1].got / (double)r.ref[1].sent, condition.c_str());
        verdicts.Judge(r.damaged == 0, "no damaged text" + where, "%llu damaged texts at the hosts (target: none)",
                       (unsigned long long)r.damaged);
    }
    const bool running = gw.Running();
    verdicts.Judge(running, "gateway still running", "%s", running ? "yes" : "no");
    const std::string slipped = gwbench::SlippedLine(gw.Stop());
    if (!slipped.empty()) std::printf("%s\n", slipped.c_str());
    return verdicts.Finish();
}
