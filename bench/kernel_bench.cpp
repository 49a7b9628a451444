// Costs of the host kernel's basic operations, measured inside board tasks in real time:
// an interrupt taken while a task runs, a task switch through a semaphore, a BdPool Get+Put and a
// BdMail Post+Pend; and how late, in real time, a task readied by a tick or by an interrupt from
// another host thread runs on an idle board.
static const char _MODULE_[] = "../kernelbench";

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <ti/sysbios/knl/Semaphore.h>
#include <ti/sysbios/knl/Task.h>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "host/kernel.h"

namespace {

constexpr int kIrq = 40;
constexpr int kIrqRounds = 2000000;
constexpr int kSwitchRounds = 100000;
constexpr int kPoolRounds = 2000000;

volatile uint32_t gIsrCount = 0;
ti_sysbios_knl_Semaphore_Handle gPing, gPong;
bool gDone = false;

double NsSince(std::chrono::steady_clock::time_point t0, int n) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

void Isr(uintptr_t) {
    gIsrCount = gIsrCount + 1;
}

void Ponger(xdc_UArg, xdc_UArg) {
    for (;;) {
        ti_sysbios_knl_Semaphore_pend__E(gPing, ti_sysbios_BIOS_WAIT_FOREVER);
        ti_sysbios_knl_Semaphore_post__E(gPong);
    }
}

void Runner(xdc_UArg, xdc_UArg) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kIrqRounds; ++i) {
        host::IrqRaise(kIrq);
        host::Poll();
    }
    double irqNs = NsSince(t0, kIrqRounds);

    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSwitchRounds; ++i) {
        ti_sysbios_knl_Semaphore_post__E(gPing);  // switches to the ponger at once
        ti_sysbios_knl_Semaphore_pend__E(gPong, ti_sysbios_BIOS_WAIT_FOREVER);
    }
    double switchNs = NsSince(t0, 2 * kSwitchRounds);

    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPoolRounds; ++i) BdPool::Put(BdPool::Get());
    double poolNs = NsSince(t0, kPoolRounds);

    BD* bd = BdPool::Get();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPoolRounds; ++i) {
        BdMail::Post(bd);
        BdMail::Pend(&bd);
    }
    double mailNs = NsSince(t0, kPoolRounds);

    std::printf("interrupt taken while a task runs (raise + take): %8.1f ns   (target < 200 ns)\n", irqNs);
    std::printf("task switch through a semaphore:                  %8.1f ns   (target < 20000 ns)\n", switchNs);
    std::printf("BdPool::Get + BdPool::Put:                        %8.1f ns\n", poolNs);
    std::printf("BdMail::Post + BdMail::Pend (no switch):          %8.1f ns\n", mailNs);
    std::printf("interrupts taken: %u\n", (unsigned)gIsrCount);

    // Ticks: 1000 sleeps of one tick; each wake's moment within the 1 ms tick grid.
    std::vector<uint64_t> at;
    for (int i = 0; i < 1000; ++i) {
        ti_sysbios_knl_Task_sleep__E(1);
        at.push_back(host::NowNs());
    }
    uint64_t phase = UINT64_MAX;
    for (uint64_t t : at) phase = std::min(phase, t % 1000000);
    std::vector<double> tickUs;
    for (uint64_t t : at) tickUs.push_back((double)((t - phase) % 1000000) / 1000.0);
    std::sort(tickUs.begin(), tickUs.end());
    std::printf("task readied by a tick runs after:   median %7.1f us, 99th percentile %7.1f us (target < 1000 us)\n",
                tickUs[tickUs.size() / 2], tickUs[tickUs.size() * 99 / 100]);
    std::fflush(stdout);
    gDone = true;
}

ti_sysbios_knl_Semaphore_Handle gIrqSem;
std::atomic<int64_t> gRaisedNs{0};
std::vector<double> gIrqUs;

void IsrPost(uintptr_t) {
    ti_sysbios_knl_Semaphore_post__E(gIrqSem);
}

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Priority 1, below everything else: readied by the interrupt of another host thread.
void IrqWaiter(xdc_UArg, xdc_UArg) {
    for (;;) {
        ti_sysbios_knl_Semaphore_pend__E(gIrqSem, ti_sysbios_BIOS_WAIT_FOREVER);
        host::HostScope hs;
        gIrqUs.push_back((double)(SteadyNs() - gRaisedNs.load()) / 1000.0);
    }
}

}  // namespace

int main() {
    host::KernelConfigure(host::TimeMode::Real);
    host::IrqRegister(kIrq, Isr, 0);
    BdPool::Init();
    BdMail::Init();
    gPing = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    gPong = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 3;
    ti_sysbios_knl_Task_create(Ponger, &p, nullptr);
    p.priority = 2;
    ti_sysbios_knl_Task_create(Runner, &p, nullptr);
    gIrqSem = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    host::IrqRegister(kIrq + 1, IsrPost, 0);
    p.priority = 1;
    ti_sysbios_knl_Task_create(IrqWaiter, &p, nullptr);
    std::atomic<bool> raiserDone{false};
    std::thread raiser([&] {
        while (!gDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 500; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(1700));
            gRaisedNs = SteadyNs();
            host::IrqRaise(kIrq + 1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        raiserDone = true;
    });
    host::RunUntil([&] { return raiserDone.load(); }, 600000);
    raiser.join();
    std::sort(gIrqUs.begin(), gIrqUs.end());
    if (!gIrqUs.empty()) {
        std::printf("task readied by an interrupt of another host thread runs after: median %7.1f us, 99th percentile "
                    "%7.1f us (%zu of 500)\n",
                    gIrqUs[gIrqUs.size() / 2], gIrqUs[gIrqUs.size() * 99 / 100], gIrqUs.size());
    }
    std::fflush(stdout);
    return gDone ? 0 : 1;
}
