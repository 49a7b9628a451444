// The IP gate: one Ethernet interface as a gate of the router, with its static address, its
// multicast groups and up to 18 UDP endpoints that its "ipgate" task polls every millisecond.
#pragma once
#include <stdint.h>

#include <xdc/std.h>

#include "bdapl.h"
#include "commonapl.h"
#include "exmapl.h"
#include "udpapl.h"

struct IPGATE_CONFIG_T {
    SOURCES_E source;   // SOURCE_ETH0 or SOURCE_ETH1
    uint32_t ethIndex;  // 0 or 1
    uint32_t netMask;   // network byte order
    uint32_t ipAddr;    // network byte order; every endpoint binds to it
    uint32_t gatewayIpAddr;
    uint32_t numOfMultiAddrs;  // 0 to MAX_NUM_MULTI_ADDR
    uint32_t listOfMultiAddrs[MAX_NUM_MULTI_ADDR];
};

class IpGate {
public:
    // In the router task, once per group. More than 8 multicast groups, a refused address and a
    // task that cannot be created are fatal.
    explicit IpGate(IPGATE_CONFIG_T params);
    // A 19th endpoint, or an endpoint that fails to open, is fatal.
    void OpenUdpPort(uint16_t port);
    ERROR_CODES_E GetUdpPortIndex(uint16_t port, uint32_t& portIndex);
    // A portIndex not below the number of endpoints is fatal.
    ERROR_CODES_E SendUdpPort(uint32_t portIndex, BD* bd);
    ERROR_CODES_E SendUdp(BD* bd);
    void GetConfig(IPGATE_CONFIG_T& params) const;
    // A portIndex not below the number of endpoints is fatal.
    void GetStatsUdpPort(uint32_t portIndex, UDP_STATS_T& stats) const;
    void ResetStatsUdp();

    uint32_t GetEthIndex() const { return ethIndex; }
    uint32_t GetIpAddr() const { return ipAddr; }
    uint16_t GetNumOfUdpPorts() const { return (uint16_t)numOfUdpPorts; }

    static void RecvMessageHandler(BD* bd);
    static void WorkerTask(UArg a0, UArg a1);

private:
    IpGate(const IpGate&);
    IpGate& operator=(const IpGate&);

    const SOURCES_E source;
    const uint32_t ethIndex;
    const uint32_t netMask;
    const uint32_t ipAddr;
    const uint32_t gatewayIpAddr;
    const uint32_t numOfMultiAddrs;
    uint32_t listOfMultiAddrs[MAX_NUM_MULTI_ADDR];
    uint32_t numOfUdpPorts;
    UDP* udpSet[MAX_NUM_UDP_PORTS];
};
