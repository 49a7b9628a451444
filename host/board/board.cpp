// The simulated board: device registration, the board library, the real-time thread.
#include <atomic>
#include <chrono>
#include <thread>

#include <ti/board/board.h>

#include "devices.h"
#include "host/board.h"
#include "host/kernel.h"

namespace host {
namespace wdt {
void Map();
}
namespace gpio {
void Map();
}
namespace uart {
void Map();
}
namespace ctrl {
void Map();
}
}  // namespace host

namespace host::board {

std::recursive_mutex& Mu() {
    static std::recursive_mutex* mu = new std::recursive_mutex;  // never destroyed: threads may outlive exit
    return *mu;
}

void EnsureDevices() {
    static std::once_flag once;
    std::call_once(once, [] {
        wdt::Map();
        gpio::Map();
        uart::Map();
        ctrl::Map();
    });
}

namespace {
// The device windows exist before any test body or firmware main runs.
struct MapAtStart {
    MapAtStart() { EnsureDevices(); }
} gMapAtStart;

std::atomic<int32_t> gInitResult{0};
std::atomic<int> gInitCalls{0};
std::atomic<uint32_t> gInitFlags{0};
std::atomic<bool> gRealTimeThread{false};
}  // namespace

void OnAccess(uint64_t nowNs) {
    wdt::CheckExpiry(nowNs);
}

bool CpuIrqMasked() {
    return host::InterruptsMasked();
}

uint32_t CpuTicks() {
    return host::TickCount();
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
        for (;;) {
            // The firmware's own accesses and the kernel's device timers move the devices on while
            // the board runs; this only covers a CPU that spins with interrupts off, so it need not
            // wake often (each host wake-up costs the idle board CPU time).
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::recursive_mutex> lock(board::Mu());
            uint64_t now = NowNs();
            uart::AdvanceAll(now);
            wdt::CheckExpiry(now);
        }
    }).detach();
}

}  // namespace host

extern "C" Board_STATUS Board_init(Board_initCfg cfg) {
    host::board::EnsureDevices();
    host::board::gInitCalls++;
    host::board::gInitFlags = cfg;
    // Module clocks and pin multiplexing need no work in the model: every device is clocked and
    // reachable from power-on.
    return host::board::gInitResult;
}
