// Tasks: 16 priorities (15 runs first), preemptive, no time slices among equal priorities.
//
// Where a call may be made: "task" is a task's own code; "interrupt" an interrupt handler or a
// clock function (both run in the tick's or the line's interrupt context); "before start" main,
// before BIOS_start (and the test harness's own context). A call that would block anywhere but in
// a task, or with the scheduler locked, aborts (System_abort) with the text given below.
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

// Fills the record with the defaults: no name, priority 1, stack size 0 (the default, 2048 bytes),
// vital. Anywhere.
extern "C" void ti_sysbios_knl_Task_Params_init(ti_sysbios_knl_Task_Params* prms);
// Creates a ready task; `prms` NULL takes the defaults. Its stack bytes come from the default heap.
// Anywhere; never blocks. Before start the task first runs once BIOS_start starts the scheduler; in
// a task, a new task of higher priority runs at once (unless the scheduler is locked). A priority
// outside 0 to 15 or a NULL function ("Task_create: bad priority or function") and a full heap
// ("Task_create: out of memory") return NULL with the error block set, or abort without one.
extern "C" ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_create(ti_sysbios_knl_Task_FuncPtr fxn,
                                                                 const ti_sysbios_knl_Task_Params* prms,
                                                                 xdc_runtime_Error_Block* eb);
// Blocks the calling task for `nticks` ticks (it is ready again at the `nticks`-th tick from now);
// 0 returns at once. Task only: elsewhere aborts "Task_sleep outside a task", with the scheduler
// locked "blocking call with the scheduler locked" (0 is allowed anywhere).
extern "C" void ti_sysbios_knl_Task_sleep__E(xdc_UInt32 nticks);
// Locks the scheduler: no task switch until the matching restore; interrupts are still taken and
// may ready tasks. Returns the key for restore (the lock's previous state). Anywhere; pairs nest.
extern "C" xdc_UInt ti_sysbios_knl_Task_disable__E(void);
// Gives the lock back to the state `key` says, which must come from the matching disable (any
// other value is taken as the new state: non-zero locks). Once unlocked, a task readied under the
// lock that outranks the caller runs at once.
extern "C" void ti_sysbios_knl_Task_restore__E(xdc_UInt key);
// The running task; in an interrupt the interrupted task. NULL before start.
extern "C" ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_self__E(void);
// The running task goes behind the other ready tasks of its priority. No effect in an interrupt,
// before start, with the scheduler locked or with no such task ready.
extern "C" void ti_sysbios_knl_Task_yield__E(void);
// Sets the task's priority (0 to 15) and returns the old one. A ready task queues at the end of its
// new priority; the running task lowered below a ready task, or a ready task raised above the
// running one, takes the CPU at once (unless the scheduler is locked or the caller is an
// interrupt). Anywhere. A NULL task or a priority outside 0 to 15 aborts "Task_setPri: bad task or
// priority".
extern "C" xdc_Int ti_sysbios_knl_Task_setPri__E(ti_sysbios_knl_Task_Handle handle, xdc_Int newpri);
// The task's priority. Anywhere; the handle must be a task (it is not checked).
extern "C" xdc_Int ti_sysbios_knl_Task_getPri__E(ti_sysbios_knl_Task_Handle handle);

// Kernel idle function that frees terminated tasks (listed in the idle-function configuration).
// Here it does nothing: a task that returned from its function stays listed as terminated.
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
