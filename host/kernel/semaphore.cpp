// Semaphores of the host kernel. Waiters queue through their own task records, so pending and
// posting never allocate.
#include <cstring>

#include <ti/sysbios/knl/Semaphore.h>

#include "kernel_state.h"

using namespace host::k;

// Count holds posts not yet taken, and binary keeps it at 0 or 1. Waiters holds the tasks blocked
// in pend, oldest first, since pend pushes at the back and post pops from the front. A task queues
// only when count is not above zero, and post hands itself to a waiter without changing count.
struct ti_sysbios_knl_Semaphore_Object {
    int count;
    bool binary;
    TaskQueue waiters;
};

extern "C" {

// Instance is pointed at the embedded instance parameters, so callers can write
// prms->instance->name without supplying storage of their own.
void ti_sysbios_knl_Semaphore_Params_init(ti_sysbios_knl_Semaphore_Params* prms) {
    std::memset(prms, 0, sizeof(*prms));
    prms->instance = &prms->__iprms;
    prms->mode = ti_sysbios_knl_Semaphore_Mode_COUNTING;
}

ti_sysbios_knl_Semaphore_Handle ti_sysbios_knl_Semaphore_create(xdc_Int count,
                                                                const ti_sysbios_knl_Semaphore_Params* prms,
                                                                xdc_runtime_Error_Block*) {
    host::HostScope hs;
    auto* s = new ti_sysbios_knl_Semaphore_Object;
    K().objects.push_back(s);
    // Null params give a counting semaphore.
    s->binary = prms && prms->mode == ti_sysbios_knl_Semaphore_Mode_BINARY;
    // A binary semaphore clamps the initial count: 5 becomes 1 and 0 stays 0. A counting semaphore
    // keeps the value as given, even a negative one, so pends block until enough posts bring it
    // above zero.
    s->count = s->binary ? (count ? 1 : 0) : count;
    return s;
}

xdc_Bool ti_sysbios_knl_Semaphore_pend__E(ti_sysbios_knl_Semaphore_Handle s, xdc_UInt32 timeout) {
    host::Poll();
    if (s->count > 0) {
        s->count--;
        return TRUE;
    }
    // A zero timeout makes pend a non-blocking try.
    if (timeout == 0) return FALSE;
    Kernel& k = K();
    CheckMayBlock("Semaphore_pend would block outside a task");
    Tcb* self = k.cur;
    s->waiters.PushBack(self);
    // Cleared before the wait so that a flag left over from an earlier timed wait is not read as
    // this wait's result.
    self->timedOut = false;
    // The deadline is absolute: at tick 1000, a timeout of 50 expires at 1050.
    if (timeout != ti_sysbios_BIOS_WAIT_FOREVER) AddTimed(self, k.ticks + timeout);
    Block();
    return self->timedOut ? FALSE : TRUE;
}

void ti_sysbios_knl_Semaphore_post__E(ti_sysbios_knl_Semaphore_Handle s) {
    host::Poll();
    // The woken task's timer is cancelled before it is made ready, so its timedOut stays false and
    // its pend returns TRUE.
    if (!s->waiters.Empty()) {
        // The count goes straight to the first waiter.
        Tcb* t = s->waiters.PopFront();
        RemoveTimed(t);
        MakeReady(t);
        Reschedule();
        return;
    }
    // With no waiter, repeated posts to a binary semaphore leave the count at 1.
    if (s->binary) {
        s->count = 1;
    } else {
        s->count++;
    }
}

xdc_Int ti_sysbios_knl_Semaphore_getCount__E(ti_sysbios_knl_Semaphore_Handle s) {
    return s->count;
}

}  // extern "C"
