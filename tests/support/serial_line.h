// A serial line of the simulated board on a pseudo-terminal, bound the way vex2_app binds
// --sciN=pty:PATH: the UART's sent bytes go to the pseudo-terminal, and what the far end writes
// enters the UART at the line's rate. Tests and benchmarks open the far end as a device program
// would, with OpenFarEnd.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace serialline {

// Opens a new pseudo-terminal's master, non-blocking, and puts the path of its other side into
// `farPath`; -1 on failure.
int OpenPtyMaster(std::string* farPath);

// Binds UART `uartIndex` (1 to 3) to a new pseudo-terminal and returns the path of its far end.
// The binding lives until the process ends.
std::string BindPty(int uartIndex);

// Opens a terminal device raw, non-blocking, for reading and writing; -1 on failure.
int OpenFarEnd(const std::string& path);

// Writes all `n` bytes to the non-blocking `fd`, waiting while it is full; stops early on an error
// or once `stop` (when given) is set.
void WriteAll(int fd, const uint8_t* data, size_t n, const std::atomic<bool>* stop = nullptr);

}  // namespace serialline
