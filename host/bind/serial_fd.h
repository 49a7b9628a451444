// A serial line of the board on a Linux terminal: a pseudo-terminal master or a serial device.
// vex2_app binds its --sciN lines with it, and tests and benchmarks their pseudo-terminals, so all
// of them run the same binding. Firmware never includes this header.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/board.h"

namespace host::uart {

// Raw mode on a terminal: no line editing, no echo, 8 bits, one byte a read.
void MakeRaw(int fd);

// Attaches UART `index` to the non-blocking descriptor `fd` for the rest of the process:
// - what the UART sends goes to `fd`; a full line drops the byte, and so does a pseudo-terminal
//   whose other side nobody holds open (it would keep the bytes for the next opener);
// - a serial device (`isTty`) follows the UART's line format (any rate: one without a termios
//   constant is set through the kernel's arbitrary-rate interface, or refused on stderr) and RTS,
//   and reports the line errors it detects: its parity and framing errors and breaks reach the UART
//   as such;
// - a thread takes what the far end writes, no faster than the line carries it: the rest waits in
//   the terminal, so nothing is lost.
void AttachFd(int index, int fd, bool isTty);

// The input of a terminal that marks its line errors (INPCK and PARMRK, no ISTRIP): 0xFF 0xFF is a
// received 0xFF, 0xFF 0x00 0x00 a break, 0xFF 0x00 X the byte X with a parity or framing error
// (the terminal does not say which); every other byte stands for itself. A sequence cut between two
// reads is completed by the next.
class MarkedInput {
public:
    // Calls `deliver(byte, errors)` for each received character of the `n` bytes at `p`, `errors`
    // being 0, kBreak, or `damaged` (the line-status flags the caller gives a damaged byte).
    template <class Deliver>
    void Feed(const uint8_t* p, size_t n, uint32_t damaged, Deliver deliver) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = p[i];
            switch (state_) {
                case kPlain:
                    if (b == 0xFF) {
                        state_ = kMark;
                    } else {
                        deliver(b, 0u);
                    }
                    break;
                case kMark:
                    if (b == 0x00) {
                        state_ = kError;
                        break;
                    }
                    // 0xFF 0xFF is an escaped 0xFF; anything else (the terminal never writes it) is a
                    // plain 0xFF and a plain byte.
                    deliver(uint8_t{0xFF}, 0u);
                    if (b != 0xFF) deliver(b, 0u);
                    state_ = kPlain;
                    break;
                case kError:
                    deliver(b, b == 0x00 ? kBreak : damaged);
                    state_ = kPlain;
                    break;
            }
        }
    }

private:
    enum State { kPlain, kMark, kError };
    State state_ = kPlain;
};

}  // namespace host::uart
