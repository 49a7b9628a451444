// The UART driver over the simulated UARTs.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <ti/sysbios/knl/Task.h>

#include "board_support.h"
#include "host/board.h"
#include "host/kernel.h"
#include "uartdrvapl.h"

namespace {

class FakeProtocol : public IProtocol {
public:
    std::deque<uint8_t> tx;
    std::string rx;
    int txCalls = 0;

    void EnableLog() override {}
    ERROR_CODES_E Send(BD*) override { return EC_FAIL; }
    void ResetStats() override {}
    void GetStats(uint8_t*) override {}
    void RxDataHandler(uint8_t data) override { rx.push_back((char)data); }
    ERROR_CODES_E TxDataHandler(uint8_t& data) override {
        txCalls++;
        if (tx.empty()) return EC_FAIL;
        data = tx.front();
        tx.pop_front();
        return EC_SUCCESS;
    }
};

UARTDRV_CONFIG_T Cfg(uint32_t uart, uint32_t standard, uint32_t baud, IProtocol* p, uint32_t parity = 0) {
    return UARTDRV_CONFIG_T{uart, standard, baud, 3, 0, parity, p};
}

UARTDRV_STATS_T Stats(UartDrv& d) {
    uint8_t raw[sizeof(UARTDRV_STATS_T)];
    d.GetStats(raw);
    UARTDRV_STATS_T s;
    memcpy(&s, raw, sizeof(s));
    return s;
}

class UartDrvTest : public ::testing::Test {
protected:
    void SetUp() override { host::KernelConfigure(host::TimeMode::Virtual); }
    FakeProtocol prot;
};

struct PeriodCase {
    uint32_t baud;
    uint32_t ticks;
    uint32_t divisor;
};

void PrintTo(const PeriodCase& c, std::ostream* os) {
    *os << c.baud;
}

class UartDrvPeriodTest : public UartDrvTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(UartDrvPeriodTest, TaskPeriodAndDivisorFollowTheRate) {
    const PeriodCase& c = GetParam();
    UartDrv drv(Cfg(1, UART_STANDARD_RS232, c.baud, &prot, 0x18));
    EXPECT_EQ(host::uart::Divisor(1), c.divisor);
    host::uart::Format f = host::uart::LineFormat(1);
    EXPECT_TRUE(f.enabled);
    EXPECT_EQ(f.dataBits, 8);
    EXPECT_EQ(f.parity, 'E');
    EXPECT_EQ(f.stopBits, 1);

    host::RunFor(1);
    prot.txCalls = 0;
    host::RunFor(c.ticks * 10);
    EXPECT_EQ((uint32_t)prot.txCalls, 10u);

    bool found = false;
    for (const host::TaskInfo& t : host::TaskList()) {
        if (t.name != "uartdrv") continue;
        found = true;
        EXPECT_EQ(t.priority, 9);
        EXPECT_EQ(t.stackSize, 8192u);
    }
    EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(Rates, UartDrvPeriodTest,
                         ::testing::Values(PeriodCase{19200, 8, 156}, PeriodCase{19201, 2, 156},
                                           PeriodCase{9600, 8, 312}, PeriodCase{115200, 2, 26}));

struct RxByte {
    uint8_t byte;
    uint32_t errors;
};

struct LineErrorCase {
    const char* name;
    uint32_t baud;
    std::vector<RxByte> bytes;
    int repeatFirst;  // sends the first byte this many times in all
    std::string delivered;
    uint32_t recvd, brk, framing, parity, overrun;
};

void PrintTo(const LineErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class UartDrvLineErrorTest : public UartDrvTest, public ::testing::WithParamInterface<LineErrorCase> {};

TEST_P(UartDrvLineErrorTest, EachBadByteIsDroppedAndCountedOnce) {
    using namespace host::uart;
    const LineErrorCase& c = GetParam();
    UartDrv drv(Cfg(2, UART_STANDARD_RS232, c.baud, &prot));
    for (int i = 1; i < c.repeatFirst; ++i) Receive(2, c.bytes[0].byte, c.bytes[0].errors);
    for (const RxByte& b : c.bytes) Receive(2, b.byte, b.errors);
    host::RunFor(20);
    EXPECT_EQ(prot.rx, c.delivered);
    UARTDRV_STATS_T s = Stats(drv);
    EXPECT_EQ(s.numOfBytesRecvd, c.recvd);
    EXPECT_EQ(s.numOfBreakDetectedErrors, c.brk);
    EXPECT_EQ(s.numOfFramingErrors, c.framing);
    EXPECT_EQ(s.numOfParityErrors, c.parity);
    EXPECT_EQ(s.numOfOverrunErrors, c.overrun);
    EXPECT_EQ(s.numOfRecvTimeoutErrors, 0u);
    drv.ResetStats();
    uint32_t words[7];
    drv.GetStats(reinterpret_cast<uint8_t*>(words));
    for (uint32_t w : words) EXPECT_EQ(w, 0u);
}

constexpr uint32_t PE = host::uart::kParityError, FE = host::uart::kFramingError, BI = host::uart::kBreak;

INSTANTIATE_TEST_SUITE_P(
    Cases, UartDrvLineErrorTest,
    ::testing::Values(LineErrorCase{"GoodBytes", 115200, {{'a', 0}, {'b', 0}}, 1, "ab", 2, 0, 0, 0, 0},
                      LineErrorCase{"BreakWithFraming", 115200, {{0, BI | FE}, {'a', 0}}, 1, "a", 1, 1, 0, 0, 0},
                      LineErrorCase{"Framing", 115200, {{'x', FE}, {'b', 0}}, 1, "b", 1, 0, 1, 0, 0},
                      LineErrorCase{
                          "ParityAndFramingIsFraming", 115200, {{'x', PE | FE}, {'b', 0}}, 1, "b", 1, 0, 1, 0, 0},
                      LineErrorCase{"Parity", 115200, {{'x', PE}}, 1, "", 0, 0, 0, 1, 0},
                      // A good byte read while a later byte in the FIFO has an error: the status shows the
                      // error-in-FIFO bit without a cause of its own, which counts as an overrun.
                      LineErrorCase{"GoodByteBeforeABadOne", 115200, {{'a', 0}, {'x', PE}}, 1, "", 0, 0, 0, 1, 1},
                      // 70 bytes within one task period at 921600 bit/s: the FIFO keeps 64, the byte read while
                      // the overrun bit is set is dropped as an overrun, the other 63 arrive.
                      LineErrorCase{"FifoOverrun", 921600, {{'z', 0}}, 70, std::string(63, 'z'), 63, 0, 0, 0, 1}),
    [](const ::testing::TestParamInfo<LineErrorCase>& param) { return std::string(param.param.name); });

// Keys typed on the console before UART 0 is opened wait for it; a serial line's UART receives
// nothing before its first open, so what arrived then never reaches the protocol.
class UartDrvEarlyInputTest : public UartDrvTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UartDrvEarlyInputTest, OnlyTheConsoleKeepsInputFromBeforeTheOpen) {
    const uint32_t uart = GetParam();
    host::uart::Receive((int)uart, "early");
    host::RunFor(5);
    UartDrv drv(Cfg(uart, UART_STANDARD_RS232, 115200, &prot));
    host::RunFor(20);
    host::uart::Receive((int)uart, "late");
    host::RunFor(20);
    const bool console = uart == 0;
    EXPECT_EQ(prot.rx, console ? "earlylate" : "late");
    EXPECT_EQ(host::uart::LostUnopened((int)uart), console ? 0u : 5u);
    EXPECT_EQ(Stats(drv).numOfBytesRecvd, prot.rx.size());
}

INSTANTIATE_TEST_SUITE_P(Uarts, UartDrvEarlyInputTest, ::testing::Values(0u, 1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                             return "Uart" + std::to_string(param.param);
                         });

// RS-485 and RS-422 (serial line 3 only) switch the line direction the same way.
class UartDrvDirectionTest : public UartDrvTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UartDrvDirectionTest, BurstDrivesRtsAroundTheBytes) {
    UartDrv drv(Cfg(3, GetParam(), 115200, &prot));
    EXPECT_TRUE(host::uart::Rts(3));  // idle level after the open
    host::RunFor(4);
    prot.tx = {'1', '2', '3'};
    host::RunFor(10);
    EXPECT_EQ(host::uart::Sent(3), "123");
    EXPECT_EQ(Stats(drv).numOfBytesSent, 3u);
    auto rts = host::uart::RtsHistory(3);
    ASSERT_EQ(rts.size(), 3u);
    EXPECT_TRUE(rts[0].rts);
    EXPECT_FALSE(rts[1].rts);
    EXPECT_TRUE(rts[2].rts);
    auto sent = host::uart::SentTimes(3);
    ASSERT_EQ(sent.size(), 3u);
    uint64_t charNs = 10ull * 1000000000ull * 16 * 26 / 48000000;
    // RTS drops before the first byte starts and rises only after the last one has left, within
    // the driver's 1-tick polling of the transmitter.
    // One character (start, 8 data, stop bits) after the other at 48 MHz / (16 x 26).
    EXPECT_EQ(sent[1] - sent[0], charNs);
    EXPECT_EQ(sent[2] - sent[1], charNs);
    EXPECT_LE(rts[1].ns, sent[0] - charNs);
    EXPECT_GE(rts[2].ns, sent[2]);
    EXPECT_LE(rts[2].ns, sent[2] + 2000000);
    EXPECT_TRUE(host::uart::Rts(3));
}

INSTANTIATE_TEST_SUITE_P(Standards, UartDrvDirectionTest, ::testing::Values(UART_STANDARD_RS485, UART_STANDARD_RS422),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                             return std::string(param.param == UART_STANDARD_RS485 ? "Rs485" : "Rs422");
                         });

TEST_F(UartDrvTest, WriteByteBeforeTheOpenGivesUpOnAFullFifo) {
    // UART 0 runs as the boot loader left it; unopened, a full FIFO drops the byte at once.
    std::string msg;
    for (int i = 0; i < 100; ++i) msg.push_back((char)('A' + i % 26));
    for (char ch : msg) uartWriteByte(0, (uint8_t)ch);
    host::uart::DrainAll();
    EXPECT_EQ(host::uart::Sent(0), msg.substr(0, 65));  // 64 in the FIFO, one in the shift register

    host::uart::ClearSent(0);
    uartOpen(0, UART_STANDARD_RS232, 115200, 3, 0, 0);
    for (char ch : msg) uartWriteByte(0, (uint8_t)ch);  // open: waits for room
    host::uart::DrainAll();
    EXPECT_EQ(host::uart::Sent(0), msg);
}

// A low-priority task writes through uartWriteByte on UART 0 (as the kernel's output does beside
// the console) while the console's driver keeps the same FIFO topped up. The driver's tick falls
// at every moment of the polled write, 10 ns apart over its first 400 ns (the task's work between
// two bytes takes time up to there): the polled byte finds room or waits for it, and no byte of
// either writer is lost.
TEST_F(UartDrvTest, APolledWriteBesideTheDriverLosesNoByte) {
    constexpr size_t kPolled = 400;
    constexpr uint64_t kStepNs = 10, kSteps = 40;
    prot.tx.assign(100000, '#');  // the driver has bytes at every period
    host::uart::SetEcho(0, false);
    UartDrv drv(Cfg(0, UART_STANDARD_RS232, 115200, &prot));
    static std::string polled;
    static bool done;
    polled.clear();
    done = false;
    for (size_t i = 0; i < kPolled; ++i) polled.push_back((char)('a' + i % 26));
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 1;
    ti_sysbios_knl_Task_create(
        [](xdc_UArg, xdc_UArg) {
            for (size_t i = 0; i < polled.size(); ++i) {
                uint64_t at = host::LastTickDueNs() + 1000000 - (i % kSteps) * kStepNs;
                if (at > host::NowNs()) host::AdvanceTimeTo(at);
                uartWriteByte(0, (uint8_t)polled[i]);
            }
            done = true;
        },
        &p, nullptr);
    ASSERT_TRUE(host::RunUntil([] { return done; }, 10000));
    host::uart::DrainAll();
    std::string fromDriver, fromWriter;
    for (char c : host::uart::Sent(0)) (c == '#' ? fromDriver : fromWriter).push_back(c);
    EXPECT_EQ(fromWriter.size(), kPolled);
    EXPECT_TRUE(fromWriter == polled) << "the polled bytes arrived changed";
    EXPECT_EQ(fromDriver.size(), Stats(drv).numOfBytesSent);
    EXPECT_GT(fromDriver.size(), kPolled);  // the driver filled the FIFO at its periods meanwhile
}

struct DrvFatalCase {
    const char* name;
    void (*call)(IProtocol* p);
    const char* expect;
};

void PrintTo(const DrvFatalCase& c, std::ostream* os) {
    *os << c.name;
}

class UartDrvFatalTest : public UartDrvTest, public ::testing::WithParamInterface<DrvFatalCase> {};

TEST_P(UartDrvFatalTest, IsFatal) {
    EXPECT_EXIT(
        {
            testboard::OpenFatalLineUart();
            GetParam().call(&prot);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UartDrvFatalTest,
    ::testing::Values(DrvFatalCase{"SecondOpen",
                                   [](IProtocol* p) {
                                       new UartDrv(Cfg(2, UART_STANDARD_RS232, 9600, p));
                                       new UartDrv(Cfg(2, UART_STANDARD_RS232, 9600, p));
                                   },
                                   "code= -60 module= \\.\\./uartdrvapl file= \\.\\./uartdrvapl line= 442"},
                      DrvFatalCase{"NoProtocol",
                                   [](IProtocol*) { new UartDrv(Cfg(1, UART_STANDARD_RS232, 9600, nullptr)); },
                                   "code= -20 module= \\.\\./uartdrvapl file= \\.\\./uartdrvapl line= 433"},
                      DrvFatalCase{"Uart4", [](IProtocol* p) { new UartDrv(Cfg(4, UART_STANDARD_RS232, 9600, p)); },
                                   "code= -20 module= \\.\\./uartdrvapl file= \\.\\./uartdrvapl line= 433"},
                      DrvFatalCase{"OpenUart4", [](IProtocol*) { uartOpen(4, UART_STANDARD_RS232, 9600, 3, 0, 0); },
                                   "code= -20 module= \\.\\./uartdrvapl file= \\.\\./uartdrvapl line= 182"},
                      DrvFatalCase{"CloseUart4", [](IProtocol*) { uartClose(4); },
                                   "code= -20 module= \\.\\./uartdrvapl file= \\.\\./uartdrvapl line= 299"},
                      DrvFatalCase{"NoStandard", [](IProtocol* p) { new UartDrv(Cfg(3, UART_STANDARD_NONE, 9600, p)); },
                                   "code= -23 module= \\.\\./uartdrvapl file= \\.\\./uartdrvapl line= 271"},
                      DrvFatalCase{"Rs485OnLine1",
                                   [](IProtocol* p) { new UartDrv(Cfg(1, UART_STANDARD_RS485, 9600, p)); },
                                   "code= -61 module= \\.\\./sxcrvapl file= \\.\\./sxcrvapl line= 223"}),
    [](const ::testing::TestParamInfo<DrvFatalCase>& param) { return std::string(param.param.name); });

}  // namespace
