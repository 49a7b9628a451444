// Error blocks: a call given one returns a failure result; a call given NULL aborts on failure.
#pragma once
#include <xdc/std.h>

struct xdc_runtime_Error_Block {
    xdc_UInt16 code;
    xdc_CString msg;
};

extern "C" void xdc_runtime_Error_init__E(xdc_runtime_Error_Block* eb);
extern "C" xdc_Bool xdc_runtime_Error_check__E(xdc_runtime_Error_Block* eb);
