// DUReD link protocol of one host SPI link.
static const char _MODULE_[] = "../bpposapl";

#include "bpposapl.h"

#include <string.h>

#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>

#include "bdapl.h"
#include "bdpoolapl.h"
#include "crcapl.h"
#include "dcapl.h"

namespace {

// The fatal checks' line numbers (fixed identifiers, see exmFatalError).
const uint32_t LINE_NULL_RECV_CALLBACK = 100;
const uint32_t LINE_SEMAPHORE_CREATION = 127;
const uint32_t LINE_TASK_CREATION = 141;
const uint32_t LINE_SEND_NULL_BD = 168;
const uint32_t LINE_PREFILTER_STATE = 303;
const uint32_t LINE_DECODER_STATE = 762;

const int WORKER_TASK_PRIORITY = 2;
const size_t WORKER_TASK_STACK = 4096;

// DLE STX, 12 header bytes, DLE ETX and the CRC: a frame's size without its text and stuffing.
const uint32_t LEN_FRAME_OVERHEAD = 17;

inline uint32_t Now() {
    return ti_sysbios_knl_Clock_getTicks__E();
}

}  // namespace

DUReD::DUReD(DURED_CONFIG_T params)
    : source(params.source),
      recvCallback(params.recvCallback),
      connectionCallback(params.connectionCallback),
      ticksRecvTimeout(params.ticksRecvTimeout),
      ticksConnectionWindow(params.ticksConnectionWindow) {
    if (recvCallback == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, LINE_NULL_RECV_CALLBACK);

    doLog = 0;
    linkActivity = LINK_DOWN;
    firstFifoRxData = lastFifoRxData = loadFifoRxData = 0;
    recvDataState = decodeState = WAIT_DLE;
    memset(lostAfterFifoRxData, 0, sizeof(lostAfterFifoRxData));
    recvDataLost = 0;
    lenRecvMsg = 0;
    recvCrc = VAL_INITIAL_CRC;
    firstFifoTxData = lastFifoTxData = loadFifoTxData = 0;
    ResetStats();

    ti_sysbios_knl_Semaphore_Params semParams;
    ti_sysbios_knl_Semaphore_Params_init(&semParams);
    semParams.mode = ti_sysbios_knl_Semaphore_Mode_BINARY;
    semHandleFifoTxData = ti_sysbios_knl_Semaphore_create(1, &semParams, nullptr);
    // Without the lock the router and the keepalive would write the transmit ring at once.
    if (semHandleFifoTxData == nullptr) {
        exmFatalError(EC_ERROR_SEMAPHORE_CREATION, _MODULE_, _MODULE_, LINE_SEMAPHORE_CREATION);
    }

    lastLinkActivity = LINK_DOWN;
    markTicksConnectionWindow = Now();
    markTicksRecvTimeout = Now();
    ticksTaskPeriod = TIME_PERIOD_WORKER_TASK / ti_sysbios_knl_Clock_tickPeriod__C;

    ti_sysbios_knl_Task_Params taskParams;
    ti_sysbios_knl_Task_Params_init(&taskParams);
    taskParams.instance->name = "dured";
    taskParams.priority = WORKER_TASK_PRIORITY;
    taskParams.stackSize = WORKER_TASK_STACK;
    taskParams.arg0 = (UArg)this;
    if (ti_sysbios_knl_Task_create(WorkerTask, &taskParams, nullptr) == nullptr) {
        exmFatalError(EC_ERROR_TASK_CREATION, _MODULE_, _MODULE_, LINE_TASK_CREATION);
    }
}

void DUReD::EnableLog() {
    doLog = 1;
}

ERROR_CODES_E DUReD::Send(BD* bd) {
    if (linkActivity != LINK_UP) return EC_FAIL;
    if (bd == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, LINE_SEND_NULL_BD);
    if (bd->Load() == 0 || bd->Load() > LEN_MSG_DURED) {
        numOfSendMsgLengthErrors++;
        return EC_FAIL;
    }
    ti_sysbios_knl_Semaphore_pend__E(semHandleFifoTxData, ti_sysbios_BIOS_WAIT_FOREVER);
    ERROR_CODES_E result = SendInfo(bd);
    ti_sysbios_knl_Semaphore_post__E(semHandleFifoTxData);
    return result;
}

void DUReD::ResetStats() {
    numOfSentMessages = 0;
    numOfRecvdMessages = 0;
    numOfRecvDataQueueFullErrors = 0;
    numOfPacketFormatErrors = 0;
    numOfCrcErrors = 0;
    numOfRecvdMsgLengthErrors = 0;
    numOfSendMsgLengthErrors = 0;
    numOfSendDataQueueFullErrors = 0;
}

void DUReD::GetStats(uint8_t* buffer) {
    DURED_STATS_T stats;
    stats.linkActivity = linkActivity;
    stats.numOfSentMessages = numOfSentMessages;
    stats.numOfRecvdMessages = numOfRecvdMessages;
    stats.numOfRecvDataQueueFullErrors = numOfRecvDataQueueFullErrors;
    stats.numOfPacketFormatErrors = numOfPacketFormatErrors;
    stats.numOfCrcErrors = numOfCrcErrors;
    stats.numOfRecvdMsgLengthErrors = numOfRecvdMsgLengthErrors;
    stats.numOfSendMsgLengthErrors = numOfSendMsgLengthErrors;
    stats.numOfSendDataQueueFullErrors = numOfSendDataQueueFullErrors;
    memcpy(buffer, &stats, sizeof(stats));
}

// ---- interrupt side ----

void DUReD::KeepRxByte(uint8_t data) {
    if (recvDataLost == 0 && loadFifoRxData < LEN_FIFO_RX_DATA) {
        fifoRxData[lastFifoRxData] = data;
        lastFifoRxData = (lastFifoRxData + 1) & MASK_FIFO_RX_DATA;
        loadFifoRxData++;  // no lock: nothing interrupts the interrupt
        return;
    }
    numOfRecvDataQueueFullErrors++;
    if (recvDataLost == 0) {
        // The ring is full, so it holds the byte before the loss: the decoder is told there that
        // what follows in the ring does not belong to its frame.
        const uint32_t last = (lastFifoRxData - 1) & MASK_FIFO_RX_DATA;
        lostAfterFifoRxData[last >> 3] = (uint8_t)(lostAfterFifoRxData[last >> 3] | (1u << (last & 7)));
        recvDataLost = 1;
    }
}

void DUReD::RxDataHandler(uint8_t data) {
    // After a loss, the next frame or keepalive is kept again from its first byte.
    if (recvDataState == WAIT_DLE) recvDataLost = 0;
    // Keeps the bytes of frames for the decoder and drops the filler between frames. The state moves
    // on before the byte is kept, also when the ring is full.
    switch (recvDataState) {
        case WAIT_DLE:
            if (data == DLE) {
                recvDataState = WAIT_STX;
                KeepRxByte(data);
            }
            break;
        case WAIT_STX:
            if (data == STX) {
                recvDataState = WAIT_TEXT_DLE;
                KeepRxByte(data);
            } else if (data == ACK) {
                recvDataState = WAIT_DLE;
                KeepRxByte(data);
            } else if (data != DLE) {
                recvDataState = WAIT_DLE;
            }
            break;
        case WAIT_TEXT_DLE:
            if (data == DLE) recvDataState = WAIT_ETX_DLE;
            KeepRxByte(data);
            break;
        case WAIT_ETX_DLE:
            if (data == DLE || data == STX) {
                recvDataState = WAIT_TEXT_DLE;
            } else if (data == ETX) {
                recvDataState = WAIT_CRC;
            } else {
                // ACK, or a damaged escape: the frame is over. The byte is kept so that the decoder ends
                // the frame too; dropping it would leave the decoder inside the frame, and it would take
                // the host's next frame as text of this one.
                recvDataState = WAIT_DLE;
            }
            KeepRxByte(data);
            break;
        case WAIT_CRC:
            recvDataState = WAIT_DLE;
            KeepRxByte(data);
            break;
        default: exmFatalError(EC_ERROR_INVALID_SWITCH, _MODULE_, _MODULE_, LINE_PREFILTER_STATE);
    }
}

ERROR_CODES_E DUReD::TxDataHandler(uint8_t& data) {
    if (loadFifoTxData == 0) return EC_FAIL;
    data = fifoTxData[firstFifoTxData];
    firstFifoTxData = (firstFifoTxData + 1) & MASK_FIFO_TX_DATA;
    loadFifoTxData--;  // no lock: nothing interrupts the interrupt
    return EC_SUCCESS;
}

// ---- "dured" task ----

void DUReD::WorkerTask(UArg a0, UArg) {
    DUReD* self = (DUReD*)a0;
    for (;;) {
        self->DecodePacket();
        if (self->linkActivity == LINK_UP && Now() - self->markTicksRecvTimeout > self->ticksRecvTimeout) {
            self->linkActivity = LINK_DOWN;
        }
        if (self->connectionCallback != nullptr && self->linkActivity != self->lastLinkActivity) {
            self->lastLinkActivity = self->linkActivity;
            self->connectionCallback(self->source, self->linkActivity);
        }
        if (Now() - self->markTicksConnectionWindow > self->ticksConnectionWindow) {
            // Only try: while Send is framing, its frame postpones the keepalive anyway.
            if (ti_sysbios_knl_Semaphore_pend__E(self->semHandleFifoTxData, 0)) {
                self->SendConnection();
                ti_sysbios_knl_Semaphore_post__E(self->semHandleFifoTxData);
            }
        }
        ti_sysbios_knl_Task_sleep__E(self->ticksTaskPeriod);
    }
}

void DUReD::OpenFrame() {
    recvCrc = VAL_INITIAL_CRC;
    lenRecvMsg = 0;
}

// The bytes after the one just decoded were lost: the frame the decoder holds, if any, is
// abandoned like a frame with a damaged body.
void DUReD::EndDamagedFrame() {
    if (decodeState == WAIT_TEXT_DLE || decodeState == WAIT_ETX_DLE || decodeState == WAIT_CRC) {
        numOfPacketFormatErrors++;
    }
    decodeState = WAIT_DLE;
}

void DUReD::ConnectionReceived() {
    markTicksRecvTimeout = Now();
    linkActivity = LINK_UP;
    if (doLog == 1) dcPrint("c");
}

void DUReD::CheckMessage() {
    if (lenRecvMsg < LEN_HEADER) {
        numOfRecvdMsgLengthErrors++;
        return;
    }
    markTicksRecvTimeout = Now();
    numOfRecvdMessages++;
    linkActivity = LINK_UP;
    if (doLog == 1) dcPrint("i");

    BD* bd = BdPool::Get();
    uint32_t lenText = (uint32_t)lenRecvMsg - LEN_HEADER;
    if (lenText > bd->Capacity()) {
        BdPool::Put(bd);
        numOfRecvdMsgLengthErrors++;
        return;
    }
    uint16_t port;
    uint32_t addr;
    bd->Source(source);
    memcpy(&port, &bufRecvMsg[IN_HEADER_DEST_PORT], sizeof(port));
    bd->DestPort(port);
    memcpy(&addr, &bufRecvMsg[IN_HEADER_DEST_ADDR], sizeof(addr));
    bd->DestIpAddr(addr);
    memcpy(&port, &bufRecvMsg[IN_HEADER_SOURCE_PORT], sizeof(port));
    bd->SourcePort(port);
    memcpy(&addr, &bufRecvMsg[IN_HEADER_SOURCE_ADDR], sizeof(addr));
    bd->SourceIpAddr(addr);
    bd->Copy(lenText, &bufRecvMsg[IN_TEXT]);
    recvCallback(bd);
}

void DUReD::DecodePacket() {
    uint32_t n = loadFifoRxData;  // bytes that arrive meanwhile wait for the next pass
    while (n-- > 0) {
        const uint32_t at = firstFifoRxData;
        uint8_t data = fifoRxData[at];
        firstFifoRxData = (at + 1) & MASK_FIFO_RX_DATA;
        // The mark is taken with the byte: once the slot is free, the interrupt may mark it anew.
        const uint8_t bit = (uint8_t)(1u << (at & 7));
        xdc_UInt key = ti_sysbios_hal_Hwi_disable();
        loadFifoRxData--;
        const bool lostAfter = (lostAfterFifoRxData[at >> 3] & bit) != 0;
        lostAfterFifoRxData[at >> 3] = (uint8_t)(lostAfterFifoRxData[at >> 3] & ~bit);
        ti_sysbios_hal_Hwi_restore(key);

        switch (decodeState) {
            case WAIT_DLE:
                if (data == DLE) decodeState = WAIT_STX;
                break;
            case WAIT_STX:
                if (data == STX) {
                    OpenFrame();
                    decodeState = WAIT_TEXT_DLE;
                } else if (data == ACK) {
                    ConnectionReceived();
                    decodeState = WAIT_DLE;
                } else if (data != DLE) {
                    decodeState = WAIT_DLE;
                }
                break;
            case WAIT_TEXT_DLE:
                if (data == DLE) {
                    decodeState = WAIT_ETX_DLE;
                } else if (lenRecvMsg >= LEN_DECODE_BUF) {
                    numOfPacketFormatErrors++;
                    decodeState = WAIT_DLE;
                } else {
                    bufRecvMsg[lenRecvMsg++] = data;
                    recvCrc = Crc::ByteCalc8bitsCrc(recvCrc, data);
                }
                break;
            case WAIT_ETX_DLE:
                if (data == DLE) {
                    if (lenRecvMsg >= LEN_DECODE_BUF) {
                        numOfPacketFormatErrors++;
                        decodeState = WAIT_DLE;
                    } else {
                        bufRecvMsg[lenRecvMsg++] = DLE;
                        recvCrc = Crc::ByteCalc8bitsCrc(recvCrc, DLE);
                        recvCrc = Crc::ByteCalc8bitsCrc(recvCrc, DLE);
                        decodeState = WAIT_TEXT_DLE;
                    }
                } else if (data == ETX) {
                    recvCrc = Crc::ByteCalc8bitsCrc(recvCrc, DLE);
                    recvCrc = Crc::ByteCalc8bitsCrc(recvCrc, ETX);
                    decodeState = WAIT_CRC;
                } else if (data == STX) {
                    numOfPacketFormatErrors++;
                    OpenFrame();
                    decodeState = WAIT_TEXT_DLE;
                } else if (data == ACK) {
                    numOfPacketFormatErrors++;
                    ConnectionReceived();
                    decodeState = WAIT_DLE;
                } else {
                    numOfPacketFormatErrors++;
                    decodeState = WAIT_DLE;
                }
                break;
            case WAIT_CRC:
                if (data == recvCrc) {
                    CheckMessage();
                } else {
                    numOfCrcErrors++;
                }
                decodeState = WAIT_DLE;
                break;
            default: exmFatalError(EC_ERROR_INVALID_SWITCH, _MODULE_, _MODULE_, LINE_DECODER_STATE);
        }
        if (lostAfter) EndDamagedFrame();
    }
}

// ---- transmit ring writers (under semHandleFifoTxData) ----

void DUReD::SendConnection() {
    if (LEN_FIFO_TX_DATA - loadFifoTxData < 2) return;  // tried again in the next pass
    uint32_t p = lastFifoTxData;
    PutTxByte(p, DLE);
    PutTxByte(p, ACK);
    lastFifoTxData = p;
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    loadFifoTxData += 2;  // both bytes become visible to the interrupt at once
    ti_sysbios_hal_Hwi_restore(key);
    markTicksConnectionWindow = Now();
    if (doLog == 1) dcPrint("C");
}

ERROR_CODES_E DUReD::SendInfo(BD* bd) {
    const uint32_t load = bd->Load();
    // The room tests read the load without a lock: the interrupt can only make the free part larger.
    if (LEN_FIFO_TX_DATA - loadFifoTxData < load + LEN_FRAME_OVERHEAD) return EC_FAIL;

    uint32_t p = lastFifoTxData;
    uint32_t w = 0;
    PutTxByte(p, DLE);
    PutTxByte(p, STX);
    w = 2;
    uint8_t crc = VAL_INITIAL_CRC;

    uint8_t header[LEN_HEADER];
    uint16_t port = bd->DestPort();
    uint32_t addr = bd->DestIpAddr();
    memcpy(&header[IN_HEADER_DEST_PORT], &port, sizeof(port));
    memcpy(&header[IN_HEADER_DEST_ADDR], &addr, sizeof(addr));
    port = bd->SourcePort();
    addr = bd->SourceIpAddr();
    memcpy(&header[IN_HEADER_SOURCE_PORT], &port, sizeof(port));
    memcpy(&header[IN_HEADER_SOURCE_ADDR], &addr, sizeof(addr));

    // Each byte 0x10 of the body is doubled. Before writing a doubled byte the room is tested again
    // for everything still to come (`after` more body bytes and the frame's three closing bytes),
    // so no byte is ever written outside the free part of the ring.
    auto put = [&](uint8_t b, uint32_t after) -> bool {
        if (b == DLE) {
            if (LEN_FIFO_TX_DATA - loadFifoTxData < w + 2 + after + 3) return false;
            PutTxByte(p, DLE);
            crc = Crc::ByteCalc8bitsCrc(crc, DLE);
            w += 1;
        }
        PutTxByte(p, b);
        crc = Crc::ByteCalc8bitsCrc(crc, b);
        w += 1;
        return true;
    };
    const uint8_t* text = bd->BufferPtr();
    for (uint32_t i = 0; i < LEN_HEADER; ++i) {
        if (!put(header[i], LEN_HEADER - 1 - i + load)) {
            numOfSendDataQueueFullErrors++;
            return EC_FAIL;
        }
    }
    for (uint32_t j = 0; j < load; ++j) {
        if (!put(text[j], load - 1 - j)) {
            numOfSendDataQueueFullErrors++;
            return EC_FAIL;
        }
    }
    PutTxByte(p, DLE);
    crc = Crc::ByteCalc8bitsCrc(crc, DLE);
    PutTxByte(p, ETX);
    crc = Crc::ByteCalc8bitsCrc(crc, ETX);
    PutTxByte(p, crc);

    // Commit: the whole frame becomes visible to the interrupt at once.
    lastFifoTxData = p;
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    loadFifoTxData += w + 3;
    ti_sysbios_hal_Hwi_restore(key);

    markTicksConnectionWindow = Now();
    numOfSentMessages++;
    if (doLog == 1) dcPrint("I");
    return EC_SUCCESS;
}
