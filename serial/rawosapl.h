// ZIVoV: the raw link protocol of a serial line. A message goes on the line as its bytes; received
// bytes are cut into messages at an inter-character pause or at 1468 bytes. The link is reported up
// while messages arrive and down after a silence; the state never blocks sending.
#pragma once
#include <stdint.h>

#include <xdc/std.h>

#include "iprotapl.h"

// Longest message in either direction: the capacity of a BD.
const uint32_t LEN_MSG_ZIVOV = 1468;

struct ZIVOV_CONFIG_T {
    SOURCES_E source;                // written into every received BD
    RECV_BD_CALLBACK recvCallback;   // takes every message with its BD; must not be NULL
    uint32_t ticksRecvTimeout;       // silence after which the link is reported down
    uint32_t ticksInterCharTimeout;  // pause that ends a received message
};

// Statistics record, as consecutive 32-bit words.
struct ZIVOV_STATS_T {
    uint32_t linkActivity;
    uint32_t numOfSentMessages;
    uint32_t numOfRecvdMessages;
    uint32_t numOfInterCharTimeout;
    uint32_t numOfMaxFrameLength;
    uint32_t numOfRecvDataQueueFullErrors;
    uint32_t numOfRecvdMsgLengthErrors;
    uint32_t numOfSendMsgLengthErrors;
};

class ZIVoV : public IProtocol {
public:
    static const uint32_t LEN_FIFO_RX_DATA = 8192;
    static const uint32_t MASK_FIFO_RX_DATA = 8191;
    static const uint32_t LEN_FIFO_TX_DATA = 8192;
    static const uint32_t MASK_FIFO_TX_DATA = 8191;

    // A NULL recvCallback, or a task that cannot be created, is fatal.
    explicit ZIVoV(ZIVOV_CONFIG_T params);

    void EnableLog() override;
    // Writes the message's bytes into the transmit ring: refused for a length outside 1..1468 or
    // when the ring has not room for all of it. A NULL bd is fatal.
    ERROR_CODES_E Send(BD* bd) override;
    void ResetStats() override;
    void GetStats(uint8_t* buffer) override;
    void RxDataHandler(uint8_t data) override;
    ERROR_CODES_E TxDataHandler(uint8_t& data) override;

private:
    ZIVoV(const ZIVoV&);
    ZIVoV& operator=(const ZIVoV&);

    static void WorkerTask(UArg a0, UArg a1);
    void DecodePacket();
    void SaveRecvdPacket();

    const uint32_t TIME_PERIOD_WORKER_TASK;  // microseconds
    const SOURCES_E source;
    const RECV_BD_CALLBACK recvCallback;
    const uint32_t ticksRecvTimeout;
    const uint32_t ticksInterCharTimeout;
    uint16_t doLog;
    LINK_ACTIVITY_E linkActivity;
    uint32_t markTicksInterCharTimeout;
    uint32_t markTicksRecvTimeout;
    uint32_t ticksTaskPeriod;

    uint8_t fifoRxData[LEN_FIFO_RX_DATA];
    uint32_t firstFifoRxData;
    uint32_t lastFifoRxData;
    uint32_t loadFifoRxData;
    uint16_t lenRecvMsg;
    uint8_t bufRecvMsg[LEN_MSG_ZIVOV];

    uint8_t fifoTxData[LEN_FIFO_TX_DATA];
    uint32_t firstFifoTxData;
    uint32_t lastFifoTxData;
    uint32_t loadFifoTxData;

    uint32_t numOfSentMessages;
    uint32_t numOfRecvdMessages;
    uint32_t numOfInterCharTimeout;
    uint32_t numOfMaxFrameLength;
    uint32_t numOfRecvDataQueueFullErrors;
    uint32_t numOfRecvdMsgLengthErrors;
    uint32_t numOfSendMsgLengthErrors;
};
