// Serial gate of one serial line: owns the line's protocol (VUZ-O or ZIVoV) and its UART driver,
// keeps the line's configuration, and is the line's face to the router and the console.
#pragma once
#include <stdint.h>

#include "bacmapl.h"
#include "iprotapl.h"
#include "rawosapl.h"
#include "uartdrvapl.h"

// Values of protType.
const uint32_t SCI_PROT_TYPE_BACM = 0;
const uint32_t SCI_PROT_TYPE_ZIVOV = 1;

struct SCIGATE_CONFIG_T {
    SOURCES_E source;                // SOURCE_SCI1 .. SOURCE_SCI3
    uint16_t uartIndex;              // 1 to 3
    uint32_t uartStandard;           // UART_STANDARD_RS232, _RS485 or _RS422
    uint32_t uartBaudRate;           // bit/s
    uint32_t uartWordLength;         // line-control code (3: 8 data bits)
    uint32_t uartStopBits;           // line-control code (0: 1 stop bit)
    uint32_t uartParity;             // line-control code (0 none, 8 odd, 0x18 even)
    uint32_t protType;               // SCI_PROT_TYPE_BACM or SCI_PROT_TYPE_ZIVOV
    uint16_t bacmMaster;             // VUZ-O: 1 master, any other value slave
    uint32_t protTicksRecvTimeout;   // either protocol's receive time-out, ticks
    uint32_t bacmTicksAckWindow;     // VUZ-O: acknowledgement window, ticks
    uint8_t bacmPhysicalAddr;        // VUZ-O: the line's station address
    uint32_t zivovInterCharTimeout;  // ZIVoV: pause that ends a message, ticks
};

class SciGate {
public:
    // Builds the protocol, then the UART driver that calls it, with the scheduler locked so that
    // neither task runs before both exist. A protType other than 0 or 1 is fatal.
    explicit SciGate(SCIGATE_CONFIG_T params);

    // A refusal of the protocol (link down, queue full, length, no room) is dropped here; the
    // caller keeps the BD.
    void Send(BD* bd) { (void)protHandle->Send(bd); }
    uint32_t GetProtType() { return protType; }
    // Fills a UARTDRV_STATS_T.
    void GetUartStats(uint8_t* buffer) { uartHandle->GetStats(buffer); }
    // Fills a BACM_STATS_T or a ZIVOV_STATS_T, as GetProtType says.
    void GetProtStats(uint8_t* buffer) { protHandle->GetStats(buffer); }
    void ResetStats() {
        protHandle->ResetStats();
        uartHandle->ResetStats();
    }
    // Every field but `source`, which keeps the caller's value.
    void GetConfig(SCIGATE_CONFIG_T& params) const;

private:
    SciGate(const SciGate&);
    SciGate& operator=(const SciGate&);

    static void RecvMessageHandler(BD* bd);

    const SOURCES_E source;
    const uint16_t uartIndex;
    const uint32_t uartStandard;
    const uint32_t uartBaudRate;
    const uint32_t uartWordLength;
    const uint32_t uartStopBits;
    const uint32_t uartParity;
    const uint32_t protType;
    const uint16_t bacmMaster;
    const uint32_t protTicksRecvTimeout;
    const uint32_t bacmTicksAckWindow;
    const uint8_t bacmPhysicalAddr;
    const uint32_t zivovInterCharTimeout;
    UartDrv* uartHandle;
    IProtocol* protHandle;
};
