// The real-time clock (RTC_SS) as the board's other parts see it; tests reach it through
// host/rtc.h (host::rtc), the firmware through the functions of <ti/csl/rtc.h>.
#pragma once
#include <cstdint>

namespace host::rtc {

constexpr uint32_t kBase = 0x44E3E000;
constexpr uint32_t kWindowSize = 0x100;

}  // namespace host::rtc
