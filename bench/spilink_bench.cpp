// The host SPI links of vex2_app measured through its sockets, both links at once (each figure per
// link), each beside its bound, its target and a reference measured in the same run. What is judged
// is what a host gets: the data the gateway took and delivered (frames of texts that carry their
// own check, each checked at the UDP peer it goes to), not the filler clocked between them.
//  - the reference: a plain relay thread per link (a socket pair, a thread that reads what the host
//    wrote 4096 bytes at a time, waits until the line would have carried them and writes them
//    back, making up a late wake-up within 5 ms), with the same host clocking it: the CPU a program
//    costs that only moves a host's bytes at the line rate (9.216 Mbit/s, the bound of every rate
//    here);
//  - deep pipelines: each host keeps 64 KB in flight, a frame of a 200-byte text in every
//    16384-byte block, filler between: the data taken and delivered as a share of what the line
//    carries of it (target: at least 0.98 of it), vex2_app's CPU (target: at most 0.10 of a core
//    for the whole program) and the board thread's CPU per byte clocked (target: at most 40 ns,
//    beside the line's 868 ns a byte and the relay's cost per byte);
//  - dense frames: frames of 400-byte texts at a set share of the bytes clocked, filler between,
//    for SECONDS at each share from 50 % to 100 %: the share that arrives intact, what the receive
//    ring dropped (RecvDataQueueFullErrors, read from the console) and every damaged message the
//    peers receive (target: none). The "dured" task empties the 8192-byte receive ring every 10 ms,
//    in which the line carries 11520 bytes, so the ring holds frames up to about 71 % of the line.
//    With frames at 62 % of the bytes: at least 99.9 % intact on each link while it runs at 0.95
//    of the line at least; and the ring's first drop with frames at 0.65 of the line or more;
//  - beside one busy process per core (--busy=N sets another number; 0 leaves it out): the deep
//    pipelines at 0.95 of what the line carries at least, and frames at 50 % of the bytes at least
//    99.9 % intact at 0.95 of the line;
//  - the round trip of synchronous transfers against their line time, median, 99th percentile and
//    maximum of 100 (16 bytes: median within line time + 100 us, p99 within line time + 1000 us,
//    one tick of the board), beside the same round trip through a plain socket pair to an echoing
//    thread of this program (what the host's sockets alone cost); synchronous 4096-byte transfers'
//    share of the line (printed: a host that waits for each answer);
//  - no transfer faster than its line time: every round trip above, and 2000 back-to-back
//    synchronous 256-byte transfers;
//  - how far vex2_app's board time slipped behind wall time in the run: time the host machine did
//    not give the board, which the links lose as well.
// Every figure is printed with the condition it was measured in and the machine's load. As root it
// runs in a network namespace of its own.
//
// Usage: spilink_bench [--busy=N] [PATH_TO_vex2_app] [SECONDS]
static const char _MODULE_[] = "../spilinkbench";

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "busy_processes.h"
#include "counters.h"
#include "cpu_use.h"
#include "gateway.h"
#include "group_config.h"
#include "hostproto/dured_codec.h"
#include "network.h"
#include "peers.h"
#include "quantiles.h"
#include "verdicts.h"

namespace {

using gwbench::Bytes;
using gwbench::Gateway;

constexpr double kLineRate = 9216000.0 / 8;  // bytes per second of the real link
constexpr double kLineNsPerByte = 1e9 / kLineRate;
constexpr size_t kChunk = 16384;
constexpr size_t kInFlight = 4 * kChunk;  // bytes the host has written and not yet seen answered
constexpr size_t kRelayBatch = 4096;      // the link thread's batch of answers
constexpr size_t kDeepText = 200, kDenseText = 400;
// The targets.
constexpr double kDeepShare = 0.98, kDeepBusyShare = 0.95, kDeepCores = 0.10, kBoardNsPerByte = 40;
constexpr double kDenseDensity = 0.62, kDenseBusyDensity = 0.50, kDenseLine = 0.95, kIntact = 0.999;
constexpr double kFirstDrop = 0.65;
constexpr double kMedianOverUs = 100, kP99OverUs = 1000;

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

// ---- The reference: a plain relay ----

uint64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000 + (uint64_t)t.tv_nsec;
}

// Relays what the host writes on `fd` back to it at the line rate, until the host stops writing;
// adds its CPU time to `cpuNs`. A wake-up that comes late is made up by the next batches, up to
// 5 ms behind, as the link model makes up transfers the board took late.
void Relay(int fd, std::atomic<uint64_t>& cpuNs) {
    std::vector<uint8_t> buf(kRelayBatch);
    auto lineFree = std::chrono::steady_clock::now();  // when the line has carried what came so far
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        lineFree = std::max(lineFree, std::chrono::steady_clock::now() - std::chrono::milliseconds(5)) +
                   std::chrono::nanoseconds((int64_t)((double)n * kLineNsPerByte));
        std::this_thread::sleep_until(lineFree);
        if (send(fd, buf.data(), (size_t)n, MSG_NOSIGNAL) != n) break;
    }
    cpuNs += ThreadCpuNs();
}

struct RelayRun {
    Result result[2];
    uint64_t cpuNs = 0;
    double seconds = 0;
};

// Both links' hosts clocking `block` after block into a relay each for `seconds`.
RelayRun RunRelays(double seconds, const Bytes& block) {
    RelayRun run;
    int sv[2][2];
    std::atomic<uint64_t> cpuNs{0};
    std::thread relays[2], hosts[2];
    for (int i = 0; i < 2; ++i) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv[i]) != 0) {
            std::perror("socketpair");
            std::exit(1);
        }
        relays[i] = std::thread(Relay, sv[i][1], std::ref(cpuNs));
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        hosts[i] = std::thread(Clock, sv[i][0], seconds, std::ref(run.result[i]), [&block] { return block; });
    }
    for (int i = 0; i < 2; ++i) {
        hosts[i].join();
        shutdown(sv[i][0], SHUT_WR);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < 2; ++i) {
        relays[i].join();
        close(sv[i][0]);
        close(sv[i][1]);
    }
    run.cpuNs = cpuNs;
    return run;
}

double Rate(const Result& r) {
    return r.seconds > 0 ? (double)r.bytes / r.seconds : 0;
}

// ---- Streams of frames ----

// The blocks of one link's stream: a frame of the next checked text (`textSize` bytes), to the port
// its number gives, then filler: up to `blockSize` bytes when that is set, else up to the share
// `density` of the bytes. The numbers go on from one run to the next.
struct FrameStream {
    int group;
    uint32_t peer;
    size_t textSize = kDenseText;
    double density = 1;
    size_t blockSize = 0;
    bool keepaliveNext = false;  // a keepalive before the next frame: the link is up from the first block
    uint32_t seq = 0;
    double owed = 0;  // filler bytes owed to the share, in fractions
    uint64_t frameBytes = 0, blockBytes = 0;
    Bytes Next() {
        dured::Message m;
        m.destPort = m.sourcePort = (uint16_t)(Gateway::kFirstPort + seq % Gateway::kPorts);
        m.destAddr = peer;
        m.text = gwbench::CheckedText((uint16_t)group, seq++, textSize);
        Bytes b = dured::Frame(m);
        frameBytes += b.size();
        if (keepaliveNext) {
            const Bytes k = dured::Keepalive();
            b.insert(b.begin(), k.begin(), k.end());
            keepaliveNext = false;
        }
        if (blockSize > 0) {
            b.resize(std::max(blockSize, b.size()), 0xFF);
        } else {
            owed += (double)b.size() * (1 - density) / density;
            const size_t filler = (size_t)owed;
            owed -= (double)filler;
            b.resize(b.size() + filler, 0xFF);
        }
        blockBytes += b.size();
        return b;
    }
};

// One run of both links' streams at once, and what came of it.
struct StreamRun {
    std::string condition;
    double density = 0;  // frame bytes in the bytes clocked, both links
    Result result[2];
    double frameShare[2] = {};  // frame bytes a second, of the line rate
    uint64_t intact[2] = {}, damaged[2] = {}, twice[2] = {};
    double cores = 0;             // vex2_app's, while the hosts clocked
    gwbench::ThreadCounts board;  // the board thread's, the same
    gwbench::Counters d;
    // Frames delivered intact, of those sent.
    double Delivered(int g) const { return result[g].blocks ? (double)intact[g] / (double)result[g].blocks : 0; }
    double LineShare(int g) const { return Rate(result[g]) / kLineRate; }
    // The data taken and delivered, of what the line carries of this stream at its full rate.
    double DataShare(int g) const { return LineShare(g) * Delivered(g); }
    uint64_t BytesClocked() const { return result[0].bytes + result[1].bytes; }
    double BoardNsPerByte() const { return BytesClocked() ? (double)board.runNs / (double)BytesClocked() : 0; }
};

// Both streams for `seconds`; then waits until the peers have had nothing for 300 ms and reads the
// counters.
StreamRun RunStreams(Gateway& gw, const int fds[2], gwbench::Peers& peers, FrameStream streams[2], double seconds,
                     int busy) {
    StreamRun run;
    run.condition = gwbench::Condition(busy);
    uint64_t frameBytes0 = 0, blockBytes0 = 0, intact0[2], damaged0[2], twice0[2], streamFrames0[2];
    for (int g = 0; g < 2; ++g) {
        intact0[g] = peers.tally[g].Intact();
        damaged0[g] = peers.tally[g].Damaged();
        twice0[g] = peers.tally[g].Duplicates();
        frameBytes0 += streams[g].frameBytes;
        blockBytes0 += streams[g].blockBytes;
        streamFrames0[g] = streams[g].frameBytes;
    }
    const gwbench::Counters before = gwbench::ReadCounters(gw);
    const gwbench::ThreadCounts board0 = gwbench::ThreadsNamed(gwbench::Threads(gw.Pid()), "board");
    gwbench::CpuMeter meter(gw.Pid());
    std::thread t1(Clock, fds[0], seconds, std::ref(run.result[0]), [&] { return streams[0].Next(); });
    std::thread t2(Clock, fds[1], seconds, std::ref(run.result[1]), [&] { return streams[1].Next(); });
    t1.join();
    t2.join();
    run.cores = meter.Cores();
    run.board = gwbench::ThreadsNamed(gwbench::Threads(gw.Pid()), "board") - board0;
    gwbench::WaitQuiet([&] { return peers.tally[0].Total() + peers.tally[1].Total(); }, 0.3, 10);
    run.d = gwbench::ReadCounters(gw) - before;
    uint64_t frameBytes = 0, blockBytes = 0;
    for (int g = 0; g < 2; ++g) {
        frameBytes += streams[g].frameBytes;
        blockBytes += streams[g].blockBytes;
        const Result& r = run.result[g];
        run.frameShare[g] =
            r.seconds > 0 ? (double)(streams[g].frameBytes - streamFrames0[g]) / r.seconds / kLineRate : 0;
        run.intact[g] = peers.tally[g].Intact() - intact0[g];
        run.damaged[g] = peers.tally[g].Damaged() - damaged0[g];
        run.twice[g] = peers.tally[g].Duplicates() - twice0[g];
    }
    run.density =
        blockBytes > blockBytes0 ? (double)(frameBytes - frameBytes0) / (double)(blockBytes - blockBytes0) : 0;
    return run;
}

void PrintRun(const char* what, const StreamRun& run, gwbench::Peers& peers) {
    std::printf("  %s, frames %.1f %% of the bytes clocked (%s):\n", what, 100 * run.density, run.condition.c_str());
    for (int g = 0; g < 2; ++g) {
        const Result& r = run.result[g];
        const gwbench::LinkCounters& c = run.d.spi[g];
        std::printf("    link %d: ran at %.3f of the line rate, frames at %.3f of it; %llu frames sent, the gateway "
                    "took %llu good; receive ring dropped %llu bytes; CRC errors %llu, format errors %llu, length "
                    "errors %llu%s\n",
                    g + 1, run.LineShare(g), run.frameShare[g], (unsigned long long)r.blocks,
                    (unsigned long long)c.recvd, (unsigned long long)c.recvRingFull, (unsigned long long)c.crcErrors,
                    (unsigned long long)c.formatErrors, (unsigned long long)c.recvLengthErrors,
                    r.ok ? "" : " [stalled]");
        std::printf(
            "            the gate sent %llu datagrams (%llu send errors); the peers got %llu intact = %.3f %% of "
            "the frames sent, %llu damaged, %llu intact a second time\n",
            (unsigned long long)run.d.portTx[g], (unsigned long long)run.d.portTxErrors[g],
            (unsigned long long)run.intact[g], 100 * run.Delivered(g), (unsigned long long)run.damaged[g],
            (unsigned long long)run.twice[g]);
        for (const std::string& line : peers.tally[g].TakeDamaged()) std::printf("      damaged: %s\n", line.c_str());
    }
    std::printf("    vex2_app %.3f cores; the board thread %.3f cores, %.1f ns per byte clocked (the line: %.0f ns a "
                "byte)\n",
                run.cores, gwbench::ThreadCores(run.board, run.result[0].seconds), run.BoardNsPerByte(),
                kLineNsPerByte);
    if (run.d.unknownUdpPort) {
        std::printf("    the router found no open port for %llu messages (a damaged header)\n",
                    (unsigned long long)run.d.unknownUdpPort);
    }
}

// The deep pipelines' verdicts on the data each link took and delivered.
void JudgeDeep(gwbench::Verdicts& v, const std::string& what, const StreamRun& run, double target) {
    for (int g = 0; g < 2; ++g) {
        v.Judge(run.result[g].ok && run.DataShare(g) >= target, what + ", data taken, link " + std::to_string(g + 1),
                "%.3f of what the line carries of the stream: the link ran at %.3f of the line rate, %.2f %% of its "
                "%llu frames delivered intact (target: at least %.2f; %s)%s",
                run.DataShare(g), run.LineShare(g), 100 * run.Delivered(g), (unsigned long long)run.result[g].blocks,
                target, run.condition.c_str(), run.result[g].ok ? "" : "; the link stalled");
    }
}

// The dense frames' verdicts: delivered intact at a rate near the line's.
void JudgeDense(gwbench::Verdicts& v, const std::string& what, const StreamRun& run) {
    for (int g = 0; g < 2; ++g) {
        v.Judge(run.result[g].ok && run.Delivered(g) >= kIntact && run.LineShare(g) >= kDenseLine,
                what + ", link " + std::to_string(g + 1),
                "%.2f %% of %llu frames intact, the link at %.3f of the line rate (target: at least %.1f %% at %.2f "
                "of the line; %s)%s",
                100 * run.Delivered(g), (unsigned long long)run.result[g].blocks, run.LineShare(g), 100 * kIntact,
                kDenseLine, run.condition.c_str(), run.result[g].ok ? "" : "; the link stalled");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int busyCount = gwbench::TakeBusyOption(argc, argv);
    const std::string app = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    signal(SIGPIPE, SIG_IGN);
    gwbench::Verdicts verdicts;
    std::printf("network: %s; %s\n", gwbench::PrivateNetwork().c_str(), gwbench::MachineLoad().c_str());
    Gateway gw;
    if (!gw.Start(app)) return 1;
    // The groups configured, the library's hosts leave the links to this program's. The UDP peers:
    // the group's 18 ports at an address of its subnet, every datagram checked against the text its
    // link sent to that port.
    gwbench::Peers peers(0);
    if (!gw.Configure(500)) return 1;
    for (auto& h : gw.hosts) h.Close();
    int fds[2] = {Connect(gw.LinkPath(0)), Connect(gw.LinkPath(1))};
    if (fds[0] < 0 || fds[1] < 0) {
        std::fprintf(stderr, "spilink_bench: cannot reach the link sockets of vex2_app\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("SPI links of vex2_app through its sockets, both links at once (line rate 9.216 Mbit/s = %.0f bytes/s, "
                "%.0f ns a byte)\n",
                kLineRate, kLineNsPerByte);

    const gwbench::ThreadCounts idleBoard0 = gwbench::ThreadsNamed(gwbench::Threads(gw.Pid()), "board");
    gwbench::CpuMeter idleMeter(gw.Pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double idle = idleMeter.Cores();
    const gwbench::ThreadCounts idleBoard = gwbench::ThreadsNamed(gwbench::Threads(gw.Pid()), "board") - idleBoard0;
    std::printf("idle, no host clocking: vex2_app %.3f cores, the board thread %.3f cores (%s)\n", idle,
                gwbench::ThreadCores(idleBoard, idleMeter.Seconds()), gwbench::MachineLoad().c_str());

    FrameStream streams[2] = {{0, nettest::HostIp(peers.addr[0])}, {1, nettest::HostIp(peers.addr[1])}};
    auto setStreams = [&](size_t textSize, double density, size_t blockSize) {
        for (FrameStream& s : streams) {
            s.textSize = textSize;
            s.density = density;
            s.blockSize = blockSize;
            s.keepaliveNext = true;
        }
    };
    // The reference and the deep pipelines: a frame in every 16384-byte block.
    setStreams(kDeepText, 1, kChunk);
    const RelayRun relay = RunRelays(seconds, streams[0].Next());
    const uint64_t relayBytes = relay.result[0].bytes + relay.result[1].bytes;
    const double relayCores = (double)relay.cpuNs / 1e9 / relay.seconds;
    const double relayNsPerByte = relayBytes ? (double)relay.cpuNs / (double)relayBytes : 0;
    std::printf("reference, a plain relay thread per link, 64 KB in flight: links at %.3f and %.3f of the line rate; "
                "the relays %.4f cores, %.2f ns per byte (%s)\n",
                Rate(relay.result[0]) / kLineRate, Rate(relay.result[1]) / kLineRate, relayCores, relayNsPerByte,
                gwbench::MachineLoad().c_str());

    setStreams(kDeepText, 1, kChunk);
    const StreamRun deep = RunStreams(gw, fds, peers, streams, seconds, 0);
    PrintRun("deep pipelines, 64 KB in flight, a frame of a 200-byte text in every 16384-byte block", deep, peers);
    JudgeDeep(verdicts, "deep pipeline", deep, kDeepShare);
    verdicts.Judge(deep.cores <= kDeepCores, "deep pipeline, CPU",
                   "vex2_app used %.3f cores for both links (target: at most %.2f; the plain relays %.4f, vex2_app "
                   "idle %.3f; %s)",
                   deep.cores, kDeepCores, relayCores, idle, deep.condition.c_str());
    verdicts.Judge(deep.BytesClocked() > 0 && deep.BoardNsPerByte() <= kBoardNsPerByte,
                   "deep pipeline, board thread per byte",
                   "%.1f ns CPU per byte clocked, %.3f cores (target: at most %.0f ns; the line %.0f ns a byte, the "
                   "plain relays %.2f ns a byte; %s)",
                   deep.BoardNsPerByte(), gwbench::ThreadCores(deep.board, deep.result[0].seconds), kBoardNsPerByte,
                   kLineNsPerByte, relayNsPerByte, deep.condition.c_str());

    std::printf("dense frames (%zu-byte texts that carry their own check, to the UDP peers of each group; filler 0xFF "
                "between them), %.1f s at each share, both links at once:\n",
                kDenseText, seconds);
    uint64_t damaged = deep.damaged[0] + deep.damaged[1];
    double firstDrop[2] = {2, 2};  // the lowest frame share of the line at which the ring dropped
    double heldUpTo[2] = {0, 0};   // the highest at which it dropped nothing
    for (double density : {0.5, kDenseDensity, 0.65, 0.68, 0.7, 0.75, 0.8, 0.9, 1.0}) {
        setStreams(kDenseText, density, 0);
        const StreamRun level = RunStreams(gw, fds, peers, streams, seconds, 0);
        PrintRun("dense frames", level, peers);
        if (density == kDenseDensity) JudgeDense(verdicts, "dense frames at 62 % of the bytes", level);
        for (int g = 0; g < 2; ++g) {
            damaged += level.damaged[g];
            if (level.d.spi[g].recvRingFull > 0) {
                firstDrop[g] = std::min(firstDrop[g], level.frameShare[g]);
            } else {
                heldUpTo[g] = std::max(heldUpTo[g], level.frameShare[g]);
            }
        }
    }
    for (int g = 0; g < 2; ++g) {
        verdicts.Judge(firstDrop[g] >= kFirstDrop, "receive ring's first drop, link " + std::to_string(g + 1),
                       firstDrop[g] <= 1 ? "first dropped bytes with frames at %.3f of the line rate; held them up to "
                                           "%.3f (target: nothing dropped below %.2f of the line)"
                                         : "dropped nothing, %.3f; frames up to %.3f of the line rate (target: nothing "
                                           "dropped below %.2f of the line)",
                       firstDrop[g] <= 1 ? firstDrop[g] : 0.0, heldUpTo[g], kFirstDrop);
    }

    if (busyCount > 0) {
        gwbench::BusyProcesses busy(busyCount);
        setStreams(kDeepText, 1, kChunk);
        const StreamRun deepBusy = RunStreams(gw, fds, peers, streams, seconds, busy.Count());
        PrintRun("deep pipelines beside busy processes", deepBusy, peers);
        JudgeDeep(verdicts, "deep pipeline beside busy processes", deepBusy, kDeepBusyShare);
        setStreams(kDenseText, kDenseBusyDensity, 0);
        const StreamRun denseBusy = RunStreams(gw, fds, peers, streams, seconds, busy.Count());
        PrintRun("dense frames beside busy processes", denseBusy, peers);
        JudgeDense(verdicts, "dense frames at 50 % of the bytes beside busy processes", denseBusy);
        damaged += deepBusy.damaged[0] + deepBusy.damaged[1] + denseBusy.damaged[0] + denseBusy.damaged[1];
    }
    verdicts.Judge(damaged == 0, "no corrupted message",
                   "%llu damaged messages reached the UDP peers in all the runs above (target: none)",
                   (unsigned long long)damaged);

    Result sync[2];
    {
        std::thread t1(Synchronous, fds[0], 4096, seconds, std::ref(sync[0]));
        std::thread t2(Synchronous, fds[1], 4096, seconds, std::ref(sync[1]));
        t1.join();
        t2.join();
    }
    std::printf("synchronous 4096-byte transfers (write, read the answers, again): links at %.3f and %.3f of the line "
                "rate (%s)\n",
                Rate(sync[0]) / kLineRate, Rate(sync[1]) / kLineRate, gwbench::MachineLoad().c_str());

    std::printf("round trips of 100 synchronous transfers each, both links at once (reference: a plain socket "
                "pair to an echoing thread; %s)\n",
                gwbench::MachineLoad().c_str());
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
                const double m = gwbench::Quantile(us[i], 0.5), p99 = gwbench::Quantile(us[i], 0.99);
                const std::string link = ", link " + std::to_string(i + 1);
                verdicts.Judge(!us[i].empty() && m <= line + kMedianOverUs, "16-byte round trip, median" + link,
                               "%.1f us, line time %.1f us + %.1f (target: within line time + %.0f us; the socket pair "
                               "%.1f us)",
                               m, line, m - line, kMedianOverUs, gwbench::Quantile(ref, 0.5));
                verdicts.Judge(!us[i].empty() && p99 <= line + kP99OverUs, "16-byte round trip, p99" + link,
                               "%.1f us, line time %.1f us + %.1f (target: within line time + %.0f us, a tick; the "
                               "socket pair %.1f us)",
                               p99, line, p99 - line, kP99OverUs, gwbench::Quantile(ref, 0.99));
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
    for (int fd : fds) close(fd);

    const bool running = gw.Running();
    verdicts.Judge(running, "gateway still running", "%s", running ? "yes" : "no");
    // What the host machine took from the board: board time that did not pass (the links lose it).
    const std::string slipped = gwbench::SlippedLine(gw.Stop());
    if (!slipped.empty()) std::printf("%s (a loaded machine slows the links by it)\n", slipped.c_str());
    return verdicts.Finish();
}
