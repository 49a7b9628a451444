#include "peers.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "hostproto/config_msg.h"
#include "net_support.h"
#include "network.h"

namespace gwbench {

// Runs the UDP peers of both groups and checks what the gateway's hosts receive. The constructor
// binds one socket per group and port and fills the where_ and expected_ tables. Only then does it
// start the reader thread, which polls every socket and, as checking and echo say, tallies and
// echoes each datagram. CheckAtHosts gives each host a callback that tallies its messages against
// stream g * kPorts + p.
Peers::Peers(uint16_t streamBase, bool echoing) : addr{nettest::Loopback(50), nettest::Loopback(150)}, echo(echoing) {
    for (int g = 0; g < 2; ++g) {
        for (int p = 0; p < Gateway::kPorts; ++p) {
            fds[g][p] = UdpSocket(addr[g], (uint16_t)(Gateway::kFirstPort + p));
            where_[g][p] =
                "UDP peer of group " + std::to_string(g) + ", port " + std::to_string(Gateway::kFirstPort + p);
            const uint16_t stream = (uint16_t)(streamBase + g);
            // A datagram belongs to this socket when it is of the group's stream and its sequence
            // number modulo kPorts is p: with 18 ports, sequence 40 belongs to port 4.
            expected_[g][p] = [stream, p](uint16_t s, uint32_t seq) {
                return s == stream && (int)(seq % Gateway::kPorts) == p;
            };
        }
    }
    reader_ = std::thread([this] { Read(); });
}

Peers::~Peers() {
    // The reader sees stop_ within its 50 ms poll timeout, so the join returns before the sockets
    // it polls are closed.
    stop_ = true;
    reader_.join();
    for (auto& group : fds)
        for (int fd : group) close(fd);
}

void Peers::Read() {
    std::vector<pollfd> polls;
    for (auto& group : fds)
        for (int fd : group) polls.push_back({fd, POLLIN, 0});
    uint8_t buf[2048];
    while (!stop_) {
        if (poll(polls.data(), polls.size(), 50) <= 0) continue;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN)) continue;
            // The pollfds follow fds group by group, so i maps back: with 18 ports, i = 20 is
            // group 1, port 2.
            const size_t g = i / Gateway::kPorts, p = i % Gateway::kPorts;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n;
            // MSG_DONTWAIT takes every datagram queued on this socket and stops when none is left,
            // so one socket never blocks the others' turn.
            while ((n = recvfrom(polls[i].fd, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr*)&from, &len)) > 0) {
                if (checking) tally[g].Add(buf, (size_t)n, where_[g][p], expected_[g][p]);
                if (echo) sendto(polls[i].fd, buf, (size_t)n, 0, (sockaddr*)&from, len);
            }
        }
    }
}

void CheckAtHosts(Gateway& gw, TextTally& tally, const std::atomic<bool>& on) {
    for (int g = 0; g < 2; ++g) {
        // By the port's place among the group's; one outside them is named as its message comes.
        std::vector<std::string> where;
        std::vector<TextTally::Expected> expected;
        for (int p = 0; p < Gateway::kPorts; ++p) {
            where.push_back("host of group " + std::to_string(g) + ", port " + std::to_string(Gateway::kFirstPort + p));
            expected.push_back([want = g * Gateway::kPorts + p](uint16_t stream, uint32_t) { return stream == want; });
        }
        gw.hosts[g].SetOnMessage(
            [&tally, &on, g, where = std::move(where), expected = std::move(expected)](const dured::Message& m) {
                // p can be negative or past kPorts for a port outside the group's, which the else
                // branch names as it comes.
                if (!on || m.destPort == vexcfg::kPortConfig) return;
                const int p = m.destPort - Gateway::kFirstPort;
                if (p >= 0 && p < Gateway::kPorts) {
                    tally.Add(m.text, where[(size_t)p], expected[(size_t)p]);
                } else {
                    tally.Add(m.text, "host of group " + std::to_string(g) + ", port " + std::to_string(m.destPort),
                              [want = g * Gateway::kPorts + p](uint16_t stream, uint32_t) { return stream == want; });
                }
            });
    }
}

}  // namespace gwbench
