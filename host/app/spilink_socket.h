// The host SPI links of vex2_app: one Unix-domain stream socket per link, on which a host program
// is the SPI master. Every byte it writes is one transfer; it gets exactly one byte back per byte
// written, in order: the byte the board's McSPI transmit register held at that transfer.
#pragma once
#include <string>

namespace host::app {

// Listens for the host of link `link` (1: McSPI2, 2: McSPI4) on a socket at `path` (mode 0600; its
// directory is created 0700 when missing and must be one only this user can enter). Serves one
// host at a time in a thread of its own; a second connection is accepted and closed at once.
// Prints the problem and exits with status 2 when the socket cannot be set up.
void BindSpiLink(int link, const std::string& path);

}  // namespace host::app
