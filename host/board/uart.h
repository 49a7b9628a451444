// UART 0 to 3 inside the board: the model's state, shared by its register side (uart_model.cpp) and
// the far ends of its lines (uart_peer.cpp). Tests and the bindings reach it through host/board.h
// (host::uart).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/board.h"
#include "host/regs.h"

namespace host::uart {

constexpr int kUarts = 4;
constexpr uint32_t kUartBase[kUarts] = {0x44E09000, 0x48022000, 0x48024000, 0x481A6000};
constexpr uint32_t kWindowSize = 0x1000;
constexpr uint32_t kModuleClockHz = 48000000;
constexpr size_t kFifo = 64;

struct RxByte {
    uint8_t byte;
    uint32_t errors;
    uint64_t at;
};

struct Uart final : RegisterDevice {
    int index = 0;
    uint32_t dll = 0, dlh = 0, ier = 0, lcr = 0, mcr = 0, efr = 0, mdr1 = 7, scr = 0, tlr = 0, sysc = 0;
    uint64_t resetDoneAt = 0;
    std::deque<uint8_t> txFifo;
    bool shifting = false;
    uint8_t shiftByte = 0;
    uint64_t shiftEnd = 0;
    std::deque<RxByte> wire;
    std::deque<RxByte> rxFifo;
    bool overrun = false;
    uint64_t lastArrival = 0;
    bool softReset = false;   // the firmware reset the module since power-on
    bool opened = false;      // ... and then chose an operating mode
    std::deque<RxByte> held;  // console input waiting for the first open
    size_t lostUnopened = 0;  // serial line input that arrived before the first open
    Peer* peer = nullptr;
    bool echo = false;
    std::string sent;
    std::vector<uint64_t> sentTimes;
    std::vector<RtsChange> rtsHistory;
    Format notified{};

    uint32_t Div() const;
    Format Fmt() const;
    uint64_t CharNs() const;
    void NotifyFormat();
    void Emit(uint8_t b, uint64_t t);
    void StartNext(uint64_t at);
    void Advance(uint64_t now);
    void Arrive(uint8_t b, uint32_t errors, uint64_t now);
    uint32_t Lsr() const;
    void Reset(uint64_t now, bool console);
    void SetMcr(uint32_t v);
    uint32_t Read32(uint32_t off) override;
    void Write32(uint32_t off, uint32_t v) override;
};

// UART `index`; an index the board has no UART for stops the program.
Uart& At(int index);
// Lets the time up to `nowNs` pass for every UART (with the board's device lock held).
void AdvanceAll(uint64_t nowNs);

}  // namespace host::uart
