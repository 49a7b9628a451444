// The SPI master's side of the simulated McSPI modules (the board is the slave). Host code (the link
// socket binding, tests, benchmarks) clocks bytes into a module and collects what the module sent
// back: one answer per byte, in order, the byte its transmit register held at that transfer.
//
// The master clocks at the links' line rate, 9.216 Mbit/s, in board time (the kernel's NowNs): a
// byte queued on an idle bus is answered one byte time later, and queued bytes follow each other one
// byte time apart, so n bytes queued at once are never all answered before n byte times have passed.
// The board's interrupt work for both links together is held to at most half of the board's CPU
// time over any 10 ms: when the host machine cannot keep up, the links run slower, never the board.
#pragma once
#include <cstddef>
#include <cstdint>

namespace host::mcspi {

// Index 0: McSPI2 (at 0x481A2000, interrupt 158), host SPI link 1. Index 1: McSPI4 (at 0x48345000,
// interrupt 169), link 2. A call with another index stops the program ("host: mcspi 2 does not exist
// (mcspi0 to mcspi1)").
constexpr int kNumModules = 2;
constexpr int kIrq[kNumModules] = {158, 169};
// Bytes clocked but not yet answered and taken; Clock accepts no more than this many at a time.
constexpr size_t kMaxInFlight = 65536;
// The hosts' clock.
constexpr uint64_t kLineBitsPerSecond = 9216000;
// Simulated nanoseconds of `bytes` transfers at the line rate.
// (8 bits at 9.216 Mbit/s: 15625/18 ns, about 868 ns.)
constexpr uint64_t LineNs(uint64_t bytes) {
    return bytes * 15625 / 18;
}
static_assert(kLineBitsPerSecond * 15625 == 8000000000ull * 18, "byte time of the line rate");

// Queues bytes for transfer, returns how many were taken (fewer when kMaxInFlight would be
// exceeded). While the driver has the receive interrupt enabled, each transfer waits until the
// interrupt handler has cleared the receive-full status of the one before, so bytes reach the
// interrupt one at a time; transfers happen only while the board runs.
size_t Clock(int index, const uint8_t* data, size_t n);
// Moves up to `max` answers to `out`; returns how many.
size_t TakeAnswers(int index, uint8_t* out, size_t max);
// Answers waiting to be taken.
size_t AnswersReady(int index);
// The master's wake-up: `fn(arg)` runs on the board's CPU, in interrupt context, when the answers
// asked for by WakeWhen wait; it must be short and must not block (a write to an eventfd).
using WakeFn = void (*)(uintptr_t arg);
void SetWake(int index, WakeFn fn, uintptr_t arg);
// Asks for one call of the wake function once at least `count` answers wait, or every queued byte is
// answered and at least one answer waits. Returns true, with no call to come, when that is so
// already (a call may still come when the board got there first: the caller looks again anyway).
// The wake function is also called when the board drops the bytes of a master that left (Abandon),
// since the room they held is free again.
bool WakeWhen(int index, size_t count);
// The master leaves: the bytes it queued that were not transferred yet are dropped, and so are the
// answers it has not taken. What is clocked next starts a fresh stream.
void Abandon(int index);
// Register value as the module holds it (for tests): offset from the module's base.
uint32_t PeekRegister(int index, uint32_t offset);
// Creates the modules' state now (their registers as after a reset), for code that runs before
// static set-up; the register windows are the board's from its own static set-up.
void EnsureModules();
// Transfers done since the program started.
uint64_t Transfers(int index);

}  // namespace host::mcspi
