// Brings up the simulated board with its network stack and gives tests ways to drive it.
// StartBoard starts the stack task and runs virtual time until the wanted interfaces exist. InTask
// and InTaskPaced run a function in a board task; the paced forms sleep host time at each tick so
// host socket threads keep up. Console and ClearConsole let UART 0 drain before reading or
// clearing it. Ip, Port and Loopback give addresses and ports for Peer, a host UDP socket that
// takes addresses and ports in network byte order, except in its constructor.
static const char _MODULE_[] = "../netsupport";

#include "net_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <ti/drv/emac/emac_drv.h>
#include <ti/sysbios/knl/Task.h>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "dcapl.h"
#include "ethapl.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/net.h"
#include "startup_pa9fg.h"

namespace nettest {

void StartBoard(int interfaces) {
    host::KernelConfigure(host::TimeMode::Virtual);
    host::uart::SetEcho(0, false);
    dcInit();
    Ethernet::Init();
    // With fewer than two interfaces, the NIMU entry at index interfaces loses its init function
    // and so never starts, so StartBoard(1) brings up only the first.
    if (interfaces < 2) NIMUDeviceTable[interfaces].init = nullptr;
    BdPool::Init();
    BdMail::Init();
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.instance->name = "NDK Stack Thread";
    p.priority = 5;
    p.stackSize = 8192;
    ti_sysbios_knl_Task_create(ti_ndk_config_Global_stackThread, &p, nullptr);
    // Waits up to 100 ticks for the stack to register exactly the requested number of interfaces.
    host::RunUntil([&] { return host::net::NumInterfaces() == interfaces; }, 100);
    host::RunFor(1);
}

namespace {
struct Job {
    std::function<void()> fn;
    bool done = false;
};
void JobTask(UArg a0, UArg) {
    Job* job = reinterpret_cast<Job*>(a0);
    // The descriptor session lets fn use the stack's sockets; done is set only after it closes, so
    // InTask returns true only after the close.
    fdOpenSession(TaskSelf());
    job->fn();
    fdCloseSession(TaskSelf());
    job->done = true;
}

Job* StartJob(const std::function<void()>& fn, int priority) {
    Job* job = new Job;  // stays with a task that may still run if the test gives up on it
    job->fn = fn;
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.instance->name = "test";
    p.priority = priority;
    p.stackSize = 8192;
    p.arg0 = reinterpret_cast<UArg>(job);
    ti_sysbios_knl_Task_create(JobTask, &p, nullptr);
    return job;
}
}  // namespace

bool InTask(const std::function<void()>& fn, int priority, uint32_t maxTicks) {
    Job* job = StartJob(fn, priority);
    return host::RunUntil([job] { return job->done; }, maxTicks);
}

namespace {
// Runs the board until `stop` holds (or `maxTicks` pass), sleeping `realUs` of host time at each
// new tick, so that host threads (Linux sockets, ARP) keep pace with board time.
void PaceTicks(const std::function<bool()>& stop, uint32_t realUs, uint32_t maxTicks) {
    uint32_t last = host::TickCount();
    host::RunUntil(
        [&] {
            // Host time is spent only when the tick count has moved, so many checks within one
            // tick cost nothing.
            if (host::TickCount() != last) {
                last = host::TickCount();
                std::this_thread::sleep_for(std::chrono::microseconds(realUs));
            }
            return stop();
        },
        maxTicks);
}
}  // namespace

bool RunPacedUntil(const std::function<bool()>& stop, uint32_t realUs, int wallMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wallMs);
    bool held = false;
    // Host time ends the run after wallMs; 1 << 30 ticks only bounds it. held keeps the last
    // result of stop, so a run ended by the clock returns false.
    PaceTicks([&] { return (held = stop()) || std::chrono::steady_clock::now() >= end; }, realUs, 1u << 30);
    return held;
}

bool InTaskPaced(const std::function<void()>& fn, int priority, uint32_t realUs, int wallMs) {
    Job* job = StartJob(fn, priority);
    return RunPacedUntil([job] { return job->done; }, realUs, wallMs);
}

void RunPaced(uint32_t ticks, uint32_t realUs) {
    const uint32_t end = host::TickCount() + ticks;
    // The signed difference stays right across a 32-bit wrap: with end at 5 and the count at
    // 0xFFFFFFFE it is negative, so the run goes on.
    PaceTicks([&] { return (int32_t)(host::TickCount() - end) >= 0; }, realUs, ticks + 1);
}

std::string Console() {
    // The 300 ticks let bytes still queued for UART 0 go out; dropping CR makes the text compare
    // with "\n" strings.
    host::RunFor(300);
    std::string out;
    for (char c : host::uart::Sent(0)) {
        if (c != '\r') out += c;
    }
    return out;
}

void ClearConsole() {
    host::RunFor(300);
    host::uart::ClearSent(0);
}

uint32_t FreeBds() {
    BDPOOL_STATS_T st;
    BdPool::GetStats(st);
    return st.numOfFreeBds;
}

uint32_t Ip(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

uint16_t Port(uint16_t number) {
    return htons(number);
}

uint16_t Number(uint16_t port) {
    return ntohs(port);
}

std::string Loopback(int n) {
    unsigned id = (unsigned)getpid() % 65000u;
    return "127." + std::to_string(id / 250 + 1) + "." + std::to_string(id % 250 + 1) + "." + std::to_string(n);
}

void Settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls host time for up to 30 s until the host network reports arrivals noticed, and returns
    // without a sign on timeout.
    while (!host::net::ArrivalsNoticed() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Peer::Peer(const char* addr, uint16_t port) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    int on = 1;
    // SO_BROADCAST lets the socket send to broadcast addresses; a failed bind leaves fd at -1.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    if (bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0) {
        close(fd);
        fd = -1;
    }
}

Peer::~Peer() {
    if (fd >= 0) close(fd);
}

uint16_t Peer::LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr*)&sa, &len);
    // The port is in network byte order, as SendTo and Recv use it; Number gives its host value.
    return sa.sin_port;
}

void Peer::MulticastFrom(const char* addr) {
    in_addr a;
    inet_pton(AF_INET, addr, &a);
    // IP_MULTICAST_IF picks the local address that outgoing multicast leaves from.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a));
}

bool Peer::Join(const char* group, const char* local) {
    ip_mreq m{};
    inet_pton(AF_INET, group, &m.imr_multiaddr);
    inet_pton(AF_INET, local, &m.imr_interface);
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
}

void Peer::SendTo(uint32_t addr, uint16_t port, const std::string& bytes) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = addr;
    sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr*)&sa, sizeof(sa));
}

bool Peer::Recv(std::string& bytes, uint32_t& fromAddr, uint16_t& fromPort, int ms) {
    pollfd p{fd, POLLIN, 0};
    // On a timeout, false is returned and bytes, fromAddr and fromPort are left as they were.
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (sockaddr*)&sa, &len);
    if (n < 0) return false;
    bytes.assign(buf, (size_t)n);
    fromAddr = sa.sin_addr.s_addr;
    fromPort = sa.sin_port;
    return true;
}

}  // namespace nettest
