// Constant tables of the configuration module: the composition of the two groups and their
// default UDP port lists.
#pragma once
#include <stdint.h>

#include "commonapl.h"

const uint16_t NUM_OF_GROUPS = 2;
const uint16_t NUM_OF_SCIS_PER_GROUP = 2;
const uint16_t NUM_OF_SPIGATES = 2;
const uint16_t NUM_OF_IPGATES = 2;
const uint16_t NUM_OF_SCIGATES = 3;

// One member of a group: its source, the index of its gate in hSpiGate, hIpGate or hSciGate, and
// its hardware index (McSPI index, Ethernet interface index, UART index; 0 for the vex item).
struct GROUP_ITEM_T {
    SOURCES_E source;
    uint16_t objIndex;
    uint16_t phyIndex;
};

struct TAB_OF_GROUPS_T {
    GROUP_ITEM_T vex;  // the source stamped on the group's status messages
    GROUP_ITEM_T ip;
    GROUP_ITEM_T spi;
    uint8_t numOfScis;
    GROUP_ITEM_T listOfScis[NUM_OF_SCIS_PER_GROUP];  // in slot order
};

struct TAB_OF_DEFAULT_UDP_PORTS_T {
    uint16_t numOfUdpPorts;
    uint16_t listOfPorts[MAX_NUM_UDP_PORTS];  // network byte order
};

extern const TAB_OF_GROUPS_T tabOfGroups[NUM_OF_GROUPS];
extern const TAB_OF_DEFAULT_UDP_PORTS_T tabOfDefaultUdpPorts[NUM_OF_GROUPS];
