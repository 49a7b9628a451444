// Constant tables of the configuration module.
#include "configapldata.h"

// Serial line 1 is hSciGate[0] on UART 1, line 2 hSciGate[1] on UART 2, line 3 hSciGate[2] on UART 3.
const TAB_OF_GROUPS_T tabOfGroups[NUM_OF_GROUPS] = {
    {{SOURCE_VEX1, 0, 0},
     {SOURCE_ETH0, 0, 0},
     {SOURCE_SPI1, 0, 0},
     2,
     {{SOURCE_SCI1, 0, 1}, {SOURCE_SCI2, 1, 2}}},
    {{SOURCE_VEX2, 0, 0},
     {SOURCE_ETH1, 1, 1},
     {SOURCE_SPI2, 1, 1},
     1,
     {{SOURCE_SCI3, 2, 3}, {SOURCE_NONE, 0, 0}}},
};

// Port numbers in network byte order: the bytes in memory are the bytes on the wire.
#define NET_PORT(p) ((uint16_t)((((p) & 0xFFu) << 8) | (((p) >> 8) & 0xFFu)))

// 2010 and 2011 are the serial lines' ports and are absent.
#define DEFAULT_PORTS                                                                                  \
    {15,                                                                                               \
     {NET_PORT(2000), NET_PORT(2001), NET_PORT(2002), NET_PORT(2003), NET_PORT(2004), NET_PORT(2005),  \
      NET_PORT(2006), NET_PORT(2007), NET_PORT(2008), NET_PORT(2009), NET_PORT(2012), NET_PORT(2013),  \
      NET_PORT(2014), NET_PORT(2015), NET_PORT(53300), 0, 0, 0}}

const TAB_OF_DEFAULT_UDP_PORTS_T tabOfDefaultUdpPorts[NUM_OF_GROUPS] = {DEFAULT_PORTS, DEFAULT_PORTS};
