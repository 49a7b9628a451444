// The default heap (640 KB). A NULL heap handle selects it; it also serves operator new.
#pragma once
#include <xdc/runtime/Error.h>

typedef void* xdc_runtime_IHeap_Handle;

struct xdc_runtime_Memory_Stats {
    xdc_SizeT totalSize;
    xdc_SizeT totalFreeSize;
    xdc_SizeT largestFreeSize;
};

extern "C" xdc_Ptr xdc_runtime_Memory_alloc__E(xdc_runtime_IHeap_Handle heap, xdc_SizeT size, xdc_SizeT align,
                                               xdc_runtime_Error_Block* eb);
extern "C" void xdc_runtime_Memory_free__E(xdc_runtime_IHeap_Handle heap, xdc_Ptr block, xdc_SizeT size);
extern "C" void xdc_runtime_Memory_getStats__E(xdc_runtime_IHeap_Handle heap, xdc_runtime_Memory_Stats* stats);
