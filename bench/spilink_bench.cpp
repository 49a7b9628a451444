// The host SPI links of vex2_app measured through its sockets, both links at once (each figure per
// link), each beside its bound and target:
//  - bytes per second as a share of the line rate (9.216 Mbit/s, the bound) with a deep pipeline
//    (target at least 0.98) and with synchronous 4096-byte transfers (at least 0.95), and vex2_app's
//    CPU use meanwhile (both links at full rate: under half a core);
//  - the round trip of synchronous transfers against their line time, median, 99th percentile and
//    maximum of 100 (16 bytes: median within line time + 100 us), beside the reference, the same
//    round trip through a plain socket pair to an echoing thread of this program (what the host's
//    sockets alone cost);
//  - no transfer faster than its line time: every round trip above, and 2000 back-to-back
//    synchronous 256-byte transfers;
//  - dense frames: with both groups configured, each host sends information frames of 400-byte
//    texts that carry their own check, to UDP peers of this program through the gateway, the frames
//    taking a set share of the bytes clocked (50 % to 100 %, filler between them) for SECONDS each;
//    the share that arrives intact, what the receive ring dropped (RecvDataQueueFullErrors, read
//    from the console) and every damaged message the peers receive (target: none). The "dured" task
//    empties the 8192-byte receive ring every 10 ms, in which the line carries 11520 bytes, so the
//    ring starts dropping where frames take about 70 % of the line;
//  - how far vex2_app's board time slipped behind wall time in the run: time the host machine did
//    not give the board, which the links lose as well.
// As root it runs in a network namespace of its own.
//
// Usage: spilink_bench [PATH_TO_vex2_app] [SECONDS]
static const char _MODULE_[] = "../spilinkbench";

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_support.h"
#include "group_config.h"
#include "hostproto/dured_codec.h"
#include "net_support.h"

namespace {

using gwbench::Bytes;
using gwbench::Gateway;

constexpr double kLineRate = 9216000.0 / 8;  // bytes per second of the real link
constexpr size_t kChunk = 16384;
constexpr size_t kInFlight = 4 * kChunk;  // bytes the host has written and not yet seen answered
constexpr size_t kDenseText = 400;

// One chunk of host traffic: a keepalive, one information frame of 200 text bytes, filler.
Bytes Chunk() {
    Bytes body;
    for (int i = 0; i < 12 + 200; ++i) body.push_back((uint8_t)(i * 7));
    Bytes c = dured::Keepalive();
    Bytes frame = dured::Frame(body);
    c.insert(c.end(), frame.begin(), frame.end());
    c.resize(kChunk, 0xFF);
    return c;
}

int Connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

struct Result {
    uint64_t bytes = 0;
    uint64_t synAnswers = 0;
    uint64_t blocks = 0;  // blocks of the stream written whole
    double seconds = 0;
    bool ok = true;
};

// Writes and reads at once, keeping up to kInFlight bytes unanswered, for `seconds` and then to the
// end of the block in hand: the stream is the blocks `next` gives, one after another.
void Clock(int fd, double seconds, Result& r, const std::function<Bytes()>& next) {
    Bytes block = next();
    std::vector<uint8_t> in(kChunk * 2);
    uint64_t sent = 0, received = 0;
    size_t offset = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    bool sending = true;
    while (sending || received < sent) {
        bool canSend = sending && sent - received < kInFlight;
        pollfd p{fd, (short)(POLLIN | (canSend ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 5000) <= 0) {
            r.ok = false;
            break;
        }
        if (p.revents & POLLIN) {
            ssize_t n = read(fd, in.data(), in.size());
            if (n <= 0) {
                r.ok = false;
                break;
            }
            for (ssize_t i = 0; i < n; ++i) r.synAnswers += in[(size_t)i] == 0x16;
            received += (uint64_t)n;
        }
        if (canSend && (p.revents & POLLOUT)) {
            size_t want = std::min(block.size() - offset, (size_t)(kInFlight - (sent - received)));
            ssize_t n = send(fd, block.data() + offset, want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += (uint64_t)n;
                offset += (size_t)n;
            }
            if (offset == block.size()) {
                ++r.blocks;
                offset = 0;
                if (std::chrono::steady_clock::now() >= end) {
                    sending = false;
                } else {
                    block = next();
                }
            }
        }
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.bytes = received;
}

// Synchronous transfers of `size` bytes for `seconds`: write them, wait for their answers, again.
void Synchronous(int fd, size_t size, double seconds, Result& r) {
    std::vector<uint8_t> out(size, 0xFF), in(size);
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (send(fd, out.data(), size, MSG_NOSIGNAL) != (ssize_t)size) {
            r.ok = false;
            break;
        }
        size_t got = 0;
        while (got < size) {
            ssize_t n = read(fd, in.data() + got, size - got);
            if (n <= 0) {
                r.ok = false;
                return;
            }
            got += (size_t)n;
        }
        r.bytes += size;
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Round trips, in microseconds, of `count` synchronous transfers of `size` bytes.
std::vector<double> RoundTripsUs(int fd, size_t size, int count) {
    std::vector<double> us;
    std::vector<uint8_t> out(size, 0xFF), in(size);
    for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (send(fd, out.data(), size, MSG_NOSIGNAL) != (ssize_t)size) return {};
        size_t got = 0;
        while (got < size) {
            ssize_t n = read(fd, in.data() + got, size - got);
            if (n <= 0) return {};
            got += (size_t)n;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return us;
}

// The reference: the same round trips through a socket pair to a thread that echoes every byte.
std::vector<double> SocketPairUs(size_t size, int count) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    std::thread echo([fd = sv[1]] {
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) {
            if (send(fd, buf, (size_t)n, MSG_NOSIGNAL) != n) break;
        }
    });
    std::vector<double> us = RoundTripsUs(sv[0], size, count);
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    return us;
}

// Runs `work` and returns vex2_app's CPU use meanwhile, in cores.
template <typename F>
double CoresDuring(pid_t pid, F work) {
    gwbench::CpuMeter meter(pid);
    work();
    return meter.Cores();
}

double Rate(const Result& r) {
    return r.seconds > 0 ? (double)r.bytes / r.seconds : 0;
}

// `what` names the run, `how` says what it sends; `idle` is vex2_app's CPU use with no traffic.
void JudgeRates(gwbench::Verdicts& v, const char* what, const char* how, const Result* results, double cores,
                double idle, double target) {
    for (int i = 0; i < 2; ++i) {
        const Result& r = results[i];
        v.Judge(r.ok && Rate(r) / kLineRate >= target, std::string(what) + ", link " + std::to_string(i + 1),
                "%s: %.0f bytes/s = %.3f of the line rate (target: at least %.2f)%s", how, Rate(r), Rate(r) / kLineRate,
                target, r.ok ? "" : ", the link stalled");
    }
    v.Judge(cores < 0.5, std::string(what) + ", CPU",
            "%s: vex2_app used %.3f cores for both links (target: under 0.5; idle, no traffic: %.3f)", how, cores,
            idle);
}

double LineUs(size_t bytes) {
    return (double)bytes * 8 / 9.216;
}

// Round trips of `size` bytes that ended before their line time, and the fastest.
struct Early {
    size_t count = 0, total = 0;
    double fastest = 1e18;
    void Add(const std::vector<double>& us, size_t size) {
        for (double u : us) {
            count += u < LineUs(size);
            fastest = std::min(fastest, u / LineUs(size));
        }
        total += us.size();
    }
};

// ---- Dense frames ----

// The blocks of one link's dense stream: a frame of the next checked text, to the port its number
// gives, then filler up to the share `density` of the bytes. The numbers go on from one share to
// the next.
struct DenseStream {
    int group;
    uint32_t peer;
    double density = 1;
    uint32_t seq = 0;
    double owed = 0;  // filler bytes owed to the share, in fractions
    uint64_t frameBytes = 0;
    Bytes Next() {
        dured::Message m;
        m.destPort = m.sourcePort = (uint16_t)(Gateway::kFirstPort + seq % Gateway::kPorts);
        m.destAddr = peer;
        m.text = gwbench::CheckedText((uint16_t)group, seq++, kDenseText);
        Bytes b = dured::Frame(m);
        frameBytes += b.size();
        owed += (double)b.size() * (1 - density) / density;
        const size_t filler = (size_t)owed;
        owed -= (double)filler;
        b.resize(b.size() + filler, 0xFF);
        return b;
    }
};

struct DenseLevel {
    double density;
    Result result[2];
    double frameShare[2] = {};  // of the line rate
    uint64_t intact[2] = {}, damaged[2] = {}, twice[2] = {};
    gwbench::Counters d;
};

// One share of dense frames on both links at once; then waits until the peers have had nothing for
// 300 ms and reads the counters.
DenseLevel RunDense(Gateway& gw, const int fds[2], gwbench::Peers& peers, DenseStream streams[2], double density,
                    double seconds) {
    DenseLevel level;
    level.density = density;
    uint64_t frameBytes0[2];
    uint64_t intact0[2], damaged0[2], twice0[2];
    for (int g = 0; g < 2; ++g) {
        intact0[g] = peers.tally[g].Intact();
        damaged0[g] = peers.tally[g].Damaged();
        twice0[g] = peers.tally[g].Duplicates();
        streams[g].density = density;
        frameBytes0[g] = streams[g].frameBytes;
    }
    const gwbench::Counters before = gw.ReadCounters();
    std::thread t1(Clock, fds[0], seconds, std::ref(level.result[0]), [&] { return streams[0].Next(); });
    std::thread t2(Clock, fds[1], seconds, std::ref(level.result[1]), [&] { return streams[1].Next(); });
    t1.join();
    t2.join();
    gwbench::WaitQuiet([&] { return peers.tally[0].Total() + peers.tally[1].Total(); }, 0.3, 10);
    level.d = gw.ReadCounters() - before;
    for (int g = 0; g < 2; ++g) {
        const Result& r = level.result[g];
        level.frameShare[g] =
            r.seconds > 0 ? (double)(streams[g].frameBytes - frameBytes0[g]) / r.seconds / kLineRate : 0;
        level.intact[g] = peers.tally[g].Intact() - intact0[g];
        level.damaged[g] = peers.tally[g].Damaged() - damaged0[g];
        level.twice[g] = peers.tally[g].Duplicates() - twice0[g];
    }
    return level;
}

void PrintDense(const DenseLevel& l, gwbench::Peers& peers) {
    std::printf("  %3.0f %% of the bytes clocked:\n", 100 * l.density);
    for (int g = 0; g < 2; ++g) {
        const Result& r = l.result[g];
        const gwbench::LinkCounters& c = l.d.spi[g];
        std::printf("    link %d: ran at %.3f of the line rate, frames at %.3f of it; %llu frames sent, the gateway "
                    "took %llu good; receive ring dropped %llu bytes; CRC errors %llu, format errors %llu, length "
                    "errors %llu%s\n",
                    g + 1, Rate(r) / kLineRate, l.frameShare[g], (unsigned long long)r.blocks,
                    (unsigned long long)c.recvd, (unsigned long long)c.recvRingFull, (unsigned long long)c.crcErrors,
                    (unsigned long long)c.formatErrors, (unsigned long long)c.recvLengthErrors,
                    r.ok ? "" : " [stalled]");
        std::printf(
            "            the gate sent %llu datagrams (%llu send errors); the peers got %llu intact = %.3f %% of "
            "the frames sent, %llu damaged, %llu intact a second time\n",
            (unsigned long long)l.d.portTx[g], (unsigned long long)l.d.portTxErrors[g], (unsigned long long)l.intact[g],
            r.blocks ? 100.0 * (double)l.intact[g] / (double)r.blocks : 0.0, (unsigned long long)l.damaged[g],
            (unsigned long long)l.twice[g]);
        for (const std::string& line : peers.tally[g].TakeDamaged()) std::printf("      damaged: %s\n", line.c_str());
    }
    if (l.d.unknownUdpPort) {
        std::printf("    the router found no open port for %llu messages (a damaged header)\n",
                    (unsigned long long)l.d.unknownUdpPort);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string app = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    signal(SIGPIPE, SIG_IGN);
    gwbench::Verdicts verdicts;
    std::printf("network: %s; %s\n", gwbench::PrivateNetwork().c_str(), gwbench::MachineLoad().c_str());
    Gateway gw;
    if (!gw.Start(app)) return 1;
    const pid_t pid = gw.Pid();
    int fds[2] = {Connect(gw.LinkPath(0)), Connect(gw.LinkPath(1))};
    if (fds[0] < 0 || fds[1] < 0) {
        std::fprintf(stderr, "spilink_bench: cannot reach the link sockets of vex2_app\n");
        return 1;
    }
    // Let the firmware set its drivers up before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const double idle = CoresDuring(pid, [&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    std::printf(
        "SPI links of vex2_app through its sockets, both links at once (line rate 9.216 Mbit/s = %.0f bytes/s)\n",
        kLineRate);
    std::printf("idle, no traffic (vex2_app: %.3f cores)\n", idle);

    Result deep[2];
    const Bytes chunk = Chunk();
    double deepCores = CoresDuring(pid, [&] {
        std::thread t1(Clock, fds[0], seconds, std::ref(deep[0]), [&] { return chunk; });
        std::thread t2(Clock, fds[1], seconds, std::ref(deep[1]), [&] { return chunk; });
        t1.join();
        t2.join();
    });
    JudgeRates(verdicts, "deep pipeline", "frames and filler, 64 KB in flight", deep, deepCores, idle, 0.98);

    Result sync[2];
    double syncCores = CoresDuring(pid, [&] {
        std::thread t1(Synchronous, fds[0], 4096, seconds, std::ref(sync[0]));
        std::thread t2(Synchronous, fds[1], 4096, seconds, std::ref(sync[1]));
        t1.join();
        t2.join();
    });
    JudgeRates(verdicts, "synchronous 4096 B", "write 4096 bytes, read their answers, again", sync, syncCores, idle,
               0.95);

    std::printf("round trips of 100 synchronous transfers each, both links at once (reference: a plain socket "
                "pair to an echoing thread)\n");
    Early early;
    bool roundTripsOk = true;
    for (size_t size : {16u, 256u, 4096u}) {
        std::vector<double> us[2];
        std::thread t1([&] { us[0] = RoundTripsUs(fds[0], size, 100); });
        std::thread t2([&] { us[1] = RoundTripsUs(fds[1], size, 100); });
        t1.join();
        t2.join();
        const std::vector<double> ref = SocketPairUs(size, 100);
        const double line = LineUs(size);
        std::printf("  %4zu bytes, line time %7.1f us:\n", size, line);
        for (int i = 0; i < 2; ++i) std::printf("    link %d     %s us\n", i + 1, gwbench::Quantiles(us[i]).c_str());
        std::printf("    reference  %s us\n", gwbench::Quantiles(ref).c_str());
        if (size == 16) {
            for (int i = 0; i < 2; ++i) {
                const double m = gwbench::Percentile(us[i], 0.5);
                verdicts.Judge(!us[i].empty() && m <= line + 100, "16-byte round trip, link " + std::to_string(i + 1),
                               "median %.1f us, line time %.1f us + %.1f (target: within line time + 100 us)", m, line,
                               m - line);
            }
        }
        for (auto& u : us) {
            early.Add(u, size);
            roundTripsOk = roundTripsOk && !u.empty();
        }
    }
    {
        std::vector<double> us[2];
        std::thread t1([&] { us[0] = RoundTripsUs(fds[0], 256, 2000); });
        std::thread t2([&] { us[1] = RoundTripsUs(fds[1], 256, 2000); });
        t1.join();
        t2.join();
        for (auto& u : us) {
            early.Add(u, 256);
            roundTripsOk = roundTripsOk && !u.empty();
        }
    }
    verdicts.Judge(roundTripsOk && early.count == 0, "no transfer faster than the line",
                   "%zu of %zu synchronous transfers (the above and 2 x 2000 back-to-back of 256 bytes) ended before "
                   "their line time; the fastest took %.3f of it (target: none, at least 1.000)%s",
                   early.count, early.total, early.fastest, roundTripsOk ? "" : "; a link stalled");
    for (int& fd : fds) close(fd);

    // Dense frames: the groups configured, the library's hosts leave the links to this program's.
    // The UDP peers: the group's 18 ports at an address of its subnet, every datagram checked
    // against the text its link sent to that port.
    gwbench::Peers peers(0);
    if (!gw.Configure(500)) return 1;
    for (auto& h : gw.hosts) h.Close();
    fds[0] = Connect(gw.LinkPath(0));
    fds[1] = Connect(gw.LinkPath(1));
    if (fds[0] < 0 || fds[1] < 0) {
        std::fprintf(stderr, "spilink_bench: cannot reach the link sockets of vex2_app again\n");
        return 1;
    }
    std::printf("dense frames (%zu-byte texts that carry their own check, to the UDP peers of each group; filler "
                "0xFF between them), %.1f s at each share, both links at once:\n",
                kDenseText, seconds);
    uint64_t damaged = 0;
    DenseStream streams[2] = {{0, nettest::HostIp(peers.addr[0])}, {1, nettest::HostIp(peers.addr[1])}};
    std::vector<DenseLevel> levels;
    size_t firstDrop[2] = {0, 0};  // 1 + the level at which the link's receive ring first dropped bytes
    for (double density : {0.5, 0.6, 0.65, 0.68, 0.7, 0.72, 0.75, 0.8, 0.9, 1.0}) {
        levels.push_back(RunDense(gw, fds, peers, streams, density, seconds));
        const DenseLevel& level = levels.back();
        PrintDense(level, peers);
        for (int g = 0; g < 2; ++g) {
            damaged += level.damaged[g];
            if (level.d.spi[g].recvRingFull > 0 && !firstDrop[g]) firstDrop[g] = levels.size();
        }
    }
    for (int g = 0; g < 2; ++g) {
        if (!firstDrop[g]) {
            std::printf("  link %d: the receive ring dropped nothing, up to frames at %.3f of the line rate\n", g + 1,
                        levels.back().frameShare[g]);
        } else {
            const DenseLevel& first = levels[firstDrop[g] - 1];
            std::printf("  link %d: the receive ring first dropped bytes with frames at %.0f %% of the bytes clocked, "
                        "%.3f of the line rate\n",
                        g + 1, 100 * first.density, first.frameShare[g]);
        }
    }
    verdicts.Judge(damaged == 0, "dense frames: no corrupted message",
                   "%llu damaged messages reached the UDP peers (target: none)", (unsigned long long)damaged);
    for (int fd : fds) close(fd);

    const bool running = gw.Running();
    verdicts.Judge(running, "gateway still running", "%s", running ? "yes" : "no");
    // What the host machine took from the board: board time that did not pass (the links lose it).
    const std::string slipped = gwbench::SlippedLine(gw.Stop());
    if (!slipped.empty()) std::printf("%s (a loaded machine slows the links by it)\n", slipped.c_str());
    return verdicts.Finish();
}
