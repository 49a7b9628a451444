// Configuration module: the composition of the two groups, the gate handle tables, the hosts'
// configuration messages and the configuration status messages.
#pragma once
#include <stdint.h>

#include "bdapl.h"
#include "commonapl.h"
#include "configapldata.h"
#include "exmapl.h"
#include "iprotapl.h"
#include "ipgateapl.h"
#include "scigateapl.h"
#include "spigateapl.h"

// Accepted lengths of a configuration message, and the offset of its MAC address field.
const uint16_t LEN_MIN_CONFIG_MSG = 42;
const uint16_t LEN_MAX_CONFIG_MSG = 110;
const uint8_t IN_ETH_CONFIG_MSG = 2;

// Fields of a serial slot: byte 0 holds standard, protocol and baud code, byte 1 the ZIVoV
// inter-character time-out (units of 8 ms) and the parity.
const uint8_t MASK_SCI_STANDARD = 0xC0;
const uint8_t SHIFT_SCI_STANDARD = 6;
const uint8_t MASK_SCI_PROT_TYPE = 0x10;
const uint8_t SHIFT_SCI_PROT_TYPE = 4;
const uint8_t MASK_SCI_BAUDRATE = 0x0F;
const uint8_t SHIFT_SCI_BAUDRATE = 0;
const uint8_t MASK_SCI_INTERCHAR = 0xFC;
const uint8_t SHIFT_SCI_INTERCHAR = 2;
const uint8_t MASK_SCI_PARITY = 3;
const uint8_t SHIFT_SCI_PARITY = 0;

// SPI link i + 1 is hSpiGate[i]; Ethernet interface i is hIpGate[i]; serial line i + 1 is
// hSciGate[i]. NULL until the gate exists; written once, never deleted.
extern SpiGate* hSpiGate[NUM_OF_SPIGATES];
extern IpGate* hIpGate[NUM_OF_IPGATES];
extern SciGate* hSciGate[NUM_OF_SCIGATES];

class Config {
private:
    // Told by each link's protocol, in the link's "dured" task, of every change of the link state:
    // a link that comes up gets its group's status message.
    static void SpiConnectionHandler(SOURCES_E source, LINK_ACTIVITY_E linkActivity);
    // The group (0 or 1) of a source; a source of no group is fatal.
    static uint16_t GetConfigGroup(SOURCES_E source);
    static ERROR_CODES_E ValidateIpAddrs(uint32_t netMask, uint32_t ipAddr, uint32_t gatewayIpAddr);
    static uint32_t DecodeSciProtType(uint32_t protType);
    static uint32_t DecodeSciBaudrate(uint32_t baudrate);
    static uint32_t DecodeSciParity(uint32_t parity);
    static uint32_t DecodeSciWordLength(uint32_t wordLength);
    static uint32_t DecodeSciStopBits(uint32_t stopBits);
    static uint32_t DecodeSciStandard(uint32_t standard);

    static uint8_t mBufConfigMsg[NUM_OF_GROUPS][LEN_MAX_CONFIG_MSG];
    static uint16_t mConfigStatus[NUM_OF_GROUPS];

public:
    // Once, from the "main" task before the router exists: creates the two SPI gates.
    static void Init();
    // 1 when both groups are configured, else 0.
    static uint16_t IsConfigured();
    // A host message to the configuration port that passed the router's format tests: tests it,
    // and when it is accepted creates the group's gates, stores it and answers with the status.
    // The BD stays the caller's.
    static void ProcessConfigMessage(BD* bd);
    // Builds the group's status message in its stored message and posts it to the router.
    static void SendConfigStatusMessage(uint16_t group);
};
