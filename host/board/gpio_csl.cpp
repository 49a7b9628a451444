// Register-level GPIO functions: each one is a few reads and writes of the module's registers.
#include <hw_types.h>
#include <ti/csl/gpio.h>

extern "C" {

void GPIOModuleEnable(uint32_t baseAddr) {
    HW_WR_REG32(baseAddr + GPIO_CTRL, HW_RD_REG32(baseAddr + GPIO_CTRL) & ~1u);
}

void GPIODirModeSet(uint32_t baseAddr, uint32_t pinNumber, uint32_t pinDirection) {
    uint32_t oe = HW_RD_REG32(baseAddr + GPIO_OE);
    if (pinDirection == GPIO_DIR_INPUT) {
        oe |= 1u << pinNumber;
    } else {
        oe &= ~(1u << pinNumber);
    }
    HW_WR_REG32(baseAddr + GPIO_OE, oe);
}

void GPIOPinWrite(uint32_t baseAddr, uint32_t pinNumber, uint32_t pinValue) {
    if (pinValue == GPIO_PIN_HIGH) {
        HW_WR_REG32(baseAddr + GPIO_SETDATAOUT, 1u << pinNumber);
    } else {
        HW_WR_REG32(baseAddr + GPIO_CLEARDATAOUT, 1u << pinNumber);
    }
}

uint32_t GPIOPinRead2(uint32_t baseAddr, uint32_t pinNumber) {
    return (HW_RD_REG32(baseAddr + GPIO_DATAIN) >> pinNumber) & 1u;
}

uint32_t GPIOPinOutValueRead(uint32_t baseAddr, uint32_t pinNumber) {
    return (HW_RD_REG32(baseAddr + GPIO_DATAOUT) >> pinNumber) & 1u;
}

}  // extern "C"
