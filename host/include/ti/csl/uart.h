// Register-level functions of the chip's UARTs (16550-compatible, 64-byte FIFOs). Each takes the
// module's base address and reaches the module only through its registers (hw_types.h): anywhere,
// and none blocks save UARTModuleReset. UARTFIFOCharPut does not wait for room: check
// UARTTxFIFOFullStatusGet first.
#pragma once
#include <stdint.h>

// Register offsets. Offsets 0x00 to 0x08 change meaning with the line-control register: with its
// bit 7 set they are the divisor latches, with the value 0xBF offset 0x08 is the enhanced features
// register.
#define UART_RHR 0x00u  // receive holding register (read)
#define UART_THR 0x00u  // transmit holding register (write)
#define UART_DLL 0x00u  // divisor latch, low byte
#define UART_IER 0x04u
#define UART_DLH 0x04u  // divisor latch, high 6 bits
#define UART_FCR 0x08u  // FIFO control (write)
#define UART_IIR 0x08u  // interrupt identification (read)
#define UART_EFR 0x08u  // enhanced features (LCR 0xBF)
#define UART_LCR 0x0Cu
#define UART_MCR 0x10u
#define UART_LSR 0x14u
#define UART_MSR 0x18u
#define UART_TLR 0x1Cu
#define UART_MDR1 0x20u  // bits 0-2: operating mode
#define UART_SCR 0x40u
#define UART_SSR 0x44u   // bit 0: transmit FIFO full
#define UART_SYSC 0x54u  // bit 1: soft reset
#define UART_SYSS 0x58u  // bit 0: reset done

// Line-status bits.
#define UART_LSR_RX_FIFO_E 0x01u    // a received byte is available
#define UART_LSR_RX_OE 0x02u        // overrun: a byte was lost
#define UART_LSR_RX_PE 0x04u        // parity error of the byte at the head of the FIFO
#define UART_LSR_RX_FE 0x08u        // framing error of that byte
#define UART_LSR_RX_BI 0x10u        // break of that byte
#define UART_LSR_TX_FIFO_E 0x20u    // transmit FIFO empty
#define UART_LSR_TX_SR_E 0x40u      // transmit FIFO and shift register empty
#define UART_LSR_RX_FIFO_STS 0x80u  // some byte in the receive FIFO has an error

// Line-control codes.
#define UART_FRAME_WORD_LENGTH_5 0x0u
#define UART_FRAME_WORD_LENGTH_6 0x1u
#define UART_FRAME_WORD_LENGTH_7 0x2u
#define UART_FRAME_WORD_LENGTH_8 0x3u
#define UART_FRAME_NUM_STB_1 0x0u
#define UART_FRAME_NUM_STB_1_5_2 0x4u
#define UART_PARITY_NONE 0x00u
#define UART_ODD_PARITY 0x08u
#define UART_EVEN_PARITY 0x18u

// Modem-control bits.
#define UART_MCR_RTS 0x02u
#define UART_MCR_LOOPBACK 0x10u
#define UART_MCR_XON_ANY 0x20u

// Operating modes (MDR1).
#define UART16x_OPER_MODE 0x0u
#define UART13x_OPER_MODE 0x3u
#define UART_MODE_DISABLE 0x7u

// Over-sampling modes of UARTDivisorValCompute.
#define UART_OVERSAMPLING_16X 0u
#define UART_OVERSAMPLING_13X 1u

// The FIFO configuration word of UARTFIFOConfig:
//   bits 0-3   DMA mode (0: no DMA)
//   bit 4      clear the receive FIFO     bit 5  clear the transmit FIFO
//   bits 6-11  receive trigger level      bits 14-19  transmit trigger level
//   bit 22     receive trigger granularity 1      bit 26  transmit trigger granularity 1
#define UART_FIFO_CONFIG(txGra1, rxGra1, txTrig, rxTrig, txClr, rxClr, dmaMode)                               \
    ((((uint32_t)(txGra1)&1u) << 26) | (((uint32_t)(rxGra1)&1u) << 22) | (((uint32_t)(txTrig)&0x3Fu) << 14) | \
     (((uint32_t)(rxTrig)&0x3Fu) << 6) | (((uint32_t)(txClr)&1u) << 5) | (((uint32_t)(rxClr)&1u) << 4) |      \
     ((uint32_t)(dmaMode)&0xFu))

extern "C" {
// Soft reset of the module; returns when the reset is done (spinning on its status: on an address
// that is no UART it never returns). Every register takes its reset value (operating mode disabled).
void UARTModuleReset(uint32_t baseAddr);
// Sets the FIFOs up from a configuration word (UART_FIFO_CONFIG); returns the FIFO control value
// written.
uint32_t UARTFIFOConfig(uint32_t baseAddr, uint32_t fifoConfig);
// The divisor for `baudRate` from the module clock: clock / (16 x rate) in 16x mode, clock / (13 x
// rate) in 13x mode, rounded down. `mirOverSampRate` serves IrDA modes only.
uint32_t UARTDivisorValCompute(uint32_t moduleClk, uint32_t baudRate, uint32_t modeFlag, uint32_t mirOverSampRate);
// Opens the divisor latches and writes the divisor; the latches stay open until
// UARTDivisorLatchDisable. Returns the previous line-control value.
uint32_t UARTDivisorLatchWrite(uint32_t baseAddr, uint32_t divisorValue);
void UARTDivisorLatchDisable(uint32_t baseAddr);
// Bits 0-5 of the line-control register take (wLenStbFlag | parityFlag); the others stay.
void UARTLineCharacConfig(uint32_t baseAddr, uint32_t wLenStbFlag, uint32_t parityFlag);
void UARTLoopbackModeControl(uint32_t baseAddr, uint32_t controlFlag);
void UARTBreakCtl(uint32_t baseAddr, uint32_t breakState);
void UARTXONAnyFeatureControl(uint32_t baseAddr, uint32_t controlFlag);
void UARTAutoRTSAutoCTSControl(uint32_t baseAddr, uint32_t autoCtsControl, uint32_t autoRtsControl);
void UARTModemControlSet(uint32_t baseAddr, uint32_t modeFlags);
void UARTModemControlClear(uint32_t baseAddr, uint32_t modeFlags);
// Returns the previous operating mode.
uint32_t UARTOperatingModeSelect(uint32_t baseAddr, uint32_t modeFlag);
void UARTIntDisable(uint32_t baseAddr, uint32_t intFlag);
// Non-zero when a received byte is available.
uint32_t UARTCharsAvail(uint32_t baseAddr);
// The line-status register.
uint32_t UARTReadStatus(uint32_t baseAddr);
// The byte at the head of the receive FIFO.
uint8_t UARTFIFOCharGet(uint32_t baseAddr);
// Non-zero while the transmit FIFO is full.
uint32_t UARTTxFIFOFullStatusGet(uint32_t baseAddr);
// Writes a byte into the transmit FIFO.
void UARTFIFOCharPut(uint32_t baseAddr, uint8_t byteTx);
}
