// The serial gate records that the configuration module makes from a host's serial slot, for
// tests and benchmarks that build serial gates before the configuration does.
#pragma once
#include <cstdint>

#include <ti/sysbios/knl/Clock.h>

#include "scigateapl.h"
#include "uartdrvapl.h"

namespace scirecord {

// Parity codes of the UART's line control.
constexpr uint32_t kParityNone = 0;
constexpr uint32_t kParityOdd = 0x08;
constexpr uint32_t kParityEven = 0x18;

inline SOURCES_E LineSource(int line) {
    return line == 1 ? SOURCE_SCI1 : line == 2 ? SOURCE_SCI2 : SOURCE_SCI3;
}

// Serial line `line` (1 to 3, on UART `line`) as a slot gives it: 8 data bits, 1 stop bit; the
// inter-character time-out is `interCharUnits` x 8 ms, set for both protocols.
inline SCIGATE_CONFIG_T Common(int line, uint32_t baud, uint32_t parity, uint32_t interCharUnits, uint32_t standard) {
    SCIGATE_CONFIG_T r{};
    r.source = LineSource(line);
    r.uartIndex = (uint16_t)line;
    r.uartStandard = standard;
    r.uartBaudRate = baud;
    r.uartWordLength = 3;
    r.uartStopBits = 0;
    r.uartParity = parity;
    r.bacmMaster = 0;
    r.zivovInterCharTimeout = interCharUnits * (8000 / ti_sysbios_knl_Clock_tickPeriod__C);
    return r;
}

// A VUZ-O slot: slave, 1 s receive time-out, 200 ms acknowledgement window, the slot's address.
inline SCIGATE_CONFIG_T Vuzo(int line, uint32_t baud, uint32_t parity, uint8_t physicalAddr,
                             uint32_t standard = UART_STANDARD_RS232, uint32_t interCharUnits = 0) {
    SCIGATE_CONFIG_T r = Common(line, baud, parity, interCharUnits, standard);
    r.protType = SCI_PROT_TYPE_BACM;
    r.protTicksRecvTimeout = 1000000 / ti_sysbios_knl_Clock_tickPeriod__C;
    r.bacmTicksAckWindow = 200000 / ti_sysbios_knl_Clock_tickPeriod__C;
    r.bacmPhysicalAddr = physicalAddr;
    return r;
}

// A ZIVoV slot: 60 s receive time-out; the window and the address are not set by the slot, and
// are left 0 here.
inline SCIGATE_CONFIG_T Zivov(int line, uint32_t baud, uint32_t parity, uint32_t interCharUnits,
                              uint32_t standard = UART_STANDARD_RS232) {
    SCIGATE_CONFIG_T r = Common(line, baud, parity, interCharUnits, standard);
    r.protType = SCI_PROT_TYPE_ZIVOV;
    r.protTicksRecvTimeout = 60000000 / ti_sysbios_knl_Clock_tickPeriod__C;
    return r;
}

// A gate's counters as the console reads them: the protocol's record (BACM_STATS_T or
// ZIVOV_STATS_T, as the gate's protocol) and the UART driver's.
template <typename T>
T ProtStats(SciGate* g) {
    T s;
    g->GetProtStats(reinterpret_cast<uint8_t*>(&s));
    return s;
}
inline UARTDRV_STATS_T UartStats(SciGate* g) {
    UARTDRV_STATS_T s;
    g->GetUartStats(reinterpret_cast<uint8_t*>(&s));
    return s;
}

}  // namespace scirecord
