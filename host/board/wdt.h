// Watchdog timer 1 as the board's other parts see it; tests and the bindings reach it through
// host/board.h (host::wdt).
#pragma once
#include <cstdint>

namespace host::wdt {

constexpr uint32_t kBase = 0x44E35000;
constexpr uint32_t kWindowSize = 0x1000;

// Resets the board when the counter has overflowed by `nowNs`.
void CheckExpiry(uint64_t nowNs);
// The CPU polls the watchdog counter with interrupts masked: nothing but the reset can follow, and
// meanwhile the other devices go on (board::TimePasses).
void CpuHalted(uint64_t nowNs);

}  // namespace host::wdt
