// The board's default heap: one region of the configured size with first-fit allocation. It serves
// the kernel's Memory_alloc and operator new of board code (the tasks and the firmware's main);
// host code keeps to the host's allocator.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <platform_hooks.h>
#include <xdc/runtime/Memory.h>
#include <xdc/runtime/System.h>

#include "kernel_state.h"

namespace host::k {

namespace {

constexpr size_t kMaxHeap = 4 * 1024 * 1024;
constexpr size_t kAlign = 16;

// Padded to the alignment, so that payloads stay aligned with 32-bit and 64-bit sizes alike.
struct alignas(kAlign) HeapBlock {
    size_t size;  // bytes of the block, header included
    size_t used;
};
static_assert(sizeof(HeapBlock) == kAlign, "block header keeps payloads aligned");

alignas(kAlign) unsigned char gHeap[kMaxHeap];
std::mutex gHeapMu;
bool gHeapReady = false;

size_t HeapSize() {
    size_t n = sysbiosHeapSize < kMaxHeap ? sysbiosHeapSize : kMaxHeap;
    return n & ~(kAlign - 1);
}

HeapBlock* First() {
    return reinterpret_cast<HeapBlock*>(gHeap);
}

HeapBlock* Next(HeapBlock* b) {
    return reinterpret_cast<HeapBlock*>(reinterpret_cast<unsigned char*>(b) + b->size);
}

bool InRange(const void* p) {
    return p >= gHeap + 0 && p < gHeap + HeapSize();
}

void InitLocked() {
    if (gHeapReady) return;
    gHeapReady = true;
    First()->size = HeapSize();
    First()->used = 0;
}

// Merges every run of free blocks; done on the way through the list.
void MergeFrom(HeapBlock* b) {
    if (b->used) return;
    for (;;) {
        HeapBlock* n = Next(b);
        if (!InRange(n) || n->used) return;
        b->size += n->size;
    }
}

}  // namespace

void* BoardHeapAlloc(size_t size, size_t align) {
    // A request larger than the heap fails here, before its rounding could wrap around.
    if (align > kAlign || size > kMaxHeap) return nullptr;
    std::lock_guard<std::mutex> lock(gHeapMu);
    InitLocked();
    size_t need = sizeof(HeapBlock) + ((size + kAlign - 1) & ~(kAlign - 1));
    if (size == 0) need = sizeof(HeapBlock) + kAlign;
    for (HeapBlock* b = First(); InRange(b); b = Next(b)) {
        MergeFrom(b);
        if (b->used || b->size < need) continue;
        if (b->size - need >= sizeof(HeapBlock) + kAlign) {
            HeapBlock* rest = reinterpret_cast<HeapBlock*>(reinterpret_cast<unsigned char*>(b) + need);
            rest->size = b->size - need;
            rest->used = 0;
            b->size = need;
        }
        b->used = 1;
        return b + 1;
    }
    return nullptr;
}

void BoardHeapFree(void* p) {
    if (!p) return;
    std::lock_guard<std::mutex> lock(gHeapMu);
    HeapBlock* b = static_cast<HeapBlock*>(p) - 1;
    b->used = 0;
    MergeFrom(b);
}

bool InBoardHeap(const void* p) {
    return InRange(p);
}

void BoardHeapStats(xdc_runtime_Memory_Stats* stats) {
    std::lock_guard<std::mutex> lock(gHeapMu);
    InitLocked();
    size_t free = 0, largest = 0;
    for (HeapBlock* b = First(); InRange(b); b = Next(b)) {
        MergeFrom(b);
        if (!b->used) {
            // Free space counts whole blocks, headers included, so that splitting a block and
            // merging it back leave the total as it was; the largest is what one request can get.
            size_t payload = b->size - sizeof(HeapBlock);
            free += b->size;
            if (payload > largest) largest = payload;
        }
    }
    stats->totalSize = HeapSize();
    stats->totalFreeSize = free;
    stats->largestFreeSize = largest;
}

}  // namespace host::k

using namespace host::k;

extern "C" {

xdc_Ptr xdc_runtime_Memory_alloc__E(xdc_runtime_IHeap_Handle, xdc_SizeT size, xdc_SizeT align,
                                    xdc_runtime_Error_Block* eb) {
    void* p = BoardHeapAlloc(size, align ? align : 8);
    if (!p) {
        return CreateFailed(eb, 1, "Memory_alloc: out of memory");
    }
    return p;
}

void xdc_runtime_Memory_free__E(xdc_runtime_IHeap_Handle, xdc_Ptr block, xdc_SizeT) {
    BoardHeapFree(block);
}

void xdc_runtime_Memory_getStats__E(xdc_runtime_IHeap_Handle, xdc_runtime_Memory_Stats* stats) {
    BoardHeapStats(stats);
}

}  // extern "C"

// operator new of board code comes from the board heap; a failure aborts as on the target.
namespace {

void* NewImpl(size_t n) {
    if (OnBoardThread()) {
        void* p = BoardHeapAlloc(n, 16);
        if (!p) KernelError("operator new: out of memory");
        return p;
    }
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void DeleteImpl(void* p) {
    if (!p) return;
    if (InBoardHeap(p)) {
        BoardHeapFree(p);
    } else {
        std::free(p);
    }
}

}  // namespace

void* operator new(size_t n) {
    return NewImpl(n);
}
void* operator new[](size_t n) {
    return NewImpl(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    if (OnBoardThread()) return BoardHeapAlloc(n, 16);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return operator new(n, std::nothrow);
}
void operator delete(void* p) noexcept {
    DeleteImpl(p);
}
void operator delete[](void* p) noexcept {
    DeleteImpl(p);
}
void operator delete(void* p, size_t) noexcept {
    DeleteImpl(p);
}
void operator delete[](void* p, size_t) noexcept {
    DeleteImpl(p);
}

// The firmware creates its objects once and never frees them, and a run ends with the board still
// holding them: leak reports would only list those.
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}
