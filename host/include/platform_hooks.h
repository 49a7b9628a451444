// What the platform calls in the program, and nothing else of it: the tables and hooks of the
// kernel's and the network stack's configuration, and the functions the Ethernet driver requires of
// the application. The platform declares them here; the program defines each one, in the
// configuration units (platform/) and the driver adapter (net/nimu_osal). Every other call goes the
// other way: the program calls the platform through the interface headers beside this one.
// ti/sysbios/knl/Idle.h and ti/drv/emac/emac_drv.h end by including this header, so their callers
// see the idle list, the interface table and the adapter functions as before.
#pragma once
#include <stdint.h>

#include <ti/drv/emac/emac_drv.h>
#include <ti/sysbios/knl/Idle.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/std.h>

// ---- kernel configuration ----

// System output hooks: the kernel's text output, aborts and exits go through them.
struct SysHooks_T {
    void (*putch)(xdc_Char ch);           // character output of System_printf
    void (*abortText)(xdc_CString text);  // prints the text of an abort
    void (*abortHandler)(void);           // called after the text of an abort; must not return
    void (*exitHandler)(xdc_Int stat);    // called on exit; must not return
};
extern "C" const SysHooks_T sysbiosSystemHooks;

// Size of the default heap, which also serves operator new; read once, when the heap is set up.
extern "C" const xdc_SizeT sysbiosHeapSize;

// The idle task's functions, called in order on every pass of the idle loop.
extern "C" const ti_sysbios_knl_Idle_FuncPtr ti_sysbios_knl_Idle_funcList__A[];
extern "C" const xdc_UInt ti_sysbios_knl_Idle_funcList__N;

// The static tasks, which BIOS_start creates in table order before the scheduler runs.
extern "C" const ti_sysbios_knl_Task_StaticTask ti_sysbios_knl_Task_staticTasks__A[];
extern "C" const xdc_UInt ti_sysbios_knl_Task_staticTasks__N;

// ---- network stack configuration ----

// The interface table: the stack calls each entry's initialiser when it starts, up to the first
// NULL entry.
extern NIMU_DEVICE_TABLE_ENTRY NIMUDeviceTable[];

// ---- what the Ethernet driver requires of the application (undecorated names) ----

// Creates the driver's one poll task; called once, when the first interface starts. It cannot
// report a failure.
extern "C" void Osal_TaskCreate(void* pCbFn);
// Memory for the driver's address table, from the default heap; NULL when there is no memory.
extern "C" void* Osal_malloc(uint32_t num_bytes);
extern "C" void Osal_free(void* ptr, uint32_t num_bytes);
// Blocks the calling task (task only).
extern "C" void Osal_TaskSleep(uint32_t sleepTime);
