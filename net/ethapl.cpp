// Ethernet interface control. ethIndex 0 is switch port 1, PHY 2, stack interface 1, "eth0";
// ethIndex 1 is switch port 2, PHY 1, stack interface 2, "eth1".
static const char* const _MODULE_ = "../ethapl";

#include "ethapl.h"

#include <string.h>

#include <ethernet.h>
#include <hw_types.h>
#include <platform_hooks.h>
#include <ti/board/enetphy.h>
#include <ti/drv/emac/emac_drv.h>
#include <ti/ndk/netmain.h>
#include <ti/sysbios/knl/Clock.h>

#include "commonapl.h"
#include "dcapl.h"

namespace {

// Registers the code reads and writes directly: the interface-selection register that both ports
// share, and a low and a high word per port from which GetMacAddr builds the MAC address.
const uint32_t CTRL_GMII_SEL = 0x44E10650;
const uint32_t CTRL_MAC_ID0_LO = 0x44E10630;
const uint32_t CTRL_MAC_ID0_HI = 0x44E10634;
const uint32_t CTRL_MAC_ID1_LO = 0x44E10638;
const uint32_t CTRL_MAC_ID1_HI = 0x44E1063C;

// Mode codes of the interface-selection register; GMII shares the MII code.
const uint32_t kModeCode[4] = {0, 1, 0, 2};
// The error line of a bad port, by mode.
const uint32_t kBadPortLine[4] = {614, 633, 614, 652};

// One query of the stack about the interface of `ethIndex`, selected by index (an empty name).
ERROR_CODES_E InterfaceQuery(uint32_t ethIndex, uint32_t command, void* buffer, uint32_t size) {
    // Fails without asking the stack when the stack does not list this interface, and any nonzero
    // ioctl result, of either sign, becomes EC_FAIL.
    uint32_t configIndex;
    if (Ethernet::GetConfigIndex(ethIndex, &configIndex) == EC_FAIL) return EC_FAIL;
    NIMU_IF_REQ ifReq;
    mmZeroInit(&ifReq, sizeof(ifReq));
    ifReq.name[0] = 0;
    ifReq.index = configIndex;
    if (NIMUIoctl(command, &ifReq, buffer, size) != 0) return EC_FAIL;
    return EC_SUCCESS;
}

}  // namespace

void Ethernet::Init() {
    // ethIndex 0 and 1 become switch ports 1 and 2 inside CpswPortMacModeSelect; both land in the
    // one selection register, each in its own bits.
    CpswPortMacModeSelect(0, ETHERNET_MAC_TYPE_RGMII);
    CpswPortMacModeSelect(1, ETHERNET_MAC_TYPE_RGMII);

    // Starts from the driver's defaults for instance 0 and overrides only the port count and the
    // two PHY addresses, so every other default stays.
    EMAC_HwAttrs_V4 cfg;
    EMAC_socGetInitCfg(0, &cfg);
    cfg.numPorts = 2;
    cfg.port[0].phy_addr = EMAC_CPSW_PORT0_PHY_ADDR;
    cfg.port[1].phy_addr = EMAC_CPSW_PORT1_PHY_ADDR;
    EMAC_socSetInitCfg(0, &cfg);

    // Entry 2, with a NULL init, ends the table: NC_NetStart calls each init in turn and stops at
    // the first NULL.
    NIMUDeviceTable[0].init = CpswEmacInit;
    NIMUDeviceTable[1].init = CpswEmacInit;
    NIMUDeviceTable[2].init = NULL;
}

void Ethernet::CpswPortMacModeSelect(uint32_t ethIndex, uint32_t macMode) {
    // The register is read first so the other port's bits survive the write; a macMode above RGMII
    // is fatal before it can index the four-entry tables.
    uint32_t value = HW_RD_REG32(CTRL_GMII_SEL);
    if (macMode > ETHERNET_MAC_TYPE_RGMII) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 657);
    uint32_t port = ethIndex + 1;
    if (port == 1) {
        // Port 1 clears bits 0, 1, 4 and 6 and puts the mode code in bits 0 and 1; port 2 clears
        // bits 2, 3, 5 and 7 and shifts the code into bits 2 and 3. For example, a code of 2 sets
        // 0x02 for port 1 and 0x08 for port 2.
        value = (value & ~0x53u) | kModeCode[macMode];
    } else if (port == 2) {
        value = (value & ~0xACu) | (kModeCode[macMode] << 2);
    } else {
        // The reported line depends on the mode and comes from kBadPortLine.
        exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, kBadPortLine[macMode]);
    }
    HW_WR_REG32(CTRL_GMII_SEL, value);
}

void Ethernet::DiscoverDevices() {
    // Ticks in one second: the tick period is in microseconds, so a 1000 µs tick gives 1000. The
    // unsigned difference below stays right across a wrap of the tick count.
    uint32_t ticksInterval = 1000000 / ti_sysbios_knl_Clock_tickPeriod__C;
    uint32_t ticksStart = ti_sysbios_knl_Clock_getTicks__E();
    uint16_t numOfDevices;
    // Polls without sleeping until the count equals NUM_NIMU_DEVICES; a failed count reads as 0
    // and keeps it waiting, and more than one second of waiting is fatal.
    for (;;) {
        numOfDevices = GetNumOfDevices();
        if (numOfDevices == NUM_NIMU_DEVICES) break;
        if (ti_sysbios_knl_Clock_getTicks__E() - ticksStart > ticksInterval) {
            exmFatalError(EC_ERROR_ETH_DISCOVER, _MODULE_, _MODULE_, 144);
        }
    }
    dcPrintf("%d Ethernet interfaces detected:", numOfDevices);
    uint8_t deviceName[20];
    // Only names that resolve are printed; a failed lookup is skipped with no message.
    for (uint32_t ethIndex = 0; ethIndex < NUM_NIMU_DEVICES; ++ethIndex) {
        if (GetDeviceName(ethIndex, sizeof(deviceName), deviceName) == EC_SUCCESS) dcPrintf(" %s", deviceName);
    }
    dcPrint("\n");
}

uint16_t Ethernet::GetNumOfDevices() {
    uint16_t count = 0;
    // A negative result is printed and reported as 0 devices, which makes GetConfigIndex fail for
    // every ethIndex.
    int result = NIMUIoctl(NIMU_GET_NUM_NIMU_OBJ, NULL, &count, sizeof(count));
    if (result < 0) {
        dcPrintf("ERROR: Failed to get the number of Ethernet interfaces, %d\n", result);
        return 0;
    }
    return count;
}

ERROR_CODES_E Ethernet::GetConfigIndex(uint32_t ethIndex, uint32_t* configIndexPtr) {
    uint16_t numOfDevices = GetNumOfDevices();
    if (numOfDevices <= ethIndex) return EC_FAIL;
    uint16_t* indexes = (uint16_t*)mmAlloc(2u * numOfDevices);
    if (indexes == NULL) exmFatalError(EC_ERROR_MEMORY_ALLOCATION, _MODULE_, _MODULE_, 446);
    ERROR_CODES_E result = EC_FAIL;
    int ioctlResult = NIMUIoctl(NIMU_GET_ALL_INDEX, NULL, indexes, 2u * numOfDevices);
    if (ioctlResult != 0) {
        dcPrintf("ERROR: Failed to get information about Ethernet interfaces, %d\n", ioctlResult);
    } else {
        // The config index is always ethIndex + 1 (ethIndex 1 looks for 2), so the search only
        // confirms that the stack lists it; the table is freed whether or not it is found.
        for (uint16_t i = 0; i < numOfDevices; ++i) {
            if (indexes[i] == ethIndex + 1) {
                *configIndexPtr = ethIndex + 1;
                result = EC_SUCCESS;
                break;
            }
        }
    }
    mmFree(indexes);
    return result;
}

void Ethernet::RemoveIpsFromDevice(uint32_t ethIndex) {
    uint32_t configIndex;
    if (GetConfigIndex(ethIndex, &configIndex) == EC_FAIL) return;
    dcPrintf("Removing all current static IP configuration entries from eth%u.\n", ethIndex);
    // Each pass fetches the first remaining address entry of the interface and removes it, until
    // the stack reports no entry left.
    for (;;) {
        HANDLE hCfgEntry = NULL;
        int result = CfgGetEntry(NULL, CFGTAG_IPNET, configIndex, 1, &hCfgEntry);
        if (result < 0) {
            dcPrintf("ERROR: Failed getting handle of a static IP configuration, %d\n", result);
            return;
        }
        if (result == 0) return;
        result = CfgRemoveEntry(NULL, hCfgEntry);
        if (result < 0) {
            // The same entry would be found and refused again: searching on would never end.
            dcPrintf("ERROR: Failed to remove a static IP configuration, %d\n", result);
            return;
        }
    }
}

ERROR_CODES_E Ethernet::AddIpToDevice(uint32_t ethIndex, uint32_t ipAddr, uint32_t netMask, uint32_t gatewayIpAddr,
                                      const char* domain) {
    uint32_t configIndex;
    if (GetConfigIndex(ethIndex, &configIndex) == EC_FAIL) return EC_FAIL;
    dcPrintf("Adding IP configurations to ETH%u.\n", ethIndex);

    CI_IPNET ipNet;
    mmZeroInit(&ipNet, sizeof(ipNet));
    ipNet.IPAddr = ipAddr;
    ipNet.IPMask = netMask;
    // strcpy copies domain with no length check, so it must fit CI_IPNET's Domain field together
    // with its terminator.
    strcpy(ipNet.Domain, domain);
    int result = CfgAddEntry(NULL, CFGTAG_IPNET, configIndex, 0, sizeof(ipNet), &ipNet, NULL);
    // -1 to -99: not added; -100 and below: added, but the stack could not put the address on the
    // interface, which leaves the interface without it just the same.
    if (result < 0) {
        dcPrintf("ERROR: Failed to add a static IP configuration entry, %d\n", result);
        return EC_FAIL;
    }

    // A default route (destination and mask 0) through gatewayIpAddr; its result is not checked,
    // so a refused route still returns EC_SUCCESS.
    CI_ROUTE route;
    mmZeroInit(&route, sizeof(route));
    route.IPDestAddr = 0;
    route.IPDestMask = 0;
    route.IPGateAddr = gatewayIpAddr;
    CfgAddEntry(NULL, CFGTAG_ROUTE, configIndex, 0, sizeof(route), &route, NULL);
    return EC_SUCCESS;
}

void Ethernet::GetMacAddr(uint32_t ethIndex, uint32_t capacity, uint8_t* macAddr) {
    if (capacity < LEN_MAC_ADDR) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 366);
    uint32_t lo, hi;
    if (ethIndex == 0) {
        lo = HW_RD_REG32(CTRL_MAC_ID0_LO);
        hi = HW_RD_REG32(CTRL_MAC_ID0_HI);
    } else if (ethIndex == 1) {
        lo = HW_RD_REG32(CTRL_MAC_ID1_LO);
        hi = HW_RD_REG32(CTRL_MAC_ID1_HI);
    } else {
        exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 402);
    }
    // Bytes 0 to 3 are the high word, lowest byte first, and bytes 4 and 5 are the low word's two
    // low bytes: hi 0x44332211 and lo 0x6655 give 11 22 33 44 55 66.
    macAddr[0] = (uint8_t)(hi & 0xFF);
    macAddr[1] = (uint8_t)((hi >> 8) & 0xFF);
    macAddr[2] = (uint8_t)((hi >> 16) & 0xFF);
    macAddr[3] = (uint8_t)((hi >> 24) & 0xFF);
    macAddr[4] = (uint8_t)(lo & 0xFF);
    macAddr[5] = (uint8_t)((lo >> 8) & 0xFF);
}

ERROR_CODES_E Ethernet::GetDeviceName(uint32_t ethIndex, uint32_t capacity, uint8_t* deviceName) {
    // The minimum of 20 matches the buffer that DiscoverDevices passes.
    if (capacity < 20) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 502);
    return InterfaceQuery(ethIndex, NIMU_GET_DEVICE_NAME, deviceName, capacity);
}

ERROR_CODES_E Ethernet::GetDeviceMtu(uint32_t ethIndex, uint16_t& mtu) {
    return InterfaceQuery(ethIndex, NIMU_GET_DEVICE_MTU, &mtu, sizeof(mtu));
}

ERROR_CODES_E Ethernet::GetDeviceSpeed(uint32_t ethIndex, uint32_t& autoNegociate, uint32_t& speed, uint32_t& duplex) {
    // The driver's record has two ports; another index would read past it.
    if (ethIndex >= EMAC_MAX_PORTS) return EC_FAIL;
    EMAC_HwAttrs_V4 hwAttrs;
    EMAC_socGetInitCfg(0, &hwAttrs);
    ENETPHY_DEVICE phyDev;
    phyDev.miibase = hwAttrs.mdio_base;
    // The MDIO address comes from the configuration Init wrote, so ethIndex 0 reads PHY 2 and
    // ethIndex 1 reads PHY 1.
    uint32_t phyAddr = hwAttrs.port[ethIndex].phy_addr;
    uint16_t val;
    // Reads register 0 of the PHY; any return other than 1 fails and leaves all three outputs
    // unchanged.
    if (ENETPHY_UserAccessRead(&phyDev, 0, phyAddr, &val) != 1) return EC_FAIL;
    autoNegociate = (val >> 12) & 1;
    uint32_t bit6 = (val >> 6) & 1, bit13 = (val >> 13) & 1;
    // Bits 6 and 13 together pick the speed: 6 alone gives 1000, 13 alone 100, neither 10 and both
    // 0. For example, val 0x2100 gives autoNegociate 0, speed 100 and duplex 1.
    if (bit6 && !bit13) {
        speed = 1000;
    } else if (bit13 && !bit6) {
        speed = 100;
    } else if (!bit6 && !bit13) {
        speed = 10;
    } else {
        speed = 0;
    }
    duplex = (val >> 8) & 1;
    return EC_SUCCESS;
}
