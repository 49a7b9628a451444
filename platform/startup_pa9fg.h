// The network stack's start-up of the configuration: the body of "NDK Stack Thread" and its
// initial configuration.
#pragma once
#include <ti/ndk/netmain.h>
#include <xdc/std.h>

extern "C" void ti_ndk_config_Global_stackThread(UArg arg0, UArg arg1);
void ti_ndk_config_ip_init(HANDLE hCfg);

extern const char* ti_ndk_config_Global_HostName;
extern const char* LocalIPAddr;
extern const char* LocalIPMask;
extern const char* GatewayIP;
extern const char* DomainName;
