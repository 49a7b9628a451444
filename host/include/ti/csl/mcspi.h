// Register-level functions of the chip's McSPI modules (multichannel SPI), as the SPI slave driver
// uses them. Every function reaches the module only through its memory-mapped registers
// (hw_types.h): anywhere, and none blocks save McSPIReset.
#pragma once
#include <stdint.h>

// Register offsets from a module's base address.
#define MCSPI_SYSCONFIG 0x110u
#define MCSPI_SYSSTATUS 0x114u
#define MCSPI_IRQSTATUS 0x118u
#define MCSPI_IRQENABLE 0x11Cu
#define MCSPI_MODULCTRL 0x128u
#define MCSPI_CHCONF(ch) (0x12Cu + 0x14u * (ch))
#define MCSPI_CHSTAT(ch) (0x130u + 0x14u * (ch))
#define MCSPI_CHCTRL(ch) (0x134u + 0x14u * (ch))
#define MCSPI_TX(ch) (0x138u + 0x14u * (ch))
#define MCSPI_RX(ch) (0x13Cu + 0x14u * (ch))

// SYSCONFIG / SYSSTATUS
#define MCSPI_SYSCONFIG_SOFTRESET 0x2u
#define MCSPI_SYSSTATUS_RESETDONE 0x1u
// MODULCTRL
#define MCSPI_MODULCTRL_SINGLE 0x1u  // single-channel mode
#define MCSPI_MODULCTRL_PIN34 0x2u   // 1: chip-select line not used
#define MCSPI_MODULCTRL_MS 0x4u      // 1: slave
// CHCONF
#define MCSPI_CHCONF_PHA 0x1u
#define MCSPI_CHCONF_POL 0x2u
#define MCSPI_CHCONF_CLKD_MASK 0x3Cu
#define MCSPI_CHCONF_CLKD_SHIFT 2u
#define MCSPI_CHCONF_EPOL 0x40u  // 1: chip select active low
#define MCSPI_CHCONF_WL_MASK 0xF80u
#define MCSPI_CHCONF_FFEW 0x08000000u  // transmit FIFO enabled
#define MCSPI_CHCONF_FFER 0x10000000u  // receive FIFO enabled
// CHSTAT
#define MCSPI_CHSTAT_RXS 0x1u  // receive register full
#define MCSPI_CHSTAT_TXS 0x2u  // transmit register empty
#define MCSPI_CHSTAT_EOT 0x4u  // end of transfer
// CHCTRL
#define MCSPI_CHCTRL_EN 0x1u
// IRQSTATUS / IRQENABLE, channel 0
#define MCSPI_INT_TX0_EMPTY 0x1u
#define MCSPI_INT_TX0_UNDERFLOW 0x2u
#define MCSPI_INT_RX0_FULL 0x4u
#define MCSPI_INT_RX0_OVERFLOW 0x8u
#define MCSPI_INT_EOW 0x20000u

#define MCSPI_CHANNEL_0 0u
#define MCSPI_WORD_LENGTH_8 0x380u
#define MCSPI_FIFO_DISABLE 0u

// Soft reset; returns when the module reports the reset done (spinning on its status: on an
// address that is no McSPI module it never returns).
void McSPIReset(uint32_t baseAddr);
// Clock activity (bits 8-9 of the value), idle mode, wake-up and automatic clock gating.
void MCSPISysConfigSetup(uint32_t baseAddr, uint32_t clockActivity, uint32_t sidleMode, uint32_t wakeUp,
                         uint32_t autoIdle);
// The chip-select line is used.
void McSPICSEnable(uint32_t baseAddr);
// The module is a slave: the master drives the clock and the chip select.
void McSPISlaveModeEnable(uint32_t baseAddr);
void MCSPISingleChModeEnable(uint32_t baseAddr);
// Clock divider for spiOutClk from spiInClk, and the channel's phase (bit 0) and polarity (bit 1).
void McSPIClkConfig(uint32_t baseAddr, uint32_t spiInClk, uint32_t spiOutClk, uint32_t chNum, uint32_t clkMode);
// Word length field of the channel configuration (MCSPI_WORD_LENGTH_8: 8 bits).
void McSPIWordLengthSet(uint32_t baseAddr, uint32_t wordLength, uint32_t chNum);
// Chip-select polarity bit (MCSPI_CHCONF_EPOL set: active low).
void McSPICSPolarityConfig(uint32_t baseAddr, uint32_t spiEnPol, uint32_t chNum);
void McSPITxFIFOConfig(uint32_t baseAddr, uint32_t txFifo, uint32_t chNum);
void McSPIRxFIFOConfig(uint32_t baseAddr, uint32_t rxFifo, uint32_t chNum);
void McSPIChannelEnable(uint32_t baseAddr, uint32_t chNum);
void McSPIChannelDisable(uint32_t baseAddr, uint32_t chNum);
// Write-one-to-clear of interrupt status bits.
void McSPIIntStatusClear(uint32_t baseAddr, uint32_t intFlags);
void McSPIIntEnable(uint32_t baseAddr, uint32_t intFlags);
uint32_t McSPIIntStatusGet(uint32_t baseAddr);
uint32_t McSPIReceiveData(uint32_t baseAddr, uint32_t chNum);
void McSPITransmitData(uint32_t baseAddr, uint32_t txData, uint32_t chNum);
