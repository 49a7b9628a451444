// DUReD: the link protocol of a host SPI link. Frames messages into the transmit ring, filters the
// received bytes in the SPI interrupt and decodes them into BDs in the link's "dured" task, sends a
// keepalive when nothing was queued for a while and watches the link for a receive time-out.
#pragma once
#include <stdint.h>

#include <ti/sysbios/knl/Semaphore.h>
#include <xdc/std.h>

#include "iprotapl.h"

// Longest text of one message, counted before stuffing.
const uint32_t LEN_MSG_DURED = 1468;

// Control bytes of the frames.
const uint8_t STX = 0x02;
const uint8_t ETX = 0x03;
const uint8_t ACK = 0x06;
const uint8_t DLE = 0x10;
// Start value of the frame CRC-8.
const uint8_t VAL_INITIAL_CRC = 0xFF;

struct DURED_CONFIG_T {
    SOURCES_E source;                        // written into every received BD, passed to the callback
    RECV_BD_CALLBACK recvCallback;           // takes every received message; must not be NULL
    CONNECTION_CALLBACK connectionCallback;  // told of every change of the link state; may be NULL
    uint32_t ticksRecvTimeout;               // link down after this many ticks without reception
    uint32_t ticksConnectionWindow;          // keepalive after this many ticks without a queued frame
};

// Statistics record, as consecutive 32-bit words.
struct DURED_STATS_T {
    uint32_t linkActivity;
    uint32_t numOfSentMessages;
    uint32_t numOfRecvdMessages;
    uint32_t numOfRecvDataQueueFullErrors;
    uint32_t numOfPacketFormatErrors;
    uint32_t numOfCrcErrors;
    uint32_t numOfRecvdMsgLengthErrors;
    uint32_t numOfSendMsgLengthErrors;
    uint32_t numOfSendDataQueueFullErrors;
};

class DUReD : public IProtocol {
public:
    static const uint32_t TIME_PERIOD_WORKER_TASK = 10000;  // microseconds
    static const uint32_t LEN_FIFO_TX_DATA = 8192;
    static const uint32_t MASK_FIFO_TX_DATA = 8191;
    static const uint32_t LEN_FIFO_RX_DATA = 8192;
    static const uint32_t MASK_FIFO_RX_DATA = 8191;
    static const uint32_t LEN_HEADER = 12;
    static const uint32_t IN_HEADER_DEST_PORT = 0;
    static const uint32_t IN_HEADER_DEST_ADDR = 2;
    static const uint32_t IN_HEADER_SOURCE_PORT = 6;
    static const uint32_t IN_HEADER_SOURCE_ADDR = 8;
    static const uint32_t IN_TEXT = 12;
    static const uint16_t LEN_DECODE_BUF = 1480;  // header and longest text

    // States of the receive pre-filter and of the decoder.
    enum RX_PACKET_STATE_E : uint8_t {
        WAIT_DLE = 0,
        WAIT_STX = 1,
        WAIT_TEXT_DLE = 2,
        WAIT_ETX_DLE = 4,
        WAIT_CRC = 8,
    };

    // A NULL recvCallback, or a task that cannot be created, is fatal; a NULL connectionCallback is
    // allowed.
    explicit DUReD(DURED_CONFIG_T params);

    void EnableLog() override;
    // A NULL bd is fatal.
    ERROR_CODES_E Send(BD* bd) override;
    void ResetStats() override;
    void GetStats(uint8_t* buffer) override;
    void RxDataHandler(uint8_t data) override;
    ERROR_CODES_E TxDataHandler(uint8_t& data) override;

private:
    DUReD(const DUReD&);
    DUReD& operator=(const DUReD&);

    static void WorkerTask(UArg a0, UArg a1);
    void DecodePacket();
    ERROR_CODES_E SendInfo(BD* bd);
    void SendConnection();

    void KeepRxByte(uint8_t data);
    void PutTxByte(uint32_t& pos, uint8_t data) {
        fifoTxData[pos] = data;
        pos = (pos + 1) & MASK_FIFO_TX_DATA;
    }
    void OpenFrame();
    void EndDamagedFrame();
    void ConnectionReceived();
    void CheckMessage();

    const SOURCES_E source;
    const RECV_BD_CALLBACK recvCallback;
    const CONNECTION_CALLBACK connectionCallback;
    const uint32_t ticksRecvTimeout;
    const uint32_t ticksConnectionWindow;
    uint16_t doLog;
    LINK_ACTIVITY_E linkActivity;
    LINK_ACTIVITY_E lastLinkActivity;
    uint32_t markTicksConnectionWindow;
    uint32_t markTicksRecvTimeout;
    uint32_t ticksTaskPeriod;

    unsigned char fifoRxData[LEN_FIFO_RX_DATA];
    uint32_t firstFifoRxData;
    uint32_t lastFifoRxData;
    uint32_t loadFifoRxData;
    RX_PACKET_STATE_E recvDataState;
    RX_PACKET_STATE_E decodeState;
    // A byte of a frame that finds the receive ring full is lost, and that frame must not be
    // delivered, nor joined to a later frame's bytes. Bit i: bytes were lost right after the byte
    // at index i, so the decoder abandons its frame there (set by the interrupt, read and cleared
    // by the task with interrupts disabled).
    uint8_t lostAfterFifoRxData[LEN_FIFO_RX_DATA / 8];
    // Interrupt side: 1 from a lost byte until the pre-filter is outside a frame again; the rest of
    // that frame is dropped.
    uint8_t recvDataLost;
    uint16_t lenRecvMsg;
    unsigned char bufRecvMsg[LEN_DECODE_BUF];
    uint8_t recvCrc;

    unsigned char fifoTxData[LEN_FIFO_TX_DATA];
    uint32_t firstFifoTxData;
    uint32_t lastFifoTxData;
    uint32_t loadFifoTxData;

    uint32_t numOfSentMessages;
    uint32_t numOfRecvdMessages;
    // Bytes the receive ring had no room for, and also the bytes after such a loss that are
    // dropped up to the end of the damaged frame, though the ring has room again.
    uint32_t numOfRecvDataQueueFullErrors;
    uint32_t numOfPacketFormatErrors;
    uint32_t numOfCrcErrors;
    uint32_t numOfRecvdMsgLengthErrors;
    uint32_t numOfSendMsgLengthErrors;
    uint32_t numOfSendDataQueueFullErrors;

    ti_sysbios_knl_Semaphore_Handle semHandleFifoTxData;
};
