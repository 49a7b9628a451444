// Register access of the chip-support functions: a register of a module is its base address plus
// the register's offset.
#pragma once
#include <stdint.h>

#include <hw_types.h>

namespace host::csl {

inline uint32_t Rd(uint32_t base, uint32_t offset) {
    return HW_RD_REG32(base + offset);
}
inline void Wr(uint32_t base, uint32_t offset, uint32_t value) {
    HW_WR_REG32(base + offset, value);
}
inline void Modify(uint32_t base, uint32_t offset, uint32_t clear, uint32_t set) {
    Wr(base, offset, (Rd(base, offset) & ~clear) | set);
}

}  // namespace host::csl
