// Model of UART 0 to 3 ("uart0" to "uart3"; 16550-like, 64-byte FIFOs) and the register-level UART functions.
//
// Time: a character takes (start + data + parity + stop bits) / rate of simulated time, the rate
// being the 48 MHz module clock / (16 x divisor). The transmitter shifts out one character after the
// other; a received byte enters the receive FIFO one character time after it arrived on the wire,
// behind the bytes before it. The model catches up with the time at each register access, at each
// received byte and, in real time, from the board's real-time thread.
//
// Line status: the parity, framing and break bits belong to the byte at the head of the receive
// FIFO; bit 7 is set while any byte in the FIFO has one of them. A byte that finds the FIFO full is
// lost and sets the overrun bit, which stays set until the next byte is read from the FIFO.
//
// Power-on: UART 0 is left by the boot loader as the console at 115200 bit/s, 8N1, so that output
// written before the firmware opens it still leaves; UART 1 to 3 are disabled. Keys typed on the
// console before the firmware first opens UART 0 (a module reset, then an operating mode) wait on
// the far side of the line and are sent once the UART is open, so none typed during the boot is
// lost. A serial line's UART that is not open receives nothing: what arrives on UART 1 to 3 before
// the firmware first opens it is lost, as on the board, and counted for LostUnopened.
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <hw_types.h>
#include <ti/csl/uart.h>

#include "devices.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/regs.h"

namespace host::uart {

namespace {

constexpr int kUarts = 4;
constexpr uint32_t kUartBase[kUarts] = {0x44E09000, 0x48022000, 0x48024000, 0x481A6000};
constexpr uint32_t kModuleClockHz = 48000000;
constexpr size_t kFifo = 64;
// A time no simulation reaches, used by DrainAll. It is shifted right to leave headroom, so adding
// a character time to a shiftEnd below it cannot overflow.
constexpr uint64_t kForever = ~0ull >> 2;

// errors holds this byte's line-status error bits. at is the simulated time at which the byte may
// enter the receive FIFO.
struct RxByte {
    uint8_t byte;
    uint32_t errors;
    uint64_t at;
};

// Transmit path: THR write, txFifo, the shift register, then Emit. Receive path: Receive, Arrive,
// wire (timed), rxFifo, then an RHR read. Every register access first calls Advance so both paths
// catch up with the time.
struct Uart : RegisterDevice {
    int index = 0;
    uint32_t dll = 0, dlh = 0, ier = 0, lcr = 0, mcr = 0, efr = 0, mdr1 = 7, scr = 0, tlr = 0, sysc = 0;
    // SYSS reports that the reset is done from this time on.
    uint64_t resetDoneAt = 0;
    std::deque<uint8_t> txFifo;
    bool shifting = false;
    uint8_t shiftByte = 0;
    uint64_t shiftEnd = 0;
    std::deque<RxByte> wire;
    std::deque<RxByte> rxFifo;
    bool overrun = false;
    // The time the previous received byte enters the FIFO. The next byte is chained after it.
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

    // DLH is stored with only 6 bits, so the divisor runs from 0 to 0x3FFF.
    uint32_t Div() const { return dll | (dlh << 8); }

    // LCR bits 0-1 give 5 to 8 data bits, and bit 2 gives two stop bits. Bit 3 enables parity, bit
    // 5 makes it sticky (S or M), and bit 4 picks E or S. The line counts as enabled only in 16x
    // or 13x mode with a nonzero divisor. Divisor 26 in 16x mode gives 48000000 / 416 = 115384
    // bit/s.
    Format Fmt() const {
        Format f{};
        uint32_t mode = mdr1 & 7;
        uint32_t over = mode == UART13x_OPER_MODE ? 13 : 16;
        f.enabled = (mode == UART16x_OPER_MODE || mode == UART13x_OPER_MODE) && Div() != 0;
        f.baud = Div() ? kModuleClockHz / (over * Div()) : 0;
        f.dataBits = 5 + (int)(lcr & 3);
        if (!(lcr & 0x08)) {
            f.parity = 'N';
        } else if (lcr & 0x20) {
            f.parity = (lcr & 0x10) ? 'S' : 'M';
        } else {
            f.parity = (lcr & 0x10) ? 'E' : 'O';
        }
        f.stopBits = (lcr & 0x04) ? 2 : 1;
        return f;
    }

    // The multiplication comes before the division to keep precision. For 8N1, divisor 26 and 16x
    // mode: 10 bits x 1e9 x 16 x 26 / 48e6 = 86666 ns. A result of 0 means the UART is disabled,
    // and callers test for that.
    uint64_t CharNs() const {
        Format f = Fmt();
        if (!f.enabled) return 0;
        uint32_t over = (mdr1 & 7) == UART13x_OPER_MODE ? 13 : 16;
        uint64_t bits = 1 + f.dataBits + (f.parity != 'N' ? 1 : 0) + f.stopBits;
        return bits * 1000000000ull * over * Div() / kModuleClockHz;
    }

    // The peer hears only real changes, so rewriting the same settings sends nothing.
    void NotifyFormat() {
        Format f = Fmt();
        if (f.enabled != notified.enabled || f.baud != notified.baud || f.dataBits != notified.dataBits ||
            f.parity != notified.parity || f.stopBits != notified.stopBits) {
            notified = f;
            if (peer) peer->LineFormat(f);
        }
    }

    // In loopback the byte goes onto its own receive wire at the time it finished shifting,
    // without Arrive's spacing. With a peer the byte is not recorded in sent. Without one it is
    // recorded with its time and echoed to stderr if echo is on.
    void Emit(uint8_t b, uint64_t t) {
        if (mcr & UART_MCR_LOOPBACK) {
            wire.push_back({b, 0, t});
            return;
        }
        if (peer) {
            peer->Transmit(b);
            return;
        }
        sent.push_back((char)b);
        sentTimes.push_back(t);
        if (echo) std::fputc(b, stderr);
    }

    // Starts a byte only if the shift register is idle, a byte is waiting and the UART is enabled.
    // A byte written while the UART is disabled waits until the MDR1 write calls this again.
    void StartNext(uint64_t at) {
        uint64_t c = CharNs();
        if (shifting || txFifo.empty() || c == 0) return;
        shiftByte = txFifo.front();
        txFifo.pop_front();
        shifting = true;
        shiftEnd = at + c;
    }

    // Each byte starts when the previous one ended, not at now, so a late catch-up still spaces
    // the bytes one character time apart. With two bytes written at time 0 and 86666 ns per
    // character, a catch-up at 1 ms emits them at 86666 and 173332.
    void Advance(uint64_t now) {
        while (shifting && shiftEnd <= now) {
            shifting = false;
            Emit(shiftByte, shiftEnd);
            StartNext(shiftEnd);
        }
        bool on = CharNs() != 0;
        // Due bytes are taken in order. They are dropped if the receiver is disabled. If the FIFO
        // is full, the byte is lost and sets overrun.
        while (!wire.empty() && wire.front().at <= now) {
            RxByte rb = wire.front();
            wire.pop_front();
            if (!on) continue;  // a disabled receiver takes nothing
            if (rxFifo.size() < kFifo) {
                rxFifo.push_back(rb);
            } else {
                overrun = true;
            }
        }
    }

    // Arrivals queue behind one another. Two bytes received at time 0 with 86666 ns per character
    // enter the FIFO at 86666 and 173332. A byte arriving after the line went quiet starts at now.
    void Arrive(uint8_t b, uint32_t errors, uint64_t now) {
        uint64_t c = CharNs();
        if (c == 0) return;  // nothing is received while the UART is disabled
        uint64_t start = lastArrival > now ? lastArrival : now;
        lastArrival = start + c;
        wire.push_back({b, errors, lastArrival});
    }

    // The parity, framing and break bits come from the head byte, and FIFO_STS is set if any byte
    // has one. SR_E needs both the FIFO and the shift register empty.
    uint32_t Lsr() const {
        uint32_t v = 0;
        if (!rxFifo.empty()) {
            v |= UART_LSR_RX_FIFO_E;
            v |= rxFifo.front().errors & (UART_LSR_RX_PE | UART_LSR_RX_FE | UART_LSR_RX_BI);
            for (const RxByte& rb : rxFifo) {
                if (rb.errors & (UART_LSR_RX_PE | UART_LSR_RX_FE | UART_LSR_RX_BI)) {
                    v |= UART_LSR_RX_FIFO_STS;
                    break;
                }
            }
        }
        if (overrun) v |= UART_LSR_RX_OE;
        if (txFifo.empty()) v |= UART_LSR_TX_FIFO_E;
        if (txFifo.empty() && !shifting) v |= UART_LSR_TX_SR_E;
        return v;
    }

    // SetMcr(0) goes first so that an RTS drop is recorded and told to the peer. The console
    // settings use divisor 48000000 / (16 x 115200) = 26, 8 bits, no parity, 1 stop bit and 16x
    // mode. The opened state, held input, sent log and peer are kept.
    void Reset(uint64_t now, bool console) {
        SetMcr(0);
        dll = dlh = ier = lcr = efr = scr = tlr = sysc = 0;
        mdr1 = UART_MODE_DISABLE;
        txFifo.clear();
        rxFifo.clear();
        wire.clear();
        shifting = false;
        overrun = false;
        if (console) {
            dll = kModuleClockHz / (16 * 115200);
            lcr = UART_FRAME_WORD_LENGTH_8;
            mdr1 = UART16x_OPER_MODE;
        }
        resetDoneAt = now + 1000;
        NotifyFormat();
    }

    // History and the peer are updated only when RTS actually changes.
    void SetMcr(uint32_t v) {
        bool was = mcr & UART_MCR_RTS, now = v & UART_MCR_RTS;
        mcr = v;
        if (was != now) {
            rtsHistory.push_back({NowNs(), now});
            if (peer) peer->Rts(now);
        }
    }

    uint32_t Read32(uint32_t off) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        uint64_t now = NowNs();
        board::OnAccess(now);
        Advance(now);
        // DLAB (LCR bit 7) switches offsets 0 and 4 to the divisor latch.
        bool dlab = lcr & 0x80;
        switch (off) {
            case 0x00:
                if (dlab) return dll;
                // An empty FIFO reads 0. Reading a byte clears overrun, as the line-status rule
                // requires.
                if (rxFifo.empty()) return 0;
                {
                    uint8_t b = rxFifo.front().byte;
                    rxFifo.pop_front();
                    overrun = false;
                    return b;
                }
            case 0x04: return dlab ? dlh : ier;
            // EFR can be read only while LCR is 0xBF. Otherwise this offset reads a fixed value.
            case 0x08: return lcr == 0xBF ? efr : 0xC1;
            case UART_LCR: return lcr;
            case UART_MCR: return mcr;
            case UART_LSR: return Lsr();
            case UART_MSR: return 0;
            case UART_TLR: return tlr;
            case UART_MDR1: return mdr1;
            case UART_SCR: return scr;
            // Bit 0 reports that the transmit FIFO is full.
            case UART_SSR: return txFifo.size() >= kFifo ? 1 : 0;
            case UART_SYSC: return sysc;
            // Bit 0 reports the reset as done once resetDoneAt has passed.
            case UART_SYSS: return now >= resetDoneAt ? 1 : 0;
            default: UnknownRegister(this, Access::kRead, off);
        }
    }

    void Write32(uint32_t off, uint32_t v) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        uint64_t now = NowNs();
        board::OnAccess(now);
        Advance(now);
        bool dlab = lcr & 0x80;
        // The registers are 8 bits wide, so upper bits are dropped.
        v &= 0xFF;
        switch (off) {
            case 0x00:
                if (dlab) {
                    dll = v;
                    NotifyFormat();
                } else if (txFifo.size() < kFifo) {
                    txFifo.push_back((uint8_t)v);
                    StartNext(now);
                }
                break;
            case 0x04:
                if (dlab) {
                    dlh = v & 0x3F;
                    NotifyFormat();
                } else {
                    ier = v;
                }
                break;
            case 0x08:
                if (lcr == 0xBF) {
                    efr = v;
                } else {
                    // Bits 1 and 2 clear the receive and transmit FIFOs, and clearing the receive
                    // side also clears overrun. Bytes still on the wire or in the shift register
                    // are kept.
                    if (v & 0x02) {
                        rxFifo.clear();
                        overrun = false;
                    }
                    if (v & 0x04) txFifo.clear();
                }
                break;
            case UART_LCR:
                lcr = v;
                NotifyFormat();
                break;
            case UART_MCR: SetMcr(v); break;
            case UART_TLR: tlr = v; break;
            case UART_MDR1:
                mdr1 = v;
                NotifyFormat();
                StartNext(now);
                // The first MDR1 write after a module reset that leaves the UART enabled opens it.
                // Held console bytes then go through Arrive at now, so they enter back to back at
                // the new rate. Only UART 0 ever holds bytes.
                if (!opened && softReset && CharNs() != 0) {
                    opened = true;
                    for (const RxByte& rb : held) Arrive(rb.byte, rb.errors, now);
                    held.clear();
                }
                break;
            case UART_SCR: scr = v; break;
            case UART_SYSC:
                // Bit 1 is the soft reset. Registers go to the disabled state, even on UART 0, and
                // the bit itself is not stored.
                if (v & 0x02) {
                    Reset(now, false);
                    softReset = true;
                } else {
                    sysc = v;
                }
                break;
            case UART_LSR:
            case UART_MSR:
            case UART_SSR:
            case UART_SYSS: break;  // read-only
            default: UnknownRegister(this, Access::kWrite, off, v);
        }
    }
};

// At power-on only UART 0 gets the console settings. resetDoneAt is zeroed so SYSS reads as done
// from the start.
struct State {
    Uart u[kUarts];
    State() {
        for (int i = 0; i < kUarts; ++i) {
            u[i].index = i;
            u[i].Reset(0, i == 0);
            u[i].resetDoneAt = 0;
        }
        u[0].echo = true;
    }
};

State& S() {
    static State* s = new State;
    return *s;
}

Uart& U(int index) {
    return S().u[board::CheckIndex("uart", index, kUarts)];
}

}  // namespace

// Each UART claims a 0x1000-byte window. MapRegisters ignores a repeat of the same device and
// base.
void Map() {
    State& s = S();
    static const char* const kNames[kUarts] = {"uart0", "uart1", "uart2", "uart3"};
    for (int i = 0; i < kUarts; ++i) MapRegisters(kUartBase[i], 0x1000, &s.u[i], kNames[i]);
}

// Takes no lock of its own.
void AdvanceAll(uint64_t nowNs) {
    for (Uart& u : S().u) u.Advance(nowNs);
}

// Advancing to kForever flushes every queued transmit byte and every received byte still on the
// wire. Emitted bytes keep their computed shiftEnd times, not the current time.
void DrainAll() {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    for (Uart& u : S().u) u.Advance(kForever);
}

// A newly attached peer is given the last reported format and the current RTS at once, so it
// starts in step.
void Attach(int index, Peer* peer) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = U(index);
    u.peer = peer;
    if (peer) {
        peer->LineFormat(u.notified);
        peer->Rts(u.mcr & UART_MCR_RTS);
    }
}

// Before the first open, UART 0 holds the byte and UARTs 1 to 3 count it as lost. After the open,
// Arrive still drops it if the UART is disabled at that moment.
void Receive(int index, uint8_t byte, uint32_t errors) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = U(index);
    uint64_t now = NowNs();
    u.Advance(now);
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
    return U(index).lostUnopened;
}

void Receive(int index, const std::string& bytes) {
    for (char c : bytes) Receive(index, (uint8_t)c, 0);
}

// Counts every stage a received byte may be in: on the wire, held, or in the FIFO.
size_t RxPending(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = U(index);
    u.Advance(NowNs());
    return u.wire.size() + u.held.size() + u.rxFifo.size();
}

// Polls every millisecond until fewer than kMaxRxPending bytes are pending, then returns the room
// left. It waits for as long as the firmware does not read.
size_t WaitRxRoom(int index) {
    size_t pending;
    while ((pending = RxPending(index)) >= kMaxRxPending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return kMaxRxPending - pending;
}

std::string Sent(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = U(index);
    u.Advance(NowNs());
    return u.sent;
}

// Both logs are cleared together so each sent byte keeps its time at the same index.
void ClearSent(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    U(index).sent.clear();
    U(index).sentTimes.clear();
}

void SetEcho(int index, bool on) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    U(index).echo = on;
}

Format LineFormat(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return U(index).Fmt();
}

uint32_t Divisor(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return U(index).Div();
}

bool Rts(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return U(index).mcr & UART_MCR_RTS;
}

std::vector<RtsChange> RtsHistory(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return U(index).rtsHistory;
}

// Catches up the same way as Sent, so the times line up with the sent bytes.
std::vector<uint64_t> SentTimes(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = U(index);
    u.Advance(NowNs());
    return u.sentTimes;
}

size_t TxFifoLevel(int index) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Uart& u = U(index);
    u.Advance(NowNs());
    return u.txFifo.size();
}

}  // namespace host::uart

// ---- register-level functions ----

extern "C" {

// Sets the SYSC soft-reset bit and then spins on SYSS bit 0. The model reports done 1000 ns after
// the reset.
void UARTModuleReset(uint32_t baseAddr) {
    HW_WR_REG32(baseAddr + UART_SYSC, HW_RD_REG32(baseAddr + UART_SYSC) | 0x02);
    while (!(HW_RD_REG32(baseAddr + UART_SYSS) & 0x01)) {}
}

// Fields of fifoConfig: bits 0-3 DMA mode, 4 and 5 clear RX and TX, 6-11 and 14-19 the RX and TX
// triggers, 22 and 26 the granularities. Only the low four bits of each trigger reach TLR.
uint32_t UARTFIFOConfig(uint32_t baseAddr, uint32_t fifoConfig) {
    uint32_t dmaMode = fifoConfig & 0xF;
    uint32_t rxClr = (fifoConfig >> 4) & 1, txClr = (fifoConfig >> 5) & 1;
    uint32_t rxTrig = (fifoConfig >> 6) & 0x3F, txTrig = (fifoConfig >> 14) & 0x3F;
    uint32_t rxGra = (fifoConfig >> 22) & 1, txGra = (fifoConfig >> 26) & 1;
    uint32_t lcr = HW_RD_REG32(baseAddr + UART_LCR);
    // The trigger levels live in registers that need the enhanced functions.
    HW_WR_REG32(baseAddr + UART_LCR, 0xBF);
    uint32_t efr = HW_RD_REG32(baseAddr + UART_EFR);
    HW_WR_REG32(baseAddr + UART_EFR, efr | 0x10);
    // LCR 0xBF exposes EFR, whose bit 4 is set here. LCR 0 then gives normal access to SCR, TLR
    // and FCR. EFR and the caller's LCR are restored at the end.
    HW_WR_REG32(baseAddr + UART_LCR, 0x00);
    HW_WR_REG32(baseAddr + UART_SCR, (rxGra << 7) | (txGra << 6) | (dmaMode ? 0x01 : 0x00));
    HW_WR_REG32(baseAddr + UART_TLR, ((rxTrig & 0xF) << 4) | (txTrig & 0xF));
    // Bit 0 enables the FIFO, bits 1 and 2 clear it, and bit 3 selects DMA. The value written is
    // returned.
    uint32_t fcr = 0x01 | (rxClr << 1) | (txClr << 2) | (dmaMode ? 0x08 : 0x00);
    HW_WR_REG32(baseAddr + UART_FCR, fcr);
    HW_WR_REG32(baseAddr + UART_LCR, 0xBF);
    HW_WR_REG32(baseAddr + UART_EFR, efr);
    HW_WR_REG32(baseAddr + UART_LCR, lcr);
    return fcr;
}

// For 48 MHz at 115200 in 16x mode the result is 26. A zero rate, or other modes with
// mirOverSampRate zero, give 0 instead of a division by zero.
uint32_t UARTDivisorValCompute(uint32_t moduleClk, uint32_t baudRate, uint32_t modeFlag, uint32_t mirOverSampRate) {
    if (baudRate == 0) return 0;
    switch (modeFlag) {
        case UART_OVERSAMPLING_16X: return moduleClk / (16 * baudRate);
        case UART_OVERSAMPLING_13X: return moduleClk / (13 * baudRate);
        default: return mirOverSampRate ? moduleClk / (mirOverSampRate * baudRate) : 0;
    }
}

// DLAB is left set. The LCR value from before is returned so the caller can restore it.
uint32_t UARTDivisorLatchWrite(uint32_t baseAddr, uint32_t divisorValue) {
    uint32_t lcr = HW_RD_REG32(baseAddr + UART_LCR);
    HW_WR_REG32(baseAddr + UART_LCR, lcr | 0x80);
    HW_WR_REG32(baseAddr + UART_DLL, divisorValue & 0xFF);
    HW_WR_REG32(baseAddr + UART_DLH, (divisorValue >> 8) & 0x3F);
    return lcr;
}

void UARTDivisorLatchDisable(uint32_t baseAddr) {
    HW_WR_REG32(baseAddr + UART_LCR, HW_RD_REG32(baseAddr + UART_LCR) & ~0x80u);
}

// LCR bits 6 and 7 (break and DLAB) are kept, and bits 0-5 are replaced.
void UARTLineCharacConfig(uint32_t baseAddr, uint32_t wLenStbFlag, uint32_t parityFlag) {
    uint32_t lcr = HW_RD_REG32(baseAddr + UART_LCR);
    HW_WR_REG32(baseAddr + UART_LCR, (lcr & ~0x3Fu) | ((wLenStbFlag | parityFlag) & 0x3F));
}

static void SetOrClear(uint32_t addr, uint32_t bits, bool set) {
    uint32_t v = HW_RD_REG32(addr);
    HW_WR_REG32(addr, set ? (v | bits) : (v & ~bits));
}

void UARTLoopbackModeControl(uint32_t baseAddr, uint32_t controlFlag) {
    SetOrClear(baseAddr + UART_MCR, UART_MCR_LOOPBACK, controlFlag != 0);
}

void UARTBreakCtl(uint32_t baseAddr, uint32_t breakState) {
    SetOrClear(baseAddr + UART_LCR, 0x40, breakState != 0);
}

void UARTXONAnyFeatureControl(uint32_t baseAddr, uint32_t controlFlag) {
    SetOrClear(baseAddr + UART_MCR, UART_MCR_XON_ANY, controlFlag != 0);
}

// EFR bit 7 controls auto-CTS and bit 6 auto-RTS. EFR is reachable only with LCR at 0xBF, and the
// caller's LCR is restored afterwards.
void UARTAutoRTSAutoCTSControl(uint32_t baseAddr, uint32_t autoCtsControl, uint32_t autoRtsControl) {
    uint32_t lcr = HW_RD_REG32(baseAddr + UART_LCR);
    HW_WR_REG32(baseAddr + UART_LCR, 0xBF);
    uint32_t efr = HW_RD_REG32(baseAddr + UART_EFR) & ~0xC0u;
    if (autoCtsControl) efr |= 0x80;
    if (autoRtsControl) efr |= 0x40;
    HW_WR_REG32(baseAddr + UART_EFR, efr);
    HW_WR_REG32(baseAddr + UART_LCR, lcr);
}

void UARTModemControlSet(uint32_t baseAddr, uint32_t modeFlags) {
    SetOrClear(baseAddr + UART_MCR, modeFlags & 0xFF, true);
}

void UARTModemControlClear(uint32_t baseAddr, uint32_t modeFlags) {
    SetOrClear(baseAddr + UART_MCR, modeFlags & 0xFF, false);
}

// Only the low three bits are replaced, and the previous mode is returned.
uint32_t UARTOperatingModeSelect(uint32_t baseAddr, uint32_t modeFlag) {
    uint32_t mdr1 = HW_RD_REG32(baseAddr + UART_MDR1);
    HW_WR_REG32(baseAddr + UART_MDR1, (mdr1 & ~7u) | (modeFlag & 7));
    return mdr1 & 7;
}

// Clearing DLAB makes offset 4 reach IER rather than DLH. LCR is restored afterwards.
void UARTIntDisable(uint32_t baseAddr, uint32_t intFlag) {
    uint32_t lcr = HW_RD_REG32(baseAddr + UART_LCR);
    HW_WR_REG32(baseAddr + UART_LCR, lcr & 0x7F);
    HW_WR_REG32(baseAddr + UART_IER, HW_RD_REG32(baseAddr + UART_IER) & ~intFlag);
    HW_WR_REG32(baseAddr + UART_LCR, lcr);
}

uint32_t UARTCharsAvail(uint32_t baseAddr) {
    return HW_RD_REG32(baseAddr + UART_LSR) & UART_LSR_RX_FIFO_E;
}

uint32_t UARTReadStatus(uint32_t baseAddr) {
    return HW_RD_REG32(baseAddr + UART_LSR);
}

// Reading RHR removes the byte from the FIFO. An empty FIFO gives 0.
uint8_t UARTFIFOCharGet(uint32_t baseAddr) {
    return (uint8_t)HW_RD_REG32(baseAddr + UART_RHR);
}

uint32_t UARTTxFIFOFullStatusGet(uint32_t baseAddr) {
    return HW_RD_REG32(baseAddr + UART_SSR) & 0x01;
}

// The model drops a byte written to a full FIFO, so check UARTTxFIFOFullStatusGet first.
void UARTFIFOCharPut(uint32_t baseAddr, uint8_t byteTx) {
    HW_WR_REG32(baseAddr + UART_THR, byteTx);
}

}  // extern "C"
