// Register-level functions of the chip's GPIO modules. Each takes the module's base address and,
// where it acts on one pin, the pin number 0 to 31. A larger pin number is the caller's fault (the
// library does not guard it): the call stops the program, as a bus fault does, with the line
// "host: CALL: the GPIO module at 0xBASE has no pin N (pins 0 to 31)". They reach the module only
// through its registers (hw_types.h): anywhere, none blocks.
#pragma once
#include <stdint.h>

#define GPIO_DIR_OUTPUT 0u
#define GPIO_DIR_INPUT 1u
#define GPIO_PIN_LOW 0u
#define GPIO_PIN_HIGH 1u

// Register offsets of a GPIO module.
#define GPIO_SYSCONFIG 0x010u
#define GPIO_SYSSTATUS 0x114u
#define GPIO_CTRL 0x130u  // bit 0: module disabled
#define GPIO_OE 0x134u    // 1 per pin: input (output driver off)
#define GPIO_DATAIN 0x138u
#define GPIO_DATAOUT 0x13Cu
#define GPIO_CLEARDATAOUT 0x190u
#define GPIO_SETDATAOUT 0x194u

extern "C" {
// Takes the module out of its disabled state.
void GPIOModuleEnable(uint32_t baseAddr);
// GPIO_DIR_OUTPUT or GPIO_DIR_INPUT.
void GPIODirModeSet(uint32_t baseAddr, uint32_t pinNumber, uint32_t pinDirection);
// GPIO_PIN_HIGH drives the output latch high, any other value low.
void GPIOPinWrite(uint32_t baseAddr, uint32_t pinNumber, uint32_t pinValue);
// The level at the pad: 0 or 1.
uint32_t GPIOPinRead2(uint32_t baseAddr, uint32_t pinNumber);
// The level the output latch drives: 0 or 1.
uint32_t GPIOPinOutValueRead(uint32_t baseAddr, uint32_t pinNumber);
}
