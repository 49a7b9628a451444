// The idle task (priority 0) calls the configured idle functions in order, again and again, while no
// other task is ready. An idle function must not block or sleep: the idle task is what runs when
// every other task waits, and the kernel has nothing to switch to.
#pragma once
#include <xdc/std.h>

typedef void (*ti_sysbios_knl_Idle_FuncPtr)(void);

// Supplied by the kernel configuration.
extern "C" const ti_sysbios_knl_Idle_FuncPtr ti_sysbios_knl_Idle_funcList__A[];
extern "C" const xdc_UInt ti_sysbios_knl_Idle_funcList__N;
