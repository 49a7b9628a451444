// Costs of the host kernel's basic operations, measured inside board tasks in real time, each beside
// a reference measured in the same run (a call of a function that is not inlined, a read of the
// host's clock): an interrupt taken while a task runs, a task switch through a semaphore, a BdPool
// Get+Put and a BdMail Post+Pend; how late a task readied by a tick runs, from the tick's due
// moment; and how late a task readied by an interrupt of another host thread runs, from the raise.
// Every sample of the latencies counts. Targets: an interrupt under 200 ns, a task switch under
// 1 us, and neither wake-up later than 1000 us (one tick) in any sample.
static const char _MODULE_[] = "../kernelbench";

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
#include "quantiles.h"
#include "verdicts.h"

namespace {

constexpr int kIrq = 40;
constexpr int kIrqRounds = 2000000;
constexpr int kSwitchRounds = 200000;
constexpr int kPoolRounds = 2000000;
constexpr int kRefRounds = 2000000;
constexpr int kTickSamples = 2000;
constexpr int kIrqSamples = 500;

volatile uint32_t gIsrCount = 0;
ti_sysbios_knl_Semaphore_Handle gPing, gPong;
std::atomic<bool> gDone{false};

double NsSince(std::chrono::steady_clock::time_point t0, int n) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
}

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

__attribute__((noinline)) void PlainCall(volatile uint32_t* p) {
    *p = *p + 1;
    asm volatile("" ::: "memory");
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

// The figures the verdicts judge, measured in the board's tasks, and the references beside them.
double gIrqNs = 0, gSwitchNs = 0, gCallNs = 0, gClockNs = 0;
std::vector<double> gTickLateUs;

void PrintSpread(const char* what, const std::vector<double>& us, const char* bound) {
    std::printf("%s %s us over %zu samples (%s)\n", what, gwbench::Quantiles(us).c_str(), us.size(), bound);
}

void Runner(xdc_UArg, xdc_UArg) {
    volatile uint32_t counter = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRefRounds; ++i) PlainCall(&counter);
    const double callNs = gCallNs = NsSince(t0, kRefRounds);
    t0 = std::chrono::steady_clock::now();
    int64_t sink = 0;
    for (int i = 0; i < kRefRounds; ++i) sink += SteadyNs();
    const double clockNs = gClockNs = NsSince(t0, kRefRounds);
    if (sink == 42) std::printf("!");

    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kIrqRounds; ++i) {
        host::IrqRaise(kIrq);
        host::Poll();
    }
    const double irqNs = gIrqNs = NsSince(t0, kIrqRounds);

    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kSwitchRounds; ++i) {
        ti_sysbios_knl_Semaphore_post__E(gPing);  // switches to the ponger at once
        ti_sysbios_knl_Semaphore_pend__E(gPong, ti_sysbios_BIOS_WAIT_FOREVER);
    }
    const double roundNs = NsSince(t0, kSwitchRounds);
    gSwitchNs = roundNs / 2;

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

    std::printf("reference: a function call %.1f ns, a read of the host's clock %.1f ns\n", callNs, clockNs);
    std::printf("interrupt taken while a task runs (raise + take):   %8.1f ns  (target < 200 ns)\n", irqNs);
    std::printf("task switch through a semaphore (half a round trip): %8.1f ns  (target < 1000 ns; a round trip, "
                "post + pend and back, %.1f ns)\n",
                roundNs / 2, roundNs);
    std::printf("BdPool::Get + BdPool::Put:                          %8.1f ns\n", poolNs);
    std::printf("BdMail::Post + BdMail::Pend (no switch):            %8.1f ns\n", mailNs);
    std::printf("interrupts taken: %u\n", (unsigned)gIsrCount);

    // Ticks: one-tick sleeps; each wake measured from the due moment of the tick that readied it.
    std::vector<double> lateUs;
    uint64_t slipBefore = host::BoardTimeSlippedNs();
    auto wall0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTickSamples; ++i) {
        ti_sysbios_knl_Task_sleep__E(1);
        uint64_t now = host::NowNs();
        uint64_t due = host::LastTickDueNs();
        host::HostScope hs;
        lateUs.push_back((double)(now - due) / 1000.0);
    }
    double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    {
        host::HostScope hs;
        PrintSpread("task readied by a tick runs after its due moment:", lateUs, "target: max < 1000 us, one tick");
        gTickLateUs = lateUs;
    }
    std::printf("  %d ticks took %.1f ms of wall time; board time slipped %.1f ms meanwhile\n", kTickSamples, wallMs,
                (double)(host::BoardTimeSlippedNs() - slipBefore) / 1e6);
    std::fflush(stdout);
    gDone = true;
}

ti_sysbios_knl_Semaphore_Handle gIrqSem;
std::atomic<int64_t> gRaisedNs{0};
std::atomic<int> gTaken{0};
std::vector<double> gIrqUs;

void IsrPost(uintptr_t) {
    ti_sysbios_knl_Semaphore_post__E(gIrqSem);
}

// Priority 1, below everything else: readied by the interrupt of another host thread.
void IrqWaiter(xdc_UArg, xdc_UArg) {
    for (;;) {
        ti_sysbios_knl_Semaphore_pend__E(gIrqSem, ti_sysbios_BIOS_WAIT_FOREVER);
        int64_t now = SteadyNs();
        {
            host::HostScope hs;
            gIrqUs.push_back((double)(now - gRaisedNs.load()) / 1000.0);
        }
        gTaken++;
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
        host::NameHostThread("raiser");
        while (!gDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // One raise at a time, each once the previous one was taken, so that every one is a sample.
        for (int i = 0; i < kIrqSamples; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(1700));
            gRaisedNs = SteadyNs();
            host::IrqRaise(kIrq + 1);
            while (gTaken.load() <= i) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        raiserDone = true;
    });
    host::RunUntil([&] { return raiserDone.load(); }, 600000);
    raiser.join();
    PrintSpread("task readied by an interrupt of another host thread runs after:", gIrqUs,
                "from the raise; bound: one wake-up of the idle board thread, target max < 1000 us");
    std::printf("board time slipped %.1f ms behind wall time in the whole run\n",
                (double)host::BoardTimeSlippedNs() / 1e6);
    gwbench::Verdicts verdicts;
    verdicts.Judge(gDone && gIrqNs < 200, "interrupt",
                   "raise + take %.1f ns (target: under 200 ns; reference: a function call %.1f ns, a read of the "
                   "host's clock %.1f ns)",
                   gIrqNs, gCallNs, gClockNs);
    verdicts.Judge(gDone && gSwitchNs < 1000, "task switch",
                   "%.1f ns (target: under 1000 ns; reference: a function call %.1f ns, a read of the host's clock "
                   "%.1f ns)",
                   gSwitchNs, gCallNs, gClockNs);
    const double tickMax = gwbench::Quantile(gTickLateUs, 1), irqMax = gwbench::Quantile(gIrqUs, 1);
    verdicts.Judge(gDone && !gTickLateUs.empty() && tickMax < 1000, "wake-up by a tick",
                   "the latest of %zu samples %.1f us after its due moment (target: under 1000 us)", gTickLateUs.size(),
                   tickMax);
    verdicts.Judge((int)gIrqUs.size() == kIrqSamples && irqMax < 1000, "wake-up by an interrupt of another thread",
                   "the latest of %zu samples %.1f us after the raise (target: under 1000 us)", gIrqUs.size(), irqMax);
    return verdicts.Finish();
}
