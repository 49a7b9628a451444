// The byte-stream protocol interface between byte drivers, gates and protocols.
#pragma once
#include <stdint.h>

#include "commonapl.h"
#include "exmapl.h"

class BD;

enum LINK_ACTIVITY_E : uint8_t {
    LINK_DOWN = 0,
    LINK_UP = 1,
};
static_assert(sizeof(LINK_ACTIVITY_E) == 1, "LINK_ACTIVITY_E is one byte");

// A protocol or UDP endpoint hands a filled BD, and its ownership, to its gate.
typedef void (*RECV_BD_CALLBACK)(BD* bd);
// A link protocol reports each change of its link state, the first LINK_UP included.
typedef void (*CONNECTION_CALLBACK)(SOURCES_E source, LINK_ACTIVITY_E activity);
// The console hands each received key to the menu framework.
typedef void (*RECV_BYTE_CALLBACK)(uint8_t byte);

// A byte-stream protocol as a byte driver, a gate and the console see it. Protocol objects live
// for the whole run and are never deleted, so there is no virtual destructor.
class IProtocol {
public:
    // Switches on the implementation's one-letter traces.
    virtual void EnableLog() = 0;
    // Queues one message. The implementation copies what it needs before it returns and keeps no
    // reference to bd. EC_SUCCESS when accepted, EC_FAIL when refused. A NULL bd is fatal.
    virtual ERROR_CODES_E Send(BD* bd) = 0;
    // Sets the counters to zero; the link state stays.
    virtual void ResetStats() = 0;
    // Writes the statistics record as consecutive 32-bit words, the link state first.
    virtual void GetStats(uint8_t* out) = 0;
    // One good received byte, from the byte driver. Must not block, wait or print.
    virtual void RxDataHandler(uint8_t data) = 0;
    // The next byte to send: EC_SUCCESS with the byte in data, EC_FAIL when nothing waits.
    virtual ERROR_CODES_E TxDataHandler(uint8_t& data) = 0;

protected:
    IProtocol() = default;
    IProtocol(const IProtocol&) = delete;
    IProtocol& operator=(const IProtocol&) = delete;
};
