// Model of the control module ("ctrl"): the MAC address registers, preset with the chip's fused
// addresses, and the Ethernet interface-selection register. Every other offset of its window is a
// register the model does not know.
#include <map>

#include "ctrl.h"
#include "devices.h"
#include "host/board.h"
#include "host/kernel.h"
#include "model.h"

namespace host::ctrl {

namespace {

struct Ctrl : RegisterDevice {
    std::map<uint32_t, uint32_t> regs;
    Ctrl() {
        // Locally administered addresses 02:56:58:32:00:01 (port 1) and 02:56:58:32:00:02 (port 2):
        // the high register holds bytes 1 to 4, the low register bytes 5 and 6.
        regs[kMacId0Hi] = 0x32585602;
        regs[kMacId0Lo] = 0x0100;
        regs[kMacId1Hi] = 0x32585602;
        regs[kMacId1Lo] = 0x0200;
        regs[kGmiiSel] = 0;  // interface selection: both ports MII
    }
    uint32_t& At(Access access, uint32_t off, uint32_t v = 0) {
        auto it = regs.find(off);
        if (it == regs.end()) UnknownRegister(this, access, off, v);
        return it->second;
    }
    uint32_t Read32(uint32_t off) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        board::OnAccess(NowNs());
        return At(Access::kRead, off);
    }
    void Write32(uint32_t off, uint32_t v) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        board::OnAccess(NowNs());
        At(Access::kWrite, off, v) = v;
    }
};

Ctrl& C() {
    static Ctrl* c = new Ctrl;
    return *c;
}

HOST_BOARD_MODEL("ctrl", kBase, kWindowSize, []() -> RegisterDevice& { return C(); });

}  // namespace

uint32_t Read(uint32_t offset) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return C().At(Access::kRead, offset);
}

void Write(uint32_t offset, uint32_t value) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    C().At(Access::kWrite, offset, value) = value;
}

void SetMacAddress(int ethIndex, const unsigned char mac[6]) {
    // The high register holds bytes 1 to 4 (byte 1 lowest), the low register bytes 5 and 6.
    board::CheckIndex("eth", ethIndex, 2);
    const uint32_t hi = (uint32_t)mac[0] | (uint32_t)mac[1] << 8 | (uint32_t)mac[2] << 16 | (uint32_t)mac[3] << 24;
    const uint32_t lo = (uint32_t)mac[4] | (uint32_t)mac[5] << 8;
    Write(ethIndex == 0 ? kMacId0Hi : kMacId1Hi, hi);
    Write(ethIndex == 0 ? kMacId0Lo : kMacId1Lo, lo);
}

}  // namespace host::ctrl
