// One UDP port of an Ethernet interface: a socket of the network stack bound to the interface's
// address and the port, non-blocking, optionally joined to multicast groups.
#pragma once
#include <stdint.h>

#include <ti/ndk/netmain.h>

#include "bdapl.h"
#include "commonapl.h"
#include "exmapl.h"
#include "iprotapl.h"

enum SOCKET_STATES_E : uint8_t {
    SOCKET_CLOSED = 0,   // constructed, no socket
    SOCKET_OPENING = 1,  // Open has begun; also what a failed Open leaves
    SOCKET_OPENED = 2,   // created, bound and configured
};

struct UDP_CONFIG_T {
    SOURCES_E source;               // written into every received BD
    RECV_BD_CALLBACK recvCallback;  // takes each filled BD; not NULL
    uint16_t localPort;             // network byte order
    uint32_t localIpAddr;           // network byte order
};

struct UDP_STATS_T {
    uint16_t localPort;  // network byte order
    SOCKET_STATES_E socketState;
    uint32_t numOfRecvdMessages;
    uint32_t numOfRecvErrors;
    uint32_t lastRecvError;
    uint32_t numOfSentMessages;
    uint32_t numOfSendErrors;
    uint32_t lastSendError;
};

class UDP {
public:
    // A NULL recvCallback is fatal.
    explicit UDP(UDP_CONFIG_T params);
    // Once, on a closed endpoint: Open on an endpoint that is not closed is fatal (EC_FAIL). A refusal
    // of the stack prints its "ERROR: " line, returns EC_FAIL and leaves the endpoint opening.
    ERROR_CODES_E Open();
    // Only after a successful Open: Join on an endpoint that is not opened is fatal (EC_FAIL).
    ERROR_CODES_E Join(uint32_t multIpAddr);
    // A NULL bd is fatal.
    ERROR_CODES_E Send(BD* bd);
    // At most one datagram, without waiting; it goes to the receive callback as a BD.
    void Recv();
    void GetStats(UDP_STATS_T& stats) const;
    void ResetStats();

    uint16_t GetLocalPort() { return localPort; }
    uint32_t GetLocalIpAddr() { return localIpAddr; }
    SOCKET_STATES_E GetSocketState() { return socketState; }

private:
    UDP(const UDP&);
    UDP& operator=(const UDP&);

    const SOURCES_E source;
    const RECV_BD_CALLBACK recvCallback;
    const uint16_t localPort;
    const uint32_t localIpAddr;
    SOCKET_STATES_E socketState;
    SOCKET socketPtr;
    uint32_t numOfRecvdMessages;
    uint32_t numOfRecvErrors;
    uint32_t lastRecvError;
    uint32_t numOfSentMessages;
    uint32_t numOfSendErrors;
    uint32_t lastSendError;
};
