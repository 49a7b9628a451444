// The device models as a bus sees them: an access that no register answers stops the program with
// a bus fault naming the access, the address and the model, instead of reading zeros; a host call
// about a device the board does not have is an error too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <time.h>

#include <hw_types.h>
#include <ti/csl/gpio.h>
#include <ti/csl/mcspi.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Task.h>

#include "host/board.h"
#include "host/kernel.h"
#include "host/mcspi.h"
#include "host/regs.h"
#include "host/rtc.h"

namespace {

struct ModelCase {
    const char* model;  // the name the fault line gives
    uint32_t base;
    uint32_t offset;  // inside the model's window, where it has no register
    uint32_t known;   // an offset it has: reading it must not fault
};

const ModelCase kModels[] = {
    {"uart0", 0x44E09000, 0xF00, 0x14},
    {"uart1", 0x48022000, 0xF00, 0x14},
    {"uart2", 0x48024000, 0x5C, 0x58},
    {"uart3", 0x481A6000, 0x24, 0x20},
    {"mcspi2", 0x481A2000, 0x3F0, 0x114},
    {"mcspi4", 0x48345000, 0x140, 0x13C},
    {"wdt1", 0x44E35000, 0x20, 0x34},
    {"gpio0", 0x44E07000, 0x200, 0x134},
    {"gpio5", 0x48322000, 0x198, 0x13C},
    {"rtc", 0x44E3E000, 0x3C, 0x44},
    {"ctrl", 0x44E10000, 0x62C, 0x650},
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.model;
}

constexpr uint32_t kGpio4 = 0x48320000;

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}
std::string ShortHex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

class ModelFaultTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelFaultTest, UnknownOffsetReadAborts) {
    const ModelCase& c = GetParam();
    (void)HW_RD_REG32(c.base + c.known);
    EXPECT_DEATH((void)HW_RD_REG32(c.base + c.offset), "host: bus fault: read32 of " + Hex(c.base + c.offset) + ": " +
                                                           c.model + " has no register at offset " +
                                                           ShortHex(c.offset) + "\n");
}

TEST_P(ModelFaultTest, UnknownOffsetWriteAborts) {
    const ModelCase& c = GetParam();
    EXPECT_DEATH(HW_WR_REG32(c.base + c.offset, 0x5A), "host: bus fault: write32 of " + Hex(c.base + c.offset) +
                                                           " \\(value 0x0000005A\\): " + c.model +
                                                           " has no register at offset " + ShortHex(c.offset) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Models, ModelFaultTest, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<ModelCase>& p) { return std::string(p.param.model); });

// Addresses between the models' windows: beyond a window's end, and where no device lies at all.
TEST(BusFaultTest, UnmappedAddressAborts) {
    for (uint32_t addr : {0x481A2400u, 0x44E0A000u, 0x00000000u, 0xFFFFFFFCu}) {
        EXPECT_DEATH((void)HW_RD_REG32(addr), "host: bus fault: read32 of " + Hex(addr) + ": no device maps it\n");
        EXPECT_DEATH(HW_WR_REG32(addr, 1),
                     "host: bus fault: write32 of " + Hex(addr) + " \\(value 0x00000001\\): no device maps it\n");
    }
}

// The control module's host calls know the same registers as its bus side.
TEST(BusFaultTest, ControlModuleHostAccessOfUnknownRegisterAborts) {
    EXPECT_EQ(host::ctrl::Read(0x634), 0x32585602u);
    EXPECT_DEATH(host::ctrl::Read(0x640), "ctrl has no register at offset 0x640");
    EXPECT_DEATH(host::ctrl::Write(0x600, 1), "ctrl has no register at offset 0x600");
}

// A UART, GPIO bank, McSPI module or GPIO pin the board lacks is named, not folded into one it
// has (the register-level GPIO calls name themselves and the module).
TEST(BadIndexTest, IndexOutsideTheBoardAborts) {
    host::uart::Receive(3, "x");                  // UART 3 exists
    EXPECT_EQ(host::mcspi::AnswersReady(1), 0u);  // and so does McSPI module 1
    GPIOPinWrite(kGpio4, 31, GPIO_PIN_HIGH);      // and pin 31
    struct Case {
        const char* call;
        void (*fn)();
        const char* text;
    };
    const Case cases[] = {
        {"uart::Receive(4)", [] { host::uart::Receive(4, "x"); }, "host: uart 4 does not exist \\(uart0 to uart3\\)"},
        {"uart::Sent(-1)", [] { (void)host::uart::Sent(-1); }, "host: uart -1 does not exist"},
        {"uart::Attach(7)", [] { host::uart::Attach(7, nullptr); }, "host: uart 7 does not exist"},
        {"gpio::SetInputLevel(6)", [] { host::gpio::SetInputLevel(6, 0, 1); },
         "host: gpio 6 does not exist \\(gpio0 to gpio5\\)"},
        {"mcspi::AnswersReady(7)", [] { (void)host::mcspi::AnswersReady(7); },
         "host: mcspi 7 does not exist \\(mcspi0 to mcspi1\\)"},
        {"mcspi::Clock(-1)", [] { (void)host::mcspi::Clock(-1, nullptr, 0); }, "host: mcspi -1 does not exist"},
        {"mcspi::TakeAnswers(2)", [] { (void)host::mcspi::TakeAnswers(2, nullptr, 0); },
         "host: mcspi 2 does not exist"},
        {"mcspi::Abandon(2)", [] { host::mcspi::Abandon(2); }, "host: mcspi 2 does not exist"},
        {"GPIODirModeSet(32)", [] { GPIODirModeSet(kGpio4, 32, GPIO_DIR_OUTPUT); },
         "host: GPIODirModeSet: the GPIO module at 0x48320000 has no pin 32 \\(pins 0 to 31\\)"},
        {"GPIOPinWrite(32)", [] { GPIOPinWrite(kGpio4, 32, GPIO_PIN_HIGH); },
         "host: GPIOPinWrite: the GPIO module at 0x48320000 has no pin 32"},
        {"GPIOPinRead2(255)", [] { (void)GPIOPinRead2(kGpio4, 255); },
         "host: GPIOPinRead2: the GPIO module at 0x48320000 has no pin 255"},
        {"GPIOPinOutValueRead(2^32-1)", [] { (void)GPIOPinOutValueRead(kGpio4, 0xFFFFFFFFu); },
         "host: GPIOPinOutValueRead: the GPIO module at 0x48320000 has no pin 4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_DEATH(c.fn(), c.text);
    }
}

// The board's CPU hangs with interrupts masked, reading the watchdog's counter (the fatal path's
// wait for the reset): the UARTs go on meanwhile, so what UART 0 holds leaves at the line's rate
// (115200 8N1, as the boot loader left it), long before the watchdog's reset.
TEST(HungCpuTest, UartsSendWhatTheyHoldWhileTheCpuPollsTheWatchdog) {
    struct Line : host::uart::Peer {
        std::string bytes;
        std::vector<uint64_t> at;
        void Transmit(uint8_t byte) override {
            bytes.push_back((char)byte);
            at.push_back(host::NowNs());
        }
    } line;
    host::KernelConfigure(host::TimeMode::Real);
    ASSERT_TRUE(host::InterruptsMasked());  // as before the kernel starts
    host::uart::Attach(0, &line);
    HW_WR_REG32(0x44E35000 + 0x10, 0x02);  // a soft reset starts the watchdog
    const std::string text = "\r\nFATAL ERROR: code= -1";
    const uint64_t start = host::NowNs();
    for (char c : text) HW_WR_REG32(0x44E09000, (uint8_t)c);  // into the transmit FIFO
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (line.bytes.size() < text.size() && std::chrono::steady_clock::now() < end) {
        (void)HW_RD_REG32(0x44E35000 + 0x28);
    }
    EXPECT_EQ(line.bytes, text);
    // Never faster than the line: byte k leaves no sooner than k + 1 character times after the start.
    const uint64_t charNs = 10ull * 1000000000ull * 16 * 26 / 48000000;
    for (size_t k = 0; k < line.at.size(); ++k) EXPECT_GE(line.at[k] - start, (k + 1) * charNs) << "byte " << k;

    // Waiting for its reset, the CPU leaves the host's CPU to others: over 0.2 s of polling, this
    // thread runs well under half of the time (a spinning poll would run all of it).
    auto cpuNs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
    };
    const int64_t cpu0 = cpuNs();
    const auto wall0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - wall0 < std::chrono::milliseconds(200)) {
        (void)HW_RD_REG32(0x44E35000 + 0x28);
    }
    const int64_t wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall0).count();
    EXPECT_LT(cpuNs() - cpu0, wallNs / 2);
    host::uart::Attach(0, nullptr);
}

// Registers the chip has and the model keeps as plain storage.
TEST(ModelRegisterTest, StorageRegistersKeepWhatIsWritten) {
    HW_WR_REG32(0x44E35000 + 0x10, 0x20);  // watchdog system configuration: emulation mode
    EXPECT_EQ(HW_RD_REG32(0x44E35000 + 0x10), 0x20u);
}

// ---- McSPI: transfers that fell due while the board's CPU took no interrupts ----

constexpr uint32_t kSpi = 0x481A2000;  // McSPI2
constexpr size_t kSpiBytes = 2000;
constexpr size_t kHeldOffBytes = 1000;  // byte times for which the CPU holds interrupts off

struct SpiRun {
    uint8_t rx;
    uint64_t chainNs;
};
std::vector<SpiRun> gSpiRuns;
size_t gRunsAtRestore = 0, gAnswersAtRestore = 0;
uint64_t gRestoreNs = 0;

// The driver's part: takes the word, answers it inverted on the next transfer.
void EchoIsr(uintptr_t) {
    uint8_t b = (uint8_t)McSPIReceiveData(kSpi, 0);
    gSpiRuns.push_back({b, host::IrqChainNs()});
    McSPITransmitData(kSpi, (uint8_t)~b, 0);
    McSPIIntStatusClear(kSpi, MCSPI_INT_RX0_FULL);
}

void HoldInterruptsOffForAThousandBytes(xdc_UArg, xdc_UArg) {
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    gRestoreNs = host::NowNs() + host::mcspi::LineNs(kHeldOffBytes) + 100;
    host::AdvanceTimeTo(gRestoreNs);
    ti_sysbios_hal_Hwi_restore(key);
    gRunsAtRestore = gSpiRuns.size();
    gAnswersAtRestore = host::mcspi::AnswersReady(0);
}

// The transfers that fell due meanwhile run back to back at the restore, as one chain: the handler
// once for each, in order, and exactly those whose line time has come, no more; the rest follow
// at their own moments.
TEST(McSpiModelTest, TransfersDueTogetherRunAsOneChainInOrder) {
    host::KernelConfigure(host::TimeMode::Virtual);
    gSpiRuns.reserve(kSpiBytes);
    McSPIReset(kSpi);
    McSPIChannelEnable(kSpi, 0);
    McSPIIntEnable(kSpi, MCSPI_INT_RX0_FULL);
    ASSERT_TRUE(host::IrqRegister(host::mcspi::kIrq[0], EchoIsr, 0));
    std::vector<uint8_t> out(kSpiBytes);
    for (size_t i = 0; i < out.size(); ++i) out[i] = (uint8_t)(i * 7 + 1);
    const uint64_t t0 = host::NowNs();
    ASSERT_EQ(host::mcspi::Clock(0, out.data(), out.size()), out.size());
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 3;
    ti_sysbios_knl_Task_create(HoldInterruptsOffForAThousandBytes, &p, nullptr);
    ASSERT_TRUE(host::RunUntil([] { return host::mcspi::AnswersReady(0) == kSpiBytes; }, 100));

    ASSERT_EQ(gSpiRuns.size(), kSpiBytes);
    const uint64_t chain = gSpiRuns[0].chainNs;
    EXPECT_GE(chain, gRestoreNs);
    EXPECT_LT(chain, gRestoreNs + host::mcspi::LineNs(1) - 100);
    size_t inChain = 0;
    for (size_t i = 0; i < kSpiBytes; ++i) {
        inChain += gSpiRuns[i].chainNs == chain;
        // Never before its line time: transfer i ends i + 1 byte times after the bytes were queued.
        ASSERT_GE(gSpiRuns[i].chainNs, t0 + host::mcspi::LineNs(i + 1)) << "transfer " << i;
    }
    EXPECT_EQ(inChain, kHeldOffBytes);
    EXPECT_EQ(gSpiRuns[kHeldOffBytes - 1].chainNs, chain);
    // What the chain's own work let fall due was taken before the task went on.
    EXPECT_GE(gRunsAtRestore, kHeldOffBytes);
    EXPECT_EQ(gAnswersAtRestore, gRunsAtRestore);
    std::vector<uint8_t> in(kSpiBytes);
    ASSERT_EQ(host::mcspi::TakeAnswers(0, in.data(), in.size()), kSpiBytes);
    EXPECT_EQ(in[0], 0u);  // the transmit register's reset value
    for (size_t i = 0; i < kSpiBytes; ++i) {
        ASSERT_EQ(gSpiRuns[i].rx, out[i]) << "transfer " << i;
        if (i > 0) {
            ASSERT_EQ(in[i], (uint8_t)~out[i - 1]) << "answer " << i;
        }
    }
}

}  // namespace
