// Constant tables of the configuration module.
#include "configapldata.h"

// Serial line 1 is hSciGate[0] on UART 1, line 2 hSciGate[1] on UART 2, line 3 hSciGate[2] on UART 3.
const TAB_OF_GROUPS_T tabOfGroups[NUM_OF_GROUPS] = {
    {{SOURCE_VEX1, 0, 0}, {SOURCE_ETH0, 0, 0}, {SOURCE_SPI1, 0, 0}, 2, {{SOURCE_SCI1, 0, 1}, {SOURCE_SCI2, 1, 2}}},
    {{SOURCE_VEX2, 0, 0}, {SOURCE_ETH1, 1, 1}, {SOURCE_SPI2, 1, 1}, 1, {{SOURCE_SCI3, 2, 3}, {SOURCE_NONE, 0, 0}}},
};

// The default ports, held as on the wire; 2010 and 2011 are the serial lines' ports and are absent.
#define DEFAULT_PORTS                                                                                                \
    {                                                                                                                \
        15, {                                                                                                        \
            SwapPortBytes(2000), SwapPortBytes(2001), SwapPortBytes(2002), SwapPortBytes(2003), SwapPortBytes(2004), \
                SwapPortBytes(2005), SwapPortBytes(2006), SwapPortBytes(2007), SwapPortBytes(2008),                  \
                SwapPortBytes(2009), SwapPortBytes(2012), SwapPortBytes(2013), SwapPortBytes(2014),                  \
                SwapPortBytes(2015), SwapPortBytes(53300), 0, 0, 0                                                   \
        }                                                                                                            \
    }

const TAB_OF_DEFAULT_UDP_PORTS_T tabOfDefaultUdpPorts[NUM_OF_GROUPS] = {DEFAULT_PORTS, DEFAULT_PORTS};
