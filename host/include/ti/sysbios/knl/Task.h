// Tasks: 16 priorities (15 runs first), preemptive, no time slices among equal priorities.
#pragma once
#include <xdc/runtime/Error.h>

typedef struct ti_sysbios_knl_Task_Object* ti_sysbios_knl_Task_Handle;
typedef void (*ti_sysbios_knl_Task_FuncPtr)(xdc_UArg arg0, xdc_UArg arg1);

struct ti_sysbios_knl_Task_Params {
    xdc_runtime_IInstance_Params* instance;
    xdc_UArg arg0;
    xdc_UArg arg1;
    xdc_Int priority;
    xdc_Ptr stack;
    xdc_SizeT stackSize;
    xdc_Ptr env;
    xdc_Bool vitalTaskFlag;
    xdc_runtime_IInstance_Params __iprms;
};

#define ti_sysbios_knl_Task_defaultStackSize 2048

extern "C" void ti_sysbios_knl_Task_Params_init(ti_sysbios_knl_Task_Params* prms);
extern "C" ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_create(ti_sysbios_knl_Task_FuncPtr fxn,
                                                                 const ti_sysbios_knl_Task_Params* prms,
                                                                 xdc_runtime_Error_Block* eb);
extern "C" void ti_sysbios_knl_Task_sleep__E(xdc_UInt32 nticks);
extern "C" xdc_UInt ti_sysbios_knl_Task_disable__E(void);
extern "C" void ti_sysbios_knl_Task_restore__E(xdc_UInt key);
extern "C" ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_self__E(void);
extern "C" void ti_sysbios_knl_Task_yield__E(void);
// Sets the task's priority (0 to 15) and returns the old one. A ready task queues at the end of its
// new priority; the running task lowered below a ready task, or a ready task raised above the
// running one, takes the CPU at once (unless the scheduler is locked).
extern "C" xdc_Int ti_sysbios_knl_Task_setPri__E(ti_sysbios_knl_Task_Handle handle, xdc_Int newpri);
extern "C" xdc_Int ti_sysbios_knl_Task_getPri__E(ti_sysbios_knl_Task_Handle handle);

// Kernel idle function that frees terminated tasks (listed in the idle-function configuration).
extern "C" void ti_sysbios_knl_Task_deleteTerminatedTasksFunc__I(void);

// An entry of the kernel configuration's static tasks (platform_hooks.h): BIOS_start creates them,
// in table order, before the scheduler runs (the harness's RunFor does not).
struct ti_sysbios_knl_Task_StaticTask {
    xdc_CString name;
    xdc_Int priority;
    xdc_SizeT stackSize;
    ti_sysbios_knl_Task_FuncPtr fxn;
    xdc_UArg arg0;
    xdc_UArg arg1;
};
