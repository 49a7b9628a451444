// The host SPI links of vex2_app measured through its sockets, both links at once (each figure per
// link): bytes per second as a share of the line rate (9.216 Mbit/s) with synchronous 4096-byte
// transfers and with a deep pipeline; the round trip of synchronous transfers against their line
// time; and vex2_app's CPU use idle and with both links at full rate.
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


namespace {

constexpr double kLineRate = 9216000.0 / 8;  // bytes per second of the real link
constexpr size_t kChunk = 16384;
constexpr size_t kInFlight = 4 * kChunk;  // bytes the host has written and not yet seen answered

uint8_t Crc8(const uint8_t* p, size_t n, uint8_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (uint8_t)((crc >> 1) ^ 0x8C) : (uint8_t)(crc >> 1);
    }
    return crc;
}

// One chunk of host traffic: a keepalive, one information frame of 200 text bytes, filler.
std::vector<uint8_t> Chunk() {
    std::vector<uint8_t> c = {0x10, 0x06, 0x10, 0x02};
    for (int i = 0; i < 12 + 200; ++i) {
        uint8_t b = (uint8_t)(i * 7);
        c.push_back(b);
        if (b == 0x10) c.push_back(b);
    }
    c.push_back(0x10);
    c.push_back(0x03);
    c.push_back(Crc8(c.data() + 4, c.size() - 4, 0xFF));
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

// Median round trip, in microseconds, of `count` synchronous transfers of `size` bytes.
double RoundTripUs(int fd, size_t size, int count) {
    std::vector<double> us;
    std::vector<uint8_t> out(size, 0xFF), in(size);
    for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (send(fd, out.data(), size, MSG_NOSIGNAL) != (ssize_t)size) return -1;
        size_t got = 0;
        while (got < size) {
            ssize_t n = read(fd, in.data() + got, size - got);
            if (n <= 0) return -1;
            got += (size_t)n;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

// CPU seconds the process has used so far.
double CpuSeconds(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    unsigned long long utime = 0, stime = 0;
    if (p) std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Runs `work` and returns vex2_app's CPU use meanwhile, in cores.
template <typename F>
double CoresDuring(pid_t pid, F work) {
    double c0 = CpuSeconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    work();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (CpuSeconds(pid) - c0) / s;
}

void PrintRates(const char* what, const Result* results, double cores) {
    std::printf("%s (vex2_app: %.3f cores)\n", what, cores);
    for (int i = 0; i < 2; ++i) {
        const Result& r = results[i];
        double rate = r.seconds > 0 ? (double)r.bytes / r.seconds : 0;
        std::printf("  link %d: %10.0f bytes/s = %5.3f of the line rate%s\n", i + 1, rate, rate / kLineRate,
                    r.ok ? "" : "  [stalled]");
    }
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
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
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
    std::printf("SPI links of vex2_app through its sockets, both links at once (line rate 9.216 Mbit/s = %.0f bytes/s)\n",
                kLineRate);
    std::printf("idle, no traffic (vex2_app: %.3f cores)\n", idle);

    Result deep[2];
    double deepCores = CoresDuring(pid, [&] {
        std::thread t1(Clock, fds[0], seconds, std::ref(deep[0]));
        std::thread t2(Clock, fds[1], seconds, std::ref(deep[1]));
        t1.join();
        t2.join();
    });
    PrintRates("deep pipeline (frames and filler, 64 KB in flight)", deep, deepCores);

    Result sync[2];
    double syncCores = CoresDuring(pid, [&] {
        std::thread t1(Synchronous, fds[0], 4096, seconds, std::ref(sync[0]));
        std::thread t2(Synchronous, fds[1], 4096, seconds, std::ref(sync[1]));
        t1.join();
        t2.join();
    });
    PrintRates("synchronous 4096-byte transfers", sync, syncCores);

    std::printf("round trip of synchronous transfers (median of 100, both links at once)\n");
    for (size_t size : {16u, 256u, 4096u}) {
        double us[2] = {0, 0};
        std::thread t1([&] { us[0] = RoundTripUs(fds[0], size, 100); });
        std::thread t2([&] { us[1] = RoundTripUs(fds[1], size, 100); });
        t1.join();
        t2.join();
        double line = (double)size * 8 / 9.216;
        std::printf("  %4zu bytes: line time %7.1f us, link 1 %7.1f us (+%5.1f), link 2 %7.1f us (+%5.1f)\n", size,
                    line, us[0], us[0] - line, us[1], us[1] - line);
        ok = ok && us[0] > 0 && us[1] > 0;
    }
    for (const Result* r : {deep, sync}) ok = ok && r[0].ok && r[1].ok;

    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string rm = "rm -rf '" + dir + "'";
    (void)system(rm.c_str());
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
}
