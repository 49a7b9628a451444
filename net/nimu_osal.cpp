// What the Ethernet driver package requires of the application: its poll task and memory from
// the default heap. The driver links against these names, undecorated.
#include <platform_hooks.h>
#include <ti/drv/emac/emac_drv.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/Error.h>
#include <xdc/runtime/Memory.h>

#include "commonapl.h"

// The stack's interface table: Ethernet::Init fills it before the kernel starts.
NIMU_DEVICE_TABLE_ENTRY NIMUDeviceTable[NUM_NIMU_DEVICES + 1];

extern "C" void Osal_TaskCreate(void* pCbFn) {
    ti_sysbios_knl_Task_Params params;
    ti_sysbios_knl_Task_Params_init(&params);
    params.priority = 10;
    params.instance->name = "EmacPollPkt";
    xdc_runtime_Error_Block eb;
    xdc_runtime_Error_init__E(&eb);
    // The driver has no way to hear of a failure; the handle is not needed.
    ti_sysbios_knl_Task_create((ti_sysbios_knl_Task_FuncPtr)pCbFn, &params, &eb);
}

extern "C" void* Osal_malloc(uint32_t num_bytes) {
    xdc_runtime_Error_Block eb;
    xdc_runtime_Error_init__E(&eb);
    return xdc_runtime_Memory_alloc__E(NULL, num_bytes, 4, &eb);
}

extern "C" void Osal_free(void* ptr, uint32_t num_bytes) {
    xdc_runtime_Memory_free__E(NULL, ptr, num_bytes);
}

extern "C" void Osal_TaskSleep(uint32_t sleepTime) {
    ti_sysbios_knl_Task_sleep__E(sleepTime);
}
