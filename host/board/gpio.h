// GPIO banks 0 to 5 as the board's other parts see them; tests and the bindings reach them through
// host/board.h (host::gpio).
#pragma once
#include <cstdint>

namespace host::gpio {

constexpr int kBanks = 6;
constexpr uint32_t kBankBase[kBanks] = {0x44E07000, 0x4804C000, 0x481AC000, 0x481AE000, 0x48320000, 0x48322000};
constexpr uint32_t kWindowSize = 0x1000;

}  // namespace host::gpio
