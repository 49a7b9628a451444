// McSPI2 and McSPI4, the host SPI links' modules, as the board's other parts see them; the bindings,
// tests and benchmarks reach them through host/mcspi.h (host::mcspi), the firmware through the
// functions of <ti/csl/mcspi.h>.
#pragma once
#include <cstdint>

#include "host/mcspi.h"

namespace host::mcspi {

constexpr uint32_t kBaseAddr[kNumModules] = {0x481A2000u, 0x48345000u};
constexpr uint32_t kWindowSize = 0x400;

}  // namespace host::mcspi
