// Host side of the simulated board's devices: what tests and the Linux bindings of vex2_app see of
// the watchdog, the GPIO banks, the UARTs, the MMU and the board library. Firmware never includes
// this header; it reaches the devices through the register-level functions and HW_RD/WR_REG32.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace host {

// ---- board library ----
// The result Board_init gives from now on (0 by default).
void BoardSetInitResult(int32_t result);
int BoardInitCalls();
uint32_t BoardInitFlags();

// Real time only: starts the host thread that lets the devices' time pass while the firmware does
// not touch them (UART output leaves, the watchdog expires even when the CPU spins with interrupts
// off). vex2_app starts it; tests run in virtual time and need it not.
void BoardStartRealTimeThread();

// ---- watchdog timer 1 ----
// The model counts at 32768 Hz divided by its prescaler. After a reset its load register holds
// 0xFFFB0000, so every reload gives 0x50000 counts: 10 s at prescaler 1. At power-on the timer is
// stopped. When the counter overflows the watchdog resets the board (host::BoardReset).
namespace wdt {
constexpr uint32_t kClockHz = 32768;
constexpr uint32_t kLoadResetValue = 0xFFFB0000;
bool Running();
uint32_t Counter();
uint32_t TriggerValue();
// Writes that hit a register while its previous write was still pending (lost, as on the chip).
int LostWrites();
// Simulated nanoseconds until the counter overflows; UINT64_MAX while stopped.
uint64_t NsToExpiry();
}  // namespace wdt

// ---- GPIO banks 0 to 5 ----
namespace gpio {
struct Event {
    uint32_t tick;
    int bank;
    int pin;
    int level;
};
// The last kTraceDepth changes of the level that an output pin drives, oldest first. Memory stays
// bounded however long the board runs; the trace file (SetTraceFile) gets every change.
constexpr size_t kTraceDepth = 1024;
std::vector<Event> Trace();
// Also writes each change to `file` as a line "tick bank pin level" (NULL stops it).
void SetTraceFile(FILE* file);
bool IsOutput(int bank, int pin);
// The level at the pad: what an output drives, or what SetInputLevel gave an input.
int PadLevel(int bank, int pin);
void SetInputLevel(int bank, int pin, int level);
// How often the module was taken out of its disabled state.
int EnableCount(int bank);
}  // namespace gpio

// ---- UART 0 to 3 ----
namespace uart {
// Line-error flags of a received byte (as the line-status register shows them).
constexpr uint32_t kParityError = 0x04;
constexpr uint32_t kFramingError = 0x08;
constexpr uint32_t kBreak = 0x10;

struct Format {
    bool enabled;   // operating mode UART 16x and a divisor set
    uint32_t baud;  // module clock / (16 x divisor)
    int dataBits;   // 5 to 8
    char parity;    // 'N', 'O', 'E' (or 'M', 'S' for stick parity)
    int stopBits;   // 1 or 2
};

// The far end of a UART's line. Called with the board's device lock held: must not block.
class Peer {
public:
    virtual void Transmit(uint8_t byte) = 0;  // a byte has left the transmitter
    virtual void LineFormat(const Format&) {}
    virtual void Rts(bool) {}

protected:
    ~Peer() = default;
};

// Attaches the line's far end (NULL: none). Without a peer the sent bytes are kept for Sent().
void Attach(int index, Peer* peer);
// A byte arrives on the line; it enters the receive FIFO one character time later, behind the
// bytes still on the wire. A full FIFO loses it and sets the overrun bit. Before the firmware first
// opens the UART, a key on the console (UART 0) waits for the open; a byte on a serial line (UART 1
// to 3) is lost, as a UART that is not open receives nothing.
void Receive(int index, uint8_t byte, uint32_t errors = 0);
void Receive(int index, const std::string& bytes);
// Bytes of a serial line lost because they arrived before the firmware first opened its UART.
size_t LostUnopened(int index);
// Bytes on the wire, waiting for the firmware's first open of UART 0, and in the receive FIFO,
// that the firmware has not read yet. A binding whose source is faster than the line (a pipe, a
// pseudo-terminal) keeps this below kMaxRxPending, so that the source is paced at the line rate as
// a real sender would be, a loaded host which holds the board's CPU back for a few milliseconds
// cannot overflow the FIFO (the far end waits, as behind hardware flow control), and a line the
// firmware never opens holds no more than that.
size_t RxPending(int index);
constexpr size_t kMaxRxPending = 64;  // the receive FIFO
// Waits until the line can take more input; returns how many bytes it can take now (at least 1).
size_t WaitRxRoom(int index);
// What left the transmitter while no peer was attached.
std::string Sent(int index);
void ClearSent(int index);
// Echo of the bytes sent without a peer on stderr (on by default for UART 0, so a death test sees
// the fatal line; off for the others).
void SetEcho(int index, bool on);
Format LineFormat(int index);
uint32_t Divisor(int index);
// The RTS control bit of the modem-control register.
bool Rts(int index);
struct RtsChange {
    uint64_t ns;
    bool rts;
};
std::vector<RtsChange> RtsHistory(int index);
// Simulated times at which the sent bytes left the transmitter.
std::vector<uint64_t> SentTimes(int index);
size_t TxFifoLevel(int index);
// Lets every UART finish sending what it holds, as time passes before a reset.
void DrainAll();
}  // namespace uart

// ---- MMU ----
namespace mmu {
struct Descriptor {
    uint32_t virtualAddr;
    uint32_t phyAddr;
    int type;
    bool bufferable, cacheable, shareable, noexecute;
    int imp, domain, accPerm, tex;
    bool notGlobal;
    bool mmuWasEnabled;  // the MMU was on while the descriptor was written
};
std::vector<Descriptor> Written();
bool Enabled();
}  // namespace mmu

// ---- control module (at 0x44E10000) ----
namespace ctrl {
// A register by its offset from the module's base; an offset the model does not know stops the
// program, as the firmware's access would.
uint32_t Read(uint32_t offset);
void Write(uint32_t offset, uint32_t value);
// Puts `mac` into the MAC address registers of port `ethIndex` (0 or 1), as the chip's fuses
// would hold it.
void SetMacAddress(int ethIndex, const unsigned char mac[6]);
}  // namespace ctrl

}  // namespace host
