// The processor's interrupt mask. Each task has its own: a task that blocks with interrupts masked
// gets its mask back when it runs again, and the next task runs with its own. Before BIOS_start
// interrupts stay masked whatever restore says.
#pragma once
#include <xdc/std.h>

// Masks interrupts and returns the previous state for restore. Anywhere; pairs nest. While masked,
// raised interrupts wait, and so do ticks, so a masked stretch must stay short.
extern "C" xdc_UInt ti_sysbios_hal_Hwi_disable(void);
// Gives the mask back to the state `key` says (the value from the matching disable). Unmasking
// takes the interrupts that waited at once, in the caller. Anywhere.
extern "C" void ti_sysbios_hal_Hwi_restore(xdc_UInt key);

// Kernel idle function that checks the interrupt stack (listed in the idle-function configuration).
// Here it does nothing: interrupt handlers run on the interrupted task's host stack.
extern "C" void ti_sysbios_hal_Hwi_checkStack(void);
