// SPI slave byte driver of one host SPI link: one McSPI module, channel 0, 8-bit words, no FIFO, one
// interrupt per byte.
#pragma once
#include <stdint.h>

#include "iprotapl.h"

// Filler: the byte sent on a transfer when the protocol has nothing to send.
const uint32_t SYN = 22;

const uint16_t NUM_OF_MCSPIS = 2;

struct SPIDRV_CONFIG_T {
    uint16_t spiIndex;            // index into mSPIHwAttrs
    uint32_t baudRate;            // bits per second
    uint32_t clockMode;           // bit 0: PHA, bit 1: POL
    uint32_t chipSelectPolarity;  // 0x40: chip select active low; 0: active high
    IProtocol* protHandle;        // receives and supplies the bytes; must not be NULL
};

struct SPI_HWATTRS_T {
    uint32_t baseAddr;
    uint32_t intNum;
    uint32_t eventId;
    uint32_t frequency;  // the module's input clock in Hz
};

enum SPI_STATES_E : uint8_t {
    SPI_CLOSED = 0,
    SPI_OPENING = 1,
    SPI_OPENED = 2,
};

class SpiDrv {
public:
    // Once per link: an spiIndex above 1 or a NULL protocol is fatal, and so is a second SpiDrv on
    // an open link.
    explicit SpiDrv(SPIDRV_CONFIG_T params);

private:
    SpiDrv(const SpiDrv&);
    SpiDrv& operator=(const SpiDrv&);

    static void RxTxIsr(uintptr_t* arg);

    const uint32_t baseAddr;
    IProtocol* const protHandle;
};
