// The diagnostic console on UART 0: its start-up and the text output of every module.
#pragma once
#include <stdint.h>

// Most characters of its text that one dcPrint call queues.
const uint32_t MAX_LEN_STRING_CONSOLE = 256;

// Creates the console on UART 0 (before the kernel starts). Text printed before it is dropped.
void dcInit();
// Queues at most 256 characters of `s` on the console; never waits for room, drops what does not fit.
void dcPrint(const char* s);
// Formats with the console's own directives and queues the text; never waits for room.
void dcPrintf(const char* fmt, ...);
// As dcPrintf, for a caller that needs a printer of type int (*)(const char*, ...); returns 1.
int dcPrintf2(const char* fmt, ...);

// Writes out by polling what the console's transmit ring still holds, so that text queued just
// before a fatal error leaves ahead of the fatal line. For the fatal-error path, with interrupts
// masked: it takes the ring's bytes in the UART driver's place.
void dcFlush();
