// Model of UART 0 to 3 ("uart0" to "uart3"; 16550-like, 64-byte FIFOs): its registers and timing.
// The far end of each line reaches it through uart_peer.cpp; the register-level UART functions the
// firmware calls are in uart_csl.cpp.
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
#include <cstdio>

#include <ti/csl/uart.h>

#include "devices.h"
#include "host/kernel.h"
#include "model.h"
#include "uart.h"

namespace host::uart {

namespace {
constexpr uint64_t kForever = ~0ull >> 2;
}  // namespace

uint32_t Uart::Div() const {
    return dll | (dlh << 8);
}

Format Uart::Fmt() const {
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

uint64_t Uart::CharNs() const {
    Format f = Fmt();
    if (!f.enabled) return 0;
    uint32_t over = (mdr1 & 7) == UART13x_OPER_MODE ? 13 : 16;
    uint64_t bits = 1 + f.dataBits + (f.parity != 'N' ? 1 : 0) + f.stopBits;
    return bits * 1000000000ull * over * Div() / kModuleClockHz;
}

void Uart::NotifyFormat() {
    Format f = Fmt();
    if (f.enabled != notified.enabled || f.baud != notified.baud || f.dataBits != notified.dataBits ||
        f.parity != notified.parity || f.stopBits != notified.stopBits) {
        notified = f;
        if (peer) peer->LineFormat(f);
    }
}

void Uart::Emit(uint8_t b, uint64_t t) {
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

void Uart::StartNext(uint64_t at) {
    uint64_t c = CharNs();
    if (shifting || txFifo.empty() || c == 0) return;
    shiftByte = txFifo.front();
    txFifo.pop_front();
    shifting = true;
    shiftEnd = at + c;
}

void Uart::Advance(uint64_t now) {
    while (shifting && shiftEnd <= now) {
        shifting = false;
        Emit(shiftByte, shiftEnd);
        StartNext(shiftEnd);
    }
    bool on = CharNs() != 0;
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

void Uart::Arrive(uint8_t b, uint32_t errors, uint64_t now) {
    uint64_t c = CharNs();
    if (c == 0) return;  // nothing is received while the UART is disabled
    uint64_t start = lastArrival > now ? lastArrival : now;
    lastArrival = start + c;
    wire.push_back({b, errors, lastArrival});
}

uint32_t Uart::Lsr() const {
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

void Uart::Reset(uint64_t now, bool console) {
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

void Uart::SetMcr(uint32_t v) {
    bool was = mcr & UART_MCR_RTS, now = v & UART_MCR_RTS;
    mcr = v;
    if (was != now) {
        rtsHistory.push_back({NowNs(), now});
        if (peer) peer->Rts(now);
    }
}

uint32_t Uart::Read32(uint32_t off) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    uint64_t now = NowNs();
    board::OnAccess(now);
    Advance(now);
    bool dlab = lcr & 0x80;
    switch (off) {
        case 0x00:
            if (dlab) return dll;
            if (rxFifo.empty()) return 0;
            {
                uint8_t b = rxFifo.front().byte;
                rxFifo.pop_front();
                overrun = false;
                return b;
            }
        case 0x04: return dlab ? dlh : ier;
        case 0x08: return lcr == 0xBF ? efr : 0xC1;
        case UART_LCR: return lcr;
        case UART_MCR: return mcr;
        case UART_LSR: return Lsr();
        case UART_MSR: return 0;
        case UART_TLR: return tlr;
        case UART_MDR1: return mdr1;
        case UART_SCR: return scr;
        case UART_SSR: return txFifo.size() >= kFifo ? 1 : 0;
        case UART_SYSC: return sysc;
        case UART_SYSS: return now >= resetDoneAt ? 1 : 0;
        default: UnknownRegister(this, Access::kRead, off);
    }
}

void Uart::Write32(uint32_t off, uint32_t v) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    uint64_t now = NowNs();
    board::OnAccess(now);
    Advance(now);
    bool dlab = lcr & 0x80;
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
            if (!opened && softReset && CharNs() != 0) {
                opened = true;
                for (const RxByte& rb : held) Arrive(rb.byte, rb.errors, now);
                held.clear();
            }
            break;
        case UART_SCR: scr = v; break;
        case UART_SYSC:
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

namespace {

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

HOST_BOARD_MODEL("uart0", kUartBase[0], kWindowSize, []() -> RegisterDevice& { return At(0); });
HOST_BOARD_MODEL("uart1", kUartBase[1], kWindowSize, []() -> RegisterDevice& { return At(1); });
HOST_BOARD_MODEL("uart2", kUartBase[2], kWindowSize, []() -> RegisterDevice& { return At(2); });
HOST_BOARD_MODEL("uart3", kUartBase[3], kWindowSize, []() -> RegisterDevice& { return At(3); });

}  // namespace

Uart& At(int index) {
    return S().u[board::CheckIndex("uart", index, kUarts)];
}

void AdvanceAll(uint64_t nowNs) {
    for (Uart& u : S().u) u.Advance(nowNs);
}

void DrainAll() {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    for (Uart& u : S().u) u.Advance(kForever);
}

}  // namespace host::uart
