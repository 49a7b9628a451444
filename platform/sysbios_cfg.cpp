// Kernel configuration of the board: tick period, idle functions, system output and abort hooks.
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Idle.h>
#include <ti/sysbios/knl/Task.h>

#include "sysbios_cfg.h"

extern "C" const xdc_UInt32 ti_sysbios_knl_Clock_tickPeriod__C = 1000;

extern "C" const ti_sysbios_knl_Idle_FuncPtr ti_sysbios_knl_Idle_funcList__A[] = {
    ti_sysbios_knl_Task_deleteTerminatedTasksFunc__I,
    ti_sysbios_hal_Hwi_checkStack,
};
extern "C" const xdc_UInt ti_sysbios_knl_Idle_funcList__N =
    sizeof(ti_sysbios_knl_Idle_funcList__A) / sizeof(ti_sysbios_knl_Idle_funcList__A[0]);

// System output hooks; NULL selects the kernel's own default.
extern "C" const SysHooks_T sysbiosSystemHooks = {
    nullptr,  // character output
    nullptr,  // abort text
    nullptr,  // abort handler
    nullptr,  // exit handler
};

// Size of the default heap (also behind operator new).
extern "C" const xdc_SizeT sysbiosHeapSize = 640 * 1024;
