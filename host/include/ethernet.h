// Interface modes of the switch's ports (values only: no call).
#pragma once

enum ethernetMacType {
    ETHERNET_MAC_TYPE_MII = 0,
    ETHERNET_MAC_TYPE_RMII = 1,
    ETHERNET_MAC_TYPE_GMII = 2,
    ETHERNET_MAC_TYPE_RGMII = 3,
};
