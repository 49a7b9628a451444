// GPIO pins over the chip's GPIO register functions.
#include "gpiodrvapl.h"

#include <ti/csl/gpio.h>
#include <ti/sysbios/hal/Hwi.h>

#include "exmapl.h"

static const char* const _MODULE_ = "../gpiodrvapl";

// Indexed by module index 0 to 5, which is the port number minus 1; only baseAddr is read in this
// file.
static const GPIO_HWATTRS_T mGpioHwAttrs[NUM_OF_PORTS] = {
    {0x44E07000, 0, 0, 0, 0}, {0x4804C000, 0, 0, 0, 0}, {0x481AC000, 0, 0, 0, 0},
    {0x481AE000, 0, 0, 0, 0}, {0x48320000, 0, 0, 0, 0}, {0x48322000, 0, 0, 0, 0},
};

// Shared by all pins, so each GPIO module is enabled only once, however many of its pins are
// configured.
static GPIO_STATES_E mGpioState[NUM_OF_PORTS] = {GPIO_CLOSED, GPIO_CLOSED, GPIO_CLOSED,
                                                 GPIO_CLOSED, GPIO_CLOSED, GPIO_CLOSED};

void GpioDrv::Config(uint32_t word) {
    // Worked example: for HEALTH_LED 0x8060C, pin = 0x0C = 12 and port = 6 gives module 5; the
    // flags are 0x80000, so the pin becomes an output first driven high.
    pinNumber = (word & GPIO_CFG_PIN_NUM_MASK) >> GPIO_CFG_PIN_NUM_SHIFT;
    // Port numbers start at 1: port 0 wraps to a module index far above the last one.
    uint32_t module = ((word & GPIO_CFG_PORT_NUM_MASK) >> GPIO_CFG_PORT_NUM_SHIFT) - 1;
    if (pinNumber >= NUM_OF_PINS_PORT || module >= NUM_OF_PORTS) {
        exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 169);
    }
    baseAddr = mGpioHwAttrs[module].baseAddr;
    if (mGpioState[module] == GPIO_CLOSED) {
        GPIOModuleEnable(baseAddr);
        mGpioState[module] = GPIO_OPENED;
    }
    // Only the upper half is kept: direction, first level and the fields not acted on.
    operationFlags = word & 0xFFFF0000u;

    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    if ((operationFlags & GPIO_CFG_INPUT) == GPIO_CFG_OUTPUT) {
        // The latch is written before the direction changes, so the pin never briefly drives the
        // opposite level.
        GPIOPinWrite(baseAddr, pinNumber, (operationFlags & GPIO_CFG_OUT_HIGH) ? GPIO_PIN_HIGH : GPIO_PIN_LOW);
        GPIODirModeSet(baseAddr, pinNumber, GPIO_DIR_OUTPUT);
    } else {
        GPIODirModeSet(baseAddr, pinNumber, GPIO_DIR_INPUT);
    }
    ti_sysbios_hal_Hwi_restore(key);
}

void GpioDrv::Set() {
    GPIOPinWrite(baseAddr, pinNumber, GPIO_PIN_HIGH);
}

void GpioDrv::Clear() {
    GPIOPinWrite(baseAddr, pinNumber, GPIO_PIN_LOW);
}

void GpioDrv::Toggle() {
    // The output latch is read, not the pad, so toggling follows the last level written.
    if (GPIOPinOutValueRead(baseAddr, pinNumber) != 0) {
        GPIOPinWrite(baseAddr, pinNumber, GPIO_PIN_LOW);
    } else {
        GPIOPinWrite(baseAddr, pinNumber, GPIO_PIN_HIGH);
    }
}

uint32_t GpioDrv::Read() {
    return GPIOPinRead2(baseAddr, pinNumber);
}

void GpioDrv::Write(uint32_t value) {
    // Only exactly 1 drives high; a value of 2 drives low.
    GPIOPinWrite(baseAddr, pinNumber, value == GPIO_PIN_VAL_HIGH ? GPIO_PIN_HIGH : GPIO_PIN_LOW);
}
