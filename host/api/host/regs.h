// The register seam of the simulated chip: device models claim address windows, and every
// HW_RD_REG32/HW_WR_REG32 of the firmware or of a register-level driver function lands there.
#pragma once
#include <cstdint>

namespace host {

class RegisterDevice {
public:
    virtual uint32_t Read32(uint32_t offset) = 0;
    virtual void Write32(uint32_t offset, uint32_t value) = 0;

protected:
    ~RegisterDevice() = default;
};

// Claims [base, base + size) for `dev`. Windows must not overlap.
void MapRegisters(uint32_t base, uint32_t size, RegisterDevice* dev);
// Reading an unclaimed address returns 0; writing one is ignored.
uint32_t RegRead32(uint32_t addr);
void RegWrite32(uint32_t addr, uint32_t value);

}  // namespace host
