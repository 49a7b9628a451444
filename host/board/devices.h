// Shared internals of the simulated board's device models.
#pragma once
#include <cstdint>
#include <mutex>

namespace host::board {

// One lock over the state of every device model: the firmware's register accesses, the Linux
// bindings' threads and the real-time thread all take it.
std::recursive_mutex& Mu();
// Called by each device model at every register access, with Mu() held: the watchdog's expiry is
// checked here in virtual time, so a spinning CPU is still reset.
void OnAccess(uint64_t nowNs);
// Lets the time up to `nowNs` pass for the devices that go on by themselves while the board's CPU
// takes nothing from them (it hangs with interrupts masked): the UARTs send what they hold at their
// line rates, and the watchdog runs out. With Mu() held.
void TimePasses(uint64_t nowNs);
// The running context of the simulated CPU has interrupts masked.
bool CpuIrqMasked();
// The kernel's tick count, read without taking an interruption point.
uint32_t CpuTicks();
// `index` when it names one of the `count` devices of a kind ("uart"); otherwise the program stops
// with a line naming the kind and the index, as a host call about a device the board lacks is a
// fault of its caller.
int CheckIndex(const char* kind, int index, int count);

}  // namespace host::board
