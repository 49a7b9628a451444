// The MMU of the simulated core: it records the first-level descriptors written. Host memory is not
// remapped; the record lets tests check the memory map that the firmware sets.
#include <ti/sysbios/family/arm/a8/Mmu.h>

#include "devices.h"
#include "host/board.h"

namespace host::mmu {

namespace {
struct State {
    bool enabled = true;  // the kernel configuration's memory map is active when main runs
    std::vector<Descriptor> written;
};
State& S() {
    static State* s = new State;
    return *s;
}
}  // namespace

std::vector<Descriptor> Written() {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return S().written;
}

bool Enabled() {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return S().enabled;
}

}  // namespace host::mmu

extern "C" {

void ti_sysbios_family_arm_a8_Mmu_disable__E(void) {
    std::lock_guard<std::recursive_mutex> lock(host::board::Mu());
    host::mmu::S().enabled = false;
}

void ti_sysbios_family_arm_a8_Mmu_enable__E(void) {
    std::lock_guard<std::recursive_mutex> lock(host::board::Mu());
    host::mmu::S().enabled = true;
}

xdc_Bool ti_sysbios_family_arm_a8_Mmu_isEnabled__E(void) {
    std::lock_guard<std::recursive_mutex> lock(host::board::Mu());
    return host::mmu::S().enabled ? TRUE : FALSE;
}

void ti_sysbios_family_arm_a8_Mmu_initDescAttrs__E(ti_sysbios_family_arm_a8_Mmu_FirstLevelDescAttrs* attrs) {
    // The configuration's defaults: a section, strongly ordered, executable, full access, global.
    attrs->type = ti_sysbios_family_arm_a8_Mmu_FirstLevelDesc_SECTION;
    attrs->bufferable = FALSE;
    attrs->cacheable = FALSE;
    attrs->shareable = FALSE;
    attrs->noexecute = FALSE;
    attrs->imp = 1;
    attrs->domain = 0;
    attrs->accPerm = 3;
    attrs->tex = 1;
    attrs->notGlobal = FALSE;
}

void ti_sysbios_family_arm_a8_Mmu_setFirstLevelDesc__E(xdc_Ptr virtualAddr, xdc_Ptr phyAddr,
                                                       const ti_sysbios_family_arm_a8_Mmu_FirstLevelDescAttrs* a) {
    std::lock_guard<std::recursive_mutex> lock(host::board::Mu());
    host::mmu::Descriptor d{};
    d.virtualAddr = (uint32_t)(uintptr_t)virtualAddr & 0xFFF00000u;
    d.phyAddr = (uint32_t)(uintptr_t)phyAddr & 0xFFF00000u;
    d.type = a->type;
    d.bufferable = a->bufferable;
    d.cacheable = a->cacheable;
    d.shareable = a->shareable;
    d.noexecute = a->noexecute;
    d.imp = a->imp;
    d.domain = a->domain;
    d.accPerm = a->accPerm;
    d.tex = a->tex;
    d.notGlobal = a->notGlobal;
    d.mmuWasEnabled = host::mmu::S().enabled;
    host::mmu::S().written.push_back(d);
}

}  // extern "C"
