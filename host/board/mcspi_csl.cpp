// Register-level McSPI functions: each one is a few reads and writes of the module's registers.
#include <ti/csl/mcspi.h>

#include "csl_regs.h"
#include "host/mcspi.h"

using host::csl::Modify;
using host::csl::Rd;
using host::csl::Wr;

// Soft reset, then a spin on RESETDONE with no timeout. EnsureModules runs first so the register
// models exist before the first access.
void McSPIReset(uint32_t baseAddr) {
    host::mcspi::EnsureModules();
    Modify(baseAddr, MCSPI_SYSCONFIG, 0, MCSPI_SYSCONFIG_SOFTRESET);
    while ((Rd(baseAddr, MCSPI_SYSSTATUS) & MCSPI_SYSSTATUS_RESETDONE) == 0) {}
}

// Each argument is taken already in its field's position and bits outside the field are dropped.
// For example, sidleMode 0x08 survives while 0x01 is lost. The whole register is written, so this
// never sets SOFTRESET.
void MCSPISysConfigSetup(uint32_t baseAddr, uint32_t clockActivity, uint32_t sidleMode, uint32_t wakeUp,
                         uint32_t autoIdle) {
    // CLOCKACTIVITY bits 8-9, SIDLEMODE bits 3-4, ENAWAKEUP bit 2, AUTOIDLE bit 0.
    uint32_t value = (clockActivity & 0x300u) | (sidleMode & 0x18u) | (wakeUp & 0x4u) | (autoIdle & 0x1u);
    Wr(baseAddr, MCSPI_SYSCONFIG, value);
}

void McSPICSEnable(uint32_t baseAddr) {
    Modify(baseAddr, MCSPI_MODULCTRL, MCSPI_MODULCTRL_PIN34, 0);
}

void McSPISlaveModeEnable(uint32_t baseAddr) {
    Modify(baseAddr, MCSPI_MODULCTRL, 0, MCSPI_MODULCTRL_MS);
}

void MCSPISingleChModeEnable(uint32_t baseAddr) {
    Modify(baseAddr, MCSPI_MODULCTRL, 0, MCSPI_MODULCTRL_SINGLE);
}

// Worked example: in 48 MHz and out 9 MHz gives quotients 48, 24, 12 and 6. It stops at clkd 3 (6
// MHz). An out clock of 0, or one at or above the input, leaves clkd 0.
void McSPIClkConfig(uint32_t baseAddr, uint32_t spiInClk, uint32_t spiOutClk, uint32_t chNum, uint32_t clkMode) {
    // Power-of-two divider: the fastest clock not above the one asked for.
    uint32_t clkd = 0;
    while (clkd < 15 && spiOutClk != 0 && (spiInClk >> clkd) > spiOutClk) ++clkd;
    // CLKD, PHA and POL are replaced together. clkMode bits other than PHA and POL are ignored.
    Modify(baseAddr, MCSPI_CHCONF(chNum), MCSPI_CHCONF_CLKD_MASK | MCSPI_CHCONF_PHA | MCSPI_CHCONF_POL,
           (clkd << MCSPI_CHCONF_CLKD_SHIFT) | (clkMode & (MCSPI_CHCONF_PHA | MCSPI_CHCONF_POL)));
}

void McSPIWordLengthSet(uint32_t baseAddr, uint32_t wordLength, uint32_t chNum) {
    Modify(baseAddr, MCSPI_CHCONF(chNum), MCSPI_CHCONF_WL_MASK, wordLength & MCSPI_CHCONF_WL_MASK);
}

void McSPICSPolarityConfig(uint32_t baseAddr, uint32_t spiEnPol, uint32_t chNum) {
    Modify(baseAddr, MCSPI_CHCONF(chNum), MCSPI_CHCONF_EPOL, spiEnPol & MCSPI_CHCONF_EPOL);
}

// Any nonzero txFifo sets FFEW, and zero clears it.
void McSPITxFIFOConfig(uint32_t baseAddr, uint32_t txFifo, uint32_t chNum) {
    Modify(baseAddr, MCSPI_CHCONF(chNum), MCSPI_CHCONF_FFEW, txFifo ? MCSPI_CHCONF_FFEW : 0);
}

void McSPIRxFIFOConfig(uint32_t baseAddr, uint32_t rxFifo, uint32_t chNum) {
    Modify(baseAddr, MCSPI_CHCONF(chNum), MCSPI_CHCONF_FFER, rxFifo ? MCSPI_CHCONF_FFER : 0);
}

void McSPIChannelEnable(uint32_t baseAddr, uint32_t chNum) {
    Modify(baseAddr, MCSPI_CHCTRL(chNum), 0, MCSPI_CHCTRL_EN);
}

void McSPIChannelDisable(uint32_t baseAddr, uint32_t chNum) {
    Modify(baseAddr, MCSPI_CHCTRL(chNum), MCSPI_CHCTRL_EN, 0);
}

// A plain write, not a read-modify-write: IRQSTATUS clears the bits written, so writing back what
// was read would clear every pending flag.
void McSPIIntStatusClear(uint32_t baseAddr, uint32_t intFlags) {
    Wr(baseAddr, MCSPI_IRQSTATUS, intFlags);
}

// OR-ed in: sources already enabled stay enabled.
void McSPIIntEnable(uint32_t baseAddr, uint32_t intFlags) {
    Modify(baseAddr, MCSPI_IRQENABLE, 0, intFlags);
}

uint32_t McSPIIntStatusGet(uint32_t baseAddr) {
    return Rd(baseAddr, MCSPI_IRQSTATUS);
}

// Reading RX clears the channel's receive-full status bit.
uint32_t McSPIReceiveData(uint32_t baseAddr, uint32_t chNum) {
    return Rd(baseAddr, MCSPI_RX(chNum));
}

void McSPITransmitData(uint32_t baseAddr, uint32_t txData, uint32_t chNum) {
    Wr(baseAddr, MCSPI_TX(chNum), txData);
}
