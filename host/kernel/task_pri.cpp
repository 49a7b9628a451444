// Task priorities read and changed at run time, and the configuration's static tasks.
#include <ti/sysbios/knl/Task.h>

#include "kernel_state.h"

using namespace host::k;

namespace host::k {

void CreateStaticTasks() {
    for (xdc_UInt i = 0; i < ti_sysbios_knl_Task_staticTasks__N; ++i) {
        const ti_sysbios_knl_Task_StaticTask& s = ti_sysbios_knl_Task_staticTasks__A[i];
        ti_sysbios_knl_Task_Params p;
        ti_sysbios_knl_Task_Params_init(&p);
        p.instance->name = s.name;
        p.priority = s.priority;
        p.stackSize = s.stackSize;
        p.arg0 = s.arg0;
        p.arg1 = s.arg1;
        ti_sysbios_knl_Task_create(s.fxn, &p, nullptr);
    }
}

}  // namespace host::k

extern "C" xdc_Int ti_sysbios_knl_Task_getPri__E(ti_sysbios_knl_Task_Handle handle) {
    return reinterpret_cast<Tcb*>(handle)->priority;
}

extern "C" xdc_Int ti_sysbios_knl_Task_setPri__E(ti_sysbios_knl_Task_Handle handle, xdc_Int newpri) {
    Kernel& k = K();
    Tcb* t = reinterpret_cast<Tcb*>(handle);
    int old = t->priority;
    if (newpri < 0 || newpri >= kNumPriorities || newpri == old) return old;
    if (t->state == TaskState::Ready) {
        auto& q = k.ready[old];
        for (auto it = q.begin(); it != q.end(); ++it) {
            if (*it == t) {
                q.erase(it);
                break;
            }
        }
        t->priority = newpri;
        k.ready[newpri].push_back(t);
    } else {
        t->priority = newpri;
    }
    // The running task may now stand below a ready one, or a ready one above it.
    Reschedule();
    return old;
}
