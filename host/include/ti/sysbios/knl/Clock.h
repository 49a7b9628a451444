// The system clock: a 32-bit count of 1 ms ticks and periodic clock functions. Where a call may be
// made: see Task.h.
#pragma once
#include <xdc/runtime/Error.h>

typedef struct ti_sysbios_knl_Clock_Object* ti_sysbios_knl_Clock_Handle;
typedef void (*ti_sysbios_knl_Clock_FuncPtr)(xdc_UArg arg);

struct ti_sysbios_knl_Clock_Params {
    xdc_runtime_IInstance_Params* instance;
    xdc_Bool startFlag;
    xdc_UInt32 period;
    xdc_UArg arg;
    xdc_runtime_IInstance_Params __iprms;
};

// Microseconds per tick, read at run time.
extern "C" const xdc_UInt32 ti_sysbios_knl_Clock_tickPeriod__C;

// The tick count; it wraps at 2^32, so elapsed ticks are an unsigned difference. Anywhere; in a
// task it first takes the ticks that fell due.
extern "C" xdc_UInt32 ti_sysbios_knl_Clock_getTicks__E(void);
// Fills the record with the defaults: not started, period 0 (one call), argument 0. Anywhere.
extern "C" void ti_sysbios_knl_Clock_Params_init(ti_sysbios_knl_Clock_Params* prms);
// A clock function, first called `timeout` ticks from now (0: one period from now, or the next tick
// for period 0), then every `period` ticks (0: once). It runs only when created with startFlag
// TRUE (there is no Clock_start, so `prms` NULL makes a clock that never runs). Clock functions run
// in the tick's interrupt context: they must not block (that aborts as in an interrupt) and no task
// switch happens inside them; one created from a clock function is first due at a later tick.
// Anywhere. A NULL function ("Clock_create: no function") returns NULL with the error block set, or
// aborts without one.
extern "C" ti_sysbios_knl_Clock_Handle ti_sysbios_knl_Clock_create(ti_sysbios_knl_Clock_FuncPtr fxn, xdc_UInt timeout,
                                                                   const ti_sysbios_knl_Clock_Params* prms,
                                                                   xdc_runtime_Error_Block* eb);
