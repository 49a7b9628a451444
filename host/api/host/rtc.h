// Host side of the real-time clock model (RTC_SS at 0x44E3E000): what tests see of it. Firmware
// reaches the clock only through the chip-support functions of <ti/csl/rtc.h>.
//
// The model counts seconds of simulated time while the module is enabled, its 32 kHz clock is on
// and its run bit is set, with the calendar of a two-digit year (every year divisible by 4 has a
// 29 February). For the last kBusyNs before each update the status register shows the busy flag; a
// write that comes then is lost, as is a write while the registers are locked (from power-on until
// the kick sequence).
#pragma once
#include <cstdint>

namespace host::rtc {

constexpr uint64_t kBusyNs = 15000;

// The clock's registers in plain binary: hour 0 to 23, year 0 to 99.
struct Clock {
    uint32_t year, month, day, weekDay, hour, minute, second;
};
Clock Now();
// A register as the firmware would read it (binary-coded decimal for the time and date).
uint32_t PeekRegister(uint32_t offset);
bool Locked();
bool Counting();
// Writes lost because they hit the busy window, and writes refused because the registers were locked.
int BusyWrites();
int ProtectedWrites();
// Simulated time of the next update of the seconds register (only while counting).
uint64_t NextUpdateNs();

}  // namespace host::rtc
