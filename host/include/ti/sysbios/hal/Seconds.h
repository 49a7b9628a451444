// Seconds counter, counting from the value last set.
#pragma once
#include <xdc/std.h>

extern "C" void ti_sysbios_hal_Seconds_set__E(xdc_UInt32 seconds);
extern "C" xdc_UInt32 ti_sysbios_hal_Seconds_get__E(void);
