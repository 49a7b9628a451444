// The byte-stream protocol of the diagnostic UART, and the system's only text formatter.
#pragma once
#include <stdarg.h>
#include <stdint.h>

#include <ti/sysbios/knl/Semaphore.h>
#include <xdc/std.h>

#include "iprotapl.h"

struct CONSOLE_CONFIG_T {
    RECV_BYTE_CALLBACK recvCallback;  // called once per received byte, in task "console"; never NULL
};

// Received keys go through a ring to the task "console", which hands each one to the callback;
// text is queued in a transmit ring that the UART driver empties. Nothing here waits for room:
// what does not fit is dropped. The senders are serialised by the print functions of dcapl.
class Console : public IProtocol {
public:
    static constexpr uint32_t LEN_FIFO_RX_DATA = 1024;
    static constexpr uint32_t MASK_FIFO_RX_DATA = LEN_FIFO_RX_DATA - 1;
    static constexpr uint32_t LEN_FIFO_TX_DATA = 8192;
    static constexpr uint32_t MASK_FIFO_TX_DATA = LEN_FIFO_TX_DATA - 1;

    // A NULL recvCallback, or a task that cannot be created, is fatal.
    explicit Console(CONSOLE_CONFIG_T params);

    // Queues one byte; a line feed is queued as CR LF. EC_FAIL when the ring has no room for it
    // (a CR that fitted stays queued).
    ERROR_CODES_E Send(uint8_t data);
    // Queues at most `load` bytes of `buffer`, ending early at a NUL. EC_FAIL at the first byte that
    // does not fit; the rest is dropped. A NULL buffer is fatal, whatever `load` is.
    ERROR_CODES_E Send(uint32_t load, const uint8_t* buffer);
    // The formatter: flags 0 - # +, a width, and d u x X p c s %; anything else prints "?".
    void Send(const char* fmt, va_list args);

    void EnableLog() override;
    // A NULL bd is fatal.
    ERROR_CODES_E Send(BD* bd) override;
    void ResetStats() override;
    void GetStats(uint8_t* buffer) override;
    void RxDataHandler(uint8_t data) override;
    ERROR_CODES_E TxDataHandler(uint8_t& data) override;

private:
    Console(const Console&);
    Console& operator=(const Console&);

    static void WorkerTask(UArg arg0, UArg arg1);

    // Writes `value` as a number field (fill, sign, digits) into `buffer`, which must hold
    // LEN_FIELD characters; returns the number of characters written.
    uint32_t ConvertVal(uint32_t value, uint32_t base, uint32_t signal, uint32_t width, char fillChar, char* buffer);

    // Longest number field: 14 fill characters, a sign and 10 decimal digits.
    static constexpr uint32_t LEN_FIELD = 32;

    const RECV_BYTE_CALLBACK recvCallback;
    uint8_t fifoRxData[LEN_FIFO_RX_DATA];
    uint32_t firstFifoRxData;
    uint32_t lastFifoRxData;
    uint32_t loadFifoRxData;
    uint8_t fifoTxData[LEN_FIFO_TX_DATA];
    uint32_t firstFifoTxData;
    uint32_t lastFifoTxData;
    uint32_t loadFifoTxData;
    ti_sysbios_knl_Semaphore_Handle semHandleRecvData;
};
