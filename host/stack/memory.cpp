// The stack's memory manager: 16 pages of 3072 bytes, each page cut into blocks of one size when it
// is first needed, and given back when its last block is freed. No interruption point lies inside
// these calls, so on the one CPU they need no lock.
#include <cstdint>
#include <cstring>

#include <ti/ndk/netmain.h>

namespace {

constexpr uint32_t kPages = 16;
constexpr uint32_t kPageSize = 3072;
constexpr uint32_t kSizes[] = {48, 96, 128, 256, 512, 1536, 3072};
constexpr int kNumSizes = sizeof(kSizes) / sizeof(kSizes[0]);
constexpr uint32_t kMaxBlocks = kPageSize / 48;

struct Page {
    int sizeIndex;  // -1: free
    uint32_t used;
    bool inUse[kMaxBlocks];
};

alignas(8) uint8_t gArena[kPages][kPageSize];
Page gPages[kPages] = {};
bool gInit = false;
uint32_t gMaxPages = 0;
uint32_t gMaxBlocks[kNumSizes] = {};
uint32_t gBlocks[kNumSizes] = {};
uint32_t gFailures = 0;

void Init() {
    if (gInit) return;
    gInit = true;
    for (Page& p : gPages) p.sizeIndex = -1;
}

uint32_t PagesInUse() {
    uint32_t n = 0;
    for (const Page& p : gPages) n += p.sizeIndex >= 0;
    return n;
}

}  // namespace

void* mmAlloc(uint32_t size) {
    Init();
    int si = 0;
    while (si < kNumSizes && kSizes[si] < size) ++si;
    if (si == kNumSizes || size == 0) {
        gFailures++;
        return nullptr;
    }
    uint32_t per = kPageSize / kSizes[si];
    Page* page = nullptr;
    for (Page& p : gPages) {
        if (p.sizeIndex == si && p.used < per) {
            page = &p;
            break;
        }
    }
    if (!page) {
        for (Page& p : gPages) {
            if (p.sizeIndex < 0) {
                page = &p;
                p.sizeIndex = si;
                p.used = 0;
                std::memset(p.inUse, 0, sizeof(p.inUse));
                break;
            }
        }
        if (!page) {
            gFailures++;
            return nullptr;
        }
        uint32_t used = PagesInUse();
        if (used > gMaxPages) gMaxPages = used;
    }
    uint32_t b = 0;
    while (page->inUse[b]) ++b;
    page->inUse[b] = true;
    page->used++;
    if (++gBlocks[si] > gMaxBlocks[si]) gMaxBlocks[si] = gBlocks[si];
    return gArena[page - gPages] + b * kSizes[si];
}

void mmFree(void* ptr) {
    // Compared as addresses against the whole arena: a pointer into the first page plus the
    // arena's size would index far past that page's end.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(gArena);
    const uintptr_t at = reinterpret_cast<uintptr_t>(ptr);
    if (!ptr || at < begin || at - begin >= sizeof(gArena)) return;
    size_t off = (size_t)(at - begin);
    Page& page = gPages[off / kPageSize];
    if (page.sizeIndex < 0) return;
    uint32_t size = kSizes[page.sizeIndex];
    uint32_t b = (uint32_t)(off % kPageSize) / size;
    if (!page.inUse[b]) return;
    page.inUse[b] = false;
    gBlocks[page.sizeIndex]--;
    if (--page.used == 0) page.sizeIndex = -1;
}

void mmZeroInit(void* p, uint32_t size) {
    std::memset(p, 0, size);
}

void _mmCheck(uint32_t, int (*pPrn)(const char*, ...)) {
    Init();
    if (!pPrn) return;
    pPrn("\n%d of %d pages in use (%d bytes each), at most %d\n", PagesInUse(), kPages, kPageSize, gMaxPages);
    for (int i = 0; i < kNumSizes; ++i) {
        pPrn("%4d-byte blocks: %d in use, at most %d\n", kSizes[i], gBlocks[i], gMaxBlocks[i]);
    }
    pPrn("%d requests refused\n", gFailures);
}
