// Memory of the whole gateway over a long run: vex2_app as its own process (inside a network
// namespace of this program's own when it may make one, else on the shared lo), both groups
// configured, and 1000 routed messages a second for MINUTES minutes (default 10): the host of
// group 0 sends 500 a second to a UDP peer, the peer sends 500 a second to the gateway's port,
// which go to the host. Every few seconds the gateway's resident memory (VmRSS) is read.
//
// Prints the resident memory before the traffic and after the first minute (the references:
// what the program holds once its buffers are touched), the growth from then to the end and its
// largest value, against the bound of 4 MB; and the messages routed a second against the 1000
// sent, so that a gateway that routes less cannot pass for one that keeps its memory.
//
// Usage: soak_bench [MINUTES]   (a fraction, as 2.5, is taken; the first minute is then the first
//                                half when the run is shorter than two minutes)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "gateway.h"
#include "group_config.h"
#include "net_support.h"
#include "network.h"
#include "timing.h"
#include "verdicts.h"

namespace {

using gwbench::Bytes;
using gwbench::Gateway;
using gwbench::Now;
using nettest::HostIp;

constexpr uint16_t kPort = Gateway::kFirstPort;
constexpr double kRatePerDirection = 500;  // messages a second each way
constexpr double kBoundMb = 4.0;
constexpr double kSampleSeconds = 5.0;

// The resident memory of `pid` in MB, from /proc; negative when it cannot be read.
double RssMb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            f >> kb;
            return kb / 1024.0;
        }
        std::getline(f, key);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (minutes <= 0) {
        std::fprintf(stderr, "usage: soak_bench [MINUTES]\n");
        return 2;
    }
    const double seconds = minutes * 60.0;
    const double firstMinute = std::min(60.0, seconds / 2);
    gwbench::Verdicts verdicts;
    std::printf("network: %s; %s\n", gwbench::PrivateNetwork().c_str(), gwbench::MachineLoad().c_str());
    const std::string gwAddr = Gateway::Address(0);
    const std::string peerAddr = nettest::Loopback(50);

    Gateway gw;
    if (!gw.Start() || !gw.Configure(500)) return 1;
    const pid_t pid = gw.Pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double rssIdle = RssMb(pid);

    // The peer: counts what the gateway sends it, and sends to the gateway's port.
    const int peer = gwbench::UdpSocket(peerAddr, kPort);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> toPeer{0}, toHost{0}, sentByHost{0}, sentByPeer{0};
    gw.hosts[0].SetOnMessage([&](const dured::Message& m) {
        if (m.sourcePort == kPort) ++toHost;
    });
    std::thread peerReader([&] {
        char buf[2048];
        while (!stop) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            while (recv(peer, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++toPeer;
        }
    });
    // Both senders keep to their rate from the start, whatever delays one pass.
    std::thread senders([&] {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, gwAddr.c_str(), &to.sin_addr);
        const Bytes text(64, 0x5A);
        const double t0 = Now();
        while (!stop) {
            const uint64_t due = (uint64_t)((Now() - t0) * kRatePerDirection);
            while (sentByHost < due) {
                gw.hosts[0].Send(kPort, HostIp(peerAddr), text);
                ++sentByHost;
            }
            while (sentByPeer < due) {
                sendto(peer, text.data(), text.size(), 0, (sockaddr*)&to, sizeof(to));
                ++sentByPeer;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    std::printf("%.1f min at %.0f routed messages/s (host -> UDP peer %.0f/s, UDP peer -> host %.0f/s); "
                "resident memory of vex2_app every %.0f s\n",
                minutes, 2 * kRatePerDirection, kRatePerDirection, kRatePerDirection, kSampleSeconds);
    std::fflush(stdout);
    const double start = Now();
    double rssFirst = -1, rssMax = 0, rssLast = 0, nextPrint = 0;
    uint64_t routedAtFirst = 0;
    bool ended = false;
    for (double t = 0; t < seconds; t = Now() - start) {
        std::this_thread::sleep_for(std::chrono::milliseconds((int)(kSampleSeconds * 1000)));
        const double now = Now() - start;
        const double rss = gw.Running() ? RssMb(pid) : -1;
        if (rss < 0) {
            ended = true;
            std::printf("vex2_app has ended (status %d); its stderr:\n%s\n", gw.ExitStatus(), gw.Stop().c_str());
            break;
        }
        rssLast = rss;
        if (rssFirst < 0 && now >= firstMinute) {
            rssFirst = rss;
            routedAtFirst = toPeer + toHost;
        }
        if (rssFirst >= 0) rssMax = std::max(rssMax, rss);
        if (now >= nextPrint) {
            std::printf("  %5.0f s: RSS %.2f MB, routed %llu\n", now, rss, (unsigned long long)(toPeer + toHost));
            std::fflush(stdout);
            nextPrint += 60;
        }
    }
    const double elapsed = Now() - start;
    stop = true;
    senders.join();
    peerReader.join();
    const uint64_t routed = toPeer + toHost;
    const uint64_t sent = sentByHost + sentByPeer;

    const bool fatal = gw.Console().find("FATAL") != std::string::npos;
    const bool alive = !ended && gw.Running();
    const double growth = rssLast - rssFirst, worst = rssMax - rssFirst;
    if (rssFirst < 0) {
        std::printf("resident memory: %.2f MB configured and idle; the run ended after %.0f s, before the "
                    "reference at %.0f s: no growth figure\n",
                    rssIdle, elapsed, firstMinute);
    } else {
        std::printf("resident memory: %.2f MB configured and idle, %.2f MB after %.0f s of traffic (reference)\n",
                    rssIdle, rssFirst, firstMinute);
    }
    // Per message routed after the reference, beside the size of the buffer a message takes (a BD
    // of 1468 bytes): a leak of one message's buffer in a thousand would show as about 1.5 bytes.
    const double routedAfter = (double)(toPeer + toHost - routedAtFirst);
    verdicts.Judge(rssFirst >= 0 && alive && worst < kBoundMb, "resident memory flat",
                   "growth from the reference to the end (%.0f s): %+.2f MB, largest %+.2f MB = %+.3f bytes per "
                   "message routed since the reference (a message's buffer: 1468 bytes) (target: under %.1f MB)",
                   elapsed, rssFirst >= 0 ? growth : 0.0, rssFirst >= 0 ? worst : 0.0,
                   rssFirst >= 0 && routedAfter > 0 ? worst * 1048576.0 / routedAfter : 0.0, kBoundMb);
    std::printf("routed %llu of %llu sent: %.0f/s against %.0f/s sent (%.0f/s after the first %.0f s); "
                "host -> UDP peer %llu of %llu, UDP peer -> host %llu of %llu\n",
                (unsigned long long)routed, (unsigned long long)sent, (double)routed / elapsed, (double)sent / elapsed,
                (double)(routed - routedAtFirst) / std::max(1.0, elapsed - firstMinute), firstMinute,
                (unsigned long long)toPeer.load(), (unsigned long long)sentByHost.load(),
                (unsigned long long)toHost.load(), (unsigned long long)sentByPeer.load());
    verdicts.Judge(!fatal, "no fatal error", "%s", fatal ? "the console shows one" : "none on the console");
    verdicts.Judge(alive, "gateway still running", "%s", alive ? "yes" : "no");

    close(peer);
    gw.Stop();
    return verdicts.Finish();
}
