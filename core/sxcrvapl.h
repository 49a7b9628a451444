// One SP336E multi-protocol serial transceiver: two channels whose line standards are fixed
// together by the levels of three mode pins.
#pragma once
#include <stdint.h>

#include "gpiodrvapl.h"

const uint32_t UART_STANDARD_NONE = 0;
const uint32_t UART_STANDARD_RS232 = 1;
const uint32_t UART_STANDARD_RS485 = 2;
const uint32_t UART_STANDARD_RS422 = 3;

const uint32_t NUM_OF_SXCRVS = 2;
const uint32_t NUM_OF_MODES = 8;
const uint32_t IN_OFF_MODE = 0;

struct SXCRV_HWATTRS_T {
    uint32_t gpioSel0;
    uint32_t gpioSel1;
    uint32_t gpioSel2;
};

struct SXCRV_MODE_T {
    uint32_t ch0;   // standard of channel 0
    uint32_t ch1;   // standard of channel 1
    uint32_t sel0;  // levels of the three mode pins
    uint32_t sel1;
    uint32_t sel2;
};

class SerialTransceiver {
public:
    // Device 0 or 1 (another is fatal); starts with both channels off.
    explicit SerialTransceiver(uint32_t device);
    void SetMode(uint32_t mode);
    // Moves to the first mode that gives `channel` the standard `standard` and leaves the other
    // channel's standard as it is. No such mode is fatal: only channel 1 offers RS-485 and RS-422.
    void SetStandard(uint32_t channel, uint32_t standard);
    uint32_t Mode() const { return modeIndex; }

private:
    const uint32_t deviceIndex;
    uint32_t modeIndex;
    GpioDrv modeSel0;
    GpioDrv modeSel1;
    GpioDrv modeSel2;
};
