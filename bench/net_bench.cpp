// Datagram figures of the Ethernet side, with the firmware's own start-up in real time on this
// process's simulated board:
//  1. the CPU use of the running gateway with both IP gates configured (18 ports each, on lo at
//     127.0.0.2 and 127.0.0.3) and no traffic: the two "ipgate" tasks poll every millisecond;
//  2. the designed load: a Linux peer sends one datagram per open endpoint per millisecond (36000
//     per second over both gates at once); what reaches the router mailbox, what is lost, and the
//     host CPU per datagram above idle;
//  3. the way out: BDs sent through one endpoint to a Linux receiver, host CPU per datagram;
//  4. the reference: a plain Linux UDP socket pair on lo, sendto and recvfrom, CPU per datagram.
// Nothing in vex2_app creates IP gates until a host configures its group, so a task of this
// program makes them as the configuration would (addresses, 8 groups, 18 ports), after "main" has
// discovered the interfaces. The firmware's own router task, still in its configuration phase
// (no host configures here), is the mailbox's only consumer: it takes every BD, counts it
// (MsgsToRoute) and gives it back to the pool, so its count is what reached the router. The
// program's sender task, which sends the BDs of the way out, wakes 10 times a second while idle
// (every tick only during the way out); the idle figures include it.
//
// Usage: net_bench [SECONDS_PER_PHASE]

#define main firmware_main
#include "../core/main.cpp"
#undef main

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "verdicts.h"
#include "host/board.h"
#include "host/kernel.h"
#include "ipgateapl.h"
#include "routerapl.h"

namespace {

using Clock = std::chrono::steady_clock;

// VEX2_BENCH_PORTS sets another number of ports per gate, to tell the poll's parts apart.
const int kPorts = std::getenv("VEX2_BENCH_PORTS") ? std::atoi(std::getenv("VEX2_BENCH_PORTS")) : 18;
constexpr uint16_t kFirstPort = 7000;
const uint32_t kGateAddr[2] = {0x0200007F, 0x0300007F};  // 127.0.0.2, 127.0.0.3

IpGate* gGate[2];
std::atomic<bool> gCreate{false};
std::atomic<bool> gReady{false};
std::atomic<bool> gOutPhase{false};  // the sender looks for work every tick
std::atomic<int> gSendCount{0};      // BDs the router stand-in is asked to send
std::atomic<bool> gSent{false};
uint32_t gOutAddr;
uint16_t gOutPort;

uint16_t Net16(uint16_t v) {
    return (uint16_t)((v >> 8) | (v << 8));
}

// What the router has taken from the mailbox so far.
uint64_t RouterTaken() {
    ROUTER_STATS_T st;
    Router::GetStats(st);
    return st.numOfMsgsToRoute;
}

void MakeGates(UArg, UArg) {
    fdOpenSession(TaskSelf());
    while (!gCreate) ti_sysbios_knl_Task_sleep__E(10);
    for (int g = 0; g < 2; ++g) {
        IPGATE_CONFIG_T c = {};
        c.source = g == 0 ? SOURCE_ETH0 : SOURCE_ETH1;
        c.ethIndex = (uint32_t)g;
        c.netMask = 0x000000FF;
        c.ipAddr = kGateAddr[g];
        c.numOfMultiAddrs = 8;
        for (uint32_t i = 0; i < 8; ++i) c.listOfMultiAddrs[i] = 0x010114EF + (i << 24);  // 239.20.1.x
        gGate[g] = new IpGate(c);
        for (int p = 0; p < kPorts; ++p) gGate[g]->OpenUdpPort(Net16((uint16_t)(kFirstPort + p)));
    }
    gReady = true;
}

// Sends what the measuring thread asks for through the first endpoint of gate 0, as the router
// sends a host's message.
void Sender(UArg, UArg) {
    fdOpenSession(TaskSelf());
    for (;;) {
        int n = gSendCount.exchange(0);
        if (n > 0) {
            BD* bd = BdPool::Get();
            uint8_t payload[64] = {};
            bd->Copy(sizeof(payload), payload);
            bd->DestIpAddr(gOutAddr);
            bd->DestPort(gOutPort);
            uint32_t index;
            gGate[0]->GetUdpPortIndex(gOutPort, index);
            for (int i = 0; i < n; ++i) gGate[0]->SendUdpPort(index, bd);
            BdPool::Put(bd);
            gSent = true;
        }
        ti_sysbios_knl_Task_sleep__E(gOutPhase ? 1 : 100);
    }
}

double CpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
           (double)ru.ru_stime.tv_usec / 1e6;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

int UdpSocket(uint32_t addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    int big = 1 << 22;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    bind(fd, (sockaddr*)&sa, sizeof(sa));
    return fd;
}

void SendTo(int fd, uint32_t addr, uint16_t port, const void* buf, size_t len) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    sendto(fd, buf, len, 0, (sockaddr*)&sa, sizeof(sa));
}

double IdleShare(double phase) {
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(phase));
    return (CpuSeconds() - c0) / Seconds(Clock::now() - t0);
}

void Measure(double phase) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // start-up and discovery
    // 1. Idle, before and after the gates exist.
    double bare = IdleShare(phase);
    gCreate = true;
    while (!gReady) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double idleShare = IdleShare(phase);
    std::printf("idle, no IP gate: %.1f %% of a core (this program's sender task wakes 10 times a second)\n",
                100 * bare);
    std::printf("idle, both gates configured (2 x 18 ports, 8 groups): %.1f %% of a core (the gates' polls: %.1f %%)\n",
                100 * idleShare, 100 * (idleShare - bare));
    double c0;
    Clock::time_point t0;

    // 2. The designed load.
    int peer = UdpSocket(0x0100007F, 0);
    char payload[64] = {};
    uint64_t before = RouterTaken();
    uint64_t sent = 0;
    c0 = CpuSeconds();
    t0 = Clock::now();
    auto next = t0;
    while (Clock::now() - t0 < std::chrono::duration<double>(phase)) {
        for (int g = 0; g < 2; ++g) {
            for (int p = 0; p < kPorts; ++p) SendTo(peer, kGateAddr[g], Net16((uint16_t)(kFirstPort + p)), payload, 64);
        }
        sent += 2 * kPorts;
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    double wall = Seconds(Clock::now() - t0);
    // What waits in the sockets (a host that stalled the board) drains at one datagram per
    // endpoint per pass.
    auto drainFrom = Clock::now();
    for (uint64_t last = ~0ull; last != RouterTaken();) {
        last = RouterTaken();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    double drain = Seconds(Clock::now() - drainFrom);
    double cpu = CpuSeconds() - c0 - idleShare * (wall + drain);
    uint64_t got = RouterTaken() - before;
    double inCost = cpu / (double)got;
    uint64_t atEndpoints = 0;
    for (int g = 0; g < 2; ++g) {
        for (int i = 0; i < kPorts; ++i) {
            UDP_STATS_T st;
            gGate[g]->GetStatsUdpPort(i, st);
            atEndpoints += st.numOfRecvdMessages;
        }
    }
    std::printf(
        "in:  offered %.0f datagrams/s (1 per endpoint per ms), %.0f/s taken by the router, lost %llu of %llu\n",
        (double)sent / wall, (double)got / wall, (unsigned long long)(sent > got ? sent - got : 0),
        (unsigned long long)sent);
    std::printf("in:  the endpoints received %llu; the full mailbox refused %llu\n", (unsigned long long)atEndpoints,
                (unsigned long long)(atEndpoints - got));
    std::printf("in:  host CPU above idle %.2f us per datagram the router took\n", inCost * 1e6);

    // 3. The way out.
    int sink = UdpSocket(0x0100007F, 0);
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(sink, (sockaddr*)&sa, &len);
    gOutAddr = 0x0100007F;
    gOutPort = Net16(kFirstPort);  // the gate sends to the port number of its own endpoint
    close(sink);
    sink = UdpSocket(0x0100007F, gOutPort);
    const int kOut = 20000;
    gOutPhase = true;
    std::atomic<int> drained{0};
    std::thread reader([&] {
        char buf[2048];
        timeval tv{1, 0};
        setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        while (drained < kOut && recv(sink, buf, sizeof(buf), 0) > 0) drained++;
    });
    c0 = CpuSeconds();
    t0 = Clock::now();
    int left = kOut;
    while (left > 0) {
        int n = left < 500 ? left : 500;
        gSent = false;
        gSendCount = n;
        while (!gSent) std::this_thread::sleep_for(std::chrono::microseconds(100));
        left -= n;
    }
    reader.join();
    gOutPhase = false;
    wall = Seconds(Clock::now() - t0);
    double outCost = (CpuSeconds() - c0 - idleShare * wall) / kOut;
    std::printf("out: %d BDs sent in %.2f s (%.0f/s), %d received, host CPU above idle %.2f us per datagram\n", kOut,
                wall, kOut / wall, drained.load(), outCost * 1e6);

    // 4. The reference: a plain socket pair.
    int a = UdpSocket(0x0100007F, 0), b = UdpSocket(0x0100007F, 0);
    len = sizeof(sa);
    getsockname(b, (sockaddr*)&sa, &len);
    const int kRef = 200000;
    c0 = CpuSeconds();
    t0 = Clock::now();
    char buf[2048];
    for (int i = 0; i < kRef; ++i) {
        SendTo(a, sa.sin_addr.s_addr, sa.sin_port, payload, 64);
        recv(b, buf, sizeof(buf), 0);
    }
    wall = Seconds(Clock::now() - t0);
    double refCost = (CpuSeconds() - c0 - idleShare * wall) / kRef;
    std::printf("ref: plain socket pair %.0f datagrams/s, host CPU %.2f us per datagram\n", kRef / wall, refCost * 1e6);
    gwbench::Verdicts verdicts;
    // Beside them the time between two datagrams of the designed load, which a datagram's cost
    // takes its share of.
    const double spacingUs = 1e6 / (2.0 * kPorts * 1000);
    verdicts.Judge(inCost / refCost <= 3, "datagram in",
                   "host CPU %.2f us per datagram, %.2f times the plain socket pair's %.2f us (target: at most 3; a "
                   "datagram every %.1f us at the designed load; %s)",
                   inCost * 1e6, inCost / refCost, refCost * 1e6, spacingUs, gwbench::MachineLoad().c_str());
    verdicts.Judge(outCost / refCost <= 3, "datagram out",
                   "host CPU %.2f us per datagram, %.2f times the plain socket pair's %.2f us (target: at most 3; %s)",
                   outCost * 1e6, outCost / refCost, refCost * 1e6, gwbench::MachineLoad().c_str());
    _exit(verdicts.Finish());
}

}  // namespace

int main(int argc, char** argv) {
    double phase = argc > 1 ? std::atof(argv[1]) : 3.0;
    host::KernelConfigure(host::TimeMode::Real, 0);
    host::uart::SetEcho(0, false);
    host::BoardStartRealTimeThread();
    {
        host::HostScope hs;
        std::thread(Measure, phase).detach();
    }
    host::MarkBoardThread();
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.instance->name = "gates";
    p.priority = 2;
    p.stackSize = 8192;
    ti_sysbios_knl_Task_create(MakeGates, &p, nullptr);
    p.instance->name = "sender";
    ti_sysbios_knl_Task_create(Sender, &p, nullptr);
    return firmware_main();
}
