// SPI gate of one host SPI link: owns the link's DUReD protocol and SPI driver and is the link's face
// to the router and the console.
#pragma once
#include <stdint.h>

#include "bpposapl.h"
#include "iprotapl.h"
#include "spidrvapl.h"

struct SPIGATE_CONFIG_T {
    SOURCES_E source;
    uint16_t spiIndex;
    uint32_t spiBaudRate;
    uint32_t spiClockMode;
    uint32_t spiChipSelectPolarity;
    uint32_t duredTicksRecvTimeout;
    uint32_t duredTicksConnectionWindow;
    CONNECTION_CALLBACK connectionCallback;
};

class SpiGate {
public:
    explicit SpiGate(SPIGATE_CONFIG_T params);

    // Frames the message for the host; a refusal (link down, length, no room) is dropped here.
    void Send(BD* bd) { (void)protHandle->Send(bd); }
    // Fills a DURED_STATS_T.
    void GetProtStats(uint8_t* buffer) { protHandle->GetStats(buffer); }
    void ResetStats() { protHandle->ResetStats(); }

private:
    SpiGate(const SpiGate&);
    SpiGate& operator=(const SpiGate&);

    static void RecvMessageHandler(BD* bd);

    const SOURCES_E source;
    const uint16_t spiIndex;
    const uint32_t spiBaudRate;
    const uint32_t spiClockMode;
    const uint32_t spiChipSelectPolarity;
    const uint32_t duredTicksRecvTimeout;
    const uint32_t duredTicksConnectionWindow;
    SpiDrv* spiHandle;
    IProtocol* protHandle;
};
