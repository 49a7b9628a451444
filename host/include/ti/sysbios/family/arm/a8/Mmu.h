// The MMU of the Cortex-A core: first-level (1 MB section) descriptors. Start-up code, before
// BIOS_start, rewrites the map with the MMU off (disable, the descriptors, enable). None of the
// calls blocks or fails. Host memory is not remapped: the descriptors are recorded for the tests.
#pragma once
#include <xdc/std.h>

enum ti_sysbios_family_arm_a8_Mmu_FirstLevelDesc {
    ti_sysbios_family_arm_a8_Mmu_FirstLevelDesc_FAULT = 0,
    ti_sysbios_family_arm_a8_Mmu_FirstLevelDesc_PAGE_TABLE = 1,
    ti_sysbios_family_arm_a8_Mmu_FirstLevelDesc_SECTION = 2,
    ti_sysbios_family_arm_a8_Mmu_FirstLevelDesc_RESERVED = 3,
};

struct ti_sysbios_family_arm_a8_Mmu_FirstLevelDescAttrs {
    ti_sysbios_family_arm_a8_Mmu_FirstLevelDesc type;
    xdc_Bool bufferable;
    xdc_Bool cacheable;
    xdc_Bool shareable;
    xdc_Bool noexecute;
    xdc_UInt8 imp;
    xdc_UInt8 domain;
    xdc_UInt8 accPerm;
    xdc_UInt8 tex;
    xdc_Bool notGlobal;
};

extern "C" {
void ti_sysbios_family_arm_a8_Mmu_disable__E(void);
void ti_sysbios_family_arm_a8_Mmu_enable__E(void);
// TRUE while enabled; the configuration's map is enabled when main runs.
xdc_Bool ti_sysbios_family_arm_a8_Mmu_isEnabled__E(void);
// Fills `attrs` with the configuration's defaults for a first-level descriptor.
void ti_sysbios_family_arm_a8_Mmu_initDescAttrs__E(ti_sysbios_family_arm_a8_Mmu_FirstLevelDescAttrs* attrs);
// Writes the descriptor of the 1 MB section holding `virtualAddr`, mapped to `phyAddr` (both cut
// to their section). Written with the MMU on, it is recorded as such: the firmware must not.
void ti_sysbios_family_arm_a8_Mmu_setFirstLevelDesc__E(xdc_Ptr virtualAddr, xdc_Ptr phyAddr,
                                                       const ti_sysbios_family_arm_a8_Mmu_FirstLevelDescAttrs* attrs);
}
