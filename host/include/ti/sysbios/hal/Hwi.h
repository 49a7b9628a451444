// The processor's interrupt mask. Disable returns the previous state for restore; the pair nests.
#pragma once
#include <xdc/std.h>

extern "C" xdc_UInt ti_sysbios_hal_Hwi_disable(void);
extern "C" void ti_sysbios_hal_Hwi_restore(xdc_UInt key);

// Kernel idle function that checks the interrupt stack (listed in the idle-function configuration).
extern "C" void ti_sysbios_hal_Hwi_checkStack(void);
