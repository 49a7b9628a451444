// Model of the control module: a plain register file with the MAC address registers preset (the
// chip's fused addresses) and the Ethernet interface-selection register.
#include <map>

#include "devices.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/regs.h"

namespace host::ctrl {

namespace {

struct Ctrl : RegisterDevice {
    std::map<uint32_t, uint32_t> regs;
    Ctrl() {
        // Locally administered addresses 02:56:58:32:00:01 (port 1) and 02:56:58:32:00:02 (port 2):
        // the high register holds bytes 1 to 4, the low register bytes 5 and 6.
        regs[0x634] = 0x32585602;
        regs[0x630] = 0x0100;
        regs[0x63C] = 0x32585602;
        regs[0x638] = 0x0200;
        regs[0x650] = 0;  // interface selection: both ports MII
    }
    uint32_t Read32(uint32_t off) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        board::OnAccess(NowNs());
        auto it = regs.find(off);
        return it == regs.end() ? 0 : it->second;
    }
    void Write32(uint32_t off, uint32_t v) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        board::OnAccess(NowNs());
        regs[off] = v;
    }
};

Ctrl& C() {
    static Ctrl* c = new Ctrl;
    return *c;
}

}  // namespace

void Map() {
    MapRegisters(kBase, 0x2000, &C());
}

uint32_t Read(uint32_t offset) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    auto it = C().regs.find(offset);
    return it == C().regs.end() ? 0 : it->second;
}

void Write(uint32_t offset, uint32_t value) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    C().regs[offset] = value;
}

}  // namespace host::ctrl
