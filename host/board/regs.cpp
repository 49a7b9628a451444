// The register seam: address windows claimed by device models, and the bus fault of an access that
// no register answers.
#include "host/regs.h"

#include <cstdio>
#include <cstdlib>

#include <hw_types.h>

#include "host/kernel.h"

namespace host {

namespace {

// One device's claimed address range. The device receives offsets from base, and name appears in
// fault messages.
struct Window {
    uint32_t base;
    uint32_t size;
    RegisterDevice* dev;
    const char* name;
};

// The windows are claimed while the program's static objects are set up, before any other thread
// runs, and never change after: accesses read the table without a lock.
constexpr int kMaxWindows = 64;
Window gWindows[kMaxWindows];
int gNumWindows = 0;

// The unsigned subtraction tests base <= addr < base + size with one compare, because an address
// below base wraps to a large value. For example, base 0x44E3E000, size 0x100 and addr 0x44E3DFFC
// give 0xFFFFFFFC, so there is no match. Each thread keeps the last window it found and tries it
// first.
Window* Find(uint32_t addr) {
    static thread_local Window* last = nullptr;
    if (last && addr - last->base < last->size) return last;
    for (int i = 0; i < gNumWindows; ++i) {
        if (addr - gWindows[i].base < gWindows[i].size) return last = &gWindows[i];
    }
    return nullptr;
}

const char* AccessName(Access access) {
    return access == Access::kRead ? "read32" : "write32";
}

// Only a write prints the value it carried. The message is flushed before the abort so it is not
// lost.
[[noreturn]] void Fault(Access access, uint32_t addr, uint32_t value, const char* what) {
    char carried[32] = "";
    if (access == Access::kWrite) std::snprintf(carried, sizeof carried, " (value 0x%08X)", value);
    std::fprintf(stderr, "host: bus fault: %s of 0x%08X%s: %s\n", AccessName(access), addr, carried, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

// Mapping the same device at the same base again is ignored, so a second registration does not
// abort. Any other overlap aborts with both window names.
void MapRegisters(uint32_t base, uint32_t size, RegisterDevice* dev, const char* name) {
    for (int i = 0; i < gNumWindows; ++i) {
        Window& w = gWindows[i];
        if (w.dev == dev && w.base == base) return;
        if (base < w.base + w.size && w.base < base + size) {
            std::fprintf(stderr, "host: register window 0x%08X of %s overlaps 0x%08X of %s\n", base, name, w.base,
                         w.name);
            std::abort();
        }
    }
    if (gNumWindows == kMaxWindows) {
        std::fprintf(stderr, "host: too many register windows\n");
        std::abort();
    }
    gWindows[gNumWindows++] = {base, size, dev, name};
}

uint32_t RegRead32(uint32_t addr) {
    Poll();
    Window* w = Find(addr);
    if (!w) Fault(Access::kRead, addr, 0, "no device maps it");
    HostScope hs;
    return w->dev->Read32(addr - w->base);
}

void RegWrite32(uint32_t addr, uint32_t value) {
    Poll();
    Window* w = Find(addr);
    if (!w) Fault(Access::kWrite, addr, value, "no device maps it");
    HostScope hs;
    w->dev->Write32(addr - w->base, value);
}

// The faulting address is rebuilt as base plus offset from the first window mapped to dev. Fault
// does not return, so the loop ends there. A device with no window gets the bare offset.
void UnknownRegister(const RegisterDevice* dev, Access access, uint32_t offset, uint32_t value) {
    for (int i = 0; i < gNumWindows; ++i) {
        const Window& w = gWindows[i];
        if (w.dev != dev) continue;
        char what[96];
        std::snprintf(what, sizeof what, "%s has no register at offset 0x%X", w.name, offset);
        Fault(access, w.base + offset, value, what);
    }
    char what[64];
    std::snprintf(what, sizeof what, "an unmapped device has no register at offset 0x%X", offset);
    Fault(access, offset, value, what);
}

}  // namespace host

extern "C" uint32_t HW_RD_REG32(uint32_t addr) {
    return host::RegRead32(addr);
}

extern "C" void HW_WR_REG32(uint32_t addr, uint32_t value) {
    host::RegWrite32(addr, value);
}
