// The kernel configuration's static tasks.
#include <platform_hooks.h>
#include <ti/sysbios/knl/Task.h>

#include "kernel_state.h"

using namespace host::k;

namespace host::k {

// Each static task goes through the public Task_create with Params_init defaults underneath. A
// zero stackSize therefore falls back to the default stack size. A bad priority fails in
// CreateTask, and the null error block is passed on to it.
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
