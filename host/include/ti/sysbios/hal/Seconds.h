// Seconds counter, counting from the value last set with board time (it stands still while board
// time is suspended). Anywhere; neither call blocks.
#pragma once
#include <xdc/std.h>

extern "C" void ti_sysbios_hal_Seconds_set__E(xdc_UInt32 seconds);
// The value set plus the whole seconds of board time since; 0 plus the seconds since the kernel
// was created when never set.
extern "C" xdc_UInt32 ti_sysbios_hal_Seconds_get__E(void);
