// The register seam of the simulated chip: device models claim address windows, and every
// HW_RD_REG32/HW_WR_REG32 of the firmware or of a register-level driver function lands there.
//
// An access that no register answers stops the program as a bus fault stops the board: an address
// no window covers, or an offset inside a window that its model does not know. The fault line on
// stderr names the access, the address and the model; then the program aborts.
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

// Claims [base, base + size) for `dev`, which fault messages call `name` ("uart1"). Windows must
// not overlap; mapping the same device at the same base again changes nothing.
void MapRegisters(uint32_t base, uint32_t size, RegisterDevice* dev, const char* name);
// Reading or writing an address no window covers is a bus fault.
uint32_t RegRead32(uint32_t addr);
void RegWrite32(uint32_t addr, uint32_t value);

enum class Access { kRead, kWrite };
// A model's answer to an offset of its window where it has no register: the bus fault, naming the
// model, the address and the access (`value` is the value a write carried). Never returns.
[[noreturn]] void UnknownRegister(const RegisterDevice* dev, Access access, uint32_t offset, uint32_t value = 0);

}  // namespace host
