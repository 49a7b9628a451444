// Figures of the whole gateway in real time: vex2_app as its own process (inside a network
// namespace of this program's own when it may make one, else on the shared lo), a host on each SPI
// link socket and UDP peers on lo.
//  1. latency: each host sends one message at a time to a UDP echo peer of its group and waits for
//     the answer (host -> SPI -> router -> UDP -> peer -> UDP -> router -> SPI -> host), both
//     groups at once; median and 99th percentile against the design bound, the sum of the poll
//     periods on the way (the "dured" pass 10 ms, the "ipgate" poll 1 ms, the router's wait 0):
//     the longest a message waits for them, where on average it waits half (target: p99 at most
//     11.5 ms, the bound and 0.5 ms for the host's sockets and the line);
//  2. messages per second: the same with 32 messages in flight per host, spread over the group's 18
//     ports (under two per port, so the gate's one datagram per endpoint per 1 ms pass is not what
//     bounds it: the window is, 32 per round trip);
//  3. flood: datagrams on every open port of both groups and frames from both hosts for 30 s
//     (FLOOD_SECONDS), each text one that carries its own check, and each one that arrives is
//     checked (target: none damaged). What arrives each way is judged against what the design's
//     bounds let through, each printed beside it (target: at least 95 % of it): toward the hosts
//     the gates (one datagram per endpoint per 1 ms pass) and the links' transmit rings (drained
//     at the line rate); toward the peers the links' receive rings (8192 bytes a 10 ms pass) and
//     the router mailbox (64 messages, which a link's "dured" pass fills before the router runs).
//     Then the gateway must still route on both groups, have raised no fatal error and hold 128
//     free BDs. Prints what was sent, what arrived and where the rest was dropped, from the
//     gateway's counters read before and after (a loss nobody counts, the router mailbox's refused
//     post, shows as the remainder), and vex2_app's CPU per message routed beside a frame's line
//     time.
//
// Usage: route_bench [FLOOD_SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

using Bytes = std::vector<uint8_t>;
using gwbench::Gateway;
using gwbench::Now;
using gwbench::PrintStage;
using nettest::HostIp;
constexpr int kPorts = Gateway::kPorts;
constexpr uint16_t kFirstPort = Gateway::kFirstPort;
constexpr size_t kFloodText = 64;
// The flood's streams: the datagrams to port p of group g are stream g * 18 + p, the frames of
// host g stream kFrameStream + g, numbered in turn over the group's ports.
constexpr uint16_t kFrameStream = 100;
// The bounds of the design: the line rate in bytes a second, a link's receive ring and its pass,
// the router mailbox, the latency bound and its target.
constexpr double kLineRate = 9216000.0 / 8;
constexpr double kRecvRing = 8192, kPassesPerSecond = 100;
constexpr double kMailbox = 64;
constexpr double kLatencyBoundMs = 10.0 + 1.0 + 0.0, kLatencyTargetMs = 11.5;
constexpr double kDeliveryTarget = 0.95;

}  // namespace

int main(int argc, char** argv) {
    const int floodSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
    signal(SIGPIPE, SIG_IGN);
    gwbench::Verdicts verdicts;
    std::printf("network: %s; %s\n", gwbench::PrivateNetwork().c_str(), gwbench::MachineLoad().c_str());
    const std::string gwAddr[2] = {Gateway::Address(0), Gateway::Address(1)};
    Gateway gw;
    if (!gw.Start() || !gw.Configure(500)) return 1;
    gwbench::Host* hosts = gw.hosts;
    // The peers: one socket per port per group, sending every datagram back while `echo` holds;
    // while `flooding` holds, both sides check every text.
    gwbench::Peers peers(kFrameStream, true);
    peers.checking = false;
    std::atomic<bool> flooding{false};
    gwbench::TextTally atHosts;

    // 1 and 2: round trips, `window` messages in flight per host; `answered` counts by group.
    auto roundTrips = [&](int window, double seconds, std::vector<double>& rtts, uint64_t* answered) -> double {
        std::mutex m;
        std::atomic<uint64_t> done{0};
        std::atomic<int> inFlight[2];
        for (int g = 0; g < 2; ++g) {
            inFlight[g] = 0;
            hosts[g].SetOnMessage([&, g](const dured::Message& msg) {
                if (msg.text.size() != sizeof(double)) return;
                double sent;
                std::memcpy(&sent, msg.text.data(), sizeof(sent));
                std::lock_guard<std::mutex> lock(m);
                rtts.push_back((Now() - sent) * 1000.0);
                ++done;
                --inFlight[g];
                if (answered) ++answered[g];
            });
        }
        double t0 = Now();
        int next = 0;  // messages in flight go to the group's ports in turn
        while (Now() - t0 < seconds) {
            for (int g = 0; g < 2; ++g) {
                while (inFlight[g] < window) {
                    uint16_t port = (uint16_t)(kFirstPort + next++ % kPorts);
                    double t = Now();
                    Bytes text(sizeof(t));
                    std::memcpy(text.data(), &t, sizeof(t));
                    ++inFlight[g];
                    hosts[g].Send(port, HostIp(peers.addr[g]), text);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        double elapsed = Now() - t0;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int g = 0; g < 2; ++g) hosts[g].SetOnMessage(nullptr);
        std::lock_guard<std::mutex> lock(m);
        return (double)done / elapsed;
    };
    std::vector<double> rtts;
    double rate1 = roundTrips(1, 10.0, rtts, nullptr);
    const double boundMs = kLatencyBoundMs;
    std::printf("latency host -> UDP peer -> host, one message at a time on both groups: %zu round trips, %.0f/s\n"
                "  median %.2f ms, p99 %.2f ms, max %.2f ms; design bound %.1f ms (the longest waits: dured pass 10 + "
                "ipgate poll 1 + router wait 0)\n",
                rtts.size(), rate1, gwbench::Quantile(rtts, 0.5), gwbench::Quantile(rtts, 0.99),
                gwbench::Quantile(rtts, 1.0), boundMs);
    verdicts.Judge(!rtts.empty() && gwbench::Quantile(rtts, 0.99) <= kLatencyTargetMs, "latency p99",
                   "%.2f ms over %zu round trips, median %.2f (target: at most %.1f ms, the design bound %.1f ms "
                   "and 0.5 ms; %s)",
                   gwbench::Quantile(rtts, 0.99), rtts.size(), gwbench::Quantile(rtts, 0.5), kLatencyTargetMs, boundMs,
                   gwbench::MachineLoad().c_str());
    std::vector<double> rtts32;
    double rate32 = roundTrips(32, 5.0, rtts32, nullptr);
    // 32 in flight over the group's 18 ports: under 2 per port, so the gate's one datagram per
    // endpoint per 1 ms pass is not the bound; the window is: 32 per round trip.
    std::printf(
        "messages per second with 32 in flight per host, spread over the group's %d ports: %.0f round trips/s "
        "(%.0f messages/s through the router), median %.2f ms, p99 %.2f ms\n"
        "  bound: the window, 2 x 32 per median round trip = %.0f round trips/s (the ports' bound, one datagram "
        "per endpoint per 1 ms pass, is 2 x %d000/s)\n",
        kPorts, rate32, 2 * rate32, gwbench::Quantile(rtts32, 0.5), gwbench::Quantile(rtts32, 0.99),
        2 * 32 / (gwbench::Quantile(rtts32, 0.5) / 1000), kPorts);

    // 3: the flood. The peers stop echoing; they send on every port, the hosts send frames; both
    // sides check what they receive.
    peers.echo = false;
    gwbench::CheckAtHosts(gw, atHosts, flooding);
    const gwbench::Counters before = gwbench::ReadCounters(gw);
    const double appCpu0 = gwbench::CpuSeconds(gw.Pid());
    const double floodFrom = gwbench::Now();
    flooding = true;
    peers.checking = true;
    std::atomic<bool> stopFlood{false};
    std::atomic<uint64_t> dgramsSent[2] = {{0}, {0}};
    std::thread udpFlood([&] {
        uint32_t seq = 0;
        while (!stopFlood) {
            for (int g = 0; g < 2; ++g) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                inet_pton(AF_INET, gwAddr[g].c_str(), &to.sin_addr);
                for (int p = 0; p < kPorts; ++p) {
                    to.sin_port = htons((uint16_t)(kFirstPort + p));
                    const Bytes text = gwbench::CheckedText((uint16_t)(g * kPorts + p), seq, kFloodText);
                    if (sendto(peers.fds[g][p], text.data(), text.size(), 0, (sockaddr*)&to, sizeof(to)) > 0)
                        ++dgramsSent[g];
                }
            }
            ++seq;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // The frames each host has queued, and the sizes of the last ones, so that what was still queued
    // at the end (never clocked) can be taken off.
    uint64_t framesQueued[2] = {0, 0}, bytesQueued[2] = {0, 0};
    std::deque<size_t> lastSizes[2];
    std::thread frameFlood([&] {
        uint32_t seq[2] = {0, 0};
        while (!stopFlood) {
            for (int g = 0; g < 2; ++g) {
                while (hosts[g].Pending() < 8192) {
                    const uint16_t port = (uint16_t)(kFirstPort + seq[g] % kPorts);
                    lastSizes[g].push_back(
                        hosts[g].Send(port, HostIp(peers.addr[g]),
                                      gwbench::CheckedText((uint16_t)(kFrameStream + g), seq[g]++, kFloodText)));
                    bytesQueued[g] += lastSizes[g].back();
                    if (lastSizes[g].size() > 1024) lastSizes[g].pop_front();
                    ++framesQueued[g];
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(floodSeconds));
    stopFlood = true;
    udpFlood.join();
    frameFlood.join();
    const double floodWall = gwbench::Now() - floodFrom;
    // What the hosts still had queued was never clocked to the gateway: the last frames, the first
    // of them perhaps in part (the gateway then finds a frame cut short).
    uint64_t frames = 0, framesOf[2] = {0, 0};
    for (int g = 0; g < 2; ++g) {
        size_t dropped = hosts[g].DropPending();
        uint64_t unsent = 0;
        while (dropped > 0 && !lastSizes[g].empty()) {
            dropped -= std::min(dropped, lastSizes[g].back());
            lastSizes[g].pop_back();
            ++unsent;
        }
        framesOf[g] = framesQueued[g] - unsent;
        frames += framesOf[g];
    }
    // Until nothing more has arrived for 500 ms (10 s at most).
    gwbench::WaitQuiet([&] { return atHosts.Total() + peers.tally[0].Total() + peers.tally[1].Total(); }, 0.5, 10);
    const double appCpu = gwbench::CpuSeconds(gw.Pid()) - appCpu0;
    const gwbench::Counters d = gwbench::ReadCounters(gw) - before;
    flooding = false;
    peers.checking = false;
    for (int g = 0; g < 2; ++g) hosts[g].SetOnMessage(nullptr);
    // What the peers of both groups found.
    uint64_t atPeersIntact = 0, atPeersDamaged = 0, atPeersTwice = 0;
    for (gwbench::TextTally& tally : peers.tally) {
        atPeersIntact += tally.Intact();
        atPeersDamaged += tally.Damaged();
        atPeersTwice += tally.Duplicates();
    }

    // The frames' mean size on the line (DLE bytes doubled), the same each way.
    const double frameBytes =
        (double)(bytesQueued[0] + bytesQueued[1]) / (double)std::max<uint64_t>(1, framesQueued[0] + framesQueued[1]);
    std::printf("flood for %.1f s (%s): datagrams on all %d ports of both groups and frames from both hosts, "
                "%zu-byte texts in frames of %.1f bytes on the line\n",
                floodWall, gwbench::MachineLoad().c_str(), 2 * kPorts, kFloodText, frameBytes);
    // The router's count covers both ways: what it sent toward the peers is the ports' sends, their
    // send errors and the messages for a port not open; the rest went toward the hosts.
    const uint64_t sent = dgramsSent[0] + dgramsSent[1], atPorts = d.portRx[0] + d.portRx[1];
    const uint64_t toPeers = d.portTx[0] + d.portTx[1] + d.portTxErrors[0] + d.portTxErrors[1] + d.unknownUdpPort;
    const uint64_t toHosts = d.routerTaken - std::min(d.routerTaken, toPeers);
    const uint64_t good = d.spi[0].recvd + d.spi[1].recvd, framed = d.spi[0].sent + d.spi[1].sent;
    std::printf("  datagrams, UDP peers -> hosts (the gateway's counters%s):\n",
                d.complete ? "" : "; a page did not come whole, so some of them read 0");
    PrintStage("sent by the peers", (int64_t)sent, sent);
    PrintStage("not taken off Linux by the stack (sent - the stack's UDP RecvTotal)",
               (int64_t)sent - (int64_t)d.udpRecvTotal, sent);
    PrintStage("dropped at the stack's full socket queue (UDP RecvFull)", (int64_t)d.udpRecvFull, sent);
    PrintStage("received by the UDP ports (port table NumRxMsgs)", (int64_t)atPorts, sent);
    PrintStage("refused by the full router mailbox (not counted: the remainder)", (int64_t)atPorts - (int64_t)toHosts,
               sent);
    PrintStage("taken by the router toward the hosts", (int64_t)toHosts, sent);
    PrintStage("refused by the host links' transmit rings (the remainder)", (int64_t)toHosts - (int64_t)framed, sent);
    PrintStage("  of them counted (SendDataQueueFullErrors)", (int64_t)(d.spi[0].sendRingFull + d.spi[1].sendRingFull),
               sent);
    PrintStage("framed for the hosts (SentMessages)", (int64_t)framed, sent);
    PrintStage("received by the hosts, intact", (int64_t)atHosts.Intact(), sent);
    PrintStage("received by the hosts, damaged", (int64_t)atHosts.Damaged(), sent);
    std::printf("  frames, hosts -> UDP peers:\n");
    PrintStage("clocked to the gateway by the hosts", (int64_t)frames, frames);
    PrintStage("good frames at the gateway (RecvdMessages)", (int64_t)good, frames);
    PrintStage("  lost: bytes dropped at the full receive rings (RecvDataQueueFullErrors)",
               (int64_t)(d.spi[0].recvRingFull + d.spi[1].recvRingFull), 0);
    PrintStage("  lost: CRC, format and length errors",
               (int64_t)(d.spi[0].crcErrors + d.spi[1].crcErrors + d.spi[0].formatErrors + d.spi[1].formatErrors +
                         d.spi[0].recvLengthErrors + d.spi[1].recvLengthErrors),
               frames);
    PrintStage("refused by the full router mailbox (not counted: the remainder)", (int64_t)good - (int64_t)toPeers,
               frames);
    PrintStage("taken by the router toward the peers", (int64_t)toPeers, frames);
    PrintStage("  of them for a port not open (UnknownUdpPortErrors)", (int64_t)d.unknownUdpPort, frames);
    PrintStage("  of them send errors (port table NumTxErrs)", (int64_t)(d.portTxErrors[0] + d.portTxErrors[1]),
               frames);
    PrintStage("sent by the UDP ports (port table NumTxMsgs)", (int64_t)(d.portTx[0] + d.portTx[1]), frames);
    PrintStage("received by the peers, intact", (int64_t)atPeersIntact, frames);
    PrintStage("received by the peers, damaged", (int64_t)atPeersDamaged, frames);
    for (const std::string& line : atHosts.TakeDamaged()) std::printf("  damaged: %s\n", line.c_str());
    for (auto& tally : peers.tally) {
        for (const std::string& line : tally.TakeDamaged()) std::printf("  damaged: %s\n", line.c_str());
    }
    // What the design's bounds let through each way in the flood's time, link by link: toward the
    // hosts the gates' one datagram per endpoint per pass and the transmit ring drained at the line
    // rate; toward the peers the receive ring's 8192 bytes and the mailbox's 64 messages a pass.
    double boundIn = 0, boundOut = 0;
    std::printf("  what the design lets through in %.1f s, by group (the least of each way's bounds):\n", floodWall);
    for (int g = 0; g < 2; ++g) {
        const double gates = kPorts * 1000 * floodWall, txRing = kLineRate / frameBytes * floodWall;
        const double in = std::min({(double)dgramsSent[g], gates, txRing});
        const double rxRing = std::floor(kRecvRing / frameBytes) * kPassesPerSecond * floodWall;
        const double mailbox = kMailbox * kPassesPerSecond * floodWall;
        const double out = std::min({(double)framesOf[g], rxRing, mailbox});
        std::printf("    group %d toward its host: %.0f of %llu datagrams sent (the gate, %d ports x 1 a ms: %.0f; the "
                    "transmit ring at the line rate: %.0f)\n",
                    g, in, (unsigned long long)dgramsSent[g], kPorts, gates, txRing);
        std::printf("    group %d toward its peers: %.0f of %llu frames clocked (the receive ring, %.0f frames a pass: "
                    "%.0f; the mailbox, 64 a pass: %.0f)\n",
                    g, out, (unsigned long long)framesOf[g], std::floor(kRecvRing / frameBytes), rxRing, mailbox);
        boundIn += in;
        boundOut += out;
    }
    verdicts.Judge((double)atHosts.Intact() >= kDeliveryTarget * boundIn, "flood: datagrams delivered to the hosts",
                   "%llu intact = %.1f %% of the %.0f the bounds let through, %.1f %% of the %llu sent (target: at "
                   "least %.0f %% of the bounds')",
                   (unsigned long long)atHosts.Intact(), boundIn > 0 ? 100 * (double)atHosts.Intact() / boundIn : 0.0,
                   boundIn, sent ? 100.0 * (double)atHosts.Intact() / (double)sent : 0.0, (unsigned long long)sent,
                   100 * kDeliveryTarget);
    verdicts.Judge((double)atPeersIntact >= kDeliveryTarget * boundOut, "flood: frames delivered to the peers",
                   "%llu intact = %.1f %% of the %.0f the bounds let through, %.1f %% of the %llu clocked (target: at "
                   "least %.0f %% of the bounds')",
                   (unsigned long long)atPeersIntact, boundOut > 0 ? 100 * (double)atPeersIntact / boundOut : 0.0,
                   boundOut, frames ? 100.0 * (double)atPeersIntact / (double)frames : 0.0, (unsigned long long)frames,
                   100 * kDeliveryTarget);
    const double routed = (double)d.routerTaken;
    std::printf("  vex2_app: %.3f cores in the flood, %.2f us CPU per message routed (a frame's line time: %.1f us)\n",
                appCpu / floodWall, routed > 0 ? 1e6 * appCpu / routed : 0.0, frameBytes / kLineRate * 1e6);
    const uint64_t damaged = atHosts.Damaged() + atPeersDamaged;
    verdicts.Judge(damaged == 0, "flood: every text intact",
                   "%llu damaged at the hosts, %llu at the peers; %llu and %llu intact ones a second time (target: "
                   "none damaged)",
                   (unsigned long long)atHosts.Damaged(), (unsigned long long)atPeersDamaged,
                   (unsigned long long)atHosts.Duplicates(), (unsigned long long)atPeersTwice);

    // Still routing: round trips on each group for a second.
    peers.echo = true;
    std::vector<double> after;
    uint64_t answered[2] = {0, 0};
    roundTrips(1, 1.0, after, answered);
    verdicts.Judge(answered[0] > 0 && answered[1] > 0, "still routing after the flood",
                   "%llu round trips on group 0, %llu on group 1 in 1 s (target: some on each)",
                   (unsigned long long)answered[0], (unsigned long long)answered[1]);
    const std::string pool = gw.Page("\x1b"
                                     "71",
                                     "Number of free BDs:");
    const bool poolShown = pool.find("Number of free BDs:") != std::string::npos;
    const uint64_t freeBds = Gateway::Value(pool, "Number of free BDs:");
    verdicts.Judge(poolShown && freeBds == 128, "every BD back in the pool", "%llu free BDs (target: 128)",
                   (unsigned long long)freeBds);
    const bool fatal = gw.Console().find("FATAL") != std::string::npos;
    verdicts.Judge(!fatal, "no fatal error", "%s", fatal ? "the console shows one" : "none on the console");
    const bool alive = gw.Running();
    verdicts.Judge(alive, "gateway still running", "%s", alive ? "yes" : "no");

    const std::string slipped = gwbench::SlippedLine(gw.Stop());
    if (!slipped.empty()) std::printf("%s\n", slipped.c_str());
    return verdicts.Finish();
}
