// Register-level UART functions: each one is a few reads and writes of the module's registers.
#include <hw_types.h>
#include <ti/csl/uart.h>

extern "C" {

// Sets the soft-reset bit in SYSC, then spins until SYSS bit 0 reports the reset done; the model
// clears the registers and FIFOs at the SYSC write and reports done 1000 ns of simulated time
// later.
void UARTModuleReset(uint32_t baseAddr) {
    HW_WR_REG32(baseAddr + UART_SYSC, HW_RD_REG32(baseAddr + UART_SYSC) | 0x02);
    while (!(HW_RD_REG32(baseAddr + UART_SYSS) & 0x01)) {}
}

// Unpacks fifoConfig: DMA mode in bits 0-3, clear flags in bits 4 and 5, RX and TX triggers at
// bits 6 and 14, granularity at bits 22 and 26. Only the low four bits of each trigger reach TLR;
// a trigger of 8 puts 0x80 there.
uint32_t UARTFIFOConfig(uint32_t baseAddr, uint32_t fifoConfig) {
    uint32_t dmaMode = fifoConfig & 0xF;
    uint32_t rxClr = (fifoConfig >> 4) & 1, txClr = (fifoConfig >> 5) & 1;
    uint32_t rxTrig = (fifoConfig >> 6) & 0x3F, txTrig = (fifoConfig >> 14) & 0x3F;
    uint32_t rxGra = (fifoConfig >> 22) & 1, txGra = (fifoConfig >> 26) & 1;
    uint32_t lcr = HW_RD_REG32(baseAddr + UART_LCR);
    // The trigger levels live in registers that need the enhanced functions.
    HW_WR_REG32(baseAddr + UART_LCR, 0xBF);
    // EFR is reached only while LCR is 0xBF; bit 4 is set for the following writes and the old EFR
    // value is put back afterwards.
    uint32_t efr = HW_RD_REG32(baseAddr + UART_EFR);
    HW_WR_REG32(baseAddr + UART_EFR, efr | 0x10);
    // LCR 0x00 gives offset 0x08 its FCR meaning; in the model a write there with bit 1 or 2 set
    // empties the receive or transmit FIFO.
    HW_WR_REG32(baseAddr + UART_LCR, 0x00);
    HW_WR_REG32(baseAddr + UART_SCR, (rxGra << 7) | (txGra << 6) | (dmaMode ? 0x01 : 0x00));
    HW_WR_REG32(baseAddr + UART_TLR, ((rxTrig & 0xF) << 4) | (txTrig & 0xF));
    uint32_t fcr = 0x01 | (rxClr << 1) | (txClr << 2) | (dmaMode ? 0x08 : 0x00);
    HW_WR_REG32(baseAddr + UART_FCR, fcr);
    HW_WR_REG32(baseAddr + UART_LCR, 0xBF);
    HW_WR_REG32(baseAddr + UART_EFR, efr);
    // Restoring the caller's LCR last keeps its word format and DLAB setting.
    HW_WR_REG32(baseAddr + UART_LCR, lcr);
    return fcr;
}

// Returns 0 for a zero rate or an unknown mode with no oversampling rate. Example: 48000000 Hz at
// 115200 bit/s with 16x gives 48000000 / 1843200 = 26, about 115385 bit/s.
uint32_t UARTDivisorValCompute(uint32_t moduleClk, uint32_t baudRate, uint32_t modeFlag, uint32_t mirOverSampRate) {
    if (baudRate == 0) return 0;
    switch (modeFlag) {
        case UART_OVERSAMPLING_16X: return moduleClk / (16 * baudRate);
        case UART_OVERSAMPLING_13X: return moduleClk / (13 * baudRate);
        default: return mirOverSampRate ? moduleClk / (mirOverSampRate * baudRate) : 0;
    }
}

// Leaves DLAB set and returns the previous LCR. Until LCR is restored or UARTDivisorLatchDisable
// runs, offsets 0 and 4 reach DLL and DLH instead of the data and interrupt registers. DLH keeps
// six bits, so divisors wrap above 0x3FFF.
uint32_t UARTDivisorLatchWrite(uint32_t baseAddr, uint32_t divisorValue) {
    uint32_t lcr = HW_RD_REG32(baseAddr + UART_LCR);
    HW_WR_REG32(baseAddr + UART_LCR, lcr | 0x80);
    HW_WR_REG32(baseAddr + UART_DLL, divisorValue & 0xFF);
    HW_WR_REG32(baseAddr + UART_DLH, (divisorValue >> 8) & 0x3F);
    return lcr;
}

void UARTDivisorLatchDisable(uint32_t baseAddr) {
    HW_WR_REG32(baseAddr + UART_LCR, HW_RD_REG32(baseAddr + UART_LCR) & ~0x80u);
}

void UARTLineCharacConfig(uint32_t baseAddr, uint32_t wLenStbFlag, uint32_t parityFlag) {
    uint32_t lcr = HW_RD_REG32(baseAddr + UART_LCR);
    // Replaces only the word length, stop and parity bits (0-5), keeping the break and DLAB bits.
    HW_WR_REG32(baseAddr + UART_LCR, (lcr & ~0x3Fu) | ((wLenStbFlag | parityFlag) & 0x3F));
}

// Read-modify-write of one register; the other bits keep their value.
static void SetOrClear(uint32_t addr, uint32_t bits, bool set) {
    uint32_t v = HW_RD_REG32(addr);
    HW_WR_REG32(addr, set ? (v | bits) : (v & ~bits));
}

void UARTLoopbackModeControl(uint32_t baseAddr, uint32_t controlFlag) {
    SetOrClear(baseAddr + UART_MCR, UART_MCR_LOOPBACK, controlFlag != 0);
}

void UARTBreakCtl(uint32_t baseAddr, uint32_t breakState) {
    SetOrClear(baseAddr + UART_LCR, 0x40, breakState != 0);
}

void UARTXONAnyFeatureControl(uint32_t baseAddr, uint32_t controlFlag) {
    SetOrClear(baseAddr + UART_MCR, UART_MCR_XON_ANY, controlFlag != 0);
}

void UARTAutoRTSAutoCTSControl(uint32_t baseAddr, uint32_t autoCtsControl, uint32_t autoRtsControl) {
    uint32_t lcr = HW_RD_REG32(baseAddr + UART_LCR);
    HW_WR_REG32(baseAddr + UART_LCR, 0xBF);
    // CTS is EFR bit 7 and RTS bit 6; both are cleared first so a zero flag turns its feature off.
    uint32_t efr = HW_RD_REG32(baseAddr + UART_EFR) & ~0xC0u;
    if (autoCtsControl) efr |= 0x80;
    if (autoRtsControl) efr |= 0x40;
    HW_WR_REG32(baseAddr + UART_EFR, efr);
    HW_WR_REG32(baseAddr + UART_LCR, lcr);
}

void UARTModemControlSet(uint32_t baseAddr, uint32_t modeFlags) {
    // Only the low eight bits count; in the model a change of the RTS bit is recorded and passed
    // to the line's far end.
    SetOrClear(baseAddr + UART_MCR, modeFlags & 0xFF, true);
}

void UARTModemControlClear(uint32_t baseAddr, uint32_t modeFlags) {
    SetOrClear(baseAddr + UART_MCR, modeFlags & 0xFF, false);
}

// Returns the previous mode. In the model, the first such write after a module reset that leaves a
// working rate opens the UART and releases held console input.
uint32_t UARTOperatingModeSelect(uint32_t baseAddr, uint32_t modeFlag) {
    uint32_t mdr1 = HW_RD_REG32(baseAddr + UART_MDR1);
    HW_WR_REG32(baseAddr + UART_MDR1, (mdr1 & ~7u) | (modeFlag & 7));
    return mdr1 & 7;
}

void UARTIntDisable(uint32_t baseAddr, uint32_t intFlag) {
    uint32_t lcr = HW_RD_REG32(baseAddr + UART_LCR);
    // Clears DLAB so offset 4 reaches IER rather than DLH.
    HW_WR_REG32(baseAddr + UART_LCR, lcr & 0x7F);
    HW_WR_REG32(baseAddr + UART_IER, HW_RD_REG32(baseAddr + UART_IER) & ~intFlag);
    HW_WR_REG32(baseAddr + UART_LCR, lcr);
}

uint32_t UARTCharsAvail(uint32_t baseAddr) {
    // Gives the RX-FIFO-not-empty bit itself, not 1, so callers test for nonzero.
    return HW_RD_REG32(baseAddr + UART_LSR) & UART_LSR_RX_FIFO_E;
}

uint32_t UARTReadStatus(uint32_t baseAddr) {
    return HW_RD_REG32(baseAddr + UART_LSR);
}

uint8_t UARTFIFOCharGet(uint32_t baseAddr) {
    return (uint8_t)HW_RD_REG32(baseAddr + UART_RHR);
}

uint32_t UARTTxFIFOFullStatusGet(uint32_t baseAddr) {
    // In the model bit 0 is set once 64 bytes are queued; a byte written then is dropped.
    return HW_RD_REG32(baseAddr + UART_SSR) & 0x01;
}

void UARTFIFOCharPut(uint32_t baseAddr, uint8_t byteTx) {
    HW_WR_REG32(baseAddr + UART_THR, byteTx);
}

}  // extern "C"
