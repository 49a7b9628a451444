// The default heap (640 KB), the only heap: every heap handle selects it (NULL by convention). It
// also serves operator new of board code. The calls take a short lock of their own and never block
// or switch, so they may be made anywhere.
#pragma once
#include <xdc/runtime/Error.h>

typedef void* xdc_runtime_IHeap_Handle;

struct xdc_runtime_Memory_Stats {
    xdc_SizeT totalSize;
    xdc_SizeT totalFreeSize;
    xdc_SizeT largestFreeSize;
};

// A block of `size` bytes aligned to `align` (0: 8; at most 16, a larger alignment always fails).
// On failure NULL with the error block set, or without one the abort "Memory_alloc: out of memory".
extern "C" xdc_Ptr xdc_runtime_Memory_alloc__E(xdc_runtime_IHeap_Handle heap, xdc_SizeT size, xdc_SizeT align,
                                               xdc_runtime_Error_Block* eb);
// Gives the block back (`size` is not used; NULL is ignored). The block must come from
// Memory_alloc or board code's new and be freed once: anything else corrupts the heap unchecked.
extern "C" void xdc_runtime_Memory_free__E(xdc_runtime_IHeap_Handle heap, xdc_Ptr block, xdc_SizeT size);
// Total size, free bytes (block headers included) and the largest block one request can get.
extern "C" void xdc_runtime_Memory_getStats__E(xdc_runtime_IHeap_Handle heap, xdc_runtime_Memory_Stats* stats);
