// Helpers for tests of the core services on the simulated board.
#pragma once
#include <cstdint>
#include <string>

namespace testboard {

// Opens UART 0 as the console does (115200 8N1). Until UART 0 is open, the fatal path gives up
// every byte that finds the transmit FIFO full, so a fatal line longer than the FIFO (64 bytes plus
// the one in the shift register) arrives cut; a death test of code that runs without the console
// calls this first to see the whole line on stderr.
void OpenFatalLineUart();

// Virtual time only: moves the simulated clock so that the next read of the cycle counter
// (xdc_runtime_Timestamp_get32__E, 600 MHz) returns `cycles` + 2^32 x `wraps`. Time never goes
// back: the target must lie ahead.
void SetNextCycleCount(uint32_t cycles, uint32_t wraps = 0);

// `bytes` with CR, LF and other control bytes written as \r, \n, \xHH: for matching exact output
// with a death test's regular expression.
std::string Escaped(const std::string& bytes);

// Whether `output` is exactly `console` with characters of `other` mixed in, in order. Characters of
// `other` may be missing: the stack's direct writes and the console driver share UART 0's transmit
// FIFO, and a byte written when the other writer has just filled it is lost, as on the chip.
bool ConsoleWithInterleaved(const std::string& output, const std::string& console, const std::string& other);

}  // namespace testboard
