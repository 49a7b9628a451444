// The UART driver: four UARTs driven by polling (no UART interrupt), and one driver object with
// its own task per open UART that moves bytes between the UART and a byte-stream protocol.
#pragma once
#include <stdint.h>

#include <xdc/std.h>

#include "iprotapl.h"
#include "sxcrvapl.h"

const uint32_t NUM_OF_UARTS = 4;
const uint32_t TIME_POLL_END_TX = 1000;  // microseconds between looks at a draining transmitter

struct UART_HWATTRS_T {
    uint32_t baseAddr;
    uint32_t intNum;
    uint32_t eventId;
    uint32_t frequency;  // module clock in Hz
    uint32_t sxcrvDevice;
    uint32_t sxcrvChannel;
    uint32_t cts;  // automatic CTS and RTS for RS-232
    uint32_t rts;
};

enum UART_STATES_E : uint8_t {
    UART_CLOSED = 0,
    UART_OPENING = 1,
    UART_OPENED = 2,
};

// The line-control codes: dataLength bits 0-1 (3 = 8 data bits), stopBits bit 2 (0 = 1 stop bit),
// parityType bits 3-5 (0 none, 0x08 odd, 0x18 even).
struct UARTDRV_CONFIG_T {
    uint32_t uartIndex;
    uint32_t standard;
    uint32_t baudRate;
    uint32_t dataLength;
    uint32_t stopBits;
    uint32_t parityType;
    IProtocol* protHandle;
};

struct UARTDRV_STATS_T {
    uint32_t numOfBytesSent;
    uint32_t numOfBytesRecvd;
    uint32_t numOfBreakDetectedErrors;
    uint32_t numOfFramingErrors;
    uint32_t numOfParityErrors;
    uint32_t numOfOverrunErrors;
    uint32_t numOfRecvTimeoutErrors;  // never counted
};

enum TX_STATES_E : uint8_t {
    TX_STATE_IDLE = 0,
    TX_STATE_STARTED = 1,
    TX_STATE_STOPPING = 2,
};

// Sets a UART up, line standard of its transceiver channel included.
void uartOpen(uint32_t uartIndex, uint32_t standard, uint32_t baudRate, uint32_t dataLength, uint32_t stopBits,
              uint32_t parityType);
// Writes one byte, waiting while the transmit FIFO is full; a UART that is not open gives the byte
// up instead of waiting. The output of the fatal-error path and of the kernel's messages.
void uartWriteByte(uint32_t uartIndex, uint8_t data);
void uartClose(uint32_t uartIndex);
// Waits for a received byte.
char uartReadByte(uint32_t uartIndex);
void uartWriteBuffer(uint32_t uartIndex, uint32_t load, const uint8_t* buffer);

class UartDrv {
public:
    // A second UartDrv on an open UART is fatal.
    explicit UartDrv(UARTDRV_CONFIG_T config);
    void ResetStats();
    // The seven counters as consecutive 32-bit words in UARTDRV_STATS_T order.
    void GetStats(uint8_t* out);

private:
    UartDrv(const UartDrv&) = delete;
    UartDrv& operator=(const UartDrv&) = delete;
    static void RxTxTask(xdc_UArg arg0, xdc_UArg arg1);
    void Receive();
    void Transmit();

    const uint32_t baseAddr;
    IProtocol* const protHandle;
    uint32_t standard;
    TX_STATES_E txState;
    uint32_t ticksRxTxTaskPeriod;
    uint32_t numOfBytesSent;
    uint32_t numOfBytesRecvd;
    uint32_t numOfBreakDetectedErrors;
    uint32_t numOfFramingErrors;
    uint32_t numOfParityErrors;
    uint32_t numOfOverrunErrors;
    uint32_t numOfRecvTimeoutErrors;
};
