// Joins the diagnostic UART to the system through two power-of-two byte rings. The driver side
// pushes each received key with RxDataHandler and posts a counting semaphore once per key; the
// console task wakes once per post and hands the oldest key to the callback. Senders fill the
// transmit ring, which the driver drains through TxDataHandler. The formatter copies literal runs
// straight through and builds each number in a small stack field with ConvertVal before queueing
// it.
static const char _MODULE_[] = "../consoleapl";

#include "consoleapl.h"

#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Task.h>

#include "bdapl.h"

// Indexed by a digit value below the base, so base 10 uses the first 10 characters and base 16
// uses all 16.
static const char TabHexUChars[] = "0123456789ABCDEF";

static const uint8_t CHAR_LF = 0x0A;
static const uint8_t CHAR_CR = 0x0D;

Console::Console(CONSOLE_CONFIG_T params)
    : recvCallback(params.recvCallback),
      firstFifoRxData(0),
      lastFifoRxData(0),
      loadFifoRxData(0),
      firstFifoTxData(0),
      lastFifoTxData(0),
      loadFifoTxData(0),
      semHandleRecvData(nullptr) {
    if (recvCallback == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 69);

    ti_sysbios_knl_Semaphore_Params semParams;
    ti_sysbios_knl_Semaphore_Params_init(&semParams);
    // The semaphore counts and starts at 0, so the task wakes once for each key that RxDataHandler
    // posts.
    semParams.mode = ti_sysbios_knl_Semaphore_Mode_COUNTING;
    semHandleRecvData = ti_sysbios_knl_Semaphore_create(0, &semParams, nullptr);

    ti_sysbios_knl_Task_Params taskParams;
    ti_sysbios_knl_Task_Params_init(&taskParams);
    taskParams.instance->name = "console";
    taskParams.priority = 1;
    taskParams.stackSize = 4096;
    // The task keeps this pointer for as long as it runs, which is for ever, so the Console must
    // never be destroyed.
    taskParams.arg0 = (UArg)this;
    if (ti_sysbios_knl_Task_create(WorkerTask, &taskParams, nullptr) == nullptr)
        exmFatalError(EC_ERROR_TASK_CREATION, _MODULE_, _MODULE_, 98);
}

// ---- receive side ----

void Console::RxDataHandler(uint8_t data) {
    // Driver side: a full ring loses the key without a trace.
    if (loadFifoRxData >= LEN_FIFO_RX_DATA) return;
    fifoRxData[lastFifoRxData] = data;
    // The mask wraps the index because the length is a power of two: 1023 + 1 gives 0.
    lastFifoRxData = (lastFifoRxData + 1) & MASK_FIFO_RX_DATA;
    loadFifoRxData++;
    ti_sysbios_knl_Semaphore_post__E(semHandleRecvData);
}

void Console::WorkerTask(UArg arg0, UArg) {
    Console* self = (Console*)arg0;
    for (;;) {
        ti_sysbios_knl_Semaphore_pend__E(self->semHandleRecvData, ti_sysbios_BIOS_WAIT_FOREVER);
        if (self->loadFifoRxData == 0) continue;
        // The key keeps its slot while the callback runs; keys typed meanwhile queue behind it.
        self->recvCallback(self->fifoRxData[self->firstFifoRxData]);
        self->firstFifoRxData = (self->firstFifoRxData + 1) & MASK_FIFO_RX_DATA;
        // The count drops only after the callback, with interrupts off so it cannot interleave
        // with the increment in RxDataHandler; until then the driver sees the slot as taken.
        xdc_UInt key = ti_sysbios_hal_Hwi_disable();
        self->loadFifoRxData--;
        ti_sysbios_hal_Hwi_restore(key);
    }
}

// ---- transmit side ----

ERROR_CODES_E Console::Send(uint8_t data) {
    if (data == CHAR_LF) {
        if (loadFifoTxData >= LEN_FIFO_TX_DATA) return EC_FAIL;
        fifoTxData[lastFifoTxData] = CHAR_CR;
        lastFifoTxData = (lastFifoTxData + 1) & MASK_FIFO_TX_DATA;
        // Interrupts are off only around the count, whose read-modify-write could otherwise mix
        // with the decrement in TxDataHandler; the byte is written before the count shows it.
        xdc_UInt key = ti_sysbios_hal_Hwi_disable();
        loadFifoTxData++;
        ti_sysbios_hal_Hwi_restore(key);
    }
    if (loadFifoTxData >= LEN_FIFO_TX_DATA) return EC_FAIL;
    fifoTxData[lastFifoTxData] = data;
    lastFifoTxData = (lastFifoTxData + 1) & MASK_FIFO_TX_DATA;
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    loadFifoTxData++;
    ti_sysbios_hal_Hwi_restore(key);
    return EC_SUCCESS;
}

ERROR_CODES_E Console::Send(uint32_t load, const uint8_t* buffer) {
    if (buffer == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 339);
    // A NUL ends the copy early, so the buffer is never read past its terminator even when load is
    // larger.
    for (uint32_t i = 0; i < load && buffer[i] != 0; ++i) {
        if (Send(buffer[i]) != EC_SUCCESS) return EC_FAIL;
    }
    return EC_SUCCESS;
}

ERROR_CODES_E Console::Send(BD* bd) {
    if (bd == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 384);
    return Send(bd->Load(), bd->BufferPtr());
}

ERROR_CODES_E Console::TxDataHandler(uint8_t& data) {
    // Driver side: lowers the load without a lock.
    if (loadFifoTxData == 0) return EC_FAIL;
    data = fifoTxData[firstFifoTxData];
    firstFifoTxData = (firstFifoTxData + 1) & MASK_FIFO_TX_DATA;
    loadFifoTxData--;
    return EC_SUCCESS;
}

// ---- nothing to trace or count ----

void Console::EnableLog() {}
void Console::ResetStats() {}
void Console::GetStats(uint8_t*) {}

// ---- the formatter ----

uint32_t Console::ConvertVal(uint32_t value, uint32_t base, uint32_t signal, uint32_t width, char fillChar,
                             char* buffer) {
    // Digits: the divisor grows while the next power still fits under the value, so it never
    // overflows 32 bits.
    uint32_t divisor = 1;
    uint32_t numOfDigits = 1;
    // For example, 255 in base 16 stops with divisor 16 and two digits, since 16 > 255 / 16 = 15.
    while (divisor <= value / base) {
        divisor *= base;
        numOfDigits++;
    }

    uint32_t len = 0;
    uint32_t used = numOfDigits + signal;
    uint32_t fill = (width > used) ? width - used : 0;
    // A fill of more than 14 is dropped altogether rather than cut, which keeps the field within
    // LEN_FIELD.
    if (fill >= 1 && fill <= 14) {
        // Zero fill goes after the sign and space fill before it: -42 in width 5 gives -0042 with
        // '0' and "  -42" with ' '.
        if (fillChar == '0') {
            if (signal) buffer[len++] = '-';
            for (uint32_t i = 0; i < fill; ++i) buffer[len++] = '0';
        } else {
            for (uint32_t i = 0; i < fill; ++i) buffer[len++] = ' ';
            if (signal) buffer[len++] = '-';
        }
    } else if (signal) {
        buffer[len++] = '-';
    }

    // The digits come out most significant first, as the divisor is divided down by the base to 0.
    for (; divisor != 0; divisor /= base) buffer[len++] = TabHexUChars[(value / divisor) % base];
    return len;
}

void Console::Send(const char* fmt, va_list args) {
    const char* p = fmt;
    while (*p != 0) {
        if (*p != '%') {
            const char* run = p;
            while (*p != 0 && *p != '%') ++p;
            Send((uint32_t)(p - run), (const uint8_t*)run);
            continue;
        }

        ++p;  // the '%'
        char fillChar = ' ';
        if (*p == '0') {
            fillChar = '0';
            ++p;
        } else if (*p == '-' || *p == '#' || *p == '+') {
            ++p;
        }
        // Widths beyond any field or ring saturate instead of wrapping around.
        uint32_t width = 0;
        while (*p >= '0' && *p <= '9') {
            // The width stops growing after nine digits, so it stays below 10^9 and fits in 32
            // bits.
            if (width < 100000000) width = width * 10 + (uint32_t)(*p - '0');
            ++p;
        }
        const char conv = *p;
        if (conv == 0) {
            // The format ends inside the directive.
            Send((uint8_t)'?');
            return;
        }
        ++p;

        char field[LEN_FIELD];
        uint32_t len;
        switch (conv) {
            case 'd': {
                int32_t v = (int32_t)va_arg(args, int);
                // Subtracting the unsigned value from 0u gives the magnitude even for the most
                // negative int, where negating v would overflow.
                uint32_t mag = (v < 0) ? 0u - (uint32_t)v : (uint32_t)v;
                len = ConvertVal(mag, 10, v < 0 ? 1 : 0, width, fillChar, field);
                Send(len, (const uint8_t*)field);
                break;
            }
            case 'u':
                len = ConvertVal((uint32_t)va_arg(args, unsigned int), 10, 0, width, fillChar, field);
                Send(len, (const uint8_t*)field);
                break;
            case 'x':
            case 'X':
                len = ConvertVal((uint32_t)va_arg(args, unsigned int), 16, 0, width, fillChar, field);
                Send(len, (const uint8_t*)field);
                break;
            case 'p':
                // Printed as at most 32 bits of hex digits, with no prefix.
                len = ConvertVal((uint32_t)(uintptr_t)va_arg(args, void*), 16, 0, width, fillChar, field);
                Send(len, (const uint8_t*)field);
                break;
            case 'c': Send((uint8_t)va_arg(args, int)); break;
            case 's': {
                const char* s = va_arg(args, const char*);
                if (s == nullptr) break;  // nothing to print, and nothing to read
                uint32_t slen = 0;
                while (s[slen] != 0) ++slen;
                Send(slen, (const uint8_t*)s);
                // The ring never holds more than its length, so longer padding could not show.
                uint32_t pad = (width > slen) ? width - slen : 0;
                if (pad > LEN_FIFO_TX_DATA) pad = LEN_FIFO_TX_DATA;
                // The padding follows the text, so strings are always left-aligned whatever the
                // flag.
                for (uint32_t i = 0; i < pad; ++i) Send((uint8_t)' ');
                break;
            }
            case '%': Send((uint8_t)'%'); break;
            default: Send((uint8_t)'?'); break;
        }
    }
}
