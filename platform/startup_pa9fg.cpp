// The network stack's start-up, as the configuration generates it: "NDK Stack Thread" opens the
// stack, builds its first configuration and runs it until it stops.
#include "startup_pa9fg.h"

#include <stdio.h>
#include <string.h>

#include <platform_hooks.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/System.h>

#include "ndkhookapl.h"

// The host name goes into the configuration with its length and no terminator; the address strings
// below are parsed by inet_addr only when ti_ndk_config_ip_init builds the configuration.
const char* ti_ndk_config_Global_HostName = "vex2-gateway";
const char* LocalIPAddr = "0.0.0.0";
const char* LocalIPMask = "255.255.255.0";
const char* GatewayIP = "0.0.0.0";
const char* DomainName = "vex2.local";

// The kernel configuration's static tasks.
extern "C" const ti_sysbios_knl_Task_StaticTask ti_sysbios_knl_Task_staticTasks__A[] = {
    {"NDK Stack Thread", 5, 8192, ti_ndk_config_Global_stackThread, 0, 0},
};
// The table's entry count, here 1.
extern "C" const xdc_UInt ti_sysbios_knl_Task_staticTasks__N =
    sizeof(ti_sysbios_knl_Task_staticTasks__A) / sizeof(ti_sysbios_knl_Task_staticTasks__A[0]);

void ti_ndk_config_ip_init(HANDLE hCfg) {
    CfgAddEntry(hCfg, CFGTAG_SYSINFO, CFGITEM_DHCP_HOSTNAME, 0, (int)strlen(ti_ndk_config_Global_HostName),
                ti_ndk_config_Global_HostName, NULL);

    CI_IPNET ipNet;
    // Zeroing first leaves every field not set below at 0.
    mmZeroInit(&ipNet, sizeof(ipNet));
    ipNet.NetType = 0;
    // inet_addr returns network byte order, the order in which the configuration entries hold
    // addresses.
    ipNet.IPAddr = inet_addr(LocalIPAddr);
    ipNet.IPMask = inet_addr(LocalIPMask);
    strcpy(ipNet.Domain, DomainName);
    CfgAddEntry(hCfg, CFGTAG_IPNET, 1, 0, sizeof(CI_IPNET), &ipNet, NULL);

    CI_ROUTE route;
    mmZeroInit(&route, sizeof(route));
    // Destination and mask 0 make this the default route, through GatewayIP.
    route.IPDestAddr = 0;
    route.IPDestMask = 0;
    route.IPGateAddr = inet_addr(GatewayIP);
    CfgAddEntry(hCfg, CFGTAG_ROUTE, 0, 0, sizeof(CI_ROUTE), &route, NULL);
}

extern "C" void ti_ndk_config_Global_stackThread(UArg, UArg) {
    ti_sysbios_knl_Clock_Params clockParams;
    ti_sysbios_knl_Clock_Params_init(&clockParams);
    clockParams.startFlag = 1;
    clockParams.period = 100;
    // The stack's timer function runs every 100 ticks, which is 100 ms at the kernel
    // configuration's tick period of 1000 microseconds; it starts at once because startFlag is
    // set.
    ti_sysbios_knl_Clock_create((ti_sysbios_knl_Clock_FuncPtr)llTimerTick, 100, &clockParams, NULL);

    // The stack's kernel priority is one below the OS configuration's kernel priority; any
    // non-zero result aborts the system, with the code in the text.
    int rc = NC_SystemOpen((int)_oscfg.TaskPriKern - 1, NC_PRIORITY_INTERRUPT);
    if (rc) {
        char text[40];
        snprintf(text, sizeof(text), "NC_SystemOpen Failed (%d)\n", rc);
        xdc_runtime_System_abort__E(text);
    }

    HANDLE hCfg = CfgNew();
    // Without a configuration the stack is closed again and the task ends.
    if (!hCfg) {
        xdc_runtime_System_printf__E("Unable to create configuration\n");
        NC_SystemClose();
        xdc_runtime_System_flush__E();
        return;
    }

    ti_ndk_config_ip_init(hCfg);

    uint32_t value = 4;
    CfgAddEntry(hCfg, CFGTAG_OS, 1, CFG_ADDMODE_UNIQUE, sizeof(uint32_t), &value, NULL);
    value = 4;
    CfgAddEntry(hCfg, CFGTAG_OS, 2, CFG_ADDMODE_UNIQUE, sizeof(uint32_t), &value, NULL);
    value = 11;
    CfgAddEntry(hCfg, CFGTAG_OS, 6, CFG_ADDMODE_UNIQUE, sizeof(uint32_t), &value, NULL);

    // NC_NetStart runs the stack until it stops. A positive result starts it again with the same
    // configuration; zero or a negative one leaves the loop.
    do {
        rc = NC_NetStart(hCfg, ti_ndk_config_Global_NetworkOpen, ti_ndk_config_Global_NetworkClose,
                         ti_ndk_config_Global_NetworkIPAddr);
    } while (rc > 0);

    // Freed only after the last NC_NetStart, which still uses it.
    CfgFree(hCfg);
    NC_SystemClose();
    xdc_runtime_System_flush__E();
}
