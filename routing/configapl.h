// Configuration module: the composition of the two groups and the gate handle tables. At start-up
// it creates the two SPI gates.
#pragma once
#include <stdint.h>

#include "commonapl.h"
#include "iprotapl.h"
#include "spigateapl.h"

const uint16_t NUM_OF_GROUPS = 2;
const uint16_t NUM_OF_SCIS_PER_GROUP = 2;
const uint16_t NUM_OF_SPIGATES = 2;
const uint16_t NUM_OF_IPGATES = 2;
const uint16_t NUM_OF_SCIGATES = 3;

// SPI link i + 1 is hSpiGate[i] on McSPI index i. NULL until its gate exists.
extern SpiGate* hSpiGate[NUM_OF_SPIGATES];

class Config {
private:
    // Told by each link's protocol, in the link's "dured" task, of every change of the link state.
    static void SpiConnectionHandler(SOURCES_E source, LINK_ACTIVITY_E linkActivity);

public:
    // Once, from the "main" task before the router exists: creates the two SPI gates.
    static void Init();
};
