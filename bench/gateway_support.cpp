#include "gateway_support.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "group_config.h"
#include "hostproto/config_msg.h"

namespace gwbench {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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

std::string Spread(std::vector<double> v, const char* format) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    std::string out;
    for (double x : {v.front(), v[v.size() / 2], v.back()}) {
        char b[32];
        std::snprintf(b, sizeof(b), format, x);
        out += (out.empty() ? "" : "/") + std::string(b);
    }
    return out;
}

std::string PrivateNetwork() {
    bool ns = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    return ns ? "a network namespace of this benchmark's own, lo" : "the shared lo";
}

int UdpSocket(const std::string& addr, uint16_t port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        std::perror(("bind " + addr).c_str());
        std::exit(1);
    }
    return fd;
}

pid_t StartReference(const char* self) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(self, self, "--reference", (char*)nullptr);
        _exit(127);
    }
    return pid;
}

void RunReference() {
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

// ---- Host ----

// Up to 16 KB written ahead of the answers, so that the link runs at its rate rather than at the
// pace of one exchange after another.
static dured::SpiHostOptions HostOptions(int idlePauseUs) {
    return dured::SpiHostOptions{std::chrono::milliseconds(500), 256, std::chrono::microseconds(idlePauseUs), 16384,
                                 0xFF};
}

Host::Host(int idlePauseUs) : link_(HostOptions(idlePauseUs)) {}

void Host::SetIdlePause(int us) {
    link_.SetOptions(HostOptions(us));
}

void Host::Start() {
    link_.onKeepalive = [this] { Heard(); };
    // A frame is a sign of life too: the gateway sends keepalives only while it has nothing else
    // to send.
    link_.onMessage = [this](const dured::Message& m) {
        Heard();
        ++received;
        if (onMessage) onMessage(m);
    };
    link_.Start();
}

void Host::Stop() {
    link_.Stop();
}

void Host::Send(uint16_t port, uint32_t addr, const Bytes& text) {
    dured::Message m;
    m.destPort = port;
    m.destAddr = addr;
    m.sourcePort = port;
    m.text = text;
    link_.Send(m);
}

// Moments closer than a millisecond are one: a burst of frames is one sign of life.
void Host::Heard() {
    const double now = Now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (keepaliveAt_.empty() || now - keepaliveAt_.back() > 0.001) keepaliveAt_.push_back(now);
}

double Host::LongestKeepaliveGap(double since) {
    std::lock_guard<std::mutex> lock(mutex_);
    double longest = 0, last = since;
    for (double at : keepaliveAt_) {
        if (at < since) continue;
        longest = std::max(longest, at - last);
        last = at;
    }
    return std::max(longest, Now() - last);
}

size_t Host::Keepalives() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keepaliveAt_.size();
}

// ---- Gateway ----

Gateway::~Gateway() {
    for (Host& h : hosts) h.Stop();
    app_.reset();  // the gateway ends (and removes its run files) before the directory goes
    if (!runDir_.empty()) (void)std::system(("rm -rf '" + runDir_ + "'").c_str());
}

std::string Gateway::Address(int group) {
    return nettest::Loopback(group == 0 ? 10 : 200);
}

bool Gateway::Start() {
    char tmpl[] = "/tmp/vex2benchXXXXXX";
    if (!mkdtemp(tmpl)) return false;
    runDir_ = tmpl;
    app_ = std::make_unique<ConsoleApp>(
        VEX2_APP_PATH, std::vector<std::string>{"--on-reset=exit", "--run-dir=" + runDir_, "--sci1=none", "--sci2=none",
                                                "--sci3=none"});
    if (!app_->Started() || !app_->WaitFor("Waiting for configuration...", 10000)) {
        std::fprintf(stderr, "the gateway did not start: %s\n", app_->Stderr().c_str());
        return false;
    }
    return true;
}

bool Gateway::Configure(int idlePauseUs) {
    for (int g = 0; g < 2; ++g) {
        if (!hosts[g].Connect(runDir_ + (g == 0 ? "/spi1" : "/spi2"))) return false;
        hosts[g].SetIdlePause(idlePauseUs);
        hosts[g].Start();
        vexcfg::ConfigMessage m = nettest::GroupForm(g);
        for (int p = 0; p < kPorts; ++p) m.ports.push_back((uint16_t)(kFirstPort + p));
        hosts[g].Send(vexcfg::kPortConfig, 0, vexcfg::Encode(m));
    }
    if (!app_->WaitFor("Configuration complete.", 10000)) {
        std::fprintf(stderr, "configuration failed:\n%s\n", app_->Output().c_str());
        return false;
    }
    return true;
}

bool Gateway::Running() {
    if (!app_ || exitStatus_ != -1) return false;
    exitStatus_ = app_->Pid() > 0 ? app_->WaitExit(0) : exitStatus_;
    return exitStatus_ == -1;
}

std::string Gateway::Console() {
    app_->ReadFor(0);
    std::string all = console_ + app_->Output();
    return all;
}

std::string Gateway::Page(const std::string& keys, const std::string& last) {
    app_->ReadFor(0);
    console_ += app_->Output();
    app_->Mark();
    app_->Type(keys);
    // The page is complete once `last` is in it and its line has ended, or once nothing more came
    // for 300 ms after something did (5 s at most: a loaded machine may be slow to print).
    double end = Now() + 5;
    size_t seen = 0;
    while (Now() < end) {
        app_->ReadFor(last.empty() ? 300 : 50);
        std::string page = app_->Output();
        if (!last.empty()) {
            size_t at = page.find(last);
            if (at != std::string::npos && page.find('\n', at) != std::string::npos) break;
        } else if (page.size() == seen && seen > 0) {
            break;
        }
        seen = page.size();
    }
    return app_->Output();
}

uint64_t Gateway::Counter(const std::string& keys, const std::string& label) {
    std::string page = Page(keys, label);
    size_t at = page.find(label);
    return at == std::string::npos ? 0 : std::strtoull(page.c_str() + at + label.size(), nullptr, 10);
}

std::string Gateway::Stop() {
    for (Host& h : hosts) h.Stop();
    if (!app_) return "";
    console_ += app_->Output();
    if (Running()) {
        kill(app_->Pid(), SIGTERM);
        app_->WaitExit(5000);
    }
    return app_->Stderr();
}

}  // namespace gwbench
