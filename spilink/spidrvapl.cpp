// SPI slave byte driver: sets one McSPI module up as a slave and moves one byte each way per
// interrupt between the module and the link's protocol.
static const char _MODULE_[] = "../spidrvapl";

#include "spidrvapl.h"

#include <ti/csl/mcspi.h>
#include <ti/osal/osal.h>

namespace {

const uint32_t LINE_INVALID_ARGUMENT = 150;
const uint32_t LINE_SPI_OPEN = 160;
const uint32_t LINE_REGISTER_ISR = 182;

const uint32_t MCSPI_CHANNEL = MCSPI_CHANNEL_0;
const uint32_t INTERRUPT_PRIORITY = 0x20;

const SPI_HWATTRS_T mSPIHwAttrs[NUM_OF_MCSPIS] = {
    {0x481A2000, 158, 38, 48000000},  // McSPI2
    {0x48345000, 169, 74, 48000000},  // McSPI4
};

SPI_STATES_E mSpiState[NUM_OF_MCSPIS] = {SPI_CLOSED, SPI_CLOSED};

// The checks run before the members are set, so the arguments are looked at here first.
uint16_t CheckedIndex(const SPIDRV_CONFIG_T& params) {
    if (params.spiIndex > 1 || params.protHandle == nullptr) {
        exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, LINE_INVALID_ARGUMENT);
    }
    return params.spiIndex;
}

}  // namespace

SpiDrv::SpiDrv(SPIDRV_CONFIG_T params)
    : baseAddr(mSPIHwAttrs[CheckedIndex(params)].baseAddr), protHandle(params.protHandle) {
    const uint16_t spiIndex = params.spiIndex;
    if (mSpiState[spiIndex] != SPI_CLOSED) exmFatalError(EC_ERROR_SPI_OPEN, _MODULE_, _MODULE_, LINE_SPI_OPEN);
    mSpiState[spiIndex] = SPI_OPENING;

    // The handler is hooked before the module is reset and set up.
    OsalRegisterIntrParams_t intrParams;
    Osal_RegisterInterrupt_initParams(&intrParams);
    intrParams.corepacConfig.name = nullptr;
    intrParams.corepacConfig.corepacEventNum = (int32_t)mSPIHwAttrs[spiIndex].eventId;
    intrParams.corepacConfig.intVecNum = (int32_t)mSPIHwAttrs[spiIndex].intNum;
    intrParams.corepacConfig.isrRoutine = RxTxIsr;
    intrParams.corepacConfig.arg = (uintptr_t)this;
    intrParams.corepacConfig.priority = INTERRUPT_PRIORITY;
    HwiP_Handle hwiHandle = nullptr;
    (void)Osal_RegisterInterrupt(&intrParams, &hwiHandle);
    if (hwiHandle == nullptr) exmFatalError(EC_ERROR_REGISTER_ISR, _MODULE_, _MODULE_, LINE_REGISTER_ISR);

    McSPIReset(baseAddr);
    // Interface and functional clocks kept on, no idle, no wake-up, no automatic clock gating.
    MCSPISysConfigSetup(baseAddr, 0x300, 8, 0, 0);
    McSPICSEnable(baseAddr);
    McSPISlaveModeEnable(baseAddr);
    MCSPISingleChModeEnable(baseAddr);
    McSPIClkConfig(baseAddr, mSPIHwAttrs[spiIndex].frequency, params.baudRate, MCSPI_CHANNEL, params.clockMode);
    McSPIWordLengthSet(baseAddr, MCSPI_WORD_LENGTH_8, MCSPI_CHANNEL);
    McSPICSPolarityConfig(baseAddr, params.chipSelectPolarity, MCSPI_CHANNEL);
    McSPITxFIFOConfig(baseAddr, MCSPI_FIFO_DISABLE, MCSPI_CHANNEL);
    McSPIRxFIFOConfig(baseAddr, MCSPI_FIFO_DISABLE, MCSPI_CHANNEL);
    McSPIChannelEnable(baseAddr, MCSPI_CHANNEL);
    McSPIIntStatusClear(baseAddr, MCSPI_INT_EOW | MCSPI_INT_RX0_FULL | MCSPI_INT_TX0_EMPTY);
    // Last: only the receive-full interrupt, once per transferred word.
    McSPIIntEnable(baseAddr, MCSPI_INT_RX0_FULL);

    mSpiState[spiIndex] = SPI_OPENED;
}

void SpiDrv::RxTxIsr(uintptr_t* arg) {
    SpiDrv* self = (SpiDrv*)arg;
    uint8_t data = (uint8_t)(McSPIReceiveData(self->baseAddr, MCSPI_CHANNEL) & 0xFF);
    self->protHandle->RxDataHandler(data);
    uint8_t out;
    if (self->protHandle->TxDataHandler(out) == EC_SUCCESS) {
        McSPITransmitData(self->baseAddr, out, MCSPI_CHANNEL);
    } else {
        McSPITransmitData(self->baseAddr, SYN, MCSPI_CHANNEL);
    }
    // The byte written above leaves on the host's next transfer.
    McSPIIntStatusClear(self->baseAddr, MCSPI_INT_RX0_FULL);
}
