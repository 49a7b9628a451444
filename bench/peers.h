// The UDP peers of both groups, and the check of what the gateway's hosts receive: texts that
// carry their own check, each checked where it arrives.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "gateway.h"
#include "text_tally.h"

namespace gwbench {

// A socket on each of the 18 ports of group g at an address of the group's subnet, addr[g], read by
// a thread of their own. While `checking` holds, each datagram is checked into tally[g] as a text
// of stream `streamBase` + g, whose number modulo 18 gives the port it belongs to; while `echo`
// holds, it is sent back.
class Peers {
public:
    explicit Peers(uint16_t streamBase, bool echo = false);
    ~Peers();
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    std::string addr[2];
    int fds[2][Gateway::kPorts];
    TextTally tally[2];
    std::atomic<bool> echo, checking{true};

private:
    void Read();

    // A datagram's receiver and what belongs there, by group and port, made once.
    std::string where_[2][Gateway::kPorts];
    TextTally::Expected expected_[2][Gateway::kPorts];
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Has both hosts of `gw` check, while `on` holds, each message into `tally` as a text of stream
// g * 18 + p for the host of group g and port 5000 + p: what a sender sends to that port of that
// group. The configuration's statuses are left out.
void CheckAtHosts(Gateway& gw, TextTally& tally, const std::atomic<bool>& on);

}  // namespace gwbench
