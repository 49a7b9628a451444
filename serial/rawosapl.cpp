// ZIVoV raw protocol of one serial line.
static const char _MODULE_[] = "../rawosapl";

#include "rawosapl.h"

#include <string.h>

#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>

#include "bdapl.h"
#include "bdpoolapl.h"
#include "dcapl.h"

namespace {

// The fatal checks' line numbers (fixed identifiers, see exmFatalError).
const uint32_t LINE_NULL_RECV_CALLBACK = 92;
// These identify the fatal checks to exmFatalError; they are fixed values and need not follow the
// source.
const uint32_t LINE_TASK_CREATION = 124;
const uint32_t LINE_SEND_NULL_BD = 147;

const int WORKER_TASK_PRIORITY = 2;
const size_t WORKER_TASK_STACK = 4096;

// The tick count wraps, but because every comparison is written as Now() - mark in unsigned
// arithmetic, elapsed times stay correct across the wrap.
inline uint32_t Now() {
    return ti_sysbios_knl_Clock_getTicks__E();
}

}  // namespace

ZIVoV::ZIVoV(ZIVOV_CONFIG_T params)
    : TIME_PERIOD_WORKER_TASK(10000),
      source(params.source),
      recvCallback(params.recvCallback),
      ticksRecvTimeout(params.ticksRecvTimeout),
      ticksInterCharTimeout(params.ticksInterCharTimeout) {
    if (recvCallback == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, LINE_NULL_RECV_CALLBACK);

    doLog = 0;
    linkActivity = LINK_DOWN;
    // Equal indices and a load of zero mean an empty ring; the load, not the indices, tells empty
    // from full.
    firstFifoRxData = lastFifoRxData = loadFifoRxData = 0;
    lenRecvMsg = 0;
    firstFifoTxData = lastFifoTxData = loadFifoTxData = 0;
    ResetStats();
    markTicksInterCharTimeout = Now();
    markTicksRecvTimeout = Now();
    // Turns the worker period into ticks for Task_sleep: with a 1000-microsecond tick period,
    // 10000 / 1000 gives 10 ticks per pass.
    ticksTaskPeriod = TIME_PERIOD_WORKER_TASK / ti_sysbios_knl_Clock_tickPeriod__C;

    ti_sysbios_knl_Task_Params taskParams;
    ti_sysbios_knl_Task_Params_init(&taskParams);
    taskParams.instance->name = "zivov";
    taskParams.priority = WORKER_TASK_PRIORITY;
    taskParams.stackSize = WORKER_TASK_STACK;
    // WorkerTask is static, so the object travels as arg0 and is cast back there.
    taskParams.arg0 = (UArg)this;
    if (ti_sysbios_knl_Task_create(WorkerTask, &taskParams, nullptr) == nullptr) {
        exmFatalError(EC_ERROR_TASK_CREATION, _MODULE_, _MODULE_, LINE_TASK_CREATION);
    }
}

void ZIVoV::EnableLog() {
    doLog = 1;
}

ERROR_CODES_E ZIVoV::Send(BD* bd) {
    if (bd == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, LINE_SEND_NULL_BD);
    const uint32_t load = bd->Load();
    if (load == 0 || load > LEN_MSG_ZIVOV) {
        numOfSendMsgLengthErrors++;
        return EC_FAIL;
    }
    // A message is never split: it goes whole or not at all.
    if (load > LEN_FIFO_TX_DATA - loadFifoTxData) return EC_FAIL;
    const uint8_t* text = bd->BufferPtr();
    // The bytes are copied first, wrapping with the mask: with lastFifoTxData at 8190 and a load
    // of 4, slots 8190, 8191, 0 and 1 are written and the index ends at 2.
    uint32_t p = lastFifoTxData;
    for (uint32_t i = 0; i < load; ++i) {
        fifoTxData[p] = text[i];
        p = (p + 1) & MASK_FIFO_TX_DATA;
    }
    lastFifoTxData = p;
    // The load is raised only after the copy, and with interrupts off, because TxDataHandler
    // decrements it concurrently and must never read slots that are not yet written.
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    loadFifoTxData += load;  // the UART driver sees the whole message at once
    ti_sysbios_hal_Hwi_restore(key);
    numOfSentMessages++;
    if (doLog == 1) dcPrint("I");
    return EC_SUCCESS;
}

void ZIVoV::ResetStats() {
    numOfSentMessages = 0;
    numOfRecvdMessages = 0;
    numOfInterCharTimeout = 0;
    numOfMaxFrameLength = 0;
    numOfRecvDataQueueFullErrors = 0;
    numOfRecvdMsgLengthErrors = 0;
    numOfSendMsgLengthErrors = 0;
}

void ZIVoV::GetStats(uint8_t* buffer) {
    ZIVOV_STATS_T stats;
    stats.linkActivity = linkActivity;
    stats.numOfSentMessages = numOfSentMessages;
    stats.numOfRecvdMessages = numOfRecvdMessages;
    stats.numOfInterCharTimeout = numOfInterCharTimeout;
    stats.numOfMaxFrameLength = numOfMaxFrameLength;
    stats.numOfRecvDataQueueFullErrors = numOfRecvDataQueueFullErrors;
    stats.numOfRecvdMsgLengthErrors = numOfRecvdMsgLengthErrors;
    stats.numOfSendMsgLengthErrors = numOfSendMsgLengthErrors;
    memcpy(buffer, &stats, sizeof(stats));
}

// ---- "uartdrv" task: no lock, it runs above every task that touches the rings ----

void ZIVoV::RxDataHandler(uint8_t data) {
    // A full ring drops the byte and counts it; the message being received then arrives with a
    // gap.
    if (loadFifoRxData < LEN_FIFO_RX_DATA) {
        fifoRxData[lastFifoRxData] = data;
        loadFifoRxData++;
        lastFifoRxData = (lastFifoRxData + 1) & MASK_FIFO_RX_DATA;
    } else {
        numOfRecvDataQueueFullErrors++;
    }
}

ERROR_CODES_E ZIVoV::TxDataHandler(uint8_t& data) {
    // EC_FAIL tells the UART driver there is nothing to send.
    if (loadFifoTxData == 0) return EC_FAIL;
    data = fifoTxData[firstFifoTxData];
    firstFifoTxData = (firstFifoTxData + 1) & MASK_FIFO_TX_DATA;
    loadFifoTxData--;
    return EC_SUCCESS;
}

// ---- "zivov" task ----

void ZIVoV::WorkerTask(UArg a0, UArg) {
    ZIVoV* self = (ZIVoV*)a0;
    for (;;) {
        self->DecodePacket();
        // The link goes down when no message has been saved for longer than ticksRecvTimeout;
        // SaveRecvdPacket brings it up again.
        if (self->linkActivity == LINK_UP && Now() - self->markTicksRecvTimeout > self->ticksRecvTimeout) {
            self->linkActivity = LINK_DOWN;
        }
        // The pause that ends a message is only seen once per pass, so a message can end up to one
        // period later than ticksInterCharTimeout.
        ti_sysbios_knl_Task_sleep__E(self->ticksTaskPeriod);
    }
}

void ZIVoV::DecodePacket() {
    uint32_t n = loadFifoRxData;  // bytes that arrive meanwhile wait for the next pass
    if (n == 0) {
        // A whole pass without a new byte: the message ends if the pause is long enough.
        if (lenRecvMsg != 0 && Now() - markTicksInterCharTimeout > ticksInterCharTimeout) {
            numOfInterCharTimeout++;
            SaveRecvdPacket();
        }
        return;
    }
    while (n-- > 0) {
        uint8_t data = fifoRxData[firstFifoRxData];
        firstFifoRxData = (firstFifoRxData + 1) & MASK_FIFO_RX_DATA;
        // RxDataHandler increments the same load, so the decrement needs interrupts off.
        xdc_UInt key = ti_sysbios_hal_Hwi_disable();
        loadFifoRxData--;
        ti_sysbios_hal_Hwi_restore(key);
        markTicksInterCharTimeout = Now();
        bufRecvMsg[lenRecvMsg++] = data;
        // The buffer is full: the message is cut here and the next byte starts a new one.
        if (lenRecvMsg >= LEN_MSG_ZIVOV) {
            numOfMaxFrameLength++;
            SaveRecvdPacket();
        }
    }
}

void ZIVoV::SaveRecvdPacket() {
    // A message ended by a pause and one cut at full length both count as activity on the link.
    markTicksRecvTimeout = Now();
    linkActivity = LINK_UP;
    if (doLog == 1) dcPrint("i");
    numOfRecvdMessages++;
    BD* bd = BdPool::Get();
    // When the message is longer than the BD can hold, the BD goes back to the pool and the
    // message is counted as a length error.
    if (lenRecvMsg <= bd->Capacity()) {
        bd->DestPort(0);
        bd->SourcePort(0);
        bd->DestIpAddr(0);
        bd->SourceIpAddr(0);
        bd->Source(source);
        bd->Copy(lenRecvMsg, bufRecvMsg);
        recvCallback(bd);
    } else {
        BdPool::Put(bd);
        numOfRecvdMsgLengthErrors++;
    }
    // Emptying the buffer here makes the next byte start a new message, and an idle pass with an
    // empty buffer saves nothing.
    lenRecvMsg = 0;
}
