// Model of GPIO banks 0 to 5 ("gpio0" to "gpio5"). Each bank has an output latch,
// an output-enable register (1 = input) and pad levels; every change of the level an output pin
// drives is recorded with the kernel's tick count: the last kTraceDepth changes in memory, all of
// them in the trace file when there is one.
#include <cstdio>
#include <vector>

#include <ti/csl/gpio.h>

#include "devices.h"
#include "gpio.h"
#include "host/board.h"
#include "host/kernel.h"
#include "model.h"

namespace host::gpio {

namespace {

struct Bank : RegisterDevice {
    int index = 0;
    uint32_t ctrl = 1;  // disabled at reset
    uint32_t oe = 0xFFFFFFFF;
    uint32_t dataout = 0;
    uint32_t inputs = 0;  // levels applied to the pads of input pins
    uint32_t sysconfig = 0;
    int enables = 0;

    uint32_t Pads() const { return (~oe & dataout) | (oe & inputs); }

    void Update(uint32_t oldOe, uint32_t oldOut);

    uint32_t Read32(uint32_t off) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        board::OnAccess(NowNs());
        switch (off) {
            case GPIO_SYSCONFIG: return sysconfig;
            case GPIO_SYSSTATUS: return 1;
            case GPIO_CTRL: return ctrl;
            case GPIO_OE: return oe;
            case GPIO_DATAIN: return Pads();
            case GPIO_DATAOUT:
            case GPIO_CLEARDATAOUT:
            case GPIO_SETDATAOUT: return dataout;
            default: UnknownRegister(this, Access::kRead, off);
        }
    }

    void Write32(uint32_t off, uint32_t v) override {
        std::lock_guard<std::recursive_mutex> lock(board::Mu());
        board::OnAccess(NowNs());
        uint32_t oldOe = oe, oldOut = dataout;
        switch (off) {
            case GPIO_SYSCONFIG: sysconfig = v; break;
            case GPIO_CTRL:
                if ((ctrl & 1) && !(v & 1)) enables++;
                ctrl = v;
                break;
            case GPIO_OE: oe = v; break;
            case GPIO_DATAOUT: dataout = v; break;
            case GPIO_CLEARDATAOUT: dataout &= ~v; break;
            case GPIO_SETDATAOUT: dataout |= v; break;
            case GPIO_SYSSTATUS:
            case GPIO_DATAIN: break;  // read-only
            default: UnknownRegister(this, Access::kWrite, off, v);
        }
        Update(oldOe, oldOut);
    }
};

struct State {
    Bank banks[kBanks];
    // A ring: the router toggles a test point for every message, so a record of every change
    // would grow for as long as the board routes.
    Event trace[kTraceDepth];
    size_t traced = 0;  // changes recorded since the start; the latest kTraceDepth are kept
    FILE* file = nullptr;
    State() {
        for (int i = 0; i < kBanks; ++i) banks[i].index = i;
    }
};

State& S() {
    static State* s = new State;
    return *s;
}

void Bank::Update(uint32_t oldOe, uint32_t oldOut) {
    uint32_t wasDriven = ~oldOe, driven = ~oe;
    // An output pin records a change when it starts being driven or its driven level flips.
    uint32_t changed = driven & (~wasDriven | (oldOut ^ dataout));
    if (!changed) return;
    State& s = S();
    uint32_t tick = board::CpuTicks();
    for (int pin = 0; pin < 32; ++pin) {
        if (!(changed & (1u << pin))) continue;
        int level = (dataout >> pin) & 1;
        s.trace[s.traced++ % kTraceDepth] = {tick, index, pin, level};
        if (s.file) {
            std::fprintf(s.file, "%u %d %d %d\n", tick, index, pin, level);
            std::fflush(s.file);
        }
    }
}

Bank& At(int bank) {
    return S().banks[board::CheckIndex("gpio", bank, kBanks)];
}

HOST_BOARD_MODEL("gpio0", kBankBase[0], kWindowSize, []() -> RegisterDevice& { return At(0); });
HOST_BOARD_MODEL("gpio1", kBankBase[1], kWindowSize, []() -> RegisterDevice& { return At(1); });
HOST_BOARD_MODEL("gpio2", kBankBase[2], kWindowSize, []() -> RegisterDevice& { return At(2); });
HOST_BOARD_MODEL("gpio3", kBankBase[3], kWindowSize, []() -> RegisterDevice& { return At(3); });
HOST_BOARD_MODEL("gpio4", kBankBase[4], kWindowSize, []() -> RegisterDevice& { return At(4); });
HOST_BOARD_MODEL("gpio5", kBankBase[5], kWindowSize, []() -> RegisterDevice& { return At(5); });

}  // namespace

std::vector<Event> Trace() {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    const State& s = S();
    std::vector<Event> out;
    for (size_t i = s.traced > kTraceDepth ? s.traced - kTraceDepth : 0; i < s.traced; ++i) {
        out.push_back(s.trace[i % kTraceDepth]);
    }
    return out;
}

void SetTraceFile(FILE* file) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    S().file = file;
}

bool IsOutput(int bank, int pin) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return !((At(bank).oe >> pin) & 1);
}

int PadLevel(int bank, int pin) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return (At(bank).Pads() >> pin) & 1;
}

void SetInputLevel(int bank, int pin, int level) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    Bank& b = At(bank);
    if (level) {
        b.inputs |= 1u << pin;
    } else {
        b.inputs &= ~(1u << pin);
    }
}

int EnableCount(int bank) {
    std::lock_guard<std::recursive_mutex> lock(board::Mu());
    return At(bank).enables;
}

}  // namespace host::gpio
