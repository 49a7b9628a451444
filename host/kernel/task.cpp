// Tasks of the host kernel: creation on a context of their own, entry and exit, priorities, sleep
// and the scheduler lock.

#include <cstring>

#include <ti/sysbios/knl/Task.h>

#include "kernel_state.h"

namespace host::k {

// The current task is marked Terminated before NextToRun, so it cannot be chosen again. k.cur and
// the next task's state are set before the context switch, and because ContextExit never comes
// back here, nothing may follow it.
[[noreturn]] void TaskExit() {
    Kernel& k = K();
    Tcb* self = k.cur;
    self->state = TaskState::Terminated;
    Tcb* next = NextToRun();
    k.cur = next;
    next->state = TaskState::Running;
    NoteSwitch(self, next);
    // The host depth is per task. It is restored from the task being resumed so that the task
    // continues inside the same number of host scopes it left with.
    tHostDepth = next->hostDepth;
    ContextExit(&self->ctx, &next->ctx);
}

// A task's context starts here, at its first switch.
void TaskEntry(void* arg) {
    // A new task starts outside any host scope, so its depth starts at 0. When the task function
    // returns, control falls into TaskExit, which terminates the task.
    ContextStarted();
    Tcb* t = static_cast<Tcb*>(arg);
    tHostDepth = 0;
    t->fxn(t->arg0, t->arg1);
    TaskExit();
}

Tcb* CreateTask(const char* name, int priority, size_t stackSize, ti_sysbios_knl_Task_FuncPtr fxn, xdc_UArg a0,
                xdc_UArg a1, xdc_runtime_Error_Block* eb, bool isIdle) {
    Kernel& k = K();
    // Priority must lie in 0 to kNumPriorities-1. Failures return through CreateFailed with code 1
    // for bad arguments and 2 for an exhausted board heap.
    if (priority < 0 || priority >= kNumPriorities || fxn == nullptr) {
        return CreateFailed(eb, 1, "Task_create: bad priority or function");
    }
    void* stack = BoardHeapAlloc(stackSize, 8);
    if (!stack) {
        return CreateFailed(eb, 2, "Task_create: out of memory");
    }
    Tcb* t;
    {
        HostScope hs;
        t = new Tcb;
        t->name = name ? name : "";
        t->priority = priority;
        t->stackSize = stackSize;
        t->fxn = fxn;
        t->arg0 = a0;
        t->arg1 = a1;
        t->boardStack = stack;
        // The host context always runs on a stack of kTaskStackBytes. The requested stackSize only
        // sizes the block taken from the board heap and kept in boardStack.
        if (!ContextInit(&t->ctx, kTaskStackBytes, TaskEntry, t)) KernelError("Task_create: no host stack");
        if (isIdle) k.idle = t;
        k.all.push_back(t);
    }
    MakeReady(t);
    // Preemption happens at once only when the scheduler has started, the caller is not in an
    // interrupt, the scheduler is unlocked, the current task is not a pseudo task, and the new
    // task is strictly higher. A task of equal priority waits its turn.
    if (k.started && !k.inIsr && !k.schedLocked && !k.cur->pseudo && priority > k.cur->priority) Reschedule();
    return t;
}

}  // namespace host::k

using namespace host::k;

extern "C" {

void ti_sysbios_knl_Task_Params_init(ti_sysbios_knl_Task_Params* prms) {
    std::memset(prms, 0, sizeof(*prms));
    prms->instance = &prms->__iprms;
    prms->priority = 1;
    // A stackSize of 0 means the default size, which Task_create substitutes.
    prms->stackSize = 0;
    prms->vitalTaskFlag = TRUE;
}

ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_create(ti_sysbios_knl_Task_FuncPtr fxn,
                                                      const ti_sysbios_knl_Task_Params* prms,
                                                      xdc_runtime_Error_Block* eb) {
    ti_sysbios_knl_Task_Params defaults;
    if (!prms) {
        ti_sysbios_knl_Task_Params_init(&defaults);
        prms = &defaults;
    }
    // A missing instance leaves the name null, and CreateTask stores that as "".
    const char* name = prms->instance ? prms->instance->name : nullptr;
    size_t stack = prms->stackSize ? prms->stackSize : ti_sysbios_knl_Task_defaultStackSize;
    Tcb* t = CreateTask(name, prms->priority, stack, fxn, prms->arg0, prms->arg1, eb);
    return reinterpret_cast<ti_sysbios_knl_Task_Handle>(t);
}

void ti_sysbios_knl_Task_sleep__E(xdc_UInt32 nticks) {
    host::Poll();
    // Sleeping 0 ticks only polls and never gives up the CPU.
    if (nticks == 0) return;
    Kernel& k = K();
    CheckMayBlock("Task_sleep outside a task");
    Tcb* self = k.cur;
    self->timedOut = false;
    AddTimed(self, k.ticks + nticks);
    Block();
}

xdc_UInt ti_sysbios_knl_Task_disable__E(void) {
    host::Poll();
    Kernel& k = K();
    // The previous lock state is returned, so nested disable and restore pairs unlock only at the
    // outermost restore. Disable returns 0, a second disable returns 1, restore(1) stays locked,
    // and restore(0) unlocks.
    xdc_UInt key = k.schedLocked;
    k.schedLocked = 1;
    return key;
}

void ti_sysbios_knl_Task_restore__E(xdc_UInt key) {
    Kernel& k = K();
    k.schedLocked = key;
    if (key) return;
    // With interrupts masked no interrupt is taken here, but a task made ready under the lock runs.
    if (k.cur->irqMasked) {
        Reschedule();
    } else {
        host::Poll();
    }
}

ti_sysbios_knl_Task_Handle ti_sysbios_knl_Task_self__E(void) {
    Kernel& k = K();
    // A pseudo task reads as having no task handle.
    return k.cur->pseudo ? nullptr : reinterpret_cast<ti_sysbios_knl_Task_Handle>(k.cur);
}

void ti_sysbios_knl_Task_yield__E(void) {
    host::Poll();
    Kernel& k = K();
    Tcb* self = k.cur;
    // Yield does nothing unless another task of the same priority is ready. A lone task, a pseudo
    // task, an interrupt or a locked scheduler keeps the caller running.
    if (self->pseudo || k.inIsr || k.schedLocked || k.ready[self->priority].Empty()) return;
    MakeReady(self);
    SwitchTo(PopHighest());
}

xdc_Int ti_sysbios_knl_Task_setPri__E(ti_sysbios_knl_Task_Handle handle, xdc_Int newpri) {
    Tcb* t = reinterpret_cast<Tcb*>(handle);
    if (t == nullptr || newpri < 0 || newpri >= kNumPriorities) KernelError("Task_setPri: bad task or priority");
    int old = t->priority;
    if (newpri == old) return old;
    // A queued ready task must leave its old priority's queue, and that priority's ready bit must
    // be recomputed, before it is requeued under the new priority. Otherwise it would be found at
    // its old level.
    if (t->state == TaskState::Ready && t->queue) {
        t->queue->Remove(t);
        UpdateReadyBit(old);
        t->priority = newpri;
        MakeReady(t);
    } else {
        t->priority = newpri;
    }
    host::Poll();
    // The running task may now be below a ready task, or a ready task may now be above it.
    Reschedule();
    return old;
}

xdc_Int ti_sysbios_knl_Task_getPri__E(ti_sysbios_knl_Task_Handle handle) {
    // The handle is dereferenced unchecked, so it must be a live task.
    return reinterpret_cast<Tcb*>(handle)->priority;
}

void ti_sysbios_knl_Task_deleteTerminatedTasksFunc__I(void) {}

}  // extern "C"
