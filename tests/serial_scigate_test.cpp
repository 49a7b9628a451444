// Serial gates built from the records the configuration makes, over the UART models in virtual
// time: bytes on the line reach the protocol through the line's "uartdrv" task, and received
// messages reach the router mailbox.
static const char _MODULE_[] = "../scigatetest";

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "bacmapl.h"
#include "bdapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "board_support.h"
#include "host/board.h"
#include "host/kernel.h"
#include "rawosapl.h"
#include "sci_records.h"
#include "scigateapl.h"
#include "vuzo_master.h"

namespace {

using scirecord::ProtStats;
using scirecord::UartStats;

using Bytes = std::vector<uint8_t>;

class SciGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual);
        BdPool::Init();
        BdMail::Init();
    }

    static void LineReceives(int uart, const Bytes& bytes) {
        for (uint8_t b : bytes) host::uart::Receive(uart, b);
    }
    static Bytes LineSent(int uart) {
        std::string s = host::uart::Sent(uart);
        host::uart::ClearSent(uart);
        return Bytes(s.begin(), s.end());
    }
    // The next message in the router mailbox, as text; the BD goes back to the pool.
    static Bytes Routed(SOURCES_E expectedSource) {
        BD* bd = nullptr;
        BdMail::Pend(&bd);
        EXPECT_EQ(bd->Source(), expectedSource);
        Bytes text(bd->BufferPtr(), bd->BufferPtr() + bd->Load());
        BdPool::Put(bd);
        return text;
    }
    static void Send(SciGate* g, const Bytes& text) {
        BD* bd = BdPool::Get();
        bd->Copy((uint32_t)text.size(), const_cast<uint8_t*>(text.data()));
        g->Send(bd);  // the caller keeps the BD, whatever the protocol made of it
        BdPool::Put(bd);
    }
    static uint32_t FreeBds() {
        BDPOOL_STATS_T st;
        BdPool::GetStats(st);
        return st.numOfFreeBds;
    }
};

TEST_F(SciGateTest, VuzoLineAtItsRateAndParityExchangesWithTheMaster) {
    SciGate* g = new SciGate(scirecord::Vuzo(2, 9600, scirecord::kParityEven, 0x21));
    EXPECT_EQ(g->GetProtType(), SCI_PROT_TYPE_BACM);
    host::uart::Format f = host::uart::LineFormat(2);
    EXPECT_TRUE(f.enabled);
    EXPECT_EQ(host::uart::Divisor(2), 312u);
    EXPECT_EQ(f.parity, 'E');
    EXPECT_EQ(f.dataBits, 8);
    EXPECT_EQ(f.stopBits, 1);

    Send(g, {0x01});  // the link is down: refused, and Send returns all the same
    LineReceives(2, vuzo::Ack(0x21));
    host::RunFor(50);
    EXPECT_EQ(LineSent(2), vuzo::Ack(0xA1));

    LineReceives(2, vuzo::Info(0x21, {0x10, 0x20}));
    host::RunFor(50);
    EXPECT_EQ(Routed(SOURCE_SCI2), (Bytes{0x10, 0x20}));
    Send(g, {0x30, 0x10});
    host::RunFor(50);
    EXPECT_EQ(LineSent(2), vuzo::Info(0xA1, {0x30, 0x10}));  // in place of the ACK
    BACM_STATS_T s = ProtStats<BACM_STATS_T>(g);
    EXPECT_EQ(s.numOfRecvdMessages, 1u);
    EXPECT_EQ(s.numOfSentMessages, 1u);
    // An ACK and an INFO with one doubled byte each way.
    EXPECT_EQ(UartStats(g).numOfBytesRecvd, 13u);
    EXPECT_EQ(UartStats(g).numOfBytesSent, 13u);
}

// The ZIVoV line takes its receive and inter-character time-outs from the record and none of the
// VUZ-O fields, which the gate still keeps and returns.
TEST_F(SciGateTest, ZivovLineCutsAtTheRecordsPause) {
    SCIGATE_CONFIG_T rec = scirecord::Zivov(3, 115200, scirecord::kParityOdd, 5, UART_STANDARD_RS485);
    rec.bacmMaster = 1;  // ignored by a ZIVoV line
    rec.bacmTicksAckWindow = 7;
    rec.bacmPhysicalAddr = 0xA5;
    SciGate* g = new SciGate(rec);
    EXPECT_EQ(g->GetProtType(), SCI_PROT_TYPE_ZIVOV);
    EXPECT_EQ(host::uart::LineFormat(3).parity, 'O');

    LineReceives(3, {0x61, 0x62, 0x63});
    host::RunFor(40);  // a pause of 40 ticks is not yet more than 5 x 8
    EXPECT_EQ(ProtStats<ZIVOV_STATS_T>(g).numOfRecvdMessages, 0u);
    host::RunFor(30);
    EXPECT_EQ(Routed(SOURCE_SCI3), (Bytes{0x61, 0x62, 0x63}));
    EXPECT_EQ(ProtStats<ZIVOV_STATS_T>(g).numOfInterCharTimeout, 1u);

    Send(g, {0x10, 0x02, 0x03});
    host::RunFor(10);
    EXPECT_EQ(LineSent(3), (Bytes{0x10, 0x02, 0x03}));
    // The RS-485 driver released the line after the burst.
    EXPECT_TRUE(host::uart::Rts(3));
}

TEST_F(SciGateTest, GetConfigReturnsTheRecordAndKeepsTheCallersSource) {
    SCIGATE_CONFIG_T zivov = scirecord::Zivov(1, 19200, scirecord::kParityNone, 63);
    zivov.bacmTicksAckWindow = 0xDEADBEEF;
    zivov.bacmPhysicalAddr = 0x5A;
    zivov.bacmMaster = 0x1234;
    const SCIGATE_CONFIG_T records[] = {scirecord::Vuzo(2, 57600, scirecord::kParityEven, 0x85), zivov};
    for (const SCIGATE_CONFIG_T& rec : records) {
        SCOPED_TRACE(rec.protType);
        SciGate* g = new SciGate(rec);
        SCIGATE_CONFIG_T out;
        memset(&out, 0xEE, sizeof(out));
        out.source = (SOURCES_E)0x77;
        g->GetConfig(out);
        EXPECT_EQ(out.source, (SOURCES_E)0x77);
        EXPECT_EQ(out.uartIndex, rec.uartIndex);
        EXPECT_EQ(out.uartStandard, rec.uartStandard);
        EXPECT_EQ(out.uartBaudRate, rec.uartBaudRate);
        EXPECT_EQ(out.uartWordLength, rec.uartWordLength);
        EXPECT_EQ(out.uartStopBits, rec.uartStopBits);
        EXPECT_EQ(out.uartParity, rec.uartParity);
        EXPECT_EQ(out.protType, rec.protType);
        EXPECT_EQ(out.bacmMaster, rec.bacmMaster);
        EXPECT_EQ(out.protTicksRecvTimeout, rec.protTicksRecvTimeout);
        EXPECT_EQ(out.bacmTicksAckWindow, rec.bacmTicksAckWindow);
        EXPECT_EQ(out.bacmPhysicalAddr, rec.bacmPhysicalAddr);
        EXPECT_EQ(out.zivovInterCharTimeout, rec.zivovInterCharTimeout);
    }
    // The records as the configuration makes them at the 1 ms tick.
    EXPECT_EQ(records[0].protTicksRecvTimeout, 1000u);
    EXPECT_EQ(records[0].bacmTicksAckWindow, 200u);
    EXPECT_EQ(records[1].protTicksRecvTimeout, 60000u);
    EXPECT_EQ(records[1].zivovInterCharTimeout, 504u);
}

TEST_F(SciGateTest, ResetStatsZeroesBothSetsAndLeavesTheLink) {
    SciGate* g = new SciGate(scirecord::Vuzo(1, 115200, scirecord::kParityNone, 0x03));
    LineReceives(1, vuzo::Ack(0x03));
    LineReceives(1, vuzo::Info(0x03, {0x01}));
    host::RunFor(50);
    (void)Routed(SOURCE_SCI1);
    host::uart::Receive(1, 0x00, host::uart::kParityError);
    host::RunFor(10);
    ASSERT_NE(UartStats(g).numOfParityErrors, 0u);
    ASSERT_NE(ProtStats<BACM_STATS_T>(g).numOfRecvdMessages, 0u);
    g->ResetStats();
    BACM_STATS_T p = ProtStats<BACM_STATS_T>(g);
    UARTDRV_STATS_T u = UartStats(g);
    EXPECT_EQ(p.linkActivity, (uint32_t)LINK_UP);
    const uint32_t* pw = reinterpret_cast<const uint32_t*>(&p);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(pw[i], 0u) << i;
    const uint32_t* uw = reinterpret_cast<const uint32_t*>(&u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(uw[i], 0u) << i;
}

// A line that delivers more messages than the router takes: the mailbox keeps 64, and the BDs of
// the refused ones go back to the pool.
TEST_F(SciGateTest, FullMailboxGivesTheBdBack) {
    new SciGate(scirecord::Zivov(3, 115200, scirecord::kParityNone, 0));
    for (int i = 0; i < 100; ++i) {
        host::uart::Receive(3, (uint8_t)i);
        host::RunFor(20);
    }
    EXPECT_EQ(FreeBds(), BdPool::NUM_BDS - BdMail::NUM_MAILBOX_ITENS);
    EXPECT_EQ(Routed(SOURCE_SCI3), (Bytes{0x00}));
}

using SciGateDeathTest = SciGateTest;

TEST_F(SciGateDeathTest, UnknownProtocolTypeIsFatal) {
    testboard::OpenFatalLineUart();
    SCIGATE_CONFIG_T rec = scirecord::Vuzo(1, 115200, scirecord::kParityNone, 0x01);
    rec.protType = 2;
    EXPECT_EXIT(new SciGate(rec), ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -20 module= \\.\\./scigateapl file= \\.\\./scigateapl line= 115");
}

}  // namespace
