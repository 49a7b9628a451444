// Ethernet interface control: the two external ports of the chip's switch, their interface modes,
// the network stack's interface table, discovery at start-up, the static address of an interface
// and the queries of the status message and the console.
#pragma once
#include <stdint.h>

#include "exmapl.h"

class Ethernet {
public:
    // MDIO addresses of the PHYs of switch ports 1 and 2.
    static const uint32_t EMAC_CPSW_PORT0_PHY_ADDR = 2;
    static const uint32_t EMAC_CPSW_PORT1_PHY_ADDR = 1;

    // Once, in main before the kernel starts: both ports to RGMII, the driver's port configuration
    // and the interface table.
    static void Init();
    // The "main" task, first thing: returns once the stack knows both interfaces; fatal after 1 s.
    static void DiscoverDevices();
    static uint16_t GetNumOfDevices();
    static ERROR_CODES_E GetConfigIndex(uint32_t ethIndex, uint32_t* configIndexPtr);
    static void RemoveIpsFromDevice(uint32_t ethIndex);
    static ERROR_CODES_E AddIpToDevice(uint32_t ethIndex, uint32_t ipAddr, uint32_t netMask, uint32_t gatewayIpAddr,
                                       const char* domain);
    // A capacity below 6 is fatal.
    static void GetMacAddr(uint32_t ethIndex, uint32_t capacity, uint8_t* macAddr);
    static ERROR_CODES_E GetDeviceName(uint32_t ethIndex, uint32_t capacity, uint8_t* deviceName);
    static ERROR_CODES_E GetDeviceMtu(uint32_t ethIndex, uint16_t& mtu);
    static ERROR_CODES_E GetDeviceSpeed(uint32_t ethIndex, uint32_t& autoNegociate, uint32_t& speed, uint32_t& duplex);
    // A macMode above 3, or a port other than 1 or 2, is fatal.
    static void CpswPortMacModeSelect(uint32_t ethIndex, uint32_t macMode);
};
