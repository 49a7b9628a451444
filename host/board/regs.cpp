// The register seam: address windows claimed by device models.
#include "host/regs.h"

#include <cstdio>
#include <cstdlib>

#include <hw_types.h>

#include "host/kernel.h"

namespace host {

namespace {

struct Window {
    uint32_t base;
    uint32_t size;
    RegisterDevice* dev;
};

constexpr int kMaxWindows = 64;
Window gWindows[kMaxWindows];
int gNumWindows = 0;

Window* Find(uint32_t addr) {
    static thread_local Window* last = nullptr;
    if (last && addr - last->base < last->size) return last;
    for (int i = 0; i < gNumWindows; ++i) {
        if (addr - gWindows[i].base < gWindows[i].size) return last = &gWindows[i];
    }
    return nullptr;
}

}  // namespace

void MapRegisters(uint32_t base, uint32_t size, RegisterDevice* dev) {
    for (int i = 0; i < gNumWindows; ++i) {
        Window& w = gWindows[i];
        if (w.dev == dev && w.base == base) return;  // mapped again by a second open: same window
        if (base < w.base + w.size && w.base < base + size) {
            std::fprintf(stderr, "host: register window 0x%08X overlaps 0x%08X\n", base, w.base);
            std::abort();
        }
    }
    if (gNumWindows == kMaxWindows) {
        std::fprintf(stderr, "host: too many register windows\n");
        std::abort();
    }
    gWindows[gNumWindows++] = {base, size, dev};
}

uint32_t RegRead32(uint32_t addr) {
    Poll();
    Window* w = Find(addr);
    if (!w) return 0;
    HostScope hs;
    return w->dev->Read32(addr - w->base);
}

void RegWrite32(uint32_t addr, uint32_t value) {
    Poll();
    Window* w = Find(addr);
    if (!w) return;
    HostScope hs;
    w->dev->Write32(addr - w->base, value);
}

}  // namespace host

extern "C" uint32_t HW_RD_REG32(uint32_t addr) {
    return host::RegRead32(addr);
}

extern "C" void HW_WR_REG32(uint32_t addr, uint32_t value) {
    host::RegWrite32(addr, value);
}
