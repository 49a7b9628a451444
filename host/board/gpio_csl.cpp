// Register-level GPIO functions: each one is a few reads and writes of the module's registers.
#include <hw_types.h>
#include <ti/csl/gpio.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The pin's bit in the module's registers. A pin number past 31 would shift beyond the register
// and act on no pin or on another one: the call stops the program instead, as a bus fault does.
uint32_t PinBit(const char* call, uint32_t baseAddr, uint32_t pinNumber) {
    if (pinNumber < 32) return 1u << pinNumber;
    std::fprintf(stderr, "host: %s: the GPIO module at 0x%08X has no pin %u (pins 0 to 31)\n", call, baseAddr,
                 pinNumber);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" {

void GPIOModuleEnable(uint32_t baseAddr) {
    HW_WR_REG32(baseAddr + GPIO_CTRL, HW_RD_REG32(baseAddr + GPIO_CTRL) & ~1u);
}

void GPIODirModeSet(uint32_t baseAddr, uint32_t pinNumber, uint32_t pinDirection) {
    const uint32_t bit = PinBit("GPIODirModeSet", baseAddr, pinNumber);
    uint32_t oe = HW_RD_REG32(baseAddr + GPIO_OE);
    if (pinDirection == GPIO_DIR_INPUT) {
        oe |= bit;
    } else {
        oe &= ~bit;
    }
    HW_WR_REG32(baseAddr + GPIO_OE, oe);
}

void GPIOPinWrite(uint32_t baseAddr, uint32_t pinNumber, uint32_t pinValue) {
    const uint32_t bit = PinBit("GPIOPinWrite", baseAddr, pinNumber);
    if (pinValue == GPIO_PIN_HIGH) {
        HW_WR_REG32(baseAddr + GPIO_SETDATAOUT, bit);
    } else {
        HW_WR_REG32(baseAddr + GPIO_CLEARDATAOUT, bit);
    }
}

uint32_t GPIOPinRead2(uint32_t baseAddr, uint32_t pinNumber) {
    const uint32_t bit = PinBit("GPIOPinRead2", baseAddr, pinNumber);
    return (HW_RD_REG32(baseAddr + GPIO_DATAIN) & bit) ? 1u : 0u;
}

uint32_t GPIOPinOutValueRead(uint32_t baseAddr, uint32_t pinNumber) {
    const uint32_t bit = PinBit("GPIOPinOutValueRead", baseAddr, pinNumber);
    return (HW_RD_REG32(baseAddr + GPIO_DATAOUT) & bit) ? 1u : 0u;
}

}  // extern "C"
