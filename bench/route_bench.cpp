// Figures of the whole gateway in real time: vex2_app as its own process (inside a network
// namespace of this program's own when it may make one, else on the shared lo), a host on each SPI
// link socket and UDP peers on lo.
//  1. latency: each host sends one message at a time to a UDP echo peer of its group and waits for
//     the answer (host -> SPI -> router -> UDP -> peer -> UDP -> router -> SPI -> host), both
//     groups at once; median and 99th percentile against the design bound, the sum of the poll
//     periods on the way (the "dured" pass 10 ms, the "ipgate" poll 1 ms, the router's wait 0):
//     the longest a message waits for them, where on average it waits half;
//  2. messages per second: the same with 32 messages in flight per host, spread over the group's 18
//     ports (under two per port, so the gate's one datagram per endpoint per 1 ms pass is not what
//     bounds it: the window is, 32 per round trip);
//  3. flood: datagrams on every open port of both groups and frames from both hosts for 30 s
//     (FLOOD_SECONDS), each text one that carries its own check, and each one that arrives is
//     checked (target: none damaged); then the gateway must still route on both groups, have
//     raised no fatal error and hold 128 free BDs. Prints what was sent, what arrived and where
//     the rest was dropped, from the gateway's counters read before and after (a loss nobody
//     counts, the router mailbox's refused post, shows as the remainder).
//
// Usage: route_bench [FLOOD_SECONDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_support.h"
#include "hostproto/dured_codec.h"
#include "group_config.h"
#include "net_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using gwbench::Gateway;
using gwbench::Now;
using gwbench::Percentile;
using gwbench::PrintStage;
using gwbench::UdpSocket;
using nettest::HostIp;
constexpr int kPorts = Gateway::kPorts;
constexpr uint16_t kFirstPort = Gateway::kFirstPort;
constexpr size_t kFloodText = 64;
// The flood's streams: the datagrams to port p of group g are stream g * 18 + p, the frames of
// host g stream kFrameStream + g, numbered in turn over the group's ports.
constexpr uint16_t kFrameStream = 100;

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
    const double boundMs = 10.0 + 1.0 + 0.0;
    std::printf("latency host -> UDP peer -> host, one message at a time on both groups: %zu round trips, %.0f/s\n"
                "  median %.2f ms, p99 %.2f ms, max %.2f ms; design bound %.1f ms (the longest waits: dured pass 10 + "
                "ipgate poll 1 + router wait 0)\n",
                rtts.size(), rate1, Percentile(rtts, 0.5), Percentile(rtts, 0.99), Percentile(rtts, 1.0), boundMs);
    verdicts.Judge(!rtts.empty() && Percentile(rtts, 0.99) <= boundMs + 2, "latency p99",
                   "%.2f ms over %zu round trips (target: at most %.1f ms, the design bound + 2)",
                   Percentile(rtts, 0.99), rtts.size(), boundMs + 2);
    std::vector<double> rtts32;
    double rate32 = roundTrips(32, 5.0, rtts32, nullptr);
    // 32 in flight over the group's 18 ports: under 2 per port, so the gate's one datagram per
    // endpoint per 1 ms pass is not the bound; the window is: 32 per round trip.
    std::printf(
        "messages per second with 32 in flight per host, spread over the group's %d ports: %.0f round trips/s "
        "(%.0f messages/s through the router), median %.2f ms, p99 %.2f ms\n"
        "  bound: the window, 2 x 32 per median round trip = %.0f round trips/s (the ports' bound, one datagram "
        "per endpoint per 1 ms pass, is 2 x %d000/s)\n",
        kPorts, rate32, 2 * rate32, Percentile(rtts32, 0.5), Percentile(rtts32, 0.99),
        2 * 32 / (Percentile(rtts32, 0.5) / 1000), kPorts);

    // 3: the flood. The peers stop echoing; they send on every port, the hosts send frames; both
    // sides check what they receive.
    peers.echo = false;
    gwbench::CheckAtHosts(gw, atHosts, flooding);
    const gwbench::Counters before = gw.ReadCounters();
    flooding = true;
    peers.checking = true;
    std::atomic<bool> stopFlood{false};
    std::atomic<uint64_t> dgramsSent{0};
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
                        ++dgramsSent;
                }
            }
            ++seq;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // The frames each host has queued, and the sizes of the last ones, so that what was still queued
    // at the end (never clocked) can be taken off.
    uint64_t framesQueued[2] = {0, 0};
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
    // What the hosts still had queued was never clocked to the gateway: the last frames, the first
    // of them perhaps in part (the gateway then finds a frame cut short).
    uint64_t frames = 0;
    for (int g = 0; g < 2; ++g) {
        size_t dropped = hosts[g].DropPending();
        uint64_t unsent = 0;
        while (dropped > 0 && !lastSizes[g].empty()) {
            dropped -= std::min(dropped, lastSizes[g].back());
            lastSizes[g].pop_back();
            ++unsent;
        }
        frames += framesQueued[g] - unsent;
    }
    // Until nothing more has arrived for 500 ms (10 s at most).
    gwbench::WaitQuiet([&] { return atHosts.Total() + peers.tally[0].Total() + peers.tally[1].Total(); }, 0.5, 10);
    const gwbench::Counters d = gw.ReadCounters() - before;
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

    // What bounds the flood: each way crosses a link of 1 152 000 bytes/s, and the way in also the
    // gates' one datagram per endpoint per 1 ms pass.
    const double frameBytes = (double)dured::Frame(dured::Message{0, 0, 0, 0, Bytes(kFloodText, 0x55)}).size();
    std::printf("flood for %d s: datagrams on all %d ports of both groups and frames from both hosts, %zu-byte texts\n"
                "  bound: both links carry at most %.0f frames/s of this size each way; the gates take at most "
                "%d datagrams/s\n",
                floodSeconds, 2 * kPorts, kFloodText, 2 * 1152000 / frameBytes, 2 * kPorts * 1000);
    // The router's count covers both ways: what it sent toward the peers is the ports' sends, their
    // send errors and the messages for a port not open; the rest went toward the hosts.
    const uint64_t sent = dgramsSent, atPorts = d.portRx[0] + d.portRx[1];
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
