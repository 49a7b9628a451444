// The console's pages as UART 0 shows them: keys typed on the line, text read back byte for byte.
static const char _MODULE_[] = "../pagestest";
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ti/sysbios/hal/Seconds.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/Memory.h>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "bpposapl.h"
#include "configapl.h"
#include "console_keys.h"
#include "console_text.h"
#include "cpuloadapl.h"
#include "dcapl.h"
#include "hostproto/dured_codec.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/mcspi.h"
#include "versionapl.h"

namespace {

using PagesTest = ConsoleKeysTest;

TEST_F(PagesTest, MainPageVersionAndUnknownKeys) {
    const std::string version = OnLine(std::string("\n") + AppSwVer::Name + "\nv" + AppSwVer::Version + " " +
                                       AppSwVer::Date + "\n" + AppSwVer::Copyright + "\n");
    EXPECT_EQ(version, "\r\nApplication Software for VEX2/AM437x\r\nv1.0.00_beta4 2018-03-27\r\n"
                       "(c) 2018 VEX2 gateway firmware. All rights reserved.\r\n");
    Check({
        {"1", version},  // the page is not shown again
        {"1 ", version + version},
        {"8", kMain},
        {"0", kMain},
        {"R", kMain},
        {"7", kOther},
        {"7x", kOther + kMain},
        {"7" + kEsc, kOther + kMain},
    });
}

// Before configuration the router's state line says so, its word ending where the counters end;
// the reset key answers with the page text, an unknown key too.
TEST_F(PagesTest, RouterPageBeforeConfiguration) {
    const std::string block =
        OnLine("\nRouter Statistics:\nState:             Configuration\nMsgsToRoute:                   0\n"
               "MsgFormatErrors:               0\nUnknownUdpPortErrors:          0\n");
    Check({
        {"61", kRouter + block},
        {"61 ", kRouter + block + block},
        {"6r", kRouter + kRouter},
        {"6r1", kRouter + kRouter + block},
        {"6R", kRouter + kRouter},
        {"6x", kRouter + kMain},
    });
}

TEST_F(PagesTest, OtherPageRows) {
    Check({
        {"71", kOther + OnLine("\nBD Pool Statistics:\nTotal number of BDs: 128\nNumber of free BDs:  128\n"
                               "BD capacity:         1468\n")},
        {"75", kOther + OnLine("CPU load: 0%\n")},  // no window evaluated yet
        {"75 ", kOther + OnLine("CPU load: 0%\nCPU load: 0%\n")},
        {"7q", kOther + kOther},
        {"7R", kOther + kOther},
        {"76", kOther + kOther},
    });

    // The network stack's memory report follows its heading on the same line.
    const std::string report = Type("3");
    EXPECT_EQ(report.rfind(OnLine("\nNDK Memory Report:\n"), 0), 0u) << report;
    EXPECT_NE(report.find(" pages in use ("), std::string::npos) << report;
    EXPECT_NE(report.find("requests refused\r\n"), std::string::npos) << report;

    // A BD in use shows as one free less.
    BD* bd = BdPool::Get();
    EXPECT_NE(Type("1").find(OnLine("Number of free BDs:  127\n")), std::string::npos);
    BdPool::Put(bd);

    // The heap as it is at the key: the whole 640 KB, less what the board has taken.
    xdc_runtime_Memory_Stats heap;
    xdc_runtime_Memory_getStats__E(nullptr, &heap);
    ASSERT_EQ(heap.totalSize, 655360u);
    ASSERT_LT(heap.totalFreeSize, 655360u);
    EXPECT_EQ(Type("2"), OnLine("\nHeap Memory Report:\nTotal size:        655360\nTotal free size:   " +
                                std::to_string(heap.totalFreeSize) +
                                "\nLargest free size: " + std::to_string(heap.largestFreeSize) + "\n"));
}

// Busy for 3 ticks of every 10.
void PartlyBusy(xdc_UArg, xdc_UArg) {
    for (;;) {
        uint32_t t0 = ti_sysbios_knl_Clock_getTicks__E();
        while (ti_sysbios_knl_Clock_getTicks__E() - t0 < 3) {}
        ti_sysbios_knl_Task_sleep__E(7);
    }
}

TEST_F(PagesTest, RunningTimeAndLoadAreLive) {
    Type(kEsc + "7");
    struct Time {
        uint32_t seconds;
        const char* line;
    };
    const Time times[] = {
        {0, "0 years, 0 months, 0 days, 0 hours, 0 minutes and 0 seconds\n"},
        {26 * 3600, "0 years, 0 months, 1 days, 2 hours, 0 minutes and 0 seconds\n"},
        {65 * 86400 + 59, "0 years, 2 months, 6 days, 0 hours, 0 minutes and 59 seconds\n"},
        {4294967295u, "136 years, 2 months, 11 days, 6 hours, 28 minutes and 15 seconds\n"},
    };
    for (const Time& t : times) {
        ti_sysbios_hal_Seconds_set__E(t.seconds);
        EXPECT_EQ(Type("4", 50), OnLine(t.line));
    }
    // The counter runs on from the value set.
    ti_sysbios_hal_Seconds_set__E(59);
    host::RunFor(1000);
    EXPECT_EQ(Type("4", 50), OnLine("0 years, 0 months, 0 days, 0 hours, 1 minutes and 0 seconds\n"));

    // With a task busy 30 % of the time the meter's figure is what the page shows.
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 3;
    ASSERT_NE(ti_sysbios_knl_Task_create(PartlyBusy, &p, nullptr), nullptr);
    host::RunFor(2100);
    const uint32_t load = CpuLoad::GetLoad();
    ASSERT_GE(load, 20u);
    ASSERT_LE(load, 40u);
    EXPECT_EQ(Type("5", 50), OnLine("CPU load: " + std::to_string(load) + "%\n"));
}

TEST_F(PagesTest, RebootKeyEndsInTheFatalLine) {
    Type(kEsc + "7");
    // Nothing but the fatal line follows the key.
    EXPECT_EXIT(
        {
            host::uart::SetEcho(0, true);
            Type("r", 2000);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "^\r\nFATAL ERROR: code= -1 module= \\.\\./dcapl file= \\.\\./dcapl line= 704");
}

// ---- SPI statistics page ----

// The DUReD block for the given link state and counters, in the order the page prints them.
std::string DuredBlock(const char* link, const std::vector<uint32_t>& v) {
    static const char* const labels[] = {
        "RecvdMessages:           ", "SentMessages:            ", "RecvDataQueueFullErrors: ",
        "SendDataQueueFullErrors: ", "RecvdMsgLengthErrors:    ", "SendMsgLengthErrors:     ",
        "PacketFormatErrors:      ", "CrcErrors:               "};
    std::string s = std::string("\nDUReD Statistics:\nLink: ") + link + "\n";
    for (size_t i = 0; i < 8; ++i) {
        char n[16];
        snprintf(n, sizeof n, "%10u", v[i]);
        s += std::string(labels[i]) + n + (i % 2 == 0 && i < 6 ? "  " : "\n");
    }
    return OnLine(s);
}

TEST_F(PagesTest, SpiPageWithoutGatesShowsNothing) {
    Check({
        {"5", kSpi},
        {"51", kSpi},  // nothing at all, not even the page
        {"52", kSpi},
        {"5r", kSpi + kSpi},
        {"53", kSpi + kSpi},
        {"5R", kSpi + kSpi},
    });
}

class SpiPagesTest : public PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        Config::Init();
        host::RunFor(1);
    }
    static void Clock(int index, const std::vector<uint8_t>& out) {
        ASSERT_EQ(host::mcspi::Clock(index, out.data(), out.size()), out.size());
        host::RunFor(20);
        std::vector<uint8_t> in(out.size());
        host::mcspi::TakeAnswers(index, in.data(), in.size());
    }
    static DURED_STATS_T Stats(int index) {
        DURED_STATS_T s;
        hSpiGate[index]->GetProtStats(reinterpret_cast<uint8_t*>(&s));
        return s;
    }
};

TEST_F(SpiPagesTest, CountersAfterKnownTrafficAndTheirReset) {
    EXPECT_EQ(Type("51"), kSpi + DuredBlock("DOWN", {0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(DuredBlock("DOWN", {0, 0, 0, 0, 0, 0, 0, 0}),
              "\r\nDUReD Statistics:\r\nLink: DOWN\r\n"
              "RecvdMessages:                    0  SentMessages:                     0\r\n"
              "RecvDataQueueFullErrors:          0  SendDataQueueFullErrors:          0\r\n"
              "RecvdMsgLengthErrors:             0  SendMsgLengthErrors:              0\r\n"
              "PacketFormatErrors:               0\r\n"
              "CrcErrors:                        0\r\n");

    // Link 1: a keepalive, three good messages, one with a damaged text byte; one message sent.
    dured::Message m;
    m.destPort = 5000;
    m.destAddr = 0x0A000002;
    m.sourcePort = 2010;
    m.sourceAddr = 0x0A500001;
    m.text = {0x41, 0x42};
    std::vector<uint8_t> bytes = dured::Keepalive();
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> f = dured::Frame(m);
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    std::vector<uint8_t> bad = dured::Frame(m);
    ASSERT_EQ(bad[14], 0x41);  // no byte of the header needs stuffing
    bad[14] = 0x43;
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    Clock(0, bytes);
    BD* bd = BdPool::Get();
    uint8_t text[2] = {1, 2};
    bd->Copy(2, text);
    hSpiGate[0]->Send(bd);
    BdPool::Put(bd);
    Clock(0, std::vector<uint8_t>(40, 0xFF));

    const DURED_STATS_T s = Stats(0);
    ASSERT_EQ(s.linkActivity, (uint32_t)LINK_UP);
    ASSERT_EQ(s.numOfRecvdMessages, 3u);
    ASSERT_EQ(s.numOfCrcErrors, 1u);
    ASSERT_EQ(s.numOfSentMessages, 1u);
    const std::string link1 =
        DuredBlock("UP", {3, 1, s.numOfRecvDataQueueFullErrors, s.numOfSendDataQueueFullErrors,
                          s.numOfRecvdMsgLengthErrors, s.numOfSendMsgLengthErrors, s.numOfPacketFormatErrors, 1});
    EXPECT_EQ(Type("1"), link1);
    EXPECT_EQ(Type(" "), link1);  // the space repeats the key
    EXPECT_EQ(Type("2"), DuredBlock("DOWN", {0, 0, 0, 0, 0, 0, 0, 0}));

    // Reset: every counter of both links to 0, the link state stays; the page is shown again.
    Clock(0, dured::Keepalive());
    Clock(1, dured::Keepalive());
    Clock(1, dured::Frame(m));
    ASSERT_EQ(Stats(1).numOfRecvdMessages, 1u);
    EXPECT_EQ(Type("r"), kSpi);
    EXPECT_EQ(Type("1"), DuredBlock("UP", {0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Type("2"), DuredBlock("UP", {0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
