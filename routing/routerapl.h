// The router: the one consumer of the router mailbox. It hands the hosts' configuration messages
// to the configuration module until both groups are configured, then routes every message by its
// source and destination port.
#pragma once
#include <stdint.h>

#include <xdc/std.h>

#include "bdapl.h"

struct ROUTER_STATS_T {
    uint32_t routerState;                // 0 configuration phase, 1 steady phase
    uint32_t numOfMsgsToRoute;           // BDs taken from the mailbox
    uint32_t numOfMsgFormatErrors;       // malformed messages to the configuration port
    uint32_t numOfUnknownUdpPortErrors;  // host messages for a UDP port that is not open
};

class Router {
private:
    static void WorkerTask(UArg a0, UArg a1);
    static void ConfigLoop();
    static void SteadyLoop();
    static void ProcessVexMessage(BD* bd);

public:
    // Once, from the "main" task after Config::Init: the test points, the counters, the task.
    static void Init();
    static void GetStats(ROUTER_STATS_T& stats);
    // Zeroes the counters, not the state.
    static void ResetStats();
};
