/*
 * Reads the gateway's console pages into a Counters snapshot and subtracts two snapshots to give
 * the traffic in between. ReadCounters types the keys of each SPI page, the router page and the
 * stack's UDP page, and takes each labelled value. It then reads the UDP port table until both
 * groups show all their rows, and sums the table's columns by group. A missing label or a short
 * table clears complete, and a difference is complete only when both readings were. PrintStage
 * prints one row of the resulting table.
 */
#include "counters.h"

#include <cstdio>
#include <string>

namespace gwbench {

// The fields are unsigned and subtracted one by one, so a counter that is lower than in `before`
// wraps to a huge value rather than going negative.
Counters Counters::operator-(const Counters& b) const {
    Counters d = *this;
    for (int i = 0; i < 2; ++i) {
        LinkCounters& l = d.spi[i];
        const LinkCounters& o = b.spi[i];
        l.recvd -= o.recvd;
        l.sent -= o.sent;
        l.recvRingFull -= o.recvRingFull;
        l.sendRingFull -= o.sendRingFull;
        l.recvLengthErrors -= o.recvLengthErrors;
        l.sendLengthErrors -= o.sendLengthErrors;
        l.formatErrors -= o.formatErrors;
        l.crcErrors -= o.crcErrors;
        d.portRx[i] -= b.portRx[i];
        d.portRxErrors[i] -= b.portRxErrors[i];
        d.portTx[i] -= b.portTx[i];
        d.portTxErrors[i] -= b.portTxErrors[i];
    }
    d.routerTaken -= b.routerTaken;
    d.unknownUdpPort -= b.unknownUdpPort;
    d.udpRecvTotal -= b.udpRecvTotal;
    d.udpRecvFull -= b.udpRecvFull;
    d.udpSendTotal -= b.udpSendTotal;
    d.complete = complete && b.complete;
    return d;
}

namespace {

// The rows of the UDP port table under each group's address line: sums of the received, receive
// error, sent and send error columns, and how many rows each group had.
struct PortTable {
    uint64_t rx[2] = {}, rxErrors[2] = {}, tx[2] = {}, txErrors[2] = {};
    int rows[2] = {};
};

// A line made of a group's address and a colon starts that group's rows. Lines before any such
// header are passed over, and so is any line that does not parse to exactly seven numbers. lastRx
// and lastTx are read but not summed.
PortTable ParsePortTable(const std::string& page) {
    PortTable t;
    const std::string heads[2] = {Gateway::Address(0) + ":", Gateway::Address(1) + ":"};
    int group = -1;
    size_t at = 0;
    while (at < page.size()) {
        size_t end = page.find('\n', at);
        if (end == std::string::npos) break;  // a row counts once its line has ended
        std::string line = page.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line == heads[0] || line == heads[1]) {
            group = line == heads[0] ? 0 : 1;
            continue;
        }
        long long port, rx, rxErr, lastRx, tx, txErr, lastTx;
        if (group >= 0 && std::sscanf(line.c_str(), "%lld %lld %lld %lld %lld %lld %lld", &port, &rx, &rxErr, &lastRx,
                                      &tx, &txErr, &lastTx) == 7) {
            // The columns are printed signed; a count past 2^31 shows as negative.
            t.rx[group] += (uint32_t)rx;
            // For example, a count printed as -2147483648 becomes 2147483648 once it is cast to 32
            // bits.
            t.rxErrors[group] += (uint32_t)rxErr;
            t.tx[group] += (uint32_t)tx;
            t.txErrors[group] += (uint32_t)txErr;
            // rows counts the parsed rows, which ReadCounters compares with kPorts.
            t.rows[group]++;
        }
    }
    return t;
}

}  // namespace

Counters ReadCounters(Gateway& gw) {
    Counters c;
    c.complete = true;
    // Each lookup also records whether the label was on the page at all, because Value gives 0
    // both for a zero and for a missing row.
    auto has = [&c](const std::string& page, const char* label) {
        c.complete = c.complete && page.find(label) != std::string::npos;
        return Gateway::Value(page, label);
    };
    for (int i = 0; i < 2; ++i) {
        // The two links' pages take different keys, and each page is read until its CrcErrors row
        // has come with the rest of its line.
        const std::string page = gw.Page(i == 0 ? "\x1b"
                                                  "51"
                                                : "2",
                                         "CrcErrors:");
        LinkCounters& l = c.spi[i];
        l.recvd = has(page, "RecvdMessages:");
        l.sent = has(page, "SentMessages:");
        l.recvRingFull = has(page, "RecvDataQueueFullErrors:");
        l.sendRingFull = has(page, "SendDataQueueFullErrors:");
        l.recvLengthErrors = has(page, "RecvdMsgLengthErrors:");
        l.sendLengthErrors = has(page, "SendMsgLengthErrors:");
        l.formatErrors = has(page, "PacketFormatErrors:");
        l.crcErrors = has(page, "CrcErrors:");
    }
    const std::string router = gw.Page("\x1b"
                                       "61",
                                       "UnknownUdpPortErrors:");
    c.routerTaken = has(router, "MsgsToRoute:");
    c.unknownUdpPort = has(router, "UnknownUdpPortErrors:");
    const std::string udp = gw.Page("\x1b"
                                    "34",
                                    "RecvNoPortB:");
    c.udpRecvTotal = has(udp, "RecvTotal:");
    c.udpRecvFull = has(udp, "RecvFull:");
    c.udpSendTotal = has(udp, "SendTotal:");
    // The port table has no single last row to wait for, so each partial page is parsed again
    // until both groups show kPorts rows, or the page time runs out.
    const PortTable t =
        ParsePortTable(gw.PageUntil("\x1b"
                                    "35",
                                    [](const std::string& page) {
                                        const PortTable p = ParsePortTable(page);
                                        return p.rows[0] == Gateway::kPorts && p.rows[1] == Gateway::kPorts;
                                    }));
    for (int g = 0; g < 2; ++g) {
        c.portRx[g] = t.rx[g];
        c.portRxErrors[g] = t.rxErrors[g];
        c.portTx[g] = t.tx[g];
        c.portTxErrors[g] = t.txErrors[g];
        // A table still short when the wait ends leaves complete false.
        c.complete = c.complete && t.rows[g] == Gateway::kPorts;
    }
    return c;
}

void PrintStage(const char* what, int64_t n, uint64_t of) {
    // For example, n 250 of 1000 prints 250 and 25.000 %; with `of` 0 only the count is printed.
    std::printf("    %-86s %10lld", what, (long long)n);
    if (of) std::printf("  %7.3f %%", 100.0 * (double)n / (double)of);
    std::printf("\n");
}

}  // namespace gwbench
