// Serial transceivers: mode selection through three GPIO outputs per device.
#include "sxcrvapl.h"

#include "exmapl.h"

static const char* const _MODULE_ = "../sxcrvapl";

// For each device, the pin words of mode pins 0, 1 and 2; device 0 uses the U8 pins and device 1
// the U9 pins.
static const SXCRV_HWATTRS_T mSxcrvHwAttrs[NUM_OF_SXCRVS] = {
    {M0_SP336E_U8, M1_SP336E_U8, M2_SP336E_U8},
    {M0_SP336E_U9, M1_SP336E_U9, M2_SP336E_U9},
};

// Channel 0 is RS-232 or off; only channel 1 offers RS-485 and RS-422.
static const SXCRV_MODE_T mSxcrvModes[NUM_OF_MODES] = {
    {UART_STANDARD_NONE, UART_STANDARD_NONE, 1, 1, 1},   {UART_STANDARD_RS232, UART_STANDARD_NONE, 0, 0, 1},
    {UART_STANDARD_RS232, UART_STANDARD_RS232, 0, 0, 1}, {UART_STANDARD_RS232, UART_STANDARD_RS485, 0, 1, 0},
    {UART_STANDARD_RS232, UART_STANDARD_RS422, 0, 1, 1}, {UART_STANDARD_NONE, UART_STANDARD_RS232, 0, 0, 1},
    {UART_STANDARD_NONE, UART_STANDARD_RS485, 0, 1, 0},  {UART_STANDARD_NONE, UART_STANDARD_RS422, 0, 1, 1},
};

// The device index is checked before any table access. The three pins are then configured and the
// transceiver starts in IN_OFF_MODE.
SerialTransceiver::SerialTransceiver(uint32_t device) : deviceIndex(device), modeIndex(IN_OFF_MODE) {
    if (device >= NUM_OF_SXCRVS) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 130);
    modeSel0.Config(mSxcrvHwAttrs[deviceIndex].gpioSel0);
    modeSel1.Config(mSxcrvHwAttrs[deviceIndex].gpioSel1);
    modeSel2.Config(mSxcrvHwAttrs[deviceIndex].gpioSel2);
    SetMode(IN_OFF_MODE);
}

// Any non-zero level drives the pin high.
static void Drive(GpioDrv& pin, uint32_t level) {
    if (level) {
        pin.Set();
    } else {
        pin.Clear();
    }
}

// modeIndex is recorded before the pins are driven. The three pins change one after another, so
// combinations in between can appear briefly.
void SerialTransceiver::SetMode(uint32_t mode) {
    if (mode >= NUM_OF_MODES) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 158);
    modeIndex = mode;
    Drive(modeSel0, mSxcrvModes[mode].sel0);
    Drive(modeSel1, mSxcrvModes[mode].sel1);
    Drive(modeSel2, mSxcrvModes[mode].sel2);
}

// Keeps the other channel's standard from the current mode and then looks up the row holding that
// pair. Worked example: from row 1 (RS-232, none), SetStandard(1, RS-485) looks for (RS-232,
// RS-485) and finds row 3, which drives the pins 0, 1, 0. Asking for RS-485 on channel 0 finds no
// row and is fatal.
void SerialTransceiver::SetStandard(uint32_t channel, uint32_t standard) {
    uint32_t ch0 = mSxcrvModes[modeIndex].ch0;
    uint32_t ch1 = mSxcrvModes[modeIndex].ch1;
    if (channel == 0) {
        ch0 = standard;
    } else if (channel == 1) {
        ch1 = standard;
    } else {
        exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 206);
    }
    // The eight rows hold eight different pairs, so at most one row can match.
    for (uint32_t mode = 0; mode < NUM_OF_MODES; ++mode) {
        if (mSxcrvModes[mode].ch0 == ch0 && mSxcrvModes[mode].ch1 == ch1) {
            SetMode(mode);
            return;
        }
    }
    exmFatalError(EC_ERROR_SXCRV_CONFIG, _MODULE_, _MODULE_, 223);
}
