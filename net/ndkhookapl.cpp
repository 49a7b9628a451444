// The network stack's hooks. The address hook writes straight to UART 0 through the kernel's
// output, not through the console's ring.
#include "ndkhookapl.h"

#include <xdc/runtime/System.h>

void ti_ndk_config_Global_NetworkOpen() {}

void ti_ndk_config_Global_NetworkClose() {}

void ti_ndk_config_Global_NetworkIPAddr(IPN IPAddr, unsigned int IfIdx, unsigned int fAdd) {
    const uint8_t* b = (const uint8_t*)&IPAddr;
    xdc_runtime_System_printf__E(fAdd ? "Network Added: " : "Network Removed: ");
    xdc_runtime_System_printf__E("If-%d:%d.%d.%d.%d\n", (int)IfIdx, b[0], b[1], b[2], b[3]);
    xdc_runtime_System_flush__E();
}

extern "C" void ti_ndk_config_global_taskCreateHook(ti_sysbios_knl_Task_Handle) {}

extern "C" void ti_ndk_config_global_taskExitHook(ti_sysbios_knl_Task_Handle) {}
