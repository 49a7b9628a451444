// Raw register access of the chip: every read and write of a memory-mapped register goes through
// these two functions.
#pragma once
#include <stdint.h>

extern "C" uint32_t HW_RD_REG32(uint32_t addr);
extern "C" void HW_WR_REG32(uint32_t addr, uint32_t value);
