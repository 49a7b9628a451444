// The host SPI links of vex2_app: one Unix-domain stream socket per link, on which a host program
// is the SPI master. Every byte it writes is one transfer; it gets exactly one byte back per byte
// written, in order: the byte the board's McSPI transmit register held at that transfer.
//
// Link 1 (McSPI2) listens at --spi1 (default DIR/spi1), link 2 (McSPI4) at --spi2 (DIR/spi2). Each
// socket has mode 0600; its directory is created 0700 when missing and must be one only this user
// can enter. One host at a time is served in a thread of its own; a second connection is accepted
// and closed at once. The links register themselves as a binding (binding.h); there is nothing to call.
#pragma once
