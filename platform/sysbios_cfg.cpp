// Kernel configuration of the board: tick period, idle functions, system output and abort hooks.
#include <platform_hooks.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Idle.h>
#include <ti/sysbios/knl/Task.h>

#include "cpuloadapl.h"
#include "exmapl.h"

extern "C" const xdc_UInt32 ti_sysbios_knl_Clock_tickPeriod__C = 1000;

extern "C" const ti_sysbios_knl_Idle_FuncPtr ti_sysbios_knl_Idle_funcList__A[] = {
    cpuloadIdleFunc,
    ti_sysbios_knl_Task_deleteTerminatedTasksFunc__I,
    ti_sysbios_hal_Hwi_checkStack,
};
extern "C" const xdc_UInt ti_sysbios_knl_Idle_funcList__N =
    sizeof(ti_sysbios_knl_Idle_funcList__A) / sizeof(ti_sysbios_knl_Idle_funcList__A[0]);

// System output hooks: kernel messages, aborts and exits end on UART 0 and in the fatal path.
extern "C" const SysHooks_T sysbiosSystemHooks = {
    exmPrintChar,           // character output
    exmPrintString,         // abort text
    exmSystemAbortHandler,  // abort handler
    exmSystemExitHandler,   // exit handler
};

// Size of the default heap (also behind operator new).
extern "C" const xdc_SizeT sysbiosHeapSize = 640 * 1024;
