// The idle task (priority 0) calls the configured idle functions in order, again and again, while no
// other task is ready. An idle function must not block or sleep: the idle task is what runs when
// every other task waits, and the kernel has nothing to switch to.
#pragma once
#include <xdc/std.h>

typedef void (*ti_sysbios_knl_Idle_FuncPtr)(void);

// The list of idle functions is the kernel configuration's: platform_hooks.h declares it. Included
// last, as it needs the type above.
#include <platform_hooks.h>
