// Model of the chip's McSPI modules 2 and 4 ("mcspi2", "mcspi4") as SPI slaves, channel 0, no FIFO: one word in each
// direction per transfer. A transfer shifts the transmit register out to the master and the master's
// byte into the receive register, and sets the receive-full status, which raises the module's
// interrupt while it is enabled. The byte the driver writes at an interrupt thus leaves on the
// master's next transfer; a transfer before any write carries the transmit register's reset value.
//
// Everything here is timed in board time (the kernel's NowNs and device timers), never in host
// time. Transfers are device-timer events on the board's CPU, one byte time (at the hosts'
// 9.216 Mbit/s) apart: a transfer starts no earlier than the master queued its byte and no earlier
// than the one before ended, and ends one byte time after it starts. So n bytes queued at moment t
// complete no earlier than t plus their line time, whatever the master queues at once and however
// late the board's CPU takes a transfer or its interrupt. The master never overruns the slave:
// while the receive-full interrupt is enabled, the next transfer completes only once the handler
// has cleared the receive-full status.
//
// A real master is bound by its clock, and the board's handler costs CPU time. Both links share one
// budget: their interrupt work (handlers and transfers, at their cost on the board thread's CPU)
// may take at most 45 % of the board's CPU, with a burst allowance of 0.5 ms, so no 10 ms ever
// gives them more than half. When the host machine is slower than the line (a sanitizer build, a
// loaded machine), the budget moves the next transfer later: the links run slower, never the
// board's tasks.
//
// One ring per module holds the master's bytes and, in the same slots, their answers: the master
// writes bytes at `tail`, the board transfers the byte at `done` and leaves its answer in the slot,
// the master takes answers at `taken`. A second ring holds the moment each byte was queued.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

#include <ti/csl/mcspi.h>

#include "mcspi.h"

#include "devices.h"
#include "host/kernel.h"
#include "host/mcspi.h"
#include "host/regs.h"
#include "model.h"

namespace host::mcspi {

namespace {

constexpr uint32_t kRingSize = kMaxInFlight;  // power of two
constexpr uint32_t kRingMask = kRingSize - 1;
static_assert((kRingSize & kRingMask) == 0, "ring size is a power of two");

// The shared budget of both links' interrupt work: its share of the board's CPU in percent and
// its burst allowance (45 % of 10 ms plus 0.5 ms is half of 10 ms).
constexpr int64_t kBudgetPercent = 45;
constexpr int64_t kBurstNs = 500000;
// In real time, transfers with more bytes queued behind them may be noticed by an idle CPU up to
// this late, so that a stream costs one host wake-up per batch instead of one per byte: one tick, so
// that a board that wakes for its ticks anyway wakes no more often for a stream. A running CPU
// takes every transfer that is due at its next interruption point, so the firmware's passes over
// its rings see every byte that is due when they start.
constexpr uint64_t kBatchNs = 1000000;
// A transfer the board takes late is still counted at its moment on the schedule, so that a stream
// keeps its line rate while the board takes its transfers in batches and while the host machine
// holds the board thread off for a while; but the schedule falls back no more than this behind the
// board's time: what is lost beyond it stays lost. The transfers made up at once are interrupt work
// like any other, within the budget above.
constexpr uint64_t kMaxLagNs = 5000000;
// A long stream moves its schedule's anchor up after this many transfers, by a multiple of 18
// transfers (a whole number of nanoseconds), so that the offsets stay small and the rate exact.
constexpr uint32_t kMaxScheduleSpan = 1u << 24;

// Reset values of the registers the model keeps.
constexpr uint32_t kResetModulCtrl = MCSPI_MODULCTRL_MS;
constexpr uint32_t kResetChConf = 0x00060000u;
constexpr uint32_t kResetTx = 0x00000000u;

enum BusState : int {
    kIdle = 0,        // no transfer scheduled; the master's next byte schedules one
    kScheduled = 1,   // the module's timer is armed for the next transfer
    kWaitDriver = 2,  // a received word waits for the interrupt handler
};

// The budget, touched only on the board's CPU. The kernel counts interrupt work in chains, each
// at its cost on the board thread's CPU (wall time it was held off in the middle of a chain is not
// counted), and tokens accrue with board time, which goes on while the host machine holds the
// board thread off for up to the replay window: after such a hold-off the links make up what came
// due meanwhile, within the budget. It is looked at once per chain of interrupts (keyed by the
// chain's board time): from then on each transfer of the chain takes its share, the recent cost
// of one transfer, from what was left, a subtraction.
struct Budget {
    int64_t tokens = kBurstNs;
    uint64_t lastNs = 0;
    uint64_t lastWork = 0;
    uint64_t lastTransfers = 0;
    uint64_t transfers = 0;         // both links', made so far
    uint64_t chainNs = UINT64_MAX;  // the chain of the last look
    int64_t left = 0;               // tokens left in that chain
    int64_t costNs = 150;           // one transfer's interrupt work, recent

    static uint64_t Work() {
        uint64_t work = 0;
        for (int irq : kIrq) work += host::IrqTimeNs(irq);
        return work;
    }

    // The earliest moment at which the transfer the links are at may be made (0: now, and it is
    // counted against the budget).
    uint64_t ReadyAt(uint64_t now) {
        if (now != chainNs) Look(now);
        if (left >= 0) {
            left -= costNs;
            return 0;
        }
        return now + (uint64_t)(-left * 100 / kBudgetPercent);
    }

    void Look(uint64_t now) {
        uint64_t work = Work();
        if (transfers > lastTransfers && work > lastWork) {
            int64_t cost = (int64_t)((work - lastWork) / (transfers - lastTransfers));
            costNs = std::max<int64_t>(1, costNs - costNs / 8 + cost / 8);
        }
        if (now > lastNs) tokens += (int64_t)(now - lastNs) * kBudgetPercent / 100;
        lastNs = std::max(lastNs, now);
        tokens = std::min(tokens, kBurstNs) - (int64_t)(work - lastWork);
        lastWork = work;
        lastTransfers = transfers;
        chainNs = now;
        left = tokens;
    }
};
Budget gBudget;

class Module final : public host::RegisterDevice {
public:
    explicit Module(int irq) : irq_(irq) {
        ResetRegisters();
        timer_ = host::TimerCreate(OnTimer, (uintptr_t)this, irq);
    }

    uint32_t Read32(uint32_t offset) override {
        switch (offset) {
            case MCSPI_SYSCONFIG: return sysconfig_.load(std::memory_order_relaxed);
            case MCSPI_SYSSTATUS: return MCSPI_SYSSTATUS_RESETDONE;
            case MCSPI_IRQSTATUS: return irqstatus_.load(std::memory_order_relaxed);
            case MCSPI_IRQENABLE: return irqenable_.load(std::memory_order_relaxed);
            case MCSPI_MODULCTRL: return modulctrl_.load(std::memory_order_relaxed);
            case MCSPI_CHCONF(0): return chconf_.load(std::memory_order_relaxed);
            case MCSPI_CHSTAT(0): return chstat_.load(std::memory_order_relaxed);
            case MCSPI_CHCTRL(0): return chctrl_.load(std::memory_order_relaxed);
            case MCSPI_TX(0): return tx_.load(std::memory_order_relaxed);
            case MCSPI_RX(0):
                Store(chstat_, chstat_.load(std::memory_order_relaxed) & ~MCSPI_CHSTAT_RXS);
                return rx_.load(std::memory_order_relaxed);
            default: host::UnknownRegister(this, host::Access::kRead, offset);
        }
    }

    void Write32(uint32_t offset, uint32_t value) override {
        switch (offset) {
            case MCSPI_SYSCONFIG:
                if (value & MCSPI_SYSCONFIG_SOFTRESET) {
                    ResetRegisters();
                    ReleaseDriverWait();
                } else {
                    sysconfig_.store(value, std::memory_order_relaxed);
                }
                break;
            case MCSPI_IRQSTATUS:
                Store(irqstatus_, irqstatus_.load(std::memory_order_relaxed) & ~value);
                // The handler is done with the word: the next transfer may complete (and then
                // raises what it set).
                if (!(value & MCSPI_INT_RX0_FULL) || !ReleaseDriverWait()) RaiseIfPending();
                break;
            case MCSPI_IRQENABLE:
                irqenable_.store(value, std::memory_order_relaxed);
                if (!DriverWaits()) ReleaseDriverWait();
                RaiseIfPending();
                break;
            case MCSPI_MODULCTRL: modulctrl_.store(value, std::memory_order_relaxed); break;
            case MCSPI_CHCONF(0): chconf_.store(value, std::memory_order_relaxed); break;
            case MCSPI_CHCTRL(0):
                chctrl_.store(value, std::memory_order_relaxed);
                if (!DriverWaits()) ReleaseDriverWait();
                break;
            case MCSPI_TX(0):
                tx_.store(value, std::memory_order_relaxed);
                Store(chstat_, chstat_.load(std::memory_order_relaxed) & ~MCSPI_CHSTAT_TXS);
                break;
            default: host::UnknownRegister(this, host::Access::kWrite, offset, value);
        }
    }

    // ---- the master's side ----

    size_t Clock(const uint8_t* data, size_t n) {
        uint32_t t = tail_.load(std::memory_order_relaxed);
        size_t room = kRingSize - (t - Lowest());
        if (n > room) n = room;
        if (n == 0) return 0;
        for (size_t i = 0; i < n; ++i) slots_[(t + i) & kRingMask] = data[i];
        // One record for the bytes queued at once, in the slot of the first.
        queuedNs_[t & kRingMask] = host::NowNs();
        queuedLen_[t & kRingMask] = (uint32_t)n;
        tail_.store(t + (uint32_t)n, std::memory_order_seq_cst);
        if (n > 0) Kick();
        return n;
    }

    size_t TakeAnswers(uint8_t* out, size_t max) {
        size_t n = AnswersReady();
        if (n > max) n = max;
        uint32_t tk = taken_.load(std::memory_order_relaxed);
        for (size_t i = 0; i < n; ++i) out[i] = slots_[(tk + i) & kRingMask];
        taken_.store(tk + (uint32_t)n, std::memory_order_seq_cst);
        return n;
    }

    size_t AnswersReady() const {
        int32_t n = (int32_t)(done_.load(std::memory_order_acquire) - taken_.load(std::memory_order_relaxed));
        return n > 0 ? (size_t)n : 0;
    }

    void SetWake(WakeFn fn, uintptr_t arg) {
        wakeArg_.store(arg, std::memory_order_relaxed);
        wakeFn_.store(fn, std::memory_order_seq_cst);
    }

    bool WakeWhen(size_t count) {
        uint32_t want = (uint32_t)std::min<size_t>(std::max<size_t>(count, 1), kRingSize);
        wantCount_.store(want, std::memory_order_seq_cst);
        if (!Satisfied(want)) return false;
        // Satisfied already; if the board has just taken the request, its call comes as well.
        wantCount_.store(0, std::memory_order_seq_cst);
        return true;
    }

    void Abandon() {
        uint32_t t = tail_.load(std::memory_order_relaxed);
        cut_.store(t, std::memory_order_seq_cst);
        taken_.store(t, std::memory_order_seq_cst);
    }

    uint64_t Transfers() const { return transfers_.load(std::memory_order_relaxed); }

    // A register read without its side effects.
    uint32_t Peek(uint32_t offset) {
        if (offset == MCSPI_RX(0)) return rx_.load(std::memory_order_relaxed);
        return Read32(offset);
    }

private:
    // The registers change only on the board's CPU (register accesses and the transfers, which
    // are timer events there), so a plain store serves where a chip would set or clear bits.
    static void Store(std::atomic<uint32_t>& reg, uint32_t value) { reg.store(value, std::memory_order_relaxed); }

    void ResetRegisters() {
        sysconfig_.store(0, std::memory_order_relaxed);
        irqstatus_.store(0, std::memory_order_relaxed);
        irqenable_.store(0, std::memory_order_relaxed);
        modulctrl_.store(kResetModulCtrl, std::memory_order_relaxed);
        chconf_.store(kResetChConf, std::memory_order_relaxed);
        chstat_.store(MCSPI_CHSTAT_TXS, std::memory_order_relaxed);
        chctrl_.store(0, std::memory_order_relaxed);
        tx_.store(kResetTx, std::memory_order_relaxed);
        rx_.store(0, std::memory_order_relaxed);
    }

    bool ChannelEnabled() const { return (chctrl_.load(std::memory_order_relaxed) & MCSPI_CHCTRL_EN) != 0; }
    bool DriverWaits() const {
        return ChannelEnabled() && (irqenable_.load(std::memory_order_relaxed) & MCSPI_INT_RX0_FULL) != 0;
    }

    void RaiseIfPending() {
        if (irqstatus_.load(std::memory_order_relaxed) & irqenable_.load(std::memory_order_relaxed)) {
            host::IrqRaise(irq_);
        }
    }

    // The oldest slot still in use: answers not taken, or (after Abandon) bytes not yet skipped.
    uint32_t Lowest() const {
        uint32_t tk = taken_.load(std::memory_order_seq_cst);
        uint32_t d = done_.load(std::memory_order_seq_cst);
        return (int32_t)(d - tk) < 0 ? d : tk;
    }

    bool Satisfied(uint32_t count) const {
        uint32_t d = done_.load(std::memory_order_seq_cst);
        int32_t ready = (int32_t)(d - taken_.load(std::memory_order_seq_cst));
        return ready > 0 && ((uint32_t)ready >= count || d == tail_.load(std::memory_order_seq_cst));
    }

    // Master side: bytes wait on an idle bus, so the first of them is scheduled from here: it
    // starts once it is queued and the line is free.
    void Kick() {
        int expected = kIdle;
        if (!bus_.compare_exchange_strong(expected, kScheduled)) return;
        uint32_t d = done_.load(std::memory_order_relaxed);
        Anchor(d, std::max(lastDueNs_.load(std::memory_order_relaxed), queuedNs_[d & kRingMask]));
        Arm(d);
    }

    // How late an idle CPU may notice transfer `index`: never later than the last queued byte is due,
    // so that the master's last answer comes on time.
    uint64_t Slack(uint32_t index) const {
        uint32_t behind = tail_.load(std::memory_order_acquire) - index - 1;
        return std::min<uint64_t>(kBatchNs, LineNs(behind));
    }

    // The schedule: transfer `index` starts at `startNs`, each later one where the one before ends.
    void Anchor(uint32_t index, uint64_t startNs) {
        anchorNs_.store(startNs, std::memory_order_relaxed);
        anchorIndex_.store(index, std::memory_order_relaxed);
    }

    // The moment transfer `index` ends on the schedule.
    uint64_t Due(uint32_t index) const {
        return anchorNs_.load(std::memory_order_relaxed) +
               LineNs(index - anchorIndex_.load(std::memory_order_relaxed) + 1);
    }

    void Arm(uint32_t index) { host::TimerSet(timer_, Due(index), Slack(index)); }

    // Board side: the bus goes on after a transfer (and its handler, where the driver waits for it),
    // or at the timer event of the transfer at `done`. In interrupt context, a transfer that was due
    // by the chain's moment (IrqChainNs) completes at once, as its timer event would in that chain,
    // and so do the ones after it while they are due and no handler has a word to take first: a
    // stream the board takes late costs no clock read and no timer per transfer. A transfer that
    // is not due yet gets the timer, which the kernel finds due at the chain's end or later.
    // Returns whether a transfer completed.
    bool Proceed() {
        const bool isr = host::InIsr();
        const uint64_t now = host::IrqChainNs();
        bool completed = false;
        for (;;) {
            uint32_t d = done_.load(std::memory_order_relaxed);
            // Bytes of a master that left are not clocked; the next master's bytes start on a
            // schedule of their own.
            uint32_t cut = cut_.load(std::memory_order_acquire);
            if ((int32_t)(cut - d) > 0) {
                d = cut;
                batchEnd_ = cut;  // the next master's first bytes start a record there
                done_.store(d, std::memory_order_seq_cst);
                // The next master may be waiting for the room its predecessor's bytes held.
                WakeFn fn = wakeFn_.load(std::memory_order_acquire);
                if (fn) fn(wakeArg_.load(std::memory_order_relaxed));
            }
            if (tail_.load(std::memory_order_acquire) == d) {
                bus_.store(kIdle, std::memory_order_seq_cst);
                // The master may have queued a byte meanwhile and found the bus still busy.
                if (tail_.load(std::memory_order_seq_cst) != d) Kick();
                WakeMaster();
                return completed;
            }
            uint32_t span = d - anchorIndex_.load(std::memory_order_relaxed);
            if (span > kMaxScheduleSpan) {
                uint32_t k = span / 18 * 18;
                Anchor(anchorIndex_.load(std::memory_order_relaxed) + k,
                       anchorNs_.load(std::memory_order_relaxed) + LineNs(k));
            }
            // A byte the master queued after the line ran dry starts when it was queued, not where
            // the old schedule would have put it.
            if ((int32_t)(d - batchEnd_) >= 0) {
                batchNs_ = queuedNs_[d & kRingMask];
                batchEnd_ = d + queuedLen_[d & kRingMask];
            }
            uint64_t start = std::max(lastDueNs_.load(std::memory_order_relaxed), batchNs_);
            if (Due(d) < start + LineNs(1)) Anchor(d, start);
            uint64_t due = Due(d);
            if (due > now || !isr) {
                if (due + kMaxLagNs < now) Anchor(d, now - kMaxLagNs - LineNs(1));
                Arm(d);
                WakeMaster();
                return completed;
            }
            uint64_t ready = gBudget.ReadyAt(now);
            if (ready > due || due + kMaxLagNs < now) {
                // Later only: both moments lie past the end of the schedule's next transfer.
                Anchor(d, std::max(ready, now > kMaxLagNs ? now - kMaxLagNs : 0) - LineNs(1));
                if (Due(d) > now) {
                    Arm(d);
                    WakeMaster();
                    return completed;
                }
            }
            completed = true;
            if (Complete(d)) return true;
        }
    }

    // Returns whether a transfer completed (its interrupt status raised as it should be).
    bool ReleaseDriverWait() {
        // Only the board's CPU leaves this state (the master acts on an idle bus only).
        if (bus_.load(std::memory_order_relaxed) != kWaitDriver) return false;
        bus_.store(kScheduled, std::memory_order_relaxed);
        return Proceed();
    }

    static void OnTimer(uintptr_t arg) {
        Module* m = reinterpret_cast<Module*>(arg);
        if (m->bus_.load(std::memory_order_acquire) != kScheduled) return;
        m->Proceed();
    }

    // Board side: the master is woken once the answers it asked for wait. Each transfer publishes
    // its answer with a plain release and looks at the request; where the board leaves the stream
    // (a timer armed, the bus idle) it publishes the count again in the single order of the
    // master's request and look, so a request made while the board completed its last transfers
    // is seen there at the latest.
    void WakeMaster() {
        done_.store(done_.load(std::memory_order_relaxed), std::memory_order_seq_cst);
        WakeMasterIfAsked();
    }

    void WakeMasterIfAsked() {
        uint32_t want = wantCount_.load(std::memory_order_seq_cst);
        if (want == 0 || !Satisfied(want) || wantCount_.exchange(0, std::memory_order_seq_cst) == 0) return;
        WakeFn fn = wakeFn_.load(std::memory_order_acquire);
        if (fn) fn(wakeArg_.load(std::memory_order_relaxed));
    }

    // Transfer `d` completes now, on the board's CPU. Returns whether the driver takes the word
    // before the next transfer (its interrupt is raised).
    bool Complete(uint32_t d) {
        uint64_t dueNs = Due(d);
        uint8_t b = slots_[d & kRingMask];
        slots_[d & kRingMask] = (uint8_t)tx_.load(std::memory_order_relaxed);
        lastDueNs_.store(dueNs, std::memory_order_relaxed);
        transfers_.store(transfers_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        ++gBudget.transfers;
        if (ChannelEnabled()) {
            uint32_t stat = chstat_.load(std::memory_order_relaxed);
            uint32_t irq = MCSPI_INT_RX0_FULL | MCSPI_INT_EOW | MCSPI_INT_TX0_EMPTY;
            if (stat & MCSPI_CHSTAT_RXS) irq |= MCSPI_INT_RX0_OVERFLOW;
            if (stat & MCSPI_CHSTAT_TXS) irq |= MCSPI_INT_TX0_UNDERFLOW;  // the old word went out again
            rx_.store(b, std::memory_order_relaxed);
            Store(chstat_, stat | MCSPI_CHSTAT_RXS | MCSPI_CHSTAT_TXS | MCSPI_CHSTAT_EOT);
            Store(irqstatus_, irqstatus_.load(std::memory_order_relaxed) | irq);
        }
        done_.store(d + 1, std::memory_order_release);
        WakeMasterIfAsked();
        if (DriverWaits()) {
            bus_.store(kWaitDriver, std::memory_order_relaxed);
            host::IrqRaise(irq_);
            return true;
        }
        RaiseIfPending();
        return false;
    }

    const int irq_;
    int timer_ = -1;
    std::atomic<uint32_t> sysconfig_, irqstatus_, irqenable_, modulctrl_, chconf_, chstat_, chctrl_, tx_, rx_;
    std::atomic<int> bus_{kIdle};
    // The line-rate schedule: transfer `anchorIndex_` starts at `anchorNs_`, each later one where
    // the one before ends; `lastDueNs_` is where the last transfer ended.
    std::atomic<uint64_t> anchorNs_{0};
    std::atomic<uint32_t> anchorIndex_{0};
    std::atomic<uint64_t> lastDueNs_{0};
    uint8_t slots_[kRingSize];
    // When the master queued bytes, and how many at once: one record in the slot of the first
    // (the board reads it once per batch, not once per byte). The board keeps the record of the
    // batch it is in: its time and where it ends.
    uint64_t queuedNs_[kRingSize];
    uint32_t queuedLen_[kRingSize];
    uint64_t batchNs_ = 0;
    uint32_t batchEnd_ = 0;
    std::atomic<uint32_t> tail_{0}, done_{0}, taken_{0}, cut_{0};
    std::atomic<uint64_t> transfers_{0};
    // The master's wake-up: asked for (the answers it waits for) in `wantCount_`, 0 when not asked.
    std::atomic<WakeFn> wakeFn_{nullptr};
    std::atomic<uintptr_t> wakeArg_{0};
    std::atomic<uint32_t> wantCount_{0};
};

Module* Modules() {
    // Never destroyed: a binding's thread may still use its module while the process exits.
    static Module* modules = [] {
        host::HostScope hs;
        void* mem = ::operator new(sizeof(Module) * kNumModules);
        Module* m = static_cast<Module*>(mem);
        for (int i = 0; i < kNumModules; ++i) new (&m[i]) Module(kIrq[i]);
        return m;
    }();
    return modules;
}

Module& At(int index) {
    return Modules()[board::CheckIndex("mcspi", index, kNumModules)];
}

HOST_BOARD_MODEL("mcspi2", kBaseAddr[0], kWindowSize, []() -> host::RegisterDevice& { return At(0); });
HOST_BOARD_MODEL("mcspi4", kBaseAddr[1], kWindowSize, []() -> host::RegisterDevice& { return At(1); });

}  // namespace

void EnsureModules() {
    Modules();
}

size_t Clock(int index, const uint8_t* data, size_t n) {
    return At(index).Clock(data, n);
}

size_t TakeAnswers(int index, uint8_t* out, size_t max) {
    return At(index).TakeAnswers(out, max);
}

size_t AnswersReady(int index) {
    return At(index).AnswersReady();
}

void SetWake(int index, WakeFn fn, uintptr_t arg) {
    At(index).SetWake(fn, arg);
}

bool WakeWhen(int index, size_t count) {
    return At(index).WakeWhen(count);
}

void Abandon(int index) {
    At(index).Abandon();
}

uint32_t PeekRegister(int index, uint32_t offset) {
    return At(index).Peek(offset);
}

uint64_t Transfers(int index) {
    return At(index).Transfers();
}

}  // namespace host::mcspi
