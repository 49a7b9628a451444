// UART driver by polling.
#include "uartdrvapl.h"

#include <string.h>

#include <ti/csl/uart.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>

#include "exmapl.h"

static const char* const _MODULE_ = "../uartdrvapl";

// Fields in UART_HWATTRS_T order. UART 0 and 2 sit on transceiver 0 (channels 1 and 0), and UART 1
// and 3 on transceiver 1 (channels 0 and 1). So only UART 0 and 3 can take RS-485 or RS-422.
// Automatic CTS and RTS are off for every UART.
static const UART_HWATTRS_T mUartHwAttrs[NUM_OF_UARTS] = {
    {0x44E09000, 104, 0, 48000000, 0, 1, 0, 0},   // UART 0: console
    {0x48022000, 105, 0, 48000000, 1, 0, 0, 0},   // UART 1: serial line 1
    {0x48024000, 106, 69, 48000000, 0, 0, 0, 0},  // UART 2: serial line 2
    {0x481A6000, 102, 0, 48000000, 1, 1, 0, 0},   // UART 3: serial line 3
};

// Read without a lock by uartWriteByte, from any task.
static volatile UART_STATES_E mUartState[NUM_OF_UARTS] = {UART_CLOSED, UART_CLOSED, UART_CLOSED, UART_CLOSED};
// Each transceiver is created on the first open of either UART wired to it and is kept from then
// on; the second UART reuses it.
static SerialTransceiver* mSerialTransceive[NUM_OF_SXCRVS] = {NULL, NULL};

// FIFOs: trigger granularity 1, trigger levels 1, both FIFOs cleared, no DMA.
static const uint32_t UART_FIFO_CONFIG_WORD = 0x04404070;
static const uint32_t UART_LSR_ERRORS = 0x80;  // an error in the receive FIFO
static const uint32_t UART_LSR_OVERRUN = 0x02;
static const uint32_t UART_LSR_BREAK = 0x10;
static const uint32_t UART_LSR_FRAMING = 0x08;
static const uint32_t UART_LSR_PARITY = 0x04;
static const uint32_t UART_LSR_TX_EMPTY = 0x40;  // transmit FIFO and shift register empty
// RTS of the modem-control register sets the transceiver's direction for RS-485 and RS-422: it is
// set while idle and cleared while Transmit sends a burst.
static const uint32_t UART_RTS_BIT = 0x02;

void uartOpen(uint32_t uartIndex, uint32_t standard, uint32_t baudRate, uint32_t dataLength, uint32_t stopBits,
              uint32_t parityType) {
    if (uartIndex >= NUM_OF_UARTS) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 182);
    const UART_HWATTRS_T& hw = mUartHwAttrs[uartIndex];
    // While the UART is reset and set up, uartWriteByte on this index gives a byte up after one
    // try instead of waiting.
    mUartState[uartIndex] = UART_OPENING;

    UARTModuleReset(hw.baseAddr);

    // SetStandard keeps the other channel's standard, so opening this UART leaves the sibling UART
    // on the same device as it was. A standard the channel lacks is fatal here, before the switch
    // below.
    if (mSerialTransceive[hw.sxcrvDevice] == NULL) {
        mSerialTransceive[hw.sxcrvDevice] = new SerialTransceiver(hw.sxcrvDevice);
    }
    mSerialTransceive[hw.sxcrvDevice]->SetStandard(hw.sxcrvChannel, standard);

    UARTFIFOConfig(hw.baseAddr, UART_FIFO_CONFIG_WORD);

    // The divisor is the module clock over 16 times the baud rate: 48 MHz at 115200 baud gives
    // about 26.
    uint32_t divisor = UARTDivisorValCompute(hw.frequency, baudRate, UART_OVERSAMPLING_16X, 42);
    UARTDivisorLatchWrite(hw.baseAddr, divisor);
    UARTLineCharacConfig(hw.baseAddr, dataLength | stopBits, parityType);
    UARTDivisorLatchDisable(hw.baseAddr);
    UARTLoopbackModeControl(hw.baseAddr, 0);
    UARTBreakCtl(hw.baseAddr, 0);
    UARTXONAnyFeatureControl(hw.baseAddr, 0);

    // RS-232 takes its flow control from the table. RS-485 and RS-422 use none and start with RTS
    // at its idle level, which Transmit toggles per burst. Any other value, UART_STANDARD_NONE
    // included, is fatal.
    switch (standard) {
        case UART_STANDARD_RS232: UARTAutoRTSAutoCTSControl(hw.baseAddr, hw.cts, hw.rts); break;
        case UART_STANDARD_RS485:
        case UART_STANDARD_RS422:
            UARTAutoRTSAutoCTSControl(hw.baseAddr, 0, 0);
            UARTModemControlSet(hw.baseAddr, UART_RTS_BIT);  // idle level of the direction control
            break;
        default: exmFatalError(EC_ERROR_INVALID_SWITCH, _MODULE_, _MODULE_, 271);
    }

    // The operating mode is selected last, so the UART runs only once it is fully set up; only
    // after that may uartWriteByte wait on its FIFO.
    UARTOperatingModeSelect(hw.baseAddr, UART16x_OPER_MODE);
    mUartState[uartIndex] = UART_OPENED;
}

void uartWriteByte(uint32_t uartIndex, uint8_t data) {
    uint32_t base = mUartHwAttrs[uartIndex].baseAddr;
    // The room test and the write go together with interrupts masked: the line's "uartdrv" task
    // fills the same FIFO and could otherwise take the room between them, and the byte be lost.
    for (;;) {
        xdc_UInt key = ti_sysbios_hal_Hwi_disable();
        if (!UARTTxFIFOFullStatusGet(base)) {
            UARTFIFOCharPut(base, data);
            ti_sysbios_hal_Hwi_restore(key);
            return;
        }
        ti_sysbios_hal_Hwi_restore(key);
        // A UART that is not open, or that was closed during the wait, drops the byte.
        if (mUartState[uartIndex] != UART_OPENED) return;
    }
}

void uartClose(uint32_t uartIndex) {
    if (uartIndex >= NUM_OF_UARTS) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 299);
    if (mUartState[uartIndex] != UART_OPENED) return;
    uint32_t base = mUartHwAttrs[uartIndex].baseAddr;
    UARTIntDisable(base, 0xFF);
    UARTOperatingModeSelect(base, UART_MODE_DISABLE);
    mUartState[uartIndex] = UART_CLOSED;
}

char uartReadByte(uint32_t uartIndex) {
    uint32_t base = mUartHwAttrs[uartIndex].baseAddr;
    // Waits with no timeout and no sleep: the caller spins until a byte arrives.
    while (!UARTCharsAvail(base)) {}
    return (char)UARTFIFOCharGet(base);
}

void uartWriteBuffer(uint32_t uartIndex, uint32_t load, const uint8_t* buffer) {
    for (uint32_t i = 0; i < load; ++i) uartWriteByte(uartIndex, buffer[i]);
}

// The base address of a checked configuration: the checks come before the table is indexed.
static uint32_t CheckedBase(const UARTDRV_CONFIG_T& config) {
    if (config.uartIndex >= NUM_OF_UARTS || config.protHandle == NULL) {
        exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 433);
    }
    return mUartHwAttrs[config.uartIndex].baseAddr;
}

UartDrv::UartDrv(UARTDRV_CONFIG_T config) : baseAddr(CheckedBase(config)), protHandle(config.protHandle) {
    if (mUartState[config.uartIndex] != UART_CLOSED) exmFatalError(EC_ERROR_UART_OPEN, _MODULE_, _MODULE_, 442);
    // Counters, transmit state and standard are set before the task exists, because RxTxTask reads
    // them from its first run on.
    ResetStats();
    txState = TX_STATE_IDLE;
    standard = config.standard;

    uartOpen(config.uartIndex, config.standard, config.baudRate, config.dataLength, config.stopBits, config.parityType);

    // The period is 2 ms above 19200 baud and 8 ms otherwise, converted to ticks of tickPeriod
    // microseconds. With 1000 µs ticks, 115200 baud gives 2 ticks, about 23 ten-bit characters per
    // period.
    uint32_t periodUs = config.baudRate > 19200 ? 2000 : 8000;
    ticksRxTxTaskPeriod = periodUs / ti_sysbios_knl_Clock_tickPeriod__C;

    ti_sysbios_knl_Task_Params params;
    ti_sysbios_knl_Task_Params_init(&params);
    params.instance->name = "uartdrv";
    params.priority = 9;
    params.stackSize = 8192;
    // The task gets this object and loops forever, so the UartDrv must never be destroyed.
    params.arg0 = (xdc_UArg)this;
    // No error block: a failed creation aborts in the kernel, which ends in the fatal path.
    ti_sysbios_knl_Task_Handle task = ti_sysbios_knl_Task_create(RxTxTask, &params, NULL);
    if (task == NULL) exmFatalError(EC_ERROR_TASK_CREATION, _MODULE_, _MODULE_, 483);
}

void UartDrv::ResetStats() {
    numOfBytesSent = 0;
    numOfBytesRecvd = 0;
    numOfBreakDetectedErrors = 0;
    numOfFramingErrors = 0;
    numOfParityErrors = 0;
    numOfOverrunErrors = 0;
    numOfRecvTimeoutErrors = 0;
}

void UartDrv::GetStats(uint8_t* out) {
    // The words follow UARTDRV_STATS_T order, so `out` must hold 28 bytes; they are written in the
    // CPU's byte order.
    const uint32_t words[7] = {numOfBytesSent,    numOfBytesRecvd,    numOfBreakDetectedErrors, numOfFramingErrors,
                               numOfParityErrors, numOfOverrunErrors, numOfRecvTimeoutErrors};
    memcpy(out, words, sizeof(words));
}

void UartDrv::RxTxTask(xdc_UArg arg0, xdc_UArg) {
    UartDrv* self = (UartDrv*)arg0;
    for (;;) {
        self->Receive();
        self->Transmit();
        ti_sysbios_knl_Task_sleep__E(self->ticksRxTxTaskPeriod);
    }
}

void UartDrv::Receive() {
    while (UARTCharsAvail(baseAddr)) {
        // The status is read before the byte leaves the FIFO, so its flags are taken with that
        // byte at the head.
        uint32_t status = UARTReadStatus(baseAddr);
        uint8_t data = UARTFIFOCharGet(baseAddr);
        // A byte with error flags is dropped and counted once, with break checked first, then
        // framing, parity and overrun. Status 0x8C (error, framing, parity) counts one framing
        // error.
        if ((status & (UART_LSR_ERRORS | UART_LSR_OVERRUN)) == 0) {
            protHandle->RxDataHandler(data);
            numOfBytesRecvd++;
        } else if (status & UART_LSR_BREAK) {
            numOfBreakDetectedErrors++;
        } else if (status & UART_LSR_FRAMING) {
            numOfFramingErrors++;
        } else if (status & UART_LSR_PARITY) {
            numOfParityErrors++;
        } else {
            numOfOverrunErrors++;
        }
    }
}

void UartDrv::Transmit() {
    uint8_t data;
    switch (standard) {
        case UART_STANDARD_RS232:
            while (!UARTTxFIFOFullStatusGet(baseAddr)) {
                if (protHandle->TxDataHandler(data) == EC_FAIL) break;
                UARTFIFOCharPut(baseAddr, data);
                numOfBytesSent++;
            }
            break;
        case UART_STANDARD_RS485:
        case UART_STANDARD_RS422:
            // This starts a burst. The FIFO must have room and the protocol must give a byte
            // before RTS is cleared, so the direction turns only when a byte follows at once.
            if (txState == TX_STATE_IDLE) {
                if (UARTTxFIFOFullStatusGet(baseAddr) || protHandle->TxDataHandler(data) == EC_FAIL) break;
                UARTModemControlClear(baseAddr, UART_RTS_BIT);
                UARTFIFOCharPut(baseAddr, data);
                numOfBytesSent++;
                txState = TX_STATE_STARTED;
            }
            // A burst stays STARTED across task periods while the protocol keeps giving bytes;
            // running out moves it to STOPPING within this same call.
            if (txState == TX_STATE_STARTED) {
                while (!UARTTxFIFOFullStatusGet(baseAddr)) {
                    if (protHandle->TxDataHandler(data) == EC_FAIL) {
                        txState = TX_STATE_STOPPING;
                        break;
                    }
                    UARTFIFOCharPut(baseAddr, data);
                    numOfBytesSent++;
                }
            }
            // Waits for the transmit FIFO and shift register to empty, sleeping TIME_POLL_END_TX
            // between looks, so RTS goes back to idle only after the last bit has left. Receive
            // does not run meanwhile.
            if (txState == TX_STATE_STOPPING) {
                uint32_t ticksPoll = TIME_POLL_END_TX / ti_sysbios_knl_Clock_tickPeriod__C;
                while ((UARTReadStatus(baseAddr) & UART_LSR_TX_EMPTY) == 0) ti_sysbios_knl_Task_sleep__E(ticksPoll);
                UARTModemControlSet(baseAddr, UART_RTS_BIT);
                txState = TX_STATE_IDLE;
            }
            break;
        default: exmFatalError(EC_ERROR_INVALID_SWITCH, _MODULE_, _MODULE_, 721);
    }
}
