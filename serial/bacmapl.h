// VUZ-O: the addressed, acknowledged link protocol of a serial line. Stop-and-wait without sequence
// numbers: every received ACK or INFO is answered with exactly one packet, a bad frame with a NAK,
// and a NAK or a receive time-out repeats the last packet up to twice before the link is reset.
// The line's "uartdrv" task moves the bytes; the object's "bacm" task decodes, answers and frames.
#pragma once
#include <stdint.h>

#include <xdc/std.h>

#include "iprotapl.h"

// Longest text of one INFO frame, counted before stuffing.
const uint32_t LEN_MSG_BACM = 248;

struct BACM_CONFIG_T {
    SOURCES_E source;               // written into every received BD
    RECV_BD_CALLBACK recvCallback;  // takes every good INFO text; must not be NULL
    uint16_t master;                // 1: this station is the master; any other value: slave
    uint8_t physicalAddr;           // station address of the line
    uint32_t ticksRecvTimeout;      // no answer within this many ticks: repeat the last packet
    uint32_t ticksAckWindow;        // an idle station acknowledges after this many ticks
};

// Statistics record, as consecutive 32-bit words.
struct BACM_STATS_T {
    uint32_t linkActivity;
    uint32_t numOfSentMessages;
    uint32_t numOfRecvdMessages;
    uint32_t numOfRecvDataQueueFullErrors;
    uint32_t numOfPacketFormatErrors;
    uint32_t numOfCrcErrors;
    uint32_t numOfRecvdMsgLengthErrors;
    uint32_t numOfSendMsgLengthErrors;
    uint32_t numOfSendMsgQueueFullErrors;
    uint32_t numTotalReTxMsg;
    uint32_t loadSendMsgQueue;
};

class BACM : public IProtocol {
public:
    static const uint32_t TIME_PERIOD_WORKER_TASK = 10000;  // microseconds
    static const uint32_t LEN_FIFO_RX_DATA = 1024;
    static const uint32_t MASK_FIFO_RX_DATA = 1023;
    static const uint32_t LEN_FIFO_TX_DATA = 1024;
    static const uint32_t MASK_FIFO_TX_DATA = 1023;
    static const uint32_t LEN_FIFO_TX_MSG = 16;
    static const uint32_t MASK_FIFO_TX_MSG = 15;

    enum LINK_STATES_E : uint8_t {
        WAIT_PACKET = 0,
        RECEIVED_NACK = 1,
        SEND_ACK = 2,
        SEND_NACK = 3,
        RECEIVED_ACK = 4,
        RECEIVED_INFO = 5,
    };
    enum RX_PACKET_STATES_E : uint8_t {
        WAIT_ADD = 0,
        WAIT_DLE = 1,
        WAIT_STX = 2,
        WAIT_TEXT_DLE = 3,
        WAIT_ETX_DLE = 4,
        WAIT_CRC_HI = 5,
        WAIT_CRC_LO = 6,
    };
    enum LAST_PACKET_SENT_E : uint8_t {
        SENT_NOTHING = 0,
        SENT_ACK = 1,
        SENT_NACK = 2,
        SENT_INFO = 3,
    };

    struct STR_FIFO_MSG_T {
        uint32_t load;
        uint8_t buffer[LEN_MSG_BACM];
    };

    // A NULL recvCallback, or a task that cannot be created, is fatal.
    explicit BACM(BACM_CONFIG_T params);

    void EnableLog() override;
    // Queues a copy of the message for the "bacm" task: refused while the link is down, with 16
    // messages queued, or for a length outside 1..248. A NULL bd is fatal.
    ERROR_CODES_E Send(BD* bd) override;
    void ResetStats() override;
    void GetStats(uint8_t* buffer) override;
    void RxDataHandler(uint8_t data) override;
    ERROR_CODES_E TxDataHandler(uint8_t& data) override;

private:
    BACM(const BACM&);
    BACM& operator=(const BACM&);

    static void WorkerTask(UArg a0, UArg a1);
    void DecodePacket();
    void SendAck();
    void SendNack();
    void EncodeInfoPacket(uint32_t load, const uint8_t* buffer);
    void SendInfo();
    void ReSendInfo();
    void ReSendPackets();

    void LinkStep();
    void DecodeByte(uint8_t data);
    void AckReceived();
    void NackReceived();
    void InfoReceived();
    void ResetLink();
    void WriteShortPacket(uint8_t control);
    uint8_t AddressByte() const;
    bool RoomForShortPacket() const { return LEN_FIFO_TX_DATA - loadFifoTxData > 2; }
    void Trace(const char* letter) const;

    const SOURCES_E source;
    const RECV_BD_CALLBACK recvCallback;
    const uint16_t master;
    const uint8_t physicalAddr;
    const uint32_t ticksRecvTimeout;
    const uint32_t ticksAckWindow;
    uint16_t doLog;
    LINK_ACTIVITY_E linkActivity;
    uint32_t markTicksAckWindow;
    uint32_t markTicksRecvTimeout;
    uint32_t ticksTaskPeriod;
    LINK_STATES_E linkState;

    uint8_t fifoRxData[LEN_FIFO_RX_DATA];
    uint32_t firstFifoRxData;
    uint32_t lastFifoRxData;
    uint32_t loadFifoRxData;
    uint16_t recvCrc;
    uint32_t lenRecvMsg;
    RX_PACKET_STATES_E decodeState;
    uint8_t bufRecvMsg[LEN_MSG_BACM];

    STR_FIFO_MSG_T fifoTxMsg[LEN_FIFO_TX_MSG];
    uint32_t firstFifoTxMsg;
    uint32_t lastFifoTxMsg;
    uint32_t loadFifoTxMsg;

    uint8_t fifoTxData[LEN_FIFO_TX_DATA];
    uint32_t firstFifoTxData;
    uint32_t lastFifoTxData;
    uint32_t loadFifoTxData;

    LAST_PACKET_SENT_E lastPacketSent;
    uint32_t numReTx;
    uint32_t txFirstAck;
    STR_FIFO_MSG_T BufReTxMsg;

    uint32_t numOfSentMessages;
    uint32_t numOfRecvdMessages;
    uint32_t numOfRecvDataQueueFullErrors;
    uint32_t numOfPacketFormatErrors;
    uint32_t numOfCrcErrors;
    uint32_t numOfRecvdMsgLengthErrors;
    uint32_t numOfSendMsgLengthErrors;
    uint32_t numOfSendMsgQueueFullErrors;
    uint32_t numTotalReTxMsg;
};
