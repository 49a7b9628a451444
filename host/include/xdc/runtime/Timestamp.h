// The CPU cycle counter (600 MHz on the board).
#pragma once
#include <xdc/std.h>

struct xdc_runtime_Types_FreqHz {
    xdc_Bits32 hi;
    xdc_Bits32 lo;
};

extern "C" xdc_Bits32 xdc_runtime_Timestamp_get32__E(void);
extern "C" void xdc_runtime_Timestamp_getFreq__E(xdc_runtime_Types_FreqHz* freq);
