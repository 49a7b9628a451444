// Raw register access of the chip: every read and write of a memory-mapped register goes through
// these two functions. Anywhere; neither blocks. Each access is an interruption point: a task may
// take a pending interrupt or a tick just before it. An address in no device model's register
// window reaches no device (the read gives 0, the write is lost).
#pragma once
#include <stdint.h>

extern "C" uint32_t HW_RD_REG32(uint32_t addr);
extern "C" void HW_WR_REG32(uint32_t addr, uint32_t value);
