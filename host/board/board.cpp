// The simulated board: the board library, the real-time thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <ti/board/board.h>

#include "devices.h"
#include "host/board.h"
#include "host/kernel.h"
#include "uart.h"
#include "wdt.h"

namespace host::board {

std::recursive_mutex& Mu() {
    static std::recursive_mutex* mu = new std::recursive_mutex;  // never destroyed: threads may outlive exit
    return *mu;
}

namespace {
std::atomic<int32_t> gInitResult{0};
std::atomic<int> gInitCalls{0};
std::atomic<uint32_t> gInitFlags{0};
std::atomic<bool> gRealTimeThread{false};
}  // namespace

void OnAccess(uint64_t nowNs) {
    wdt::CheckExpiry(nowNs);
}

void TimePasses(uint64_t nowNs) {
    uart::AdvanceAll(nowNs);
    wdt::CheckExpiry(nowNs);
}

bool CpuIrqMasked() {
    return host::InterruptsMasked();
}

uint32_t CpuTicks() {
    return host::TickCount();
}

int CheckIndex(const char* kind, int index, int count) {
    if (index >= 0 && index < count) return index;
    std::fprintf(stderr, "host: %s %d does not exist (%s0 to %s%d)\n", kind, index, kind, kind, count - 1);
    std::fflush(stderr);
    std::abort();
}

}  // namespace host::board

namespace host {

void BoardSetInitResult(int32_t result) {
    board::gInitResult = result;
}

int BoardInitCalls() {
    return board::gInitCalls;
}

uint32_t BoardInitFlags() {
    return board::gInitFlags;
}

void BoardStartRealTimeThread() {
    if (board::gRealTimeThread.exchange(true)) return;
    HostScope hs;
    std::thread([] {
        NameHostThread("board-watch");
        // The firmware's own accesses and the kernel's device timers move the devices on while the
        // board's CPU runs; this covers only a CPU that has taken nothing for a second (it spins with
        // interrupts off without touching a device, or hangs in a handler), so that the devices and
        // the watchdog go on meanwhile. A round that starts late means the process itself did not
        // run (stopped, or starved by the host): the board thread then counts the time as slipped,
        // and the CPU is not judged until this thread has run on time for a second again.
        using Clock = std::chrono::steady_clock;
        constexpr auto kRound = std::chrono::milliseconds(100);
        constexpr auto kLate = std::chrono::milliseconds(5);
        constexpr auto kJudge = std::chrono::seconds(1);
        Clock::time_point next = Clock::now();
        Clock::time_point onTimeSince = next;
        for (;;) {
            next += kRound;
            std::this_thread::sleep_until(next);
            Clock::time_point woke = Clock::now();
            if (woke - next > kLate) {
                next = woke;
                onTimeSince = woke;
                continue;
            }
            if (woke - onTimeSince < kJudge || !BoardCpuStuck(1000000000ull)) continue;
            std::lock_guard<std::recursive_mutex> lock(board::Mu());
            board::TimePasses(NowNs());
        }
    }).detach();
}

}  // namespace host

extern "C" Board_STATUS Board_init(Board_initCfg cfg) {
    host::board::gInitCalls++;
    host::board::gInitFlags = cfg;
    // Module clocks and pin multiplexing need no work in the model: every device is clocked and
    // reachable from power-on.
    return host::board::gInitResult;
}
