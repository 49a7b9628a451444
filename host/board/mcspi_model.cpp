// Model of the chip's McSPI modules 2 and 4 as SPI slaves, channel 0, no FIFO: one word in each
// direction per transfer. A transfer shifts the transmit register out to the master and the master's
// byte into the receive register, and sets the receive-full status, which raises the module's
// interrupt while it is enabled. The byte the driver writes at an interrupt thus leaves on the
// master's next transfer; a transfer before any write carries the transmit register's reset value.
//
// The master here never overruns the slave: while the receive-full interrupt is enabled, the next
// transfer starts only once the handler has cleared the receive-full status. Transfers run in
// whichever thread finds the bus free: the master's thread when the bus is idle, the board's CPU (in
// the interrupt handler's status write) when the master's bytes are already queued, so a stream of
// bytes runs interrupt after interrupt without a thread switch per byte.
//
// A real master clocks at most one byte per 0.87 us, so the board's tasks run between interrupts.
// Here the master can keep the queue full for as long as it likes, and a chain of transfers in the
// interrupt handler would hold the board's CPU without end: no tick, no task, and the watchdog
// resets the board. So in real time a chain that has kept the bus busy for kMaxStreakNs leaves the
// bus idle for kYieldNs; the master's side (Clock, WaitAnswers) starts the next transfer after that.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <ti/csl/mcspi.h>

#include "host/kernel.h"
#include "host/mcspi.h"
#include "host/regs.h"

namespace host::mcspi {

namespace {

constexpr uint32_t kWindowSize = 0x400;
constexpr uint32_t kRingSize = kMaxInFlight;  // power of two
constexpr uint32_t kRingMask = kRingSize - 1;
static_assert((kRingSize & kRingMask) == 0, "ring size is a power of two");

// Longest time a chain of transfers may keep the board in its interrupt handler, and the pause that
// follows it, so that the board's tasks keep a share of the CPU under a saturating master.
constexpr int64_t kMaxStreakNs = 5000000;
constexpr int64_t kYieldNs = 250000;

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reset values of the registers the model keeps.
constexpr uint32_t kResetModulCtrl = MCSPI_MODULCTRL_MS;
constexpr uint32_t kResetChConf = 0x00060000u;
constexpr uint32_t kResetTx = 0x00000000u;

// One producer, one consumer; the consumer side may change threads when ownership of the bus
// passes through `bus` (acquire/release), so it stays single-consumer at any moment.
class Ring {
public:
    uint32_t Size() const { return tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire); }
    // Producer: appends what fits of `n` bytes, returns how many.
    size_t PushN(const uint8_t* data, size_t n) {
        uint32_t t = tail.load(std::memory_order_relaxed);
        size_t room = kRingSize - (t - head.load(std::memory_order_acquire));
        if (n > room) n = room;
        for (size_t i = 0; i < n; ++i) buf[(t + i) & kRingMask] = data[i];
        tail.store(t + (uint32_t)n, std::memory_order_release);
        return n;
    }
    void Push(uint8_t b) {
        uint32_t t = tail.load(std::memory_order_relaxed);
        buf[t & kRingMask] = b;
        tail.store(t + 1, std::memory_order_release);
    }
    // Consumer.
    bool Pop(uint8_t& b) {
        uint32_t h = head.load(std::memory_order_relaxed);
        if (h == tail.load(std::memory_order_acquire)) return false;
        b = buf[h & kRingMask];
        head.store(h + 1, std::memory_order_release);
        return true;
    }
    bool Empty() const { return head.load(std::memory_order_relaxed) == tail.load(std::memory_order_acquire); }
    std::atomic<uint32_t> head{0};
    std::atomic<uint32_t> tail{0};

private:
    uint8_t buf[kRingSize];
};

enum BusState : int {
    kIdle = 0,        // no transfer in progress; the next queued byte may start one
    kBusy = 1,        // a thread is transferring
    kWaitDriver = 2,  // a received word waits for the interrupt handler
};

class Module final : public host::RegisterDevice {
public:
    Module(uint32_t base, int irq) : irq_(irq) {
        ResetRegisters();
        host::MapRegisters(base, kWindowSize, this);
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
        default: return 0;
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
            // The handler is done with the word: the next queued byte transfers now. Only the board
            // leaves kWaitDriver, so no other thread can take the bus meanwhile.
            if ((value & MCSPI_INT_RX0_FULL) && bus_.load(std::memory_order_acquire) == kWaitDriver) {
                if (StreakOver()) {
                    // The board's tasks get their turn; the master's side resumes after the pause.
                    bus_.store(kIdle, std::memory_order_release);
                } else {
                    bus_.store(kBusy, std::memory_order_relaxed);
                    if (RunTransfers()) break;  // it raised the interrupt for the new word
                }
            }
            RaiseIfPending();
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
        default: break;
        }
    }

    size_t Clock(const uint8_t* data, size_t n) {
        size_t inFlight = in_.Size() + out_.Size();
        size_t room = kMaxInFlight > inFlight ? kMaxInFlight - inFlight : 0;
        if (n > room) n = room;
        n = in_.PushN(data, n);
        Pump();
        return n;
    }

    size_t TakeAnswers(uint8_t* out, size_t max) {
        size_t n = 0;
        while (n < max && out_.Pop(out[n])) ++n;
        return n;
    }

    size_t AnswersReady() const { return out_.Size(); }

    size_t WaitAnswers(size_t count, std::chrono::nanoseconds timeout) {
        // Short spin first: an answer usually follows within microseconds.
        for (int i = 0; i < 2000; ++i) {
            if (out_.Size() >= count) return out_.Size();
        }
        const int64_t deadline = SteadyNs() + timeout.count();
        for (;;) {
            Pump();  // resumes the bus after a pause the board took
            if (out_.Size() >= count) break;
            int64_t now = SteadyNs();
            if (now >= deadline) break;
            int64_t slice = deadline - now;
            int64_t resumeAt = resumeAtNs_.load(std::memory_order_relaxed);
            if (resumeAt > now && !in_.Empty()) slice = std::min(slice, resumeAt - now);
            std::unique_lock<std::mutex> lock(waitMu_);
            const uint32_t pauses = pauses_.load(std::memory_order_seq_cst);
            waitTarget_.store((uint32_t)count, std::memory_order_seq_cst);
            sleeping_.store(true, std::memory_order_seq_cst);
            std::atomic_thread_fence(std::memory_order_seq_cst);  // pairs with the fences in Transfer, Wake
            // Woken early also when the board pauses the bus: the pause's end is then the next moment.
            waitCv_.wait_for(lock, std::chrono::nanoseconds(slice),
                             [&] { return out_.Size() >= count || pauses_.load() != pauses; });
            sleeping_.store(false, std::memory_order_seq_cst);
            waitTarget_.store(UINT32_MAX, std::memory_order_relaxed);
        }
        return out_.Size();
    }

    uint64_t Transfers() const { return transfers_.load(std::memory_order_relaxed); }

    // A register read without its side effects.
    uint32_t Peek(uint32_t offset) {
        if (offset == MCSPI_RX(0)) return rx_.load(std::memory_order_relaxed);
        return Read32(offset);
    }

private:
    // The registers change only in the thread that holds the bus or in the board's CPU while the bus
    // waits for it, so a plain store serves where a chip would set or clear bits.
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

    void ReleaseDriverWait() {
        int expected = kWaitDriver;
        if (bus_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) Pump();
    }

    // Starts transfers when the bus is free; returns when the queue is empty or a word waits for the
    // interrupt handler.
    void Pump() {
        for (;;) {
            if (in_.Empty()) return;
            int expected = kIdle;
            if (!bus_.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) return;
            // Read after taking the bus, so a pause that the board began when it left the bus is seen.
            int64_t now = 0;
            if (host::KernelTimeMode() == host::TimeMode::Real) {
                now = SteadyNs();
                if (now < resumeAtNs_.load(std::memory_order_relaxed)) {  // the board's pause
                    bus_.store(kIdle, std::memory_order_release);
                    return;
                }
            }
            streakStartNs_ = now;
            if (RunTransfers()) return;
            if (in_.Size() == 0) return;
        }
    }

    // In the board's interrupt handler, with the bus waiting for it: whether the current chain of
    // transfers has held the bus long enough; if so the pause begins now.
    bool StreakOver() {
        if ((++chained_ & 63) != 0) return false;  // the clock is read every 64 transfers
        if (host::KernelTimeMode() != host::TimeMode::Real) return false;
        int64_t now = SteadyNs();
        if (now - streakStartNs_ < kMaxStreakNs) return false;
        resumeAtNs_.store(now + kYieldNs, std::memory_order_relaxed);
        pauses_.fetch_add(1, std::memory_order_seq_cst);
        WakeMaster();
        return true;
    }

    // With the bus held (kBusy). Returns true when it left the bus waiting for the driver, false when
    // it released the bus because nothing was queued.
    bool RunTransfers() {
        for (;;) {
            uint8_t b;
            if (!in_.Pop(b)) {
                bus_.store(kIdle, std::memory_order_release);
                return false;
            }
            Transfer(b);
            if (DriverWaits()) {
                bus_.store(kWaitDriver, std::memory_order_release);
                host::IrqRaise(irq_);
                return true;
            }
            RaiseIfPending();
        }
    }

    void Transfer(uint8_t b) {
        out_.Push((uint8_t)tx_.load(std::memory_order_relaxed));
        transfers_.store(transfers_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (ChannelEnabled()) {
            uint32_t stat = chstat_.load(std::memory_order_relaxed);
            uint32_t irq = MCSPI_INT_RX0_FULL | MCSPI_INT_EOW | MCSPI_INT_TX0_EMPTY;
            if (stat & MCSPI_CHSTAT_RXS) irq |= MCSPI_INT_RX0_OVERFLOW;
            if (stat & MCSPI_CHSTAT_TXS) irq |= MCSPI_INT_TX0_UNDERFLOW;  // the old word went out again
            rx_.store(b, std::memory_order_relaxed);
            Store(chstat_, stat | MCSPI_CHSTAT_RXS | MCSPI_CHSTAT_TXS | MCSPI_CHSTAT_EOT);
            Store(irqstatus_, irqstatus_.load(std::memory_order_relaxed) | irq);
        }
        // The master's thread waits at most for everything it queued: it is woken when the queue
        // runs empty, or earlier once its target has come.
        if (in_.Empty() || out_.Size() >= waitTarget_.load(std::memory_order_relaxed)) WakeMaster();
    }

    void WakeMaster() {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_relaxed) && sleeping_.exchange(false)) {
            std::lock_guard<std::mutex> lock(waitMu_);
            waitCv_.notify_all();
        }
    }

    const int irq_;
    std::atomic<uint32_t> sysconfig_, irqstatus_, irqenable_, modulctrl_, chconf_, chstat_, chctrl_, tx_, rx_;
    std::atomic<int> bus_{kIdle};
    // Written by the thread that takes the bus from idle, read by the board while the bus waits for
    // it (ordered by bus_).
    int64_t streakStartNs_ = 0;
    uint32_t chained_ = 0;  // transfers the board's handler started; only the board touches it
    std::atomic<int64_t> resumeAtNs_{0};
    std::atomic<uint32_t> pauses_{0};
    Ring in_;
    Ring out_;
    std::atomic<uint64_t> transfers_{0};
    std::mutex waitMu_;
    std::condition_variable waitCv_;
    std::atomic<bool> sleeping_{false};
    std::atomic<uint32_t> waitTarget_{UINT32_MAX};  // answers the sleeping master waits for
};

Module* Modules() {
    // Never destroyed: a binding's thread may still use its module while the process exits.
    static Module* modules = [] {
        host::HostScope hs;
        void* mem = ::operator new(sizeof(Module) * kNumModules);
        Module* m = static_cast<Module*>(mem);
        for (int i = 0; i < kNumModules; ++i) new (&m[i]) Module(kBaseAddr[i], kIrq[i]);
        return m;
    }();
    return modules;
}

Module& At(int index) {
    return Modules()[index];
}

// The windows exist before the firmware's first register access.
struct MapAtStart {
    MapAtStart() { Modules(); }
} gMapAtStart;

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

size_t WaitAnswers(int index, size_t count, std::chrono::nanoseconds timeout) {
    return At(index).WaitAnswers(count, timeout);
}

uint32_t PeekRegister(int index, uint32_t offset) {
    return At(index).Peek(offset);
}

uint64_t Transfers(int index) {
    return At(index).Transfers();
}

}  // namespace host::mcspi
