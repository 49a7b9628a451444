// The network stack's hooks: start, stop and address (reached through NC_NetStart), and the
// kernel task hooks of the stack's per-task environment.
#pragma once
#include <ti/ndk/netmain.h>
#include <ti/sysbios/knl/Task.h>

void ti_ndk_config_Global_NetworkOpen();
void ti_ndk_config_Global_NetworkClose();
void ti_ndk_config_Global_NetworkIPAddr(IPN IPAddr, unsigned int IfIdx, unsigned int fAdd);
extern "C" void ti_ndk_config_global_taskCreateHook(ti_sysbios_knl_Task_Handle h);
extern "C" void ti_ndk_config_global_taskExitHook(ti_sysbios_knl_Task_Handle h);
