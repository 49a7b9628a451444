// Error blocks: a call given one returns a failure result with the block set; a call given NULL
// aborts on failure (System_abort with the failure's text).
#pragma once
#include <xdc/std.h>

struct xdc_runtime_Error_Block {
    xdc_UInt16 code;
    xdc_CString msg;
};

// Clears the block (NULL is ignored). Anywhere.
extern "C" void xdc_runtime_Error_init__E(xdc_runtime_Error_Block* eb);
// TRUE when the block holds a failure; FALSE for NULL. Anywhere.
extern "C" xdc_Bool xdc_runtime_Error_check__E(xdc_runtime_Error_Block* eb);
