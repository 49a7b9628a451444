// The far end of UART 0 to 3: what a line's binding or a test does on the wire (bytes arriving,
// bytes and RTS changes leaving, the line's format), over the model's state.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <ti/csl/uart.h>

#include "devices.h"
#include "host/board.h"
#include "host/kernel.h"
#include "uart.h"

namespace host::uart {

// Sends the current format and RTS level at once, so a new peer starts in step with the registers;
// a null peer detaches and bytes go back to Sent.
void Attach(int index, Peer* peer) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = At(index);
    u.peer = peer;
    if (peer) {
        peer->LineFormat(u.notified);
        peer->Rts(u.mcr & UART_MCR_RTS);
    }
}

void Receive(int index, uint8_t byte, uint32_t errors) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = At(index);
    uint64_t now = NowNs();
    // Catching up first keeps bytes already due ahead of this one in the receive FIFO.
    u.Advance(now);
    // Before the first open, console input waits with its error bits and other lines only count
    // what they lose.
    if (!u.opened) {
        if (index == 0) {
            u.held.push_back({byte, errors, now});
        } else {
            u.lostUnopened++;
        }
        return;
    }
    u.Arrive(byte, errors, now);
}

size_t LostUnopened(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return At(index).lostUnopened;
}

void Receive(int index, const std::string& bytes) {
    // Each character is a separate locked call with no error bits, queued behind the previous one.
    for (char c : bytes) Receive(index, (uint8_t)c, 0);
}

size_t RxPending(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = At(index);
    u.Advance(NowNs());
    // Counts bytes still on the wire, held for the first open, and unread in the receive FIFO.
    return u.wire.size() + u.held.size() + u.rxFifo.size();
}

// Polls every millisecond until fewer than kMaxRxPending bytes are pending, then returns the room
// left.
size_t WaitRxRoom(int index) {
    size_t pending;
    while ((pending = RxPending(index)) >= kMaxRxPending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return kMaxRxPending - pending;
}

std::string Sent(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = At(index);
    u.Advance(NowNs());
    // Holds only bytes emitted with no peer and no loopback; the catch-up first adds characters
    // whose shift time has ended.
    return u.sent;
}

void ClearSent(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    At(index).sent.clear();
    // Both lists are cleared together so each sent byte keeps its matching time.
    At(index).sentTimes.clear();
}

void SetEcho(int index, bool on) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    At(index).echo = on;
}

Format LineFormat(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    // Decoded from the registers now, which can differ from the format last sent to the peer.
    return At(index).Fmt();
}

uint32_t Divisor(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return At(index).Div();
}

bool Rts(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return At(index).mcr & UART_MCR_RTS;
}

std::vector<RtsChange> RtsHistory(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return At(index).rtsHistory;
}

std::vector<uint64_t> SentTimes(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = At(index);
    u.Advance(NowNs());
    return u.sentTimes;
}

size_t TxFifoLevel(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = At(index);
    u.Advance(NowNs());
    // Excludes the character already in the shift register.
    return u.txFifo.size();
}

}  // namespace host::uart
