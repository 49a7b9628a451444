// Semaphores: counting or binary; waiters are served first in, first out.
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

extern "C" void ti_sysbios_knl_Semaphore_Params_init(ti_sysbios_knl_Semaphore_Params* prms);
extern "C" ti_sysbios_knl_Semaphore_Handle ti_sysbios_knl_Semaphore_create(xdc_Int count,
                                                                           const ti_sysbios_knl_Semaphore_Params* prms,
                                                                           xdc_runtime_Error_Block* eb);
extern "C" xdc_Bool ti_sysbios_knl_Semaphore_pend__E(ti_sysbios_knl_Semaphore_Handle sem, xdc_UInt32 timeout);
extern "C" void ti_sysbios_knl_Semaphore_post__E(ti_sysbios_knl_Semaphore_Handle sem);
extern "C" xdc_Int ti_sysbios_knl_Semaphore_getCount__E(ti_sysbios_knl_Semaphore_Handle sem);
