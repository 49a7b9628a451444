// System output of the kernel: every character goes through the configured output hook.
#pragma once
#include <xdc/std.h>

extern "C" int xdc_runtime_System_printf__E(xdc_CString fmt, ...) __attribute__((format(printf, 1, 2)));
extern "C" void xdc_runtime_System_flush__E(void);
extern "C" [[noreturn]] void xdc_runtime_System_abort__E(xdc_CString str);
extern "C" [[noreturn]] void xdc_runtime_System_exit__E(xdc_Int stat);
