// The SPI gates as Config creates them, over the McSPI models: a host's bytes go through the module's
// interrupt into DUReD, and the gateway's bytes come back one transfer later.
static const char _MODULE_[] = "../spigatetest";

#include <gtest/gtest.h>

#include <algorithm>

#include <string.h>

#include <vector>

#include <ti/csl/mcspi.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Task.h>

#include "board_support.h"
#include "bdapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "configapl.h"
#include "hostproto/dured_codec.h"
#include "host/kernel.h"
#include "host/mcspi.h"
#include "spidrvapl.h"
#include "spigateapl.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SpiGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual);
        BdPool::Init();
        BdMail::Init();
        Config::Init();
        host::RunFor(1);
    }

    // The host clocks `out` on link `index` (0 or 1) and gets one answer per byte, one byte time
    // after each.
    static Bytes Clock(int index, const Bytes& out) {
        EXPECT_EQ(host::mcspi::Clock(index, out.data(), out.size()), out.size());
        // The board takes the interrupts.
        EXPECT_TRUE(host::RunUntil([&] { return host::mcspi::AnswersReady(index) == out.size(); }, 1000));
        Bytes in(out.size());
        EXPECT_EQ(host::mcspi::TakeAnswers(index, in.data(), in.size()), out.size());
        return in;
    }

    static DURED_STATS_T Stats(int index) {
        DURED_STATS_T s;
        hSpiGate[index]->GetProtStats(reinterpret_cast<uint8_t*>(&s));
        return s;
    }

    static uint32_t FreeBds() {
        BDPOOL_STATS_T st;
        BdPool::GetStats(st);
        return st.numOfFreeBds;
    }

    static dured::Message Msg(uint16_t destPort, Bytes text) {
        dured::Message m;
        m.destPort = destPort;
        m.destAddr = 0x0A000002;
        m.sourcePort = 2010;
        m.sourceAddr = 0x0A500001;
        m.text = std::move(text);
        return m;
    }
};

TEST_F(SpiGateTest, ModulesAreSetUpAsSlavesWithTheLinkSettings) {
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        uint32_t conf = host::mcspi::PeekRegister(i, MCSPI_CHCONF(0));
        EXPECT_EQ(conf & (MCSPI_CHCONF_PHA | MCSPI_CHCONF_POL), MCSPI_CHCONF_PHA);
        EXPECT_EQ(conf & MCSPI_CHCONF_EPOL, MCSPI_CHCONF_EPOL);
        EXPECT_EQ(conf & MCSPI_CHCONF_WL_MASK, MCSPI_WORD_LENGTH_8);
        EXPECT_EQ(conf & (MCSPI_CHCONF_FFEW | MCSPI_CHCONF_FFER), 0u);
        EXPECT_EQ(host::mcspi::PeekRegister(i, MCSPI_MODULCTRL), MCSPI_MODULCTRL_MS | MCSPI_MODULCTRL_SINGLE);
        EXPECT_EQ(host::mcspi::PeekRegister(i, MCSPI_IRQENABLE), MCSPI_INT_RX0_FULL);
        EXPECT_EQ(host::mcspi::PeekRegister(i, MCSPI_CHCTRL(0)), MCSPI_CHCTRL_EN);
        EXPECT_EQ(host::mcspi::PeekRegister(i, MCSPI_SYSCONFIG), 0x308u);
    }
}

TEST_F(SpiGateTest, AnswersRunOneTransferBehindWithFillerWhenIdle) {
    // The first transfer carries the transmit register's reset value, then filler.
    EXPECT_EQ(Clock(0, {0xFF, 0xFF, 0xFF}), (Bytes{0x00, 0x16, 0x16}));
    Clock(0, dured::Keepalive());
    host::RunFor(10);
    ASSERT_EQ(Stats(0).linkActivity, (uint32_t)LINK_UP);

    BD* bd = BdPool::Get();
    uint8_t text[3] = {0x41, 0x10, 0x42};
    bd->Copy(3, text);
    hSpiGate[0]->Send(bd);
    BdPool::Put(bd);
    Bytes frame = dured::Frame(dured::Message{0, 0, 0, 0, {0x41, 0x10, 0x42}});
    // The register was loaded with filler at the last interrupt: the frame starts one transfer later,
    // contiguous, and filler follows.
    Bytes got = Clock(0, Bytes(frame.size() + 3, 0xFF));
    // Built in one go: GCC 12 at -O3 warns falsely about inserting into a one-byte vector.
    Bytes expected(frame.size() + 3, 0x16);
    std::copy(frame.begin(), frame.end(), expected.begin() + 1);
    EXPECT_EQ(got, expected);
}

TEST_F(SpiGateTest, LinksAreIsolated) {
    for (int link = 0; link < 2; ++link) {
        SCOPED_TRACE(link);
        Clock(link, dured::Frame(Msg(5000, {(uint8_t)(0xA0 + link)})));
        host::RunFor(10);
        // The link came up with this frame: its group's status message is posted too.
        BD* first = nullptr;
        BD* second = nullptr;
        BdMail::Pend(&first);
        BdMail::Pend(&second);
        ASSERT_TRUE(first != nullptr && second != nullptr);
        BD* status = first->Source() == SOURCE_VEX1 || first->Source() == SOURCE_VEX2 ? first : second;
        BD* bd = status == first ? second : first;
        EXPECT_EQ(status->Source(), link == 0 ? SOURCE_VEX1 : SOURCE_VEX2);
        EXPECT_EQ(status->Load(), 42u);
        BdPool::Put(status);
        EXPECT_EQ(bd->Source(), link == 0 ? SOURCE_SPI1 : SOURCE_SPI2);
        EXPECT_EQ(bd->Load(), 1u);
        EXPECT_EQ(bd->BufferPtr()[0], 0xA0 + link);
        uint16_t port = bd->DestPort();
        EXPECT_EQ(memcmp(&port, "\x13\x88", 2), 0);  // network byte order in memory
        BdPool::Put(bd);
        EXPECT_EQ(Stats(link).numOfRecvdMessages, 1u);
        EXPECT_EQ(Stats(1 - link).numOfRecvdMessages, (uint32_t)(link == 0 ? 0 : 1));
        EXPECT_EQ(Stats(1 - link).linkActivity, (uint32_t)(link == 0 ? LINK_DOWN : LINK_UP));
    }
    hSpiGate[1]->ResetStats();
    DURED_STATS_T s = Stats(1);
    EXPECT_EQ(s.linkActivity, (uint32_t)LINK_UP);
    EXPECT_EQ(s.numOfRecvdMessages, 0u);
}

// Both gates time out 2 s after the host was last heard.
TEST_F(SpiGateTest, LinksGoDownTwoSecondsAfterTheHostWasLastHeard) {
    Clock(0, dured::Keepalive());
    Clock(1, dured::Keepalive());
    host::RunFor(10);
    for (int link = 0; link < 2; ++link) EXPECT_EQ(Stats(link).linkActivity, (uint32_t)LINK_UP) << link;
    host::RunFor(1980);
    for (int link = 0; link < 2; ++link) EXPECT_EQ(Stats(link).linkActivity, (uint32_t)LINK_UP) << link;
    host::RunFor(40);
    for (int link = 0; link < 2; ++link) EXPECT_EQ(Stats(link).linkActivity, (uint32_t)LINK_DOWN) << link;
}

TEST_F(SpiGateTest, AFullMailboxDropsMessagesButKeepsTheirBds) {
    // 200 short frames in one pass: the mailbox takes 64, the other BDs go back to the pool.
    Bytes burst;
    for (int i = 0; i < 200; ++i) {
        Bytes f = dured::Frame(Msg(5000, {(uint8_t)i}));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    Clock(0, burst);
    host::RunFor(10);
    EXPECT_EQ(Stats(0).numOfRecvdMessages, 200u);
    EXPECT_EQ(FreeBds(), 128u - 64u);
    // The mailbox holds the first 64 in order.
    for (int i = 0; i < 64; ++i) {
        BD* bd = nullptr;
        BdMail::Pend(&bd);
        EXPECT_EQ(bd->BufferPtr()[0], i);
        BdPool::Put(bd);
    }
    EXPECT_EQ(FreeBds(), 128u);
}

// A master that queues its transfers in the interrupt context of the board's CPU, as a device
// would: link 1 one synchronous transfer after the other (the next queued as soon as the last
// answer is in), link 2 a pipeline of 1000-byte transfers. A task holds interrupts off for
// stretches of up to 240 us, so transfers and their interrupts are taken late, and the master
// often queues while the last transfer's interrupt still waits. No transfer, and no run of
// consecutive transfers, may end before its line time counted from its queueing.
struct TimedTransfer {
    uint64_t queuedNs;
    uint64_t end;  // the link's byte count once it is answered
    size_t bytes;
    uint64_t answeredNs;
};

struct LineMaster {
    std::vector<TimedTransfer> transfers;
    uint64_t clocked = 0, answered = 0;
    size_t next = 0;  // the first transfer not answered yet
};

constexpr size_t kTransfersPerLink = 400;
LineMaster gLine[2];
int gLineTimer = -1;

void LineMasterStep(uintptr_t) {
    static const size_t kSyncSizes[] = {16, 1, 256, 300, 4096, 2};
    uint64_t now = host::NowNs();
    bool more = false;
    for (int link = 0; link < 2; ++link) {
        LineMaster& m = gLine[link];
        uint8_t in[4096];
        size_t n;
        while ((n = host::mcspi::TakeAnswers(link, in, sizeof(in))) > 0) m.answered += n;
        while (m.next < m.transfers.size() && m.answered >= m.transfers[m.next].end)
            m.transfers[m.next++].answeredNs = now;
        for (;;) {
            bool idle = m.next == m.transfers.size();
            bool room = link == 0 ? idle : m.clocked - m.answered < 8192;
            if (!room || m.transfers.size() == kTransfersPerLink) break;
            size_t size = link == 0 ? kSyncSizes[m.transfers.size() % 6] : 1000;
            Bytes out(size, 0xFF);
            EXPECT_EQ(host::mcspi::Clock(link, out.data(), size), size);
            m.clocked += size;
            m.transfers.push_back({now, m.clocked, size, 0});
        }
        more = more || m.next < kTransfersPerLink;
    }
    if (more) host::TimerSet(gLineTimer, now + 5000);
}

void HoldInterruptsOff(UArg, UArg) {
    static const uint64_t kMaskedUs[] = {20, 90, 150, 240, 5, 60, 130};
    for (int i = 0;; ++i) {
        uint64_t until = host::NowNs() + kMaskedUs[i % 7] * 1000;
        xdc_UInt key = ti_sysbios_hal_Hwi_disable();
        while (host::NowNs() < until) host::Poll();
        ti_sysbios_hal_Hwi_restore(key);
        ti_sysbios_knl_Task_sleep__E(1);
    }
}

TEST_F(SpiGateTest, NoTransferEndsBeforeItsLineTime) {
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 3;
    ti_sysbios_knl_Task_create(HoldInterruptsOff, &p, nullptr);
    gLineTimer = host::TimerCreate(LineMasterStep, 0, -1);
    host::TimerSet(gLineTimer, host::NowNs());
    ASSERT_TRUE(
        host::RunUntil([] { return gLine[0].next == kTransfersPerLink && gLine[1].next == kTransfersPerLink; }, 20000));
    for (int link = 0; link < 2; ++link) {
        SCOPED_TRACE(link);
        const std::vector<TimedTransfer>& t = gLine[link].transfers;
        size_t early = 0;
        for (size_t i = 0; i < t.size(); ++i) {
            uint64_t bytes = 0;
            for (size_t j = i; j < t.size(); ++j) {
                bytes += t[j].bytes;
                if (t[j].answeredNs < t[i].queuedNs + host::mcspi::LineNs(bytes)) ++early;
            }
        }
        EXPECT_EQ(early, 0u);
        // Taken late, the links still keep (nearly) their rate: the pipeline's stream, and the
        // synchronous transfers within a stretch of held-off interrupts each.
        uint64_t total = gLine[link].clocked;
        uint64_t took = t.back().answeredNs - t.front().queuedNs;
        if (link == 1) {
            EXPECT_LT(took, host::mcspi::LineNs(total) * 102 / 100);
        } else {
            EXPECT_LT(took, host::mcspi::LineNs(total) + t.size() * 250000);
        }
    }
}

class NullProtocol : public IProtocol {
public:
    void EnableLog() override {}
    ERROR_CODES_E Send(BD*) override { return EC_FAIL; }
    void ResetStats() override {}
    void GetStats(uint8_t*) override {}
    void RxDataHandler(uint8_t) override {}
    ERROR_CODES_E TxDataHandler(uint8_t&) override { return EC_FAIL; }
};

void NoIsr(uintptr_t) {}

TEST(SpiDrvDeathTest, BadSetUpIsFatal) {
    host::KernelConfigure(host::TimeMode::Virtual);
    testboard::OpenFatalLineUart();  // UART 0 open: the whole fatal line reaches stderr
    NullProtocol prot;
    EXPECT_EXIT(new SpiDrv(SPIDRV_CONFIG_T{2, 9216000, 1, 0x40, &prot}),
                ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -20 module= \\.\\./spidrvapl file= \\.\\./spidrvapl line= 150");
    EXPECT_EXIT(new SpiDrv(SPIDRV_CONFIG_T{0, 9216000, 1, 0x40, nullptr}),
                ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -20 module= \\.\\./spidrvapl file= \\.\\./spidrvapl line= 150");
    new SpiDrv(SPIDRV_CONFIG_T{0, 9216000, 1, 0x40, &prot});
    EXPECT_EXIT(new SpiDrv(SPIDRV_CONFIG_T{0, 9216000, 1, 0x40, &prot}),
                ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -50 module= \\.\\./spidrvapl file= \\.\\./spidrvapl line= 160");
    // Interrupt line 169 already taken: McSPI4 cannot hook its handler.
    ASSERT_TRUE(host::IrqRegister(169, NoIsr, 0));
    EXPECT_EXIT(new SpiDrv(SPIDRV_CONFIG_T{1, 9216000, 1, 0x40, &prot}),
                ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -16 module= \\.\\./spidrvapl file= \\.\\./spidrvapl line= 182");
}

}  // namespace
