// A serial line of the board on a Linux terminal: a pseudo-terminal master or a serial device.
// vex2_app binds its --sciN lines with it, and tests and benchmarks their pseudo-terminals, so all
// of them run the same binding. Firmware never includes this header.
#pragma once

namespace host::uart {

// Raw mode on a terminal: no line editing, no echo, 8 bits, one byte a read.
void MakeRaw(int fd);

// Attaches UART `index` to the non-blocking descriptor `fd` for the rest of the process:
// - what the UART sends goes to `fd`; a full line drops the byte, and so does a pseudo-terminal
//   whose other side nobody holds open (it would keep the bytes for the next opener);
// - a serial device (`isTty`) follows the UART's line format and RTS;
// - a thread takes what the far end writes, no faster than the line carries it: the rest waits in
//   the terminal, so nothing is lost.
void AttachFd(int index, int fd, bool isTty);

}  // namespace host::uart
