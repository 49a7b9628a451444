// The CPU cycle counter (600 MHz on the board), counting board time. Anywhere; never blocks.
#pragma once
#include <xdc/std.h>

struct xdc_runtime_Types_FreqHz {
    xdc_Bits32 hi;
    xdc_Bits32 lo;
};

// The low 32 bits of the cycle count (they wrap about every 7.2 s). Inside an idle function it
// shows the moment of that idle pass; elsewhere reading it is an interruption point of a task.
extern "C" xdc_Bits32 xdc_runtime_Timestamp_get32__E(void);
// The counter's frequency as two 32-bit halves: 600 MHz, unless a test set another to report.
extern "C" void xdc_runtime_Timestamp_getFreq__E(xdc_runtime_Types_FreqHz* freq);
