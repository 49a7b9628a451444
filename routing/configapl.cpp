// Configuration module: creation of the SPI gates at start-up.
#include "configapl.h"

#include <ti/sysbios/knl/Clock.h>

SpiGate* hSpiGate[NUM_OF_SPIGATES];

namespace {

// Settings of both host SPI links.
const uint32_t SPI_BAUD_RATE = 9216000;
const uint32_t SPI_CLOCK_MODE = 1;             // PHA 1, POL 0
const uint32_t SPI_CHIP_SELECT_POLARITY = 0x40;  // chip select active low
const uint32_t TIME_DURED_RECV_TIMEOUT = 2000000;      // microseconds
const uint32_t TIME_DURED_CONNECTION_WINDOW = 1000000;  // microseconds

const SOURCES_E SPI_SOURCES[NUM_OF_SPIGATES] = {SOURCE_SPI1, SOURCE_SPI2};

}  // namespace

void Config::SpiConnectionHandler(SOURCES_E source, LINK_ACTIVITY_E linkActivity) {
    // A link that comes up is answered with its group's configuration status message; that message
    // comes with the handling of the configuration messages. Until then a change of the link state
    // needs nothing here.
    (void)source;
    (void)linkActivity;
}

void Config::Init() {
    const uint32_t tickPeriod = ti_sysbios_knl_Clock_tickPeriod__C;
    for (uint16_t g = 0; g < NUM_OF_GROUPS; ++g) {
        SPIGATE_CONFIG_T params;
        params.source = SPI_SOURCES[g];
        params.spiIndex = g;
        params.spiBaudRate = SPI_BAUD_RATE;
        params.spiClockMode = SPI_CLOCK_MODE;
        params.spiChipSelectPolarity = SPI_CHIP_SELECT_POLARITY;
        params.duredTicksRecvTimeout = TIME_DURED_RECV_TIMEOUT / tickPeriod;
        params.duredTicksConnectionWindow = TIME_DURED_CONNECTION_WINDOW / tickPeriod;
        params.connectionCallback = SpiConnectionHandler;
        hSpiGate[g] = new SpiGate(params);
    }
}
