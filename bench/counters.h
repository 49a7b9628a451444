// The gateway's counters on its console pages that say where a message went (the SPI pages, the
// router page, the stack's UDP counters and the table of UDP ports), and the rows of a table of
// where messages went. Differences of two readings give the traffic in between.
#pragma once
#include <cstdint>

#include "gateway.h"

namespace gwbench {

struct LinkCounters {
    uint64_t recvd = 0, sent = 0, recvRingFull = 0, sendRingFull = 0, recvLengthErrors = 0, sendLengthErrors = 0,
             formatErrors = 0, crcErrors = 0;
};
struct Counters {
    LinkCounters spi[2];
    uint64_t routerTaken = 0, unknownUdpPort = 0;
    uint64_t udpRecvTotal = 0, udpRecvFull = 0, udpSendTotal = 0;  // the stack's, both interfaces
    uint64_t portRx[2] = {}, portRxErrors[2] = {}, portTx[2] = {}, portTxErrors[2] = {};  // by group
    bool complete = false;                                                                // every page came whole
    Counters operator-(const Counters& before) const;
};

// Reads them from the console pages of `gw`.
Counters ReadCounters(Gateway& gw);

// One row of a table of where messages went: `what`, the count and its share of `of` (none when
// `of` is 0).
void PrintStage(const char* what, int64_t n, uint64_t of);

}  // namespace gwbench
