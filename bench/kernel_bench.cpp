// Costs of the host kernel's basic operations, measured inside board tasks in real time:
// an interrupt taken while a task runs, a task switch through a semaphore, a BdPool Get+Put and a
// BdMail Post+Pend.
static const char _MODULE_[] = "../kernelbench";

#include <chrono>
#include <cstdio>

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
    std::fflush(stdout);
    gDone = true;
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
    host::RunUntil([] { return gDone; }, 600000);
    return gDone ? 0 : 1;
}
