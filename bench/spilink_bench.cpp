// Bytes per second that one host SPI link carries: a host program clocks vex2_app's link socket as
// fast as it can, every byte going through the socket, the McSPI model and the SPI interrupt into
// DUReD, and the interrupt's answer coming back. Both links run at once. The hosts' streams carry
// DUReD frames and keepalives between filler.
//
// A second figure leaves the socket out: host threads clock the McSPI models of this process, where
// the firmware's SPI gates run on the host kernel, which shows what the board side alone carries.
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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "configapl.h"
#include "host/kernel.h"
#include "host/mcspi.h"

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

// Both links of this process's board, clocked by two host threads for `seconds`; bytes/s per link.
void InProcess(double seconds, double rates[2]) {
    host::KernelConfigure(host::TimeMode::Real);
    BdPool::Init();
    BdMail::Init();
    Config::Init();
    host::RunFor(100);  // the drivers are set up
    std::atomic<bool> stop{false};
    uint64_t total[2] = {0, 0};
    auto clocker = [&](int index) {
        std::vector<uint8_t> chunk = Chunk();
        std::vector<uint8_t> answers(kChunk);
        while (!stop.load()) {
            size_t queued = host::mcspi::Clock(index, chunk.data(), chunk.size());
            size_t got = 0;
            while (got < queued) {
                host::mcspi::WaitAnswers(index, queued - got, std::chrono::milliseconds(100));
                got += host::mcspi::TakeAnswers(index, answers.data() + got, queued - got);
            }
            total[index] += got;
        }
    };
    std::thread a(clocker, 0), b(clocker, 1);
    auto t0 = std::chrono::steady_clock::now();
    host::RunFor((uint32_t)(seconds * 1000));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    host::RunFor(50);  // lets the clockers finish their last chunks
    a.join();
    b.join();
    for (int i = 0; i < 2; ++i) rates[i] = (double)total[i] / s;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    Result results[2];
    std::thread t1(Clock, fds[0], seconds, std::ref(results[0]));
    std::thread t2(Clock, fds[1], seconds, std::ref(results[1]));
    t1.join();
    t2.join();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string rm = "rm -rf '" + dir + "'";
    (void)system(rm.c_str());

    std::printf("SPI link throughput, both links clocked at once through vex2_app's sockets\n");
    std::printf("(socket -> McSPI model -> interrupt -> DUReD and back; line rate 9.216 Mbit/s = 1.152 MB/s)\n");
    double total = 0;
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        const Result& r = results[i];
        double rate = r.seconds > 0 ? (double)r.bytes / r.seconds : 0;
        total += rate;
        ok = ok && r.ok;
        std::printf("link %d: %12.0f bytes/s  = %6.2f x line rate  (%llu bytes in %.2f s, %.1f%% filler answers)%s\n",
                    i + 1, rate, rate / kLineRate, (unsigned long long)r.bytes, r.seconds,
                    r.bytes ? 100.0 * (double)r.synAnswers / (double)r.bytes : 0.0, r.ok ? "" : "  [stalled]");
    }
    std::printf("both:   %12.0f bytes/s\n", total);

    double rates[2];
    InProcess(seconds, rates);
    std::printf("\nWithout the socket (host threads clock the McSPI models of this process):\n");
    for (int i = 0; i < 2; ++i) {
        std::printf("link %d: %12.0f bytes/s  = %6.2f x line rate\n", i + 1, rates[i], rates[i] / kLineRate);
    }
    std::fflush(stdout);
    // The simulated board's threads never end; leave without running static destructors under them.
    _exit(ok ? 0 : 1);
}
