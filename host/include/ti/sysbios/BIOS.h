#pragma once
#include <xdc/std.h>

#define ti_sysbios_BIOS_WAIT_FOREVER (~(xdc_UInt32)0)
#define ti_sysbios_BIOS_NO_WAIT ((xdc_UInt32)0)

// Starts the scheduler; never returns.
extern "C" [[noreturn]] void ti_sysbios_BIOS_start__E(void);
