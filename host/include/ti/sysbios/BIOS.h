#pragma once
#include <xdc/std.h>

// Timeouts of the blocking calls, in ticks.
#define ti_sysbios_BIOS_WAIT_FOREVER (~(xdc_UInt32)0)
#define ti_sysbios_BIOS_NO_WAIT ((xdc_UInt32)0)

// Creates the configuration's static tasks and starts the scheduler; never returns. Call it once,
// from main, after the tasks, semaphores and mailboxes main needs are created: the highest ready
// task runs at once. Should main's context ever run again, the kernel aborts "BIOS_start: main
// resumed".
extern "C" [[noreturn]] void ti_sysbios_BIOS_start__E(void);
