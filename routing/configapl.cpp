// Configuration module: the SPI gates at start-up, the hosts' configuration messages, the gates of
// each configured group and the configuration status messages.
static const char* const _MODULE_ = "../configapl";

#include "configapl.h"

#include <string.h>

#include <ti/ndk/netmain.h>
#include <ti/sysbios/knl/Clock.h>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "crcapl.h"
#include "dcapl.h"
#include "ethapl.h"
#include "sxcrvapl.h"
#include "versionapl.h"

SpiGate* hSpiGate[NUM_OF_SPIGATES];
IpGate* hIpGate[NUM_OF_IPGATES];
SciGate* hSciGate[NUM_OF_SCIGATES];

uint8_t Config::mBufConfigMsg[NUM_OF_GROUPS][LEN_MAX_CONFIG_MSG];
uint16_t Config::mConfigStatus[NUM_OF_GROUPS];

namespace {

// Settings of both host SPI links.
const uint32_t SPI_BAUD_RATE = 9216000;
const uint32_t SPI_CLOCK_MODE = 1;                      // PHA 1, POL 0
const uint32_t SPI_CHIP_SELECT_POLARITY = 0x40;         // chip select active low
const uint32_t TIME_DURED_RECV_TIMEOUT = 2000000;       // microseconds
const uint32_t TIME_DURED_CONNECTION_WINDOW = 1000000;  // microseconds

// Serial line settings that the message does not carry.
const uint32_t TIME_BACM_RECV_TIMEOUT = 1000000;    // microseconds
const uint32_t TIME_BACM_ACK_WINDOW = 200000;       // microseconds
const uint32_t TIME_ZIVOV_RECV_TIMEOUT = 60000000;  // microseconds
const uint32_t TIME_ZIVOV_INTERCHAR_UNIT = 8000;    // microseconds per unit of the slot's field

// Only the transceiver of UART 3 has the RS-422 and RS-485 modes; serial lines 1 and 2 are RS-232.
const uint16_t UART_INDEX_MULTI_STANDARD = 3;

// Offsets in a configuration message (n multicast groups, m UDP ports).
const uint32_t IN_NET_MASK = 8;
const uint32_t IN_GATEWAY_ADDR = 12;
const uint32_t IN_IP_ADDR = 16;
const uint32_t IN_NUM_MULTI_ADDRS = 20;
const uint32_t IN_MULTI_ADDRS = 21;
inline uint32_t InNumOfPorts(uint32_t n) {
    return 29 + 4 * n;
}
inline uint32_t InPorts(uint32_t n) {
    return 30 + 4 * n;
}
inline uint32_t InSlots(uint32_t n, uint32_t m) {
    return 30 + 4 * n + 2 * m;
}

uint32_t ReadAddr(const uint8_t* buffer, uint32_t offset) {
    uint32_t addr;
    memcpy(&addr, buffer + offset, sizeof(addr));  // kept in network byte order
    return addr;
}

// An address no interface can hold: 0.0.0.0, a multicast address, 255.255.255.255.
bool IsNoHostAddr(uint32_t addr) {
    return addr == 0 || addr == 0xFFFFFFFFu || IsIpMultiAddr(addr) != 0;
}

uint16_t ReadPort(const uint8_t* buffer, uint32_t offset) {
    uint16_t port;
    memcpy(&port, buffer + offset, sizeof(port));  // kept in network byte order
    return port;
}

}  // namespace

void Config::Init() {
    mmZeroInit(mBufConfigMsg, sizeof(mBufConfigMsg));
    const uint32_t tickPeriod = ti_sysbios_knl_Clock_tickPeriod__C;
    for (uint16_t g = 0; g < NUM_OF_GROUPS; ++g) {
        mConfigStatus[g] = 0;
        SPIGATE_CONFIG_T params;
        params.source = tabOfGroups[g].spi.source;
        params.spiIndex = tabOfGroups[g].spi.phyIndex;
        params.spiBaudRate = SPI_BAUD_RATE;
        params.spiClockMode = SPI_CLOCK_MODE;
        params.spiChipSelectPolarity = SPI_CHIP_SELECT_POLARITY;
        params.duredTicksRecvTimeout = TIME_DURED_RECV_TIMEOUT / tickPeriod;
        params.duredTicksConnectionWindow = TIME_DURED_CONNECTION_WINDOW / tickPeriod;
        params.connectionCallback = SpiConnectionHandler;
        hSpiGate[tabOfGroups[g].spi.objIndex] = new SpiGate(params);
    }
}

uint16_t Config::IsConfigured() {
    return (uint16_t)(mConfigStatus[0] & mConfigStatus[1] & 1);
}

void Config::SpiConnectionHandler(SOURCES_E source, LINK_ACTIVITY_E linkActivity) {
    if (linkActivity == LINK_UP) SendConfigStatusMessage(GetConfigGroup(source));
}

uint16_t Config::GetConfigGroup(SOURCES_E source) {
    for (uint16_t g = 0; g < NUM_OF_GROUPS; ++g) {
        const TAB_OF_GROUPS_T& group = tabOfGroups[g];
        if (group.spi.source == source || group.ip.source == source || group.vex.source == source) return g;
        for (uint16_t k = 0; k < group.numOfScis; ++k) {
            if (group.listOfScis[k].source == source) return g;
        }
    }
    exmFatalError(EC_FAIL, _MODULE_, _MODULE_, 577);
    return 0;
}

ERROR_CODES_E Config::ValidateIpAddrs(uint32_t netMask, uint32_t ipAddr, uint32_t gatewayIpAddr) {
    if (((gatewayIpAddr ^ ipAddr) & netMask) != 0) return EC_FAIL;
    for (uint16_t i = 0; i < NUM_OF_IPGATES; ++i) {
        if (hIpGate[i] == NULL) continue;
        IPGATE_CONFIG_T other;
        hIpGate[i]->GetConfig(other);
        if (ipAddr == other.ipAddr || (ipAddr & netMask) == (other.netMask & other.ipAddr)) return EC_FAIL;
    }
    return EC_SUCCESS;
}

uint32_t Config::DecodeSciStandard(uint32_t standard) {
    switch (standard) {
        case 0: return UART_STANDARD_RS232;
        case 1: return UART_STANDARD_RS422;
        default: return UART_STANDARD_RS485;
    }
}

uint32_t Config::DecodeSciProtType(uint32_t protType) {
    return protType == 1 ? SCI_PROT_TYPE_ZIVOV : SCI_PROT_TYPE_BACM;
}

uint32_t Config::DecodeSciBaudrate(uint32_t baudrate) {
    static const uint32_t TAB_OF_BAUDRATES[8] = {9600, 19200, 28800, 38400, 57600, 19200, 19200, 115200};
    if (baudrate >= 1 && baudrate <= 8) return TAB_OF_BAUDRATES[baudrate - 1];
    return 19200;
}

uint32_t Config::DecodeSciParity(uint32_t parity) {
    switch (parity) {
        case 1: return 0x08;  // odd
        case 2: return 0x18;  // even
        default: return 0;    // none
    }
}

uint32_t Config::DecodeSciWordLength(uint32_t) {
    return 3;
}  // 8 data bits

uint32_t Config::DecodeSciStopBits(uint32_t) {
    return 0;
}  // 1 stop bit

void Config::ProcessConfigMessage(BD* bd) {
    const uint16_t group = GetConfigGroup(bd->Source());
    const TAB_OF_GROUPS_T& items = tabOfGroups[group];
    const uint8_t* buffer = bd->BufferPtr();
    const uint32_t load = bd->Load();

    if (mConfigStatus[group] != 0) {
        dcPrintf("ERROR: Attempt to re-configure group %d.\n", group);
        SendConfigStatusMessage(group);
        return;
    }
    if (load < LEN_MIN_CONFIG_MSG || load > LEN_MAX_CONFIG_MSG) {
        dcPrintf("ERROR: Invalid message length on group %d.\n", group);
        return;
    }
    if (buffer[load - 1] != Crc::Calc8bitsChecksum(load - 1, const_cast<uint8_t*>(buffer))) {
        dcPrintf("ERROR: Checksum error on group %d.\n", group);
        return;
    }
    const uint32_t netMask = ReadAddr(buffer, IN_NET_MASK);
    const uint32_t gatewayIpAddr = ReadAddr(buffer, IN_GATEWAY_ADDR);
    const uint32_t ipAddr = ReadAddr(buffer, IN_IP_ADDR);
    if (ValidateIpAddrs(netMask, ipAddr, gatewayIpAddr) != EC_SUCCESS) {
        dcPrintf("ERROR: Invalid IP addresses on group %d.\n", group);
        return;
    }
    const uint32_t n = buffer[IN_NUM_MULTI_ADDRS];
    if (n > MAX_NUM_MULTI_ADDR) {
        dcPrintf("ERROR: Invalid number of multicast addresses on group %d.\n", group);
        return;
    }
    // A message shorter than its own counts say: the fields past its end would be read from bytes
    // of an earlier message. (A port count above the limit is refused below with its own line.)
    const uint32_t m = InNumOfPorts(n) < load ? buffer[InNumOfPorts(n)] : 0;
    if (InNumOfPorts(n) >= load || (m <= MAX_NUM_UDP_PORTS && (uint32_t)LEN_MIN_CONFIG_MSG + 4 * n + 2 * m > load)) {
        dcPrintf("ERROR: Invalid message length on group %d.\n", group);
        return;
    }
    IPGATE_CONFIG_T ipParams;
    memset(&ipParams, 0, sizeof(ipParams));
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t multiAddr = ReadAddr(buffer, IN_MULTI_ADDRS + 4 * i);
        if (!IsIpMultiAddr(multiAddr)) {
            dcPrintf("ERROR: Invalid multicast address on group %d.\n", group);
            return;
        }
        ipParams.listOfMultiAddrs[i] = multiAddr;
    }
    if (m > MAX_NUM_UDP_PORTS) {
        dcPrintf("ERROR: Invalid number of ports on group %d.\n", group);
        return;
    }
    const uint32_t s = InSlots(n, m);
    // An interface address that no host can hold passes the address tests, but no gate can work
    // on it (ports on 0.0.0.0 take every address of the device, so those of one group or the other
    // cannot be bound once both are configured): the gate would end in a fatal error, and a host
    // that sends its configuration again after the reset would keep the board resetting.
    if (IsNoHostAddr(ipAddr)) {
        dcPrintf("ERROR: Invalid IP addresses on group %d.\n", group);
        return;
    }
    // The same for a port listed twice: it could not be opened twice.
    for (uint32_t i = 0; i < m; ++i) {
        for (uint32_t j = 0; j < i; ++j) {
            if (ReadPort(buffer, InPorts(n) + 2 * i) == ReadPort(buffer, InPorts(n) + 2 * j)) {
                dcPrintf("ERROR: Invalid UDP ports on group %d.\n", group);
                return;
            }
        }
    }
    // The same for a line standard that the line's transceiver does not have.
    for (uint16_t k = 0; k < items.numOfScis; ++k) {
        const uint32_t standard = DecodeSciStandard((buffer[s + 4 * k] & MASK_SCI_STANDARD) >> SHIFT_SCI_STANDARD);
        if (items.listOfScis[k].phyIndex != UART_INDEX_MULTI_STANDARD && standard != UART_STANDARD_RS232) {
            dcPrintf("ERROR: Invalid serial line standard on group %d.\n", group);
            return;
        }
    }

    ipParams.source = items.ip.source;
    ipParams.ethIndex = items.ip.phyIndex;
    ipParams.netMask = netMask;
    ipParams.ipAddr = ipAddr;
    ipParams.gatewayIpAddr = gatewayIpAddr;
    ipParams.numOfMultiAddrs = n;
    IpGate* ipGate = new IpGate(ipParams);
    hIpGate[items.ip.objIndex] = ipGate;

    if (m > 0) {
        for (uint32_t i = 0; i < m; ++i) ipGate->OpenUdpPort(ReadPort(buffer, InPorts(n) + 2 * i));
    } else {
        const TAB_OF_DEFAULT_UDP_PORTS_T& ports = tabOfDefaultUdpPorts[group];
        for (uint16_t i = 0; i < ports.numOfUdpPorts; ++i) ipGate->OpenUdpPort(ports.listOfPorts[i]);
    }

    const uint32_t tickPeriod = ti_sysbios_knl_Clock_tickPeriod__C;
    for (uint16_t k = 0; k < items.numOfScis; ++k) {
        const uint8_t slot0 = buffer[s + 4 * k];
        const uint8_t slot1 = buffer[s + 4 * k + 1];
        SCIGATE_CONFIG_T sciParams;
        sciParams.source = items.listOfScis[k].source;
        sciParams.uartIndex = items.listOfScis[k].phyIndex;
        sciParams.uartStandard = DecodeSciStandard((slot0 & MASK_SCI_STANDARD) >> SHIFT_SCI_STANDARD);
        sciParams.uartBaudRate = DecodeSciBaudrate((slot0 & MASK_SCI_BAUDRATE) >> SHIFT_SCI_BAUDRATE);
        sciParams.uartWordLength = DecodeSciWordLength(0);
        sciParams.uartStopBits = DecodeSciStopBits(0);
        sciParams.uartParity = DecodeSciParity((slot1 & MASK_SCI_PARITY) >> SHIFT_SCI_PARITY);
        sciParams.protType = DecodeSciProtType((slot0 & MASK_SCI_PROT_TYPE) >> SHIFT_SCI_PROT_TYPE);
        sciParams.bacmMaster = 0;  // every VUZ-O line is a slave
        sciParams.zivovInterCharTimeout =
            ((uint32_t)(slot1 & MASK_SCI_INTERCHAR) >> SHIFT_SCI_INTERCHAR) * (TIME_ZIVOV_INTERCHAR_UNIT / tickPeriod);
        if (sciParams.protType == SCI_PROT_TYPE_BACM) {
            sciParams.protTicksRecvTimeout = TIME_BACM_RECV_TIMEOUT / tickPeriod;
            sciParams.bacmTicksAckWindow = TIME_BACM_ACK_WINDOW / tickPeriod;
            // Slot k's address is at s + 4k + 8. For slot 1 that byte lies past the checksum of a
            // message of nominal length: it is read only when the message reaches past it, so
            // that it is not the checksum; else the address is 0.
            const uint32_t inAddr = s + 4 * k + 8;
            sciParams.bacmPhysicalAddr = (inAddr + 2 <= load) ? buffer[inAddr] : 0;
        } else {
            // A ZIVoV line's link goes down after 60 s without a received byte; the VUZ-O fields
            // are unused by it and zero, so that the gate's record holds defined values.
            sciParams.protTicksRecvTimeout = TIME_ZIVOV_RECV_TIMEOUT / tickPeriod;
            sciParams.bacmTicksAckWindow = 0;
            sciParams.bacmPhysicalAddr = 0;
        }
        hSciGate[items.listOfScis[k].objIndex] = new SciGate(sciParams);
    }

    mConfigStatus[group] = 1;
    memcpy(mBufConfigMsg[group], buffer, load);
    SendConfigStatusMessage(group);
}

void Config::SendConfigStatusMessage(uint16_t group) {
    uint8_t* buffer = mBufConfigMsg[group];
    buffer[0] = BC_CONFIG_MSG;
    buffer[1] = BM_CONFIG_MSG;
    Ethernet::GetMacAddr(tabOfGroups[group].ip.phyIndex, LEN_MAC_ADDR, buffer + IN_ETH_CONFIG_MSG);
    const uint32_t n = buffer[IN_NUM_MULTI_ADDRS];
    const uint32_t m = buffer[InNumOfPorts(n)];
    const uint32_t k = 4 * n + 2 * m;
    buffer[39 + k] = (uint8_t)((AppSwVer::GetMajorDigit() << 4) | AppSwVer::GetMinorDigit());
    buffer[40 + k] = AppSwVer::GetRevision();
    buffer[41 + k] = Crc::Calc8bitsChecksum(41 + k, buffer);

    BD* bd = BdPool::Get();
    if (42 + k > bd->Capacity()) {
        BdPool::Put(bd);
        return;
    }
    bd->Source(tabOfGroups[group].vex.source);
    bd->SourcePort(PORT_CONFIG);
    bd->DestPort(PORT_CONFIG);
    bd->SourceIpAddr(IPADDR_CONFIG);
    bd->DestIpAddr(IPADDR_CONFIG);
    bd->Copy(42 + k, buffer);
    // A full mailbox refuses the status; the BD goes back to the pool rather than being lost.
    BdMail::PostOrDrop(bd);
}
