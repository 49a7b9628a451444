// The host SPI links of vex2_app measured through its sockets, both links at once (each figure per
// link), each beside its bound and target:
//  - bytes per second as a share of the line rate (9.216 Mbit/s, the bound) with a deep pipeline
//    (target at least 0.98) and with synchronous 4096-byte transfers (at least 0.95), and vex2_app's
//    CPU use meanwhile (both links at full rate: under half a core);
//  - the round trip of synchronous transfers against their line time (16 bytes: median within line
//    time + 100 us), beside the reference, the same round trip through a plain socket pair to an
//    echoing thread of this program (what the host's sockets alone cost);
//  - no transfer faster than its line time: every round trip above, and 2000 back-to-back
//    synchronous 256-byte transfers;
//  - how far vex2_app's board time slipped behind wall time in the run: time the host machine did
//    not give the board, which the links lose as well.
//
// Usage: spilink_bench [PATH_TO_vex2_app] [SECONDS]
static const char _MODULE_[] = "../spilinkbench";

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateway_support.h"
#include "hostproto/dured_codec.h"

namespace {

constexpr double kLineRate = 9216000.0 / 8;  // bytes per second of the real link
constexpr size_t kChunk = 16384;
constexpr size_t kInFlight = 4 * kChunk;  // bytes the host has written and not yet seen answered

// One chunk of host traffic: a keepalive, one information frame of 200 text bytes, filler.
std::vector<uint8_t> Chunk() {
    std::vector<uint8_t> body;
    for (int i = 0; i < 12 + 200; ++i) body.push_back((uint8_t)(i * 7));
    std::vector<uint8_t> c = dured::Keepalive();
    std::vector<uint8_t> frame = dured::Frame(body);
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
    double seconds = 0;
    bool ok = true;
};

// Writes and reads at once, keeping up to kInFlight bytes unanswered.
void Clock(int fd, double seconds, Result& r) {
    std::vector<uint8_t> chunk = Chunk();
    std::vector<uint8_t> in(kChunk * 2);
    uint64_t sent = 0, received = 0;
    size_t offset = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(seconds);
    bool sending = true;
    while (sending || received < sent) {
        if (sending && std::chrono::steady_clock::now() >= end) sending = false;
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
            size_t want = std::min(kChunk - offset, (size_t)(kInFlight - (sent - received)));
            ssize_t n = send(fd, chunk.data() + offset, want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += (uint64_t)n;
                offset = (offset + (size_t)n) % kChunk;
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

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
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

void PrintRates(const char* what, const Result* results, double cores, double target) {
    std::printf("%s (vex2_app: %.3f cores, target for both links at full rate: under 0.5)\n", what, cores);
    for (int i = 0; i < 2; ++i) {
        const Result& r = results[i];
        double rate = r.seconds > 0 ? (double)r.bytes / r.seconds : 0;
        std::printf("  link %d: %10.0f bytes/s = %5.3f of the line rate (target: at least %.2f)%s\n", i + 1, rate,
                    rate / kLineRate, target, r.ok ? "" : "  [stalled]");
    }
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

// vex2_app's last word on how far its board time slipped behind wall time, from its stderr.
std::string SlippedLine(const std::string& path) {
    std::string line, found;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof(buf), f)) {
            line = buf;
            if (line.find("board time slipped") != std::string::npos) found = line.substr(0, line.find('\n'));
        }
        std::fclose(f);
    }
    return found;
}

std::string DefaultApp() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "vex2_app";
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.find_last_of('/'));
    return dir + "/../vex2_app";
}

}  // namespace

int main(int argc, char** argv) {
    std::string app = argc > 1 ? argv[1] : DefaultApp();
    double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    char tmpl[] = "/tmp/spilink_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;

    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int log = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(null, 0);
        dup2(null, 1);
        dup2(log >= 0 ? log : null, 2);
        std::string runDir = "--run-dir=" + dir + "/run";
        execl(app.c_str(), app.c_str(), runDir.c_str(), "--sci1=none", "--sci2=none", "--sci3=none", "--on-reset=exit",
              (char*)nullptr);
        _exit(127);
    }
    int fds[2] = {Connect(dir + "/run/spi1"), Connect(dir + "/run/spi2")};
    if (fds[0] < 0 || fds[1] < 0) {
        std::fprintf(stderr, "spilink_bench: cannot reach the link sockets of %s\n", app.c_str());
        kill(pid, SIGKILL);
        return 1;
    }
    // Let the firmware set its drivers up before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool ok = true;

    double idle = CoresDuring(pid, [&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    std::printf(
        "SPI links of vex2_app through its sockets, both links at once (line rate 9.216 Mbit/s = %.0f bytes/s)\n",
        kLineRate);
    std::printf("idle, no traffic (vex2_app: %.3f cores)\n", idle);

    Result deep[2];
    double deepCores = CoresDuring(pid, [&] {
        std::thread t1(Clock, fds[0], seconds, std::ref(deep[0]));
        std::thread t2(Clock, fds[1], seconds, std::ref(deep[1]));
        t1.join();
        t2.join();
    });
    PrintRates("deep pipeline (frames and filler, 64 KB in flight)", deep, deepCores, 0.98);

    Result sync[2];
    double syncCores = CoresDuring(pid, [&] {
        std::thread t1(Synchronous, fds[0], 4096, seconds, std::ref(sync[0]));
        std::thread t2(Synchronous, fds[1], 4096, seconds, std::ref(sync[1]));
        t1.join();
        t2.join();
    });
    PrintRates("synchronous 4096-byte transfers", sync, syncCores, 0.95);

    std::printf("round trip of synchronous transfers (median of 100, both links at once; reference: a plain "
                "socket pair to an echoing thread)\n");
    Early early;
    for (size_t size : {16u, 256u, 4096u}) {
        std::vector<double> us[2];
        std::thread t1([&] { us[0] = RoundTripsUs(fds[0], size, 100); });
        std::thread t2([&] { us[1] = RoundTripsUs(fds[1], size, 100); });
        t1.join();
        t2.join();
        double ref = Median(SocketPairUs(size, 100));
        double line = LineUs(size), m1 = Median(us[0]), m2 = Median(us[1]);
        std::printf("  %4zu bytes: line time %7.1f us, link 1 %7.1f us (+%5.1f), link 2 %7.1f us (+%5.1f), "
                    "reference %5.1f us",
                    size, line, m1, m1 - line, m2, m2 - line, ref);
        if (size == 16) {
            std::printf(" (target: within line time + 100 us: %s)",
                        m1 <= line + 100 && m2 <= line + 100 ? "met" : "NOT met");
        }
        std::printf("\n");
        for (auto& u : us) {
            early.Add(u, size);
            ok = ok && !u.empty();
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
            ok = ok && !u.empty();
        }
    }
    std::printf("faster than the line: %zu of %zu synchronous transfers (the above and 2 x 2000 back-to-back of 256 "
                "bytes) ended before their line time; the fastest took %.3f of it (target: none, at least 1.000)\n",
                early.count, early.total, early.fastest);
    for (const Result* r : {deep, sync}) ok = ok && r[0].ok && r[1].ok;

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // What the host machine took from the board: board time that did not pass (the links lose it).
    std::string slipped = SlippedLine(dir + "/stderr");
    if (!slipped.empty()) std::printf("%s (a loaded machine slows the links by it)\n", slipped.c_str());
    std::string rm = "rm -rf '" + dir + "'";
    (void)system(rm.c_str());
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
}
