// VUZ-O link protocol of one serial line.
static const char _MODULE_[] = "../bacmapl";

#include "bacmapl.h"

#include <string.h>

#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>

#include "bdapl.h"
#include "bdpoolapl.h"
#include "crcapl.h"
#include "dcapl.h"

namespace {

// Control bytes of the packets.
const uint8_t STX = 0x02;
const uint8_t ETX = 0x03;
const uint8_t ACK = 0x06;
const uint8_t DLE = 0x10;
const uint8_t NAK = 0x15;
// The bit a slave sets in the address byte it sends.
const uint8_t SLAVE_MASK = 0x80;
// The receive CRC starts here at each DLE STX, and the send CRC at each frame, so both cover the
// same bytes.
const uint16_t VAL_INITIAL_CRC = 0;
// Repetitions of the last packet before the link is reset.
const uint16_t MAX_RETX = 2;

// The fatal checks' line numbers (fixed identifiers, see exmFatalError).
const uint32_t LINE_NULL_RECV_CALLBACK = 105;
const uint32_t LINE_TASK_CREATION = 156;
const uint32_t LINE_SEND_NULL_BD = 184;
const uint32_t LINE_LINK_STATE = 455;
const uint32_t LINE_DECODER_STATE = 767;
const uint32_t LINE_LAST_PACKET = 1055;

const int WORKER_TASK_PRIORITY = 2;
const size_t WORKER_TASK_STACK = 4096;

// Address, DLE STX, DLE ETX and the two CRC bytes: an INFO frame without its text.
const uint32_t LEN_INFO_OVERHEAD = 7;
// A short packet is the address byte, DLE and one control byte, ACK or NAK.
const uint32_t LEN_SHORT_PACKET = 3;

// Callers subtract marks from this tick count in unsigned arithmetic, so the elapsed time stays
// right when the counter wraps.
inline uint32_t Now() {
    return ti_sysbios_knl_Clock_getTicks__E();
}

}  // namespace

BACM::BACM(BACM_CONFIG_T params)
    : source(params.source),
      recvCallback(params.recvCallback),
      master(params.master),
      physicalAddr(params.physicalAddr),
      ticksRecvTimeout(params.ticksRecvTimeout),
      ticksAckWindow(params.ticksAckWindow) {
    // Checked before the task exists, since InfoReceived calls it for every good frame.
    if (recvCallback == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, LINE_NULL_RECV_CALLBACK);

    doLog = 0;
    firstFifoTxMsg = lastFifoTxMsg = loadFifoTxMsg = 0;
    BufReTxMsg.load = 0;
    firstFifoRxData = lastFifoRxData = loadFifoRxData = 0;
    recvCrc = VAL_INITIAL_CRC;
    lenRecvMsg = 0;
    decodeState = WAIT_ADD;
    firstFifoTxData = lastFifoTxData = loadFifoTxData = 0;
    ResetStats();
    ResetLink();  // the link starts down, as after a reset
    ticksTaskPeriod = TIME_PERIOD_WORKER_TASK / ti_sysbios_knl_Clock_tickPeriod__C;

    ti_sysbios_knl_Task_Params taskParams;
    ti_sysbios_knl_Task_Params_init(&taskParams);
    taskParams.instance->name = "bacm";
    taskParams.priority = WORKER_TASK_PRIORITY;
    taskParams.stackSize = WORKER_TASK_STACK;
    // The task gets this object through arg0; every field above is set before the task is created,
    // since the task reads them from its first pass.
    taskParams.arg0 = (UArg)this;
    if (ti_sysbios_knl_Task_create(WorkerTask, &taskParams, nullptr) == nullptr) {
        exmFatalError(EC_ERROR_TASK_CREATION, _MODULE_, _MODULE_, LINE_TASK_CREATION);
    }
}

void BACM::EnableLog() {
    doLog = 1;
}

void BACM::Trace(const char* letter) const {
    if (doLog == 1) dcPrint(letter);
}

// Called from another task. The message is copied into the next ring slot, so the BD stays the
// caller's. A down link refuses without counting; a full ring, or a text outside 1 to LEN_MSG_BACM
// bytes, is refused and counted.
ERROR_CODES_E BACM::Send(BD* bd) {
    if (linkActivity != LINK_UP) return EC_FAIL;
    // The ring is full when its load passes the mask: with a mask of 7, a ninth queued message is
    // refused.
    if (loadFifoTxMsg > MASK_FIFO_TX_MSG) {
        numOfSendMsgQueueFullErrors++;
        return EC_FAIL;
    }
    if (bd == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, LINE_SEND_NULL_BD);
    const uint32_t load = bd->Load();
    if (load < 1 || load > LEN_MSG_BACM) {
        numOfSendMsgLengthErrors++;
        return EC_FAIL;
    }
    STR_FIFO_MSG_T& slot = fifoTxMsg[lastFifoTxMsg];
    memcpy(slot.buffer, bd->BufferPtr(), load);
    slot.load = load;
    // Only Send advances lastFifoTxMsg, so that index needs no lock; the load, which SendInfo
    // lowers, does.
    lastFifoTxMsg = (lastFifoTxMsg + 1) & MASK_FIFO_TX_MSG;
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    loadFifoTxMsg++;  // the slot is complete before the "bacm" task can see it
    ti_sysbios_hal_Hwi_restore(key);
    return EC_SUCCESS;
}

// Clears only the counters; the link state and the queued messages are kept.
void BACM::ResetStats() {
    numOfSentMessages = 0;
    numOfRecvdMessages = 0;
    numOfRecvDataQueueFullErrors = 0;
    numOfPacketFormatErrors = 0;
    numOfCrcErrors = 0;
    numOfRecvdMsgLengthErrors = 0;
    numOfSendMsgLengthErrors = 0;
    numOfSendMsgQueueFullErrors = 0;
    numTotalReTxMsg = 0;
}

void BACM::GetStats(uint8_t* buffer) {
    BACM_STATS_T stats;
    stats.linkActivity = linkActivity;
    stats.numOfSentMessages = numOfSentMessages;
    stats.numOfRecvdMessages = numOfRecvdMessages;
    stats.numOfRecvDataQueueFullErrors = numOfRecvDataQueueFullErrors;
    stats.numOfPacketFormatErrors = numOfPacketFormatErrors;
    stats.numOfCrcErrors = numOfCrcErrors;
    stats.numOfRecvdMsgLengthErrors = numOfRecvdMsgLengthErrors;
    stats.numOfSendMsgLengthErrors = numOfSendMsgLengthErrors;
    stats.numOfSendMsgQueueFullErrors = numOfSendMsgQueueFullErrors;
    stats.numTotalReTxMsg = numTotalReTxMsg;
    stats.loadSendMsgQueue = loadFifoTxMsg;
    // memcpy needs no alignment in the caller's byte buffer, which must hold sizeof(BACM_STATS_T)
    // bytes.
    memcpy(buffer, &stats, sizeof(stats));
}

// ---- "uartdrv" task: no lock, it runs above every task that touches the rings ----

void BACM::RxDataHandler(uint8_t data) {
    // A full ring drops the byte and counts it; the frame the byte belonged to then fails the
    // framing or CRC tests.
    if (loadFifoRxData < LEN_FIFO_RX_DATA) {
        fifoRxData[lastFifoRxData] = data;
        lastFifoRxData = (lastFifoRxData + 1) & MASK_FIFO_RX_DATA;
        loadFifoRxData++;
    } else {
        numOfRecvDataQueueFullErrors++;
    }
}

ERROR_CODES_E BACM::TxDataHandler(uint8_t& data) {
    // EC_FAIL tells the caller that no byte is queued.
    if (loadFifoTxData == 0) return EC_FAIL;
    data = fifoTxData[firstFifoTxData];
    firstFifoTxData = (firstFifoTxData + 1) & MASK_FIFO_TX_DATA;
    loadFifoTxData--;
    return EC_SUCCESS;
}

// ---- "bacm" task ----

void BACM::WorkerTask(UArg a0, UArg) {
    // Each pass decodes the bytes received so far and then lets LinkStep answer them, so a frame
    // completed in this pass is answered in the same pass.
    BACM* self = (BACM*)a0;
    for (;;) {
        self->DecodePacket();
        self->LinkStep();
        ti_sysbios_knl_Task_sleep__E(self->ticksTaskPeriod);
    }
}

void BACM::LinkStep() {
    switch (linkState) {
        case WAIT_PACKET:
            // A VUZ-O line is configured with a time-out of 1000 ticks (1 s). If no packet arrives
            // for that long after the last packet written, the last packet is repeated.
            if (Now() - markTicksRecvTimeout > ticksRecvTimeout) ReSendPackets();
            break;
        case RECEIVED_NACK:
            // A NAK repeats the last packet at once and counts as a repetition, so NAKs alone can
            // also reset the link.
            ReSendPackets();
            linkState = WAIT_PACKET;
            break;
        case SEND_ACK:
            // Without room in the byte ring the ACK is skipped; the time-out of WAIT_PACKET then
            // handles the silence.
            if (RoomForShortPacket()) SendAck();
            linkState = WAIT_PACKET;
            break;
        case SEND_NACK:
            // A bad frame starts a fresh count of repetitions before the NAK goes out.
            numReTx = 0;
            if (RoomForShortPacket()) SendNack();
            linkState = WAIT_PACKET;
            break;
        case RECEIVED_ACK:
        case RECEIVED_INFO:
            // Any good ACK or INFO brings the link up and clears the repetition count.
            linkActivity = LINK_UP;
            numReTx = 0;
            if (txFirstAck == 0) {
                // The first answer after start or a link reset is an ACK, whatever is queued.
                if (RoomForShortPacket()) SendAck();
                txFirstAck = 1;
                linkState = WAIT_PACKET;
            } else if (loadFifoTxMsg != 0) {
                SendInfo();
                linkState = WAIT_PACKET;
            } else if (Now() - markTicksAckWindow > ticksAckWindow) {
                if (RoomForShortPacket()) SendAck();
                linkState = WAIT_PACKET;
            }
            // Otherwise the answer waits for a message or the end of the window: the step runs again.
            break;
        default: exmFatalError(EC_ERROR_INVALID_SWITCH, _MODULE_, _MODULE_, LINE_LINK_STATE);
    }
}

void BACM::DecodePacket() {
    uint32_t n = loadFifoRxData;  // bytes that arrive meanwhile wait for the next pass
    while (n-- > 0) {
        uint8_t data = fifoRxData[firstFifoRxData];
        firstFifoRxData = (firstFifoRxData + 1) & MASK_FIFO_RX_DATA;
        // The decrement is locked against RxDataHandler's increment, which runs in the UART task.
        xdc_UInt key = ti_sysbios_hal_Hwi_disable();
        loadFifoRxData--;
        ti_sysbios_hal_Hwi_restore(key);
        DecodeByte(data);
    }
}

void BACM::DecodeByte(uint8_t data) {
    switch (decodeState) {
        case WAIT_ADD:
            // Only packets with this line's own address are decoded; all other bytes are skipped
            // here.
            if (data == physicalAddr) decodeState = WAIT_DLE;
            break;
        case WAIT_DLE:
            if (data == DLE) {
                decodeState = WAIT_STX;
            } else if (data != physicalAddr) {
                decodeState = WAIT_ADD;
            }
            break;
        case WAIT_STX:
            if (data == DLE) break;
            if (data == STX) {
                recvCrc = VAL_INITIAL_CRC;
                lenRecvMsg = 0;
                decodeState = WAIT_TEXT_DLE;
                break;
            }
            // An address, DLE and then ACK or NAK form a short packet; any other byte drops the
            // frame.
            if (data == ACK) AckReceived();
            if (data == NAK) NackReceived();
            decodeState = WAIT_ADD;
            break;
        case WAIT_TEXT_DLE:
            if (data == DLE) {
                decodeState = WAIT_ETX_DLE;
            } else if (lenRecvMsg < LEN_MSG_BACM) {
                bufRecvMsg[lenRecvMsg++] = data;
                recvCrc = Crc::ByteCalc16bitsCrc(recvCrc, data);
            } else {
                // A 249th text byte: the frame is too long for the receive buffer.
                numOfPacketFormatErrors++;
                linkState = SEND_NACK;
                decodeState = WAIT_ADD;
            }
            break;
        case WAIT_ETX_DLE:
            if (data == DLE) {
                // A doubled DLE stands for one text DLE; both DLEs go into the CRC, since the
                // sender counts both.
                if (lenRecvMsg < LEN_MSG_BACM) {
                    recvCrc = Crc::ByteCalc16bitsCrc(recvCrc, DLE);
                    bufRecvMsg[lenRecvMsg++] = DLE;
                    recvCrc = Crc::ByteCalc16bitsCrc(recvCrc, DLE);
                    decodeState = WAIT_TEXT_DLE;
                } else {
                    numOfPacketFormatErrors++;
                    linkState = SEND_NACK;
                    decodeState = WAIT_ADD;
                }
            } else if (data == ETX) {
                // DLE ETX is part of the CRC; the two CRC bytes follow it.
                recvCrc = Crc::ByteCalc16bitsCrc(recvCrc, DLE);
                recvCrc = Crc::ByteCalc16bitsCrc(recvCrc, ETX);
                decodeState = WAIT_CRC_HI;
            } else if (data == STX) {
                // A new text begins inside the old one.
                numOfPacketFormatErrors++;
                recvCrc = VAL_INITIAL_CRC;
                lenRecvMsg = 0;
                decodeState = WAIT_TEXT_DLE;
            } else {
                // Any other byte after DLE breaks the frame, but an ACK or NAK in that place is
                // still acted on.
                numOfPacketFormatErrors++;
                if (data == ACK) AckReceived();
                if (data == NAK) NackReceived();
                decodeState = WAIT_ADD;
            }
            break;
        case WAIT_CRC_HI:
            recvCrc = Crc::ByteCalc16bitsCrc(recvCrc, data);
            decodeState = WAIT_CRC_LO;
            break;
        case WAIT_CRC_LO:
            // Over a good frame, the CRC bytes bring the running CRC to 0.
            recvCrc = Crc::ByteCalc16bitsCrc(recvCrc, data);
            if (recvCrc != 0) {
                numOfCrcErrors++;
                linkState = SEND_NACK;
            } else if (lenRecvMsg == 0) {
                numOfRecvdMsgLengthErrors++;
                linkState = SEND_NACK;
            } else {
                InfoReceived();
            }
            decodeState = WAIT_ADD;
            break;
        default: exmFatalError(EC_ERROR_INVALID_SWITCH, _MODULE_, _MODULE_, LINE_DECODER_STATE);
    }
}

void BACM::AckReceived() {
    // LinkStep's ack window counts from this ACK.
    markTicksAckWindow = Now();
    linkState = RECEIVED_ACK;
    Trace("a");
}

void BACM::NackReceived() {
    linkState = RECEIVED_NACK;
    Trace("n");
}

void BACM::InfoReceived() {
    markTicksAckWindow = Now();
    linkState = RECEIVED_INFO;
    Trace("i");
    // Counted before the BD test, so a frame too long for a BD counts both as received and as a
    // length error.
    numOfRecvdMessages++;
    BD* bd = BdPool::Get();
    if (bd->Capacity() < lenRecvMsg) {
        BdPool::Put(bd);
        numOfRecvdMsgLengthErrors++;
        return;
    }
    bd->Source(source);
    // Addresses and ports are left at 0; the router sets the serial line's port when it sends the
    // message to its host.
    bd->SourceIpAddr(0);
    bd->DestIpAddr(0);
    bd->SourcePort(0);
    bd->DestPort(0);
    bd->Copy(lenRecvMsg, bufRecvMsg);
    // The callback takes the BD; this code keeps no reference to it.
    recvCallback(bd);
}

// ---- packet writers: the bytes first, then one addition to the load, so the UART never sees
// part of a packet ----

uint8_t BACM::AddressByte() const {
    // A slave clears bit 7 and sets SLAVE_MASK, so address 0x05 goes out as 0x85; a master sends
    // its address unchanged.
    return master == 1 ? physicalAddr : (uint8_t)((physicalAddr & 0x7F) | SLAVE_MASK);
}

// No room test here: callers test RoomForShortPacket first.
void BACM::WriteShortPacket(uint8_t control) {
    uint32_t p = lastFifoTxData;
    fifoTxData[p] = AddressByte();
    p = (p + 1) & MASK_FIFO_TX_DATA;
    fifoTxData[p] = DLE;
    p = (p + 1) & MASK_FIFO_TX_DATA;
    fifoTxData[p] = control;
    lastFifoTxData = (p + 1) & MASK_FIFO_TX_DATA;
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    loadFifoTxData += LEN_SHORT_PACKET;
    ti_sysbios_hal_Hwi_restore(key);
    // Writing any packet restarts the time-out that WAIT_PACKET watches.
    markTicksRecvTimeout = Now();
}

void BACM::SendAck() {
    WriteShortPacket(ACK);
    lastPacketSent = SENT_ACK;
    Trace("A");
    // Sending any ACK counts as the first answer, which satisfies LinkStep's first-ACK rule.
    txFirstAck = 1;
}

void BACM::SendNack() {
    WriteShortPacket(NAK);
    lastPacketSent = SENT_NACK;
    Trace("N");
}

// Stuffs each text DLE as DLE DLE and computes the CRC over the stuffed text and DLE ETX, but not
// over the address or DLE STX. Example: text 41 10 goes out as the address, 10 02, 41 10 10, 10 03
// and two CRC bytes, 10 bytes in all, within the 2*2+7 = 11 bytes that SendInfo reserves.
void BACM::EncodeInfoPacket(uint32_t load, const uint8_t* buffer) {
    uint32_t p = lastFifoTxData;
    uint32_t written = 0;
    auto put = [&](uint8_t b) {
        fifoTxData[p] = b;
        p = (p + 1) & MASK_FIFO_TX_DATA;
        written++;
    };
    uint16_t crc = VAL_INITIAL_CRC;
    put(AddressByte());
    put(DLE);
    put(STX);
    for (uint32_t i = 0; i < load; ++i) {
        const uint8_t b = buffer[i];
        if (b == DLE) {
            put(DLE);
            crc = Crc::ByteCalc16bitsCrc(crc, DLE);
        }
        put(b);
        crc = Crc::ByteCalc16bitsCrc(crc, b);
    }
    put(DLE);
    crc = Crc::ByteCalc16bitsCrc(crc, DLE);
    put(ETX);
    crc = Crc::ByteCalc16bitsCrc(crc, ETX);
    // High byte first; the receiver runs both bytes through its CRC and expects 0.
    put((uint8_t)(crc >> 8));
    put((uint8_t)(crc & 0xFF));
    lastFifoTxData = p;
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    loadFifoTxData += written;
    ti_sysbios_hal_Hwi_restore(key);
    markTicksRecvTimeout = Now();
    numOfSentMessages++;
}

// If the ring lacks room, the message stays queued; LinkStep still moves to WAIT_PACKET, so the
// message waits for the next ACK or INFO.
void BACM::SendInfo() {
    STR_FIFO_MSG_T& slot = fifoTxMsg[firstFifoTxMsg];
    // Room for the longest frame of this text, every byte doubled.
    if (LEN_FIFO_TX_DATA - loadFifoTxData < 2 * slot.load + LEN_INFO_OVERHEAD) return;
    EncodeInfoPacket(slot.load, slot.buffer);
    // Kept for repetition before the slot is freed; ReSendInfo repeats only this last INFO.
    memcpy(BufReTxMsg.buffer, slot.buffer, slot.load);
    BufReTxMsg.load = slot.load;
    slot.load = 0;
    firstFifoTxMsg = (firstFifoTxMsg + 1) & MASK_FIFO_TX_MSG;
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    // Locked against Send's increment from the other task.
    loadFifoTxMsg--;
    ti_sysbios_hal_Hwi_restore(key);
    lastPacketSent = SENT_INFO;
    Trace("I");
}

void BACM::ReSendInfo() {
    // Without room nothing is sent, yet ReSendPackets has already counted the repetition.
    if (LEN_FIFO_TX_DATA - loadFifoTxData < 2 * BufReTxMsg.load + LEN_INFO_OVERHEAD) return;
    EncodeInfoPacket(BufReTxMsg.load, BufReTxMsg.buffer);
    lastPacketSent = SENT_INFO;
    Trace("R");
    numTotalReTxMsg++;
}

// A master starts by sending an ACK, while a slave waits for the master. Both time-out marks
// restart, and the queued messages are kept.
void BACM::ResetLink() {
    linkActivity = LINK_DOWN;
    lastPacketSent = SENT_NOTHING;
    txFirstAck = 0;
    numReTx = 0;
    markTicksAckWindow = Now();
    markTicksRecvTimeout = Now();
    linkState = master == 1 ? SEND_ACK : WAIT_PACKET;
}

void BACM::ReSendPackets() {
    // With MAX_RETX at 2, two repetitions are made; the third time-out or NAK in a row resets the
    // link instead of repeating.
    if (numReTx >= MAX_RETX) {
        ResetLink();
        return;
    }
    numReTx++;
    switch (lastPacketSent) {
        case SENT_NOTHING:
            markTicksRecvTimeout = Now();  // nothing to repeat: the time-out starts again
            break;
        case SENT_ACK:
            if (RoomForShortPacket()) SendAck();
            break;
        case SENT_NACK:
            if (RoomForShortPacket()) SendNack();
            break;
        case SENT_INFO: ReSendInfo(); break;
        default: exmFatalError(EC_ERROR_INVALID_SWITCH, _MODULE_, _MODULE_, LINE_LAST_PACKET);
    }
}
