// End to end in real time: serial gates built from the configuration's records, their UARTs bound
// to pseudo-terminals as vex2_app binds them, and a VUZ-O master station or a ZIVoV device on the
// far end of each. A stand-in for the router sends every message it receives back out of its line.
// A pseudo-terminal also stands in for a serial device, and the device's marked line errors are
// read as a serial device's binding reads them.
static const char _MODULE_[] = "../serialptytest";

#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <ti/sysbios/knl/Task.h>

#include "bdapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "host/board.h"
#include "host/kernel.h"
#include "bind/serial_fd.h"
#include "sci_records.h"
#include "scigateapl.h"
#include "serial_line.h"
#include "vuzo_master.h"
#include "zivov_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

std::mutex gMu;
std::vector<Bytes> gRouted;

// The router's part: every message goes back out of the line it came from.
void EchoTask(xdc_UArg a0, xdc_UArg) {
    SciGate* gate = (SciGate*)a0;
    for (;;) {
        BD* bd = nullptr;
        BdMail::Pend(&bd);
        {
            host::HostScope hs;
            std::lock_guard<std::mutex> lock(gMu);
            gRouted.emplace_back(bd->BufferPtr(), bd->BufferPtr() + bd->Load());
        }
        gate->Send(bd);
        BdPool::Put(bd);
    }
}

std::vector<Bytes> Routed() {
    std::lock_guard<std::mutex> lock(gMu);
    return gRouted;
}

// A gate from `rec`, its messages echoed.
SciGate* StartGate(const SCIGATE_CONFIG_T& rec) {
    SciGate* gate = new SciGate(rec);
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 2;
    p.arg0 = (xdc_UArg)gate;
    ti_sysbios_knl_Task_create(EchoTask, &p, nullptr);
    return gate;
}

// A gate on line `line`, bound to a pseudo-terminal; returns the far end, opened.
int Line(int line, const SCIGATE_CONFIG_T& rec, SciGate** gate) {
    std::string far = serialline::BindPty(line);
    *gate = StartGate(rec);
    return serialline::OpenFarEnd(far);
}

class SerialPtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Real);
        BdPool::Init();
        BdMail::Init();
    }
};

struct LineCase {
    uint32_t baud;
    uint32_t parity;
    char parityLetter;
};

// "115200N": the case's name in the test's name and listing.
std::string NameOf(const LineCase& c) {
    return std::to_string(c.baud) + c.parityLetter;
}
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << NameOf(c);
}

class VuzoPtyTest : public SerialPtyTest, public ::testing::WithParamInterface<LineCase> {};

// The master exchanges INFO both ways; its first INFO arrives damaged, is answered with a NAK and
// sent again.
TEST_P(VuzoPtyTest, MasterExchangesInfoBothWays) {
    const LineCase& c = GetParam();
    SciGate* gate = nullptr;
    int fd = Line(1, scirecord::Vuzo(1, c.baud, c.parity, 0x05), &gate);
    ASSERT_GE(fd, 0);
    host::uart::Format f = host::uart::LineFormat(1);
    EXPECT_EQ(f.parity, c.parityLetter);
    EXPECT_NEAR((double)f.baud, (double)c.baud, c.baud * 0.02);

    Bytes counting(200);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = (uint8_t)(i * 37);
    const std::vector<Bytes> texts = {
        {'h', 'e', 'l', 'l', 'o'}, Bytes(248, 0x10), {0x61, 0x10, 0x62}, counting, {0x02, 0x03, 0x06, 0x15, 0x85}};
    // 10 or 11 bits per character.
    const auto charTime = std::chrono::microseconds((c.parity ? 11 : 10) * 1000000 / c.baud);
    vuzo::Master master(fd, 0x05, charTime);
    for (const Bytes& t : texts) master.Queue(t);
    master.DamageNext();
    master.Start();
    bool done = host::RunUntil(
        [&] {
            host::HostScope hs;
            return master.Received().size() >= texts.size();
        },
        30000);
    host::RunFor(300);  // a repetition, if any, would show now
    master.Stop();
    ASSERT_TRUE(done);

    const BACM_STATS_T s = scirecord::ProtStats<BACM_STATS_T>(gate);
    const UARTDRV_STATS_T u = scirecord::UartStats(gate);
    EXPECT_EQ(s.linkActivity, (uint32_t)LINK_UP);
    EXPECT_EQ(u.numOfParityErrors + u.numOfFramingErrors, 0u);
    // The binding holds the far end back while the FIFO is full, so nothing overruns even on a
    // loaded host.
    EXPECT_EQ(u.numOfOverrunErrors, 0u);
    EXPECT_EQ(master.Received(), texts);
    EXPECT_EQ(Routed(), texts);
    vuzo::Master::Counts mc = master.GetCounts();
    EXPECT_EQ(mc.badFramesReceived, 0);
    EXPECT_EQ(mc.naksReceived, 1);
    EXPECT_EQ(s.numOfCrcErrors, 1u);
    EXPECT_EQ(s.numOfRecvdMessages, texts.size());
    EXPECT_EQ(s.numOfSentMessages, texts.size());
    EXPECT_EQ(s.numTotalReTxMsg, 0u);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Rates, VuzoPtyTest,
                         ::testing::Values(LineCase{115200, scirecord::kParityNone, 'N'},
                                           LineCase{9600, scirecord::kParityEven, 'E'}),
                         [](const ::testing::TestParamInfo<LineCase>& param) { return NameOf(param.param); });

// Told to NAK, the master makes the gateway repeat its packet; told to stay silent, it makes the
// gateway repeat its last packet twice, a time-out apart, and then take the link down.
TEST_F(SerialPtyTest, VuzoNakAndSilenceFromTheMaster) {
    SciGate* gate = nullptr;
    int fd = Line(2, scirecord::Vuzo(2, 115200, scirecord::kParityOdd, 0x7F), &gate);
    ASSERT_GE(fd, 0);
    vuzo::Master master(fd, 0x7F, std::chrono::microseconds(96));
    master.NakNext();  // the answer to the gateway's first ACK
    master.Queue({0x42});
    master.Start();
    ASSERT_TRUE(host::RunUntil([&] { return master.Unacknowledged() == 0; }, 10000));
    EXPECT_EQ(master.GetCounts().acksReceived, 2);  // the first ACK, and its repetition after the NAK
    EXPECT_EQ(scirecord::ProtStats<BACM_STATS_T>(gate).linkActivity, (uint32_t)LINK_UP);

    master.Silent(true);  // before the gateway's ACK at the end of its window
    const int acksBefore = master.GetCounts().acksReceived;
    auto quiet = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        host::RunUntil([&] { return scirecord::ProtStats<BACM_STATS_T>(gate).linkActivity == LINK_DOWN; }, 10000));
    double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - quiet).count();
    master.Stop();
    // Three receive time-outs of 1 s, each counted from the gateway's last packet.
    EXPECT_GE(after, 2.9);
    EXPECT_LE(after, 6.0);
    // The ACK that nobody answered went out three times.
    EXPECT_EQ(master.GetCounts().acksReceived - acksBefore, 3);
    EXPECT_EQ(master.Received(), (std::vector<Bytes>{{0x42}}));
    close(fd);
}

// The device writes three bursts with pauses between them: each burst is one message, the longest
// cut at 1468 bytes with the rest kept for the next message.
TEST_F(SerialPtyTest, ZivovMessagesAreCutWhereThePeerPauses) {
    SciGate* gate = nullptr;
    // 15 x 8 = 120 ms of pause end a message; the device pauses 500 ms.
    int fd = Line(3, scirecord::Zivov(3, 115200, scirecord::kParityNone, 15), &gate);
    ASSERT_GE(fd, 0);
    std::vector<Bytes> bursts = {Bytes(10), Bytes(300), Bytes(1500)};
    Bytes all;
    for (size_t k = 0; k < bursts.size(); ++k) {
        for (size_t i = 0; i < bursts[k].size(); ++i) bursts[k][i] = (uint8_t)(k * 50 + i * 13);
        all.insert(all.end(), bursts[k].begin(), bursts[k].end());
    }
    zivov::Peer peer(fd);
    std::thread writer([&] { peer.WriteBursts(bursts, milliseconds(500)); });
    bool done = host::RunUntil([&] { return peer.ReceivedCount() >= all.size(); }, 30000);
    writer.join();
    std::vector<Bytes> routed = Routed();
    ASSERT_TRUE(done);
    ASSERT_EQ(routed.size(), 4u);
    EXPECT_EQ(routed[0].size(), 10u);
    EXPECT_EQ(routed[1].size(), 300u);
    EXPECT_EQ(routed[2].size(), 1468u);
    EXPECT_EQ(routed[3].size(), 32u);
    Bytes joined;
    for (const Bytes& m : routed) joined.insert(joined.end(), m.begin(), m.end());
    EXPECT_EQ(joined, all);
    EXPECT_EQ(peer.Received(), all);

    const ZIVOV_STATS_T s = scirecord::ProtStats<ZIVOV_STATS_T>(gate);
    EXPECT_EQ(s.linkActivity, (uint32_t)LINK_UP);
    EXPECT_EQ(s.numOfMaxFrameLength, 1u);
    EXPECT_EQ(s.numOfInterCharTimeout, 3u);
    EXPECT_EQ(s.numOfSentMessages, 4u);
    close(fd);
}

// What the far end writes before the line's gate opens its UART is lost on the line; the device's
// first message after the open comes alone.
TEST_F(SerialPtyTest, InputBeforeTheUartIsOpenedIsLost) {
    const int fd = serialline::OpenFarEnd(serialline::BindPty(2));
    ASSERT_GE(fd, 0);
    zivov::Peer peer(fd);
    peer.Write(Bytes(3000, 0x55));
    ASSERT_TRUE(host::RunUntil([] { return host::uart::LostUnopened(2) >= 3000; }, 20000))
        << host::uart::LostUnopened(2) << " bytes lost";
    SciGate* gate = StartGate(scirecord::Zivov(2, 115200, scirecord::kParityNone, 15));
    host::RunFor(20);  // the UART is set up
    const Bytes message = {'a', 'f', 't', 'e', 'r'};
    peer.Write(message);
    ASSERT_TRUE(host::RunUntil([&] { return peer.ReceivedCount() >= message.size(); }, 10000));
    // Anything held back would have come first.
    EXPECT_EQ(Routed(), std::vector<Bytes>{message});
    EXPECT_EQ(peer.Received(), message);
    EXPECT_EQ(scirecord::UartStats(gate).numOfBytesRecvd, message.size());
    EXPECT_EQ(host::uart::LostUnopened(2), 3000u);
    close(fd);
}

// The far end of a line is closed (the line reads as hung up) and a program opens it again: its
// bytes reach the gate; so do bytes written just before a close.
TEST_F(SerialPtyTest, AFarEndOpenedAgainIsHeard) {
    const std::string far = serialline::BindPty(3);
    SciGate* gate = StartGate(scirecord::Zivov(3, 115200, scirecord::kParityNone, 15));
    host::RunFor(20);  // the UART is set up
    auto heard = [&](size_t n) {
        return host::RunUntil([&] { return scirecord::UartStats(gate).numOfBytesRecvd >= n; }, 10000);
    };
    int fd = serialline::OpenFarEnd(far);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "one", 3), 3);
    ASSERT_TRUE(heard(3));
    ASSERT_EQ(::write(fd, "two", 3), 3);
    close(fd);
    ASSERT_TRUE(heard(6)) << "written before the close";
    host::RunFor(300);  // the reader finds the line hung up and waits
    for (int round = 0; round < 2; ++round) {
        fd = serialline::OpenFarEnd(far);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "again", 5), 5);
        ASSERT_TRUE(heard(11 + 5 * (size_t)round)) << "round " << round;
        close(fd);
        host::RunFor(100);
    }
}

// A pseudo-terminal's own side as the serial device of a line: the binding sets the device to the
// UART's rate, one without a termios constant included, and has it mark line errors; a 0xFF that
// the device escapes in its input reaches the gate as one 0xFF.
TEST_F(SerialPtyTest, DeviceTakesAnyRateAndMarksLineErrors) {
    std::string devicePath;
    const int far = serialline::OpenPtyMaster(&devicePath);
    ASSERT_GE(far, 0);
    const int device = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(device, 0);
    host::uart::AttachFd(2, device, true);
    ::testing::internal::CaptureStderr();
    StartGate(scirecord::Zivov(2, 28800, scirecord::kParityNone, 15));
    host::RunFor(20);  // the UART is set up
    const std::string err = ::testing::internal::GetCapturedStderr();

    struct termios k;  // the kernel's
    ASSERT_EQ(ioctl(device, TCGETS, &k), 0);
    // (A pseudo-terminal keeps no parity of its own: the format is not looked at.)
    EXPECT_EQ(k.c_iflag & (INPCK | PARMRK | IGNPAR | IGNBRK | BRKINT | ISTRIP), (tcflag_t)(INPCK | PARMRK));
    EXPECT_EQ(k.c_oflag & OPOST, 0u);
    const std::string refused = "vex2_app: --sci2: serial line 2: the device refuses 28846 bit/s";
    struct termios2 t;
    if (ioctl(device, TCGETS2, &t) == 0) {
        EXPECT_EQ(t.c_cflag & CBAUD, (tcflag_t)BOTHER);
        const uint32_t uartRate = 48000000 / (16 * (48000000 / (16 * 28800)));
        EXPECT_EQ(t.c_ospeed, uartRate);
        EXPECT_EQ(t.c_ispeed, uartRate);
        EXPECT_EQ(err.find(refused), std::string::npos) << err;
    } else {
        // An emulator that does not pass the arbitrary-rate interface on: the binding says so.
        EXPECT_EQ(errno, ENOSYS);
        EXPECT_NE(err.find(refused), std::string::npos) << err;
    }

    zivov::Peer peer(far);
    const Bytes message = {0x41, 0xFF, 0x00, 0xFF, 0xFF, 0x42};
    peer.Write(message);
    ASSERT_TRUE(host::RunUntil([&] { return peer.ReceivedCount() >= message.size(); }, 10000));
    EXPECT_EQ(Routed(), std::vector<Bytes>{message});
    EXPECT_EQ(peer.Received(), message);
    close(far);
}

struct DamageCase {
    const char* name;
    uint32_t parity;
    uint32_t parityErrors;
    uint32_t framingErrors;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class DamagedBytePtyTest : public SerialPtyTest, public ::testing::WithParamInterface<DamageCase> {};

// A serial device marks a damaged byte without saying whether its parity or its stop bit was
// wrong: on a line with parity the UART counts it as a parity error, on one without as a framing
// error. A pseudo-terminal's master stands for the device here, so that what is written on its
// other side is the device's marked input as the binding reads it.
TEST_P(DamagedBytePtyTest, CountsAsTheLinesKindOfError) {
    const DamageCase& c = GetParam();
    std::string inputPath;
    const int device = serialline::OpenPtyMaster(&inputPath);
    ASSERT_GE(device, 0);
    const int input = ::open(inputPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    host::uart::AttachFd(2, device, true);
    SciGate* gate = StartGate(scirecord::Zivov(2, 115200, c.parity, 15));
    ASSERT_TRUE(host::RunUntil([] { return host::uart::LineFormat(2).enabled; }, 10000));

    const uint8_t marked[] = {0xFF, 0x00, 0x58};  // 'X', damaged
    ASSERT_EQ(::write(input, marked, sizeof marked), (ssize_t)sizeof marked);
    auto errors = [&] {
        const UARTDRV_STATS_T u = scirecord::UartStats(gate);
        return u.numOfParityErrors + u.numOfFramingErrors;
    };
    ASSERT_TRUE(host::RunUntil([&] { return errors() > 0; }, 10000));
    const UARTDRV_STATS_T u = scirecord::UartStats(gate);
    EXPECT_EQ(u.numOfParityErrors, c.parityErrors);
    EXPECT_EQ(u.numOfFramingErrors, c.framingErrors);
    EXPECT_EQ(u.numOfBytesRecvd, 0u);
    close(input);
}

INSTANTIATE_TEST_SUITE_P(Lines, DamagedBytePtyTest,
                         ::testing::Values(DamageCase{"OddParity", scirecord::kParityOdd, 1, 0},
                                           DamageCase{"NoParity", scirecord::kParityNone, 0, 1}),
                         [](const ::testing::TestParamInfo<DamageCase>& param) {
                             return std::string(param.param.name);
                         });

struct MarkCase {
    const char* name;
    std::vector<Bytes> reads;  // what each read of the device gives
    uint32_t damaged;
    std::vector<std::pair<uint8_t, uint32_t>> received;
};

void PrintTo(const MarkCase& c, std::ostream* os) {
    *os << c.name;
}

class MarkedInputTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(MarkedInputTest, GivesEachCharacterWithItsErrors) {
    const MarkCase& c = GetParam();
    host::uart::MarkedInput in;
    std::vector<std::pair<uint8_t, uint32_t>> got;
    for (const Bytes& r : c.reads) {
        in.Feed(r.data(), r.size(), c.damaged, [&](uint8_t b, uint32_t e) { got.emplace_back(b, e); });
    }
    EXPECT_EQ(got, c.received);
}

constexpr uint32_t PE = host::uart::kParityError, FE = host::uart::kFramingError, BI = host::uart::kBreak;

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkedInputTest,
    ::testing::Values(MarkCase{"Plain", {{0x00, 0x41, 0xFE}}, PE, {{0x00, 0}, {0x41, 0}, {0xFE, 0}}},
                      MarkCase{"EscapedFF", {{0xFF, 0xFF, 0xFF, 0xFF}}, PE, {{0xFF, 0}, {0xFF, 0}}},
                      MarkCase{"ParityError", {{0x41, 0xFF, 0x00, 0x58, 0x42}}, PE, {{0x41, 0}, {0x58, PE}, {0x42, 0}}},
                      MarkCase{"FramingError", {{0xFF, 0x00, 0xFF}}, FE, {{0xFF, FE}}},
                      MarkCase{"Break", {{0xFF, 0x00, 0x00, 0x00}}, FE, {{0x00, BI}, {0x00, 0}}},
                      MarkCase{"SplitAcrossReads",
                               {{0x41, 0xFF}, {0x00}, {0x58, 0xFF}, {0xFF, 0xFF}, {0x00, 0x00}},
                               PE,
                               {{0x41, 0}, {0x58, PE}, {0xFF, 0}, {0x00, BI}}},
                      MarkCase{"UnmarkedFFStandsAlone", {{0xFF, 0x41}}, PE, {{0xFF, 0}, {0x41, 0}}}),
    [](const ::testing::TestParamInfo<MarkCase>& param) { return std::string(param.param.name); });

// A device's marked input on a line with parity: the damaged byte and the break raise the UART's
// line-status flags, so the driver drops and counts them, and the good bytes and the escaped 0xFF
// form the gate's message.
TEST(MarkedInputUartTest, LineErrorsReachTheDriverCounters) {
    host::KernelConfigure(host::TimeMode::Virtual);
    BdPool::Init();
    BdMail::Init();
    SciGate* gate = StartGate(scirecord::Zivov(1, 115200, scirecord::kParityOdd, 15));
    host::RunFor(20);
    // Read by read, each taken by the driver before the next comes: a good byte read while a bad
    // one waits behind it in the FIFO would count as an overrun, as on the chip.
    const std::vector<Bytes> reads = {{0x41, 0xFF}, {0x00, 0x58}, {0xFF, 0x00, 0x00}, {0xFF, 0xFF, 0x42}};
    host::uart::MarkedInput in;
    for (const Bytes& r : reads) {
        in.Feed(r.data(), r.size(), host::uart::kParityError,
                [](uint8_t b, uint32_t e) { host::uart::Receive(1, b, e); });
        host::RunFor(5);
    }
    host::RunFor(300);
    EXPECT_EQ(Routed(), (std::vector<Bytes>{{0x41, 0xFF, 0x42}}));
    const UARTDRV_STATS_T u = scirecord::UartStats(gate);
    EXPECT_EQ(u.numOfBytesRecvd, 3u);
    EXPECT_EQ(u.numOfParityErrors, 1u);
    EXPECT_EQ(u.numOfBreakDetectedErrors, 1u);
    EXPECT_EQ(u.numOfFramingErrors, 0u);
    EXPECT_EQ(u.numOfOverrunErrors, 0u);
}

// While the board does not run (here: the harness holds it; on a loaded host: a stalled thread),
// the binding stops reading at what the receive FIFO can take, so a long write from the far end
// loses nothing when the board runs again.
TEST_F(SerialPtyTest, FarEndWaitsWhileTheBoardIsHeldUp) {
    SciGate* gate = nullptr;
    int fd = Line(3, scirecord::Zivov(3, 115200, scirecord::kParityNone, 15), &gate);
    ASSERT_GE(fd, 0);
    host::RunFor(20);  // the UART is set up
    Bytes burst(1000);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = (uint8_t)(i * 11);
    zivov::Peer peer(fd);
    peer.Write(burst);
    std::this_thread::sleep_for(milliseconds(300));  // 3456 byte times with nobody reading the UART
    EXPECT_LE(host::uart::RxPending(3), host::uart::kMaxRxPending);
    ASSERT_TRUE(host::RunUntil([&] { return peer.ReceivedCount() >= burst.size(); }, 10000));
    EXPECT_EQ(peer.Received(), burst);
    const UARTDRV_STATS_T u = scirecord::UartStats(gate);
    EXPECT_EQ(u.numOfOverrunErrors, 0u);
    EXPECT_EQ(u.numOfBytesRecvd, burst.size());
    close(fd);
}

}  // namespace
