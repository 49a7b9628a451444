// Semaphores: counting or binary; waiters are served first in, first out. Semaphores live for the
// whole run (there is no delete). Where a call may be made: see Task.h.
#pragma once
#include <ti/sysbios/BIOS.h>
#include <xdc/runtime/Error.h>

typedef struct ti_sysbios_knl_Semaphore_Object* ti_sysbios_knl_Semaphore_Handle;

enum ti_sysbios_knl_Semaphore_Mode {
    ti_sysbios_knl_Semaphore_Mode_COUNTING = 0x0,
    ti_sysbios_knl_Semaphore_Mode_BINARY = 0x1,
};

struct ti_sysbios_knl_Semaphore_Params {
    xdc_runtime_IInstance_Params* instance;
    ti_sysbios_knl_Semaphore_Mode mode;
    xdc_runtime_IInstance_Params __iprms;
};

// Fills the record with the defaults: counting. Anywhere.
extern "C" void ti_sysbios_knl_Semaphore_Params_init(ti_sysbios_knl_Semaphore_Params* prms);
// A semaphore with the initial `count` (binary: any non-zero count is 1); `prms` NULL: counting.
// Anywhere; never fails, so the error block is left alone.
extern "C" ti_sysbios_knl_Semaphore_Handle ti_sysbios_knl_Semaphore_create(xdc_Int count,
                                                                           const ti_sysbios_knl_Semaphore_Params* prms,
                                                                           xdc_runtime_Error_Block* eb);
// Takes one count: TRUE when taken, FALSE when `timeout` ticks passed first. With the count at 0
// it blocks the calling task (timeout 0: returns FALSE at once; BIOS_WAIT_FOREVER: no time-out).
// Taking an available count, or timeout 0, is allowed anywhere; a pend that would block aborts
// "Semaphore_pend would block outside a task" in an interrupt, a clock function or before start,
// and "blocking call with the scheduler locked" under the lock.
extern "C" xdc_Bool ti_sysbios_knl_Semaphore_pend__E(ti_sysbios_knl_Semaphore_Handle sem, xdc_UInt32 timeout);
// Hands the count to the first waiter, or adds it (binary: sets 1). A waiter that outranks the
// running task runs at once, at the end of the interrupt when posted from one, or at the restore
// when the scheduler is locked. Anywhere; never blocks.
extern "C" void ti_sysbios_knl_Semaphore_post__E(ti_sysbios_knl_Semaphore_Handle sem);
// The count now. Anywhere.
extern "C" xdc_Int ti_sysbios_knl_Semaphore_getCount__E(ti_sysbios_knl_Semaphore_Handle sem);
