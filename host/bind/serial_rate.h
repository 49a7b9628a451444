// A serial device's rate set to any value, through the kernel's arbitrary-rate termios. Its own
// unit: the kernel's termios header and the C library's cannot be included together.
#pragma once
#include <cstdint>

namespace host::uart {

// Sets both directions of the terminal `fd` to `baud` bit/s. Returns 0, or the error number of
// the refusal (EINVAL when the device took a rate more than 2 % away).
int SetAnyRate(int fd, uint32_t baud);

}  // namespace host::uart
