// The UDP endpoint: open, join, send a BD's payload as one datagram, receive one datagram per call
// without waiting and without the stack copying it.
static const char* const _MODULE_ = "../udpapl";

#include "udpapl.h"

#include "bdpoolapl.h"
#include "dcapl.h"

namespace {

struct SockOption {
    int option;
    int value;
    const char* errorLine;
};
// Applied in this order after the bind, and the first refusal prints its line and ends Open. Value
// 0 for SO_BLOCKING_NDK makes every receive non-blocking, and the buffer sizes are in bytes.
const SockOption kSockOptions[] = {
    {SO_BROADCAST_NDK, 1, "ERROR: UDP port %u broadcast option failed, %d\n"},
    {SO_BLOCKING_NDK, 0, "ERROR: UDP port %u non-blocking option failed, %d\n"},
    {SO_SNDBUF_NDK, 8192, "ERROR: UDP port %u send buffer option failed, %d\n"},
    {SO_RCVBUF_NDK, 16384, "ERROR: UDP port %u recv buffer option failed, %d\n"},
};

}  // namespace

UDP::UDP(UDP_CONFIG_T params)
    : source(params.source),
      recvCallback(params.recvCallback),
      localPort(params.localPort),
      localIpAddr(params.localIpAddr),
      socketState(SOCKET_CLOSED),
      socketPtr(NULL) {
    if (recvCallback == NULL) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 72);
    // The counters are not in the initialiser list, so ResetStats sets them.
    ResetStats();
}

ERROR_CODES_E UDP::Open() {
    // Sixteen bytes hold the longest dotted address, 15 characters, plus its terminator.
    char ipStr[16];
    inet_ntop(AF_INET_NDK, &localIpAddr, ipStr, sizeof(ipStr));
    dcPrintf("Opening UDP port %u for %s...\n", (uint32_t)SwapPortBytes(localPort), ipStr);
    // Checked after the message is printed, so a fatal second Open still shows on the console
    // first.
    if (socketState != SOCKET_CLOSED) exmFatalError(EC_FAIL, _MODULE_, _MODULE_, 108);
    socketState = SOCKET_OPENING;

    SOCKET s = NDK_socket(AF_INET_NDK, SOCK_DGRAM_NDK, IPPROTO_UDP_NDK);
    if (s == INVALID_SOCKET) {
        dcPrintf("ERROR: UDP port %u socket creation failed, %d\n", (uint32_t)SwapPortBytes(localPort), fdError());
        return EC_FAIL;
    }

    ndk_sockaddr_in sockAddress;
    mmZeroInit(&sockAddress, sizeof(sockAddress));
    sockAddress.sin_family = AF_INET_NDK;
    // Port and address are already in network byte order and go into the address unchanged.
    sockAddress.sin_port = localPort;
    sockAddress.sin_addr.s_addr = localIpAddr;
    if (NDK_bind(s, &sockAddress, sizeof(sockAddress)) == SOCKET_ERROR) {
        dcPrintf("ERROR: UDP port %u bind failed, %d\n", (uint32_t)SwapPortBytes(localPort), fdError());
        return EC_FAIL;
    }

    for (const SockOption& o : kSockOptions) {
        int sockOption = o.value;
        if (NDK_setsockopt(s, SOL_SOCKET_NDK, o.option, &sockOption, sizeof(sockOption)) == SOCKET_ERROR) {
            dcPrintf(o.errorLine, (uint32_t)SwapPortBytes(localPort), fdError());
            return EC_FAIL;
        }
    }

    // The socket and the opened state are stored only once every option has succeeded; any earlier
    // failure leaves socketPtr NULL.
    socketPtr = s;
    socketState = SOCKET_OPENED;
    return EC_SUCCESS;
}

ERROR_CODES_E UDP::Join(uint32_t multIpAddr) {
    if (socketState != SOCKET_OPENED) exmFatalError(EC_FAIL, _MODULE_, _MODULE_, 194);
    ndk_ip_mreq group;
    group.imr_multiaddr.s_addr = multIpAddr;
    // The membership is taken on the interface that owns localIpAddr.
    group.imr_interface.s_addr = localIpAddr;
    if (NDK_setsockopt(socketPtr, IPPROTO_IP_NDK, IP_ADD_MEMBERSHIP_NDK, &group, sizeof(group)) == SOCKET_ERROR) {
        dcPrintf("ERROR: UDP port %u join multicast failed, %d\n", (uint32_t)SwapPortBytes(localPort), fdError());
        return EC_FAIL;
    }
    return EC_SUCCESS;
}

ERROR_CODES_E UDP::Send(BD* bd) {
    if (bd == NULL) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 230);
    ndk_sockaddr_in sockAddress;
    mmZeroInit(&sockAddress, sizeof(sockAddress));
    sockAddress.sin_family = AF_INET_NDK;
    sockAddress.sin_port = bd->DestPort();
    sockAddress.sin_addr.s_addr = bd->DestIpAddr();

    // fdShare adds this task's reference to a socket that another task may have created, and each
    // fdClose below drops that reference again. A failed share is counted as a send error and
    // nothing is sent.
    if (fdShare(socketPtr) == SOCKET_ERROR) {
        numOfSendErrors++;
        lastSendError = (uint32_t)fdError();
        return EC_FAIL;
    }
    if (NDK_sendto(socketPtr, (void*)bd->BufferPtr(), (int)bd->Load(), 0, &sockAddress, sizeof(sockAddress)) ==
        SOCKET_ERROR) {
        numOfSendErrors++;
        lastSendError = (uint32_t)fdError();
        fdClose(socketPtr);
        return EC_FAIL;
    }
    numOfSentMessages++;
    fdClose(socketPtr);
    return EC_SUCCESS;
}

void UDP::Recv() {
    ndk_sockaddr_in sockAddress;
    int sockAddressLen = sizeof(sockAddress);
    void* pBuffer = NULL;
    HANDLE phBuffer = NULL;

    if (fdShare(socketPtr) == SOCKET_ERROR) {
        numOfRecvErrors++;
        lastRecvError = (uint32_t)fdError();
        return;
    }
    // The no-copy receive returns the stack's own packet in pBuffer and its handle in phBuffer,
    // and every path that got a packet gives it back with NDK_recvncfree.
    int numOfBytes = NDK_recvncfrom(socketPtr, &pBuffer, MSG_DONTWAIT_NDK, &sockAddress, &sockAddressLen, &phBuffer);
    if (numOfBytes == SOCKET_ERROR) {
        int result = fdError();
        // No datagram waiting is the normal case and is not counted.
        if (result != NDK_EWOULDBLOCK) {
            numOfRecvErrors++;
            lastRecvError = (uint32_t)result;
        }
    } else if (numOfBytes == 0) {
        // An empty datagram: nothing to deliver, but its packet goes back to the stack.
        if (phBuffer != NULL) NDK_recvncfree(phBuffer);
    } else {
        BD* bd = BdPool::Get();
        // A datagram larger than the BD is dropped: it counts as an error with NDK_EMSGSIZE, its
        // packet is freed and the BD goes back to the pool.
        if ((uint32_t)numOfBytes > bd->Capacity()) {
            NDK_recvncfree(phBuffer);
            numOfRecvErrors++;
            lastRecvError = NDK_EMSGSIZE;
            BdPool::Put(bd);
        } else {
            // The payload is copied before the packet is freed. The destination fields take this
            // endpoint's port and address and the source fields take the sender's, all in network
            // byte order.
            bd->Copy((uint32_t)numOfBytes, (uint8_t*)pBuffer);
            bd->DestPort(localPort);
            bd->DestIpAddr(localIpAddr);
            bd->SourceIpAddr(sockAddress.sin_addr.s_addr);
            bd->SourcePort(sockAddress.sin_port);
            bd->Source(source);
            NDK_recvncfree(phBuffer);
            numOfRecvdMessages++;
            // The callback receives the BD after the counter is raised, and the endpoint keeps no
            // reference to it.
            recvCallback(bd);
        }
    }
    // Balances the fdShare above on every path that gets past it.
    fdClose(socketPtr);
}

void UDP::GetStats(UDP_STATS_T& stats) const {
    stats.localPort = localPort;
    stats.socketState = socketState;
    stats.numOfRecvdMessages = numOfRecvdMessages;
    stats.numOfRecvErrors = numOfRecvErrors;
    stats.lastRecvError = lastRecvError;
    stats.numOfSentMessages = numOfSentMessages;
    stats.numOfSendErrors = numOfSendErrors;
    stats.lastSendError = lastSendError;
}

// Only the counters are cleared; the socket and its state stay as they are.
void UDP::ResetStats() {
    numOfRecvdMessages = 0;
    numOfRecvErrors = 0;
    lastRecvError = 0;
    numOfSentMessages = 0;
    numOfSendErrors = 0;
    lastSendError = 0;
}
