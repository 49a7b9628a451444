// The control module as the board's other parts see it; tests and the bindings reach it through
// host/board.h (host::ctrl).
#pragma once
#include <cstdint>

namespace host::ctrl {

constexpr uint32_t kBase = 0x44E10000;
constexpr uint32_t kWindowSize = 0x2000;
// Register offsets the model knows: the MAC addresses of the two ports (low register bytes 5 and
// 6, high register bytes 1 to 4) and the interface selection.
constexpr uint32_t kMacId0Lo = 0x630, kMacId0Hi = 0x634, kMacId1Lo = 0x638, kMacId1Hi = 0x63C, kGmiiSel = 0x650;

}  // namespace host::ctrl
