// The part of the kernel configuration that the firmware supplies.
#pragma once
#include <xdc/std.h>

struct SysHooks_T {
    void (*putch)(xdc_Char ch);           // character output of System_printf
    void (*abortText)(xdc_CString text);  // prints the text of an abort
    void (*abortHandler)(void);           // called after the text of an abort; must not return
    void (*exitHandler)(xdc_Int stat);    // called on exit; must not return
};

extern "C" const SysHooks_T sysbiosSystemHooks;
extern "C" const xdc_SizeT sysbiosHeapSize;
