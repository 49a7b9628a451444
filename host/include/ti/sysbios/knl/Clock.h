// The system clock: a 32-bit count of 1 ms ticks and periodic clock functions.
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

extern "C" xdc_UInt32 ti_sysbios_knl_Clock_getTicks__E(void);
extern "C" void ti_sysbios_knl_Clock_Params_init(ti_sysbios_knl_Clock_Params* prms);
extern "C" ti_sysbios_knl_Clock_Handle ti_sysbios_knl_Clock_create(ti_sysbios_knl_Clock_FuncPtr fxn, xdc_UInt timeout,
                                                                   const ti_sysbios_knl_Clock_Params* prms,
                                                                   xdc_runtime_Error_Block* eb);
