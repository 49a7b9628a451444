// The console's configuration, SCI statistics and Ethernet statistics pages as UART 0 shows them,
// over gates that the tests build themselves: keys typed on the line, text read back byte for byte.
static const char _MODULE_[] = "../linkpagestest";
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <ti/drv/emac/emac_drv.h>
#include <ti/ndk/netmain.h>

#include "bacmapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "configapl.h"
#include "console_text.h"
#include "dcapl.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/net.h"
#include "host/regs.h"
#include "ipgateapl.h"
#include "net_support.h"
#include "rawosapl.h"
#include "sci_records.h"
#include "scigateapl.h"
#include "uartdrvapl.h"
#include "vuzo_master.h"

namespace {

const std::string kEsc(1, '\x1b');

struct Case {
    std::string keys;
    std::string shown;
};

// A statistics row as the console prints it: `format` holds the label and one "%10u".
struct Row {
    const char* format;
    uint32_t value;
};

std::string Rows(const std::vector<Row>& rows) {
    std::string s;
    for (const Row& r : rows) {
        char line[80];
        snprintf(line, sizeof line, r.format, r.value);
        s += line;
    }
    return s;
}

// Keys typed on UART 0 from the main page; what the console printed in answer.
class LinkPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual);
        host::uart::SetEcho(0, getenv("ECHO") != nullptr);
        dcInit();
        BdPool::Init();
        BdMail::Init();
    }
    static std::string Type(const std::string& keys, uint32_t ticks = 150) {
        host::uart::ClearSent(0);
        host::uart::Receive(0, keys);
        host::RunFor(ticks);
        return host::uart::Sent(0);
    }
    // Each case starts on the main page.
    static void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            Type(kEsc);
            EXPECT_EQ(Type(c.keys), c.shown) << "keys \"" << c.keys << "\"";
        }
    }
};

TEST_F(LinkPagesTest, WithoutGatesTheKeysOfALineOrInterfaceShowThePageAgain) {
    Check({
        {"21", kConfig + kConfig},
        {"22", kConfig + kConfig},
        {"23", kConfig + kConfig},
        {"24", kConfig + kConfig},
        {"25", kConfig + kConfig},
        {"41", kSci + kSci},
        {"42", kSci + kSci},
        {"43", kSci + kSci},
        {"4r", kSci + kSci},
        {"4R", kSci + kSci},
        {"35", kEth + kEth},
        {"3r", kEth + kEth},
        {"36", kEth + kEth},
        {"3R", kEth + kEth},
    });
}

// ---- the network stack's counters ----

TEST_F(LinkPagesTest, StackCountersEachRowShowsItsOwnField) {
    // Distinct values, some of ten digits, so that a row showing another field shows.
    uint32_t* ipWords = reinterpret_cast<uint32_t*>(&ips);
    for (size_t i = 0; i < sizeof(ips) / 4; ++i) ipWords[i] = 101 + 1000 * (uint32_t)i;
    ips.Badsum = 4000000003u;
    for (uint32_t t = 0; t <= ICMP_MAXTYPE; ++t) {
        _ICMPIn[t] = 300 + t;
        _ICMPOut[t] = 1000000000u + 500 + t;
    }
    _ICMPInErrors = 4294967295u;
    _ICMPOutErrors = 7;
    uint32_t* udpWords = reinterpret_cast<uint32_t*>(&udps);
    for (size_t i = 0; i < sizeof(udps) / 4; ++i) udpWords[i] = 11 + 100 * (uint32_t)i;
    udps.SndTotal = 2147483648u;

    const std::string ip = "\nIP Statistics:\n" + Rows({
        {"TotalRecvd:    %10u  ", ips.Total},       {"Odropped:      %10u\n", ips.Odropped},
        {"Badsum:        %10u  ", ips.Badsum},      {"Badhlen:       %10u\n", ips.Badhlen},
        {"Badlen:        %10u  ", ips.Badlen},      {"Badoptions:    %10u\n", ips.Badoptions},
        {"Badvers:       %10u  ", ips.Badvers},     {"Forward:       %10u\n", ips.Forward},
        {"Noproto:       %10u  ", ips.Noproto},     {"Delivered:     %10u\n", ips.Delivered},
        {"Cantforward:   %10u  ", ips.Cantforward}, {"CantforwardBA: %10u\n", ips.CantforwardBA},
        {"Expired:       %10u  ", ips.Expired},     {"Redirectsent:  %10u\n", ips.Redirectsent},
        {"Localout:      %10u  ", ips.Localout},    {"Localnoroute:  %10u\n", ips.Localnoroute},
        {"CacheHit:      %10u  ", ips.CacheHit},    {"CacheMiss:     %10u\n", ips.CacheMiss},
        {"Fragments:     %10u  ", ips.Fragments},   {"Fragdropped:   %10u\n", ips.Fragdropped},
        {"Fragtimeout:   %10u  ", ips.Fragtimeout}, {"Reassembled:   %10u\n", ips.Reassembled},
        {"Ofragments:    %10u  ", ips.Ofragments},  {"Fragmented:    %10u\n", ips.Fragmented},
        {"Cantfrag:      %10u  ", ips.Cantfrag},    {"Filtered:      %10u\n", ips.Filtered},
    });
    struct IcmpLine {
        const char* rx;
        const char* tx;
        int type;
    };
    const IcmpLine icmpLines[] = {
        {"RxEcho:          %10u  ", "TxEcho:          %10u\n", 8},
        {"RxEchoReply:     %10u  ", "TxEchoReply:     %10u\n", 0},
        {"RxTstamp:        %10u  ", "TxTstamp:        %10u\n", 13},
        {"RxTstampReply:   %10u  ", "TxTstampReply:   %10u\n", 14},
        {"RxIReq:          %10u  ", "TxIReq:          %10u\n", 15},
        {"RxIReqReply:     %10u  ", "TxIReqReply:     %10u\n", 16},
        {"RxMaskReq:       %10u  ", "TxMaskReq:       %10u\n", 17},
        {"RxMaskReplY:     %10u  ", "TxMaskReplY:     %10u\n", 18},
        {"RxDestUnreach:   %10u  ", "TxDestUnreach:   %10u\n", 3},
        {"RxSourceQuench:  %10u  ", "TxSourceQuench:  %10u\n", 4},
        {"RxRedirect:      %10u  ", "TxRedirect:      %10u\n", 5},
        {"RxRouterAdvert:  %10u  ", "TxRouterAdvert:  %10u\n", 9},
        {"RxRouterSolicit: %10u  ", "TxRouterSolicit: %10u\n", 10},
        {"RxTimXceed:      %10u  ", "TxTimXceed:      %10u\n", 11},
        {"RxParamProb:     %10u  ", "TxParamProb:     %10u\n", 12},
    };
    std::string icmp = "\nICMP Statistics:\n" +
                       Rows({{"RxICMPErrors:    %10u  ", _ICMPInErrors}, {"TxICMPErrors:    %10u\n", _ICMPOutErrors}});
    for (const IcmpLine& l : icmpLines) icmp += Rows({{l.rx, _ICMPIn[l.type]}, {l.tx, _ICMPOut[l.type]}});
    const std::string udp = "\nUDP Statistics:\n" + Rows({
        {"RecvTotal:   %10u  ", udps.RcvTotal},   {"SendTotal:    %10u\n", udps.SndTotal},
        {"RecvShort:   %10u  ", udps.RcvShort},   {"SendNoPacket: %10u\n", udps.SndNoPacket},
        {"RecvBadLen:  %10u\n", udps.RcvBadLen},  {"RecvBadSum:  %10u\n", udps.RcvBadSum},
        {"RecvFull:    %10u\n", udps.RcvFull},    {"RecvNoPort:  %10u\n", udps.RcvNoPort},
        {"RecvNoPortB: %10u\n", udps.RcvNoPortB},
    });
    Check({
        {"32", kEth + OnLine(ip)},
        {"33", kEth + OnLine(icmp)},
        {"34", kEth + OnLine(udp)},
        {"32 ", kEth + OnLine(ip + ip)},
    });
    // Ten digits fill the field; the ending follows at once.
    EXPECT_NE(ip.find("\nBadsum:        4000000003  Badhlen:             3101\n"), std::string::npos);
    EXPECT_NE(icmp.find("\nRxICMPErrors:    4294967295  TxICMPErrors:             7\n"
                        "RxEcho:                 308  TxEcho:          1000000508\n"),
              std::string::npos);
    EXPECT_EQ(udp.find("RecvTotal:           11  SendTotal:    2147483648\n"), 17u);
    EXPECT_EQ(icmp.find("1000000501"), std::string::npos) << "type 1 is not shown";
    EXPECT_EQ(icmp.find("1000000506"), std::string::npos) << "type 6 is not shown";
}

// ---- serial lines ----

class SciPagesTest : public LinkPagesTest {
protected:
    static SciGate* Line(int line, const SCIGATE_CONFIG_T& rec) {
        SciGate* g = new SciGate(rec);
        hSciGate[line - 1] = g;
        return g;
    }
    static void LineReceives(int uart, const vuzo::Bytes& bytes) {
        for (uint8_t b : bytes) host::uart::Receive(uart, b);
    }
    static void Send(SciGate* g, const vuzo::Bytes& text) {
        BD* bd = BdPool::Get();
        if (!text.empty()) bd->Copy((uint32_t)text.size(), const_cast<uint8_t*>(text.data()));
        g->Send(bd);
        BdPool::Put(bd);
    }
    template <typename T>
    static T ProtStats(SciGate* g) {
        T s;
        g->GetProtStats(reinterpret_cast<uint8_t*>(&s));
        return s;
    }
    static UARTDRV_STATS_T UartStats(SciGate* g) {
        UARTDRV_STATS_T s;
        g->GetUartStats(reinterpret_cast<uint8_t*>(&s));
        return s;
    }
    static std::string UartBlock(const UARTDRV_STATS_T& s) {
        return "\nUART Statistics:\n" + Rows({
            {"BytesSent:           %10u  ", s.numOfBytesSent},
            {"BytesRecvd:          %10u\n", s.numOfBytesRecvd},
            {"BreakDetectedErrors: %10u  ", s.numOfBreakDetectedErrors},
            {"FramingErrors:       %10u\n", s.numOfFramingErrors},
            {"ParityErrors:        %10u  ", s.numOfParityErrors},
            {"OverrunErrors:       %10u\n", s.numOfOverrunErrors},
            {"RecvTimeoutErrors:   %10u\n", s.numOfRecvTimeoutErrors},
        });
    }
    static std::string VuzoBlock(const char* link, const BACM_STATS_T& s) {
        return std::string("\nVUZ-O Statistics:\nLink: ") + link + "\n" + Rows({
            {"RecvdMessages:           %10u  ", s.numOfRecvdMessages},
            {"SentMessages:           %10u\n", s.numOfSentMessages},
            {"RecvDataQueueFullErrors: %10u  ", s.numOfRecvDataQueueFullErrors},
            {"TotalReTxMsg:           %10u\n", s.numTotalReTxMsg},
            {"RecvdMsgLengthErrors:    %10u\n", s.numOfRecvdMsgLengthErrors},
            {"SendMsgLengthErrors:     %10u\n", s.numOfSendMsgLengthErrors},
            {"PacketFormatErrors:      %10u\n", s.numOfPacketFormatErrors},
            {"SendMsgQueueFullErrors:  %10u\n", s.numOfSendMsgQueueFullErrors},
            {"CrcErrors:               %10u\n", s.numOfCrcErrors},
            {"LoadSendMsgQueue:        %10u\n", s.loadSendMsgQueue},
        });
    }
    static std::string ZivovBlock(const char* link, const ZIVOV_STATS_T& s) {
        return std::string("\nZIVoV Statistics:\nLink: ") + link + "\n" + Rows({
            {"RecvdMessages:           %10u  ", s.numOfRecvdMessages},
            {"SentMessages:            %10u\n", s.numOfSentMessages},
            {"InterCharTimeout:        %10u  ", s.numOfInterCharTimeout},
            {"SendMsgLengthErrors:     %10u\n", s.numOfSendMsgLengthErrors},
            {"MaxFrameLength:          %10u\n", s.numOfMaxFrameLength},
            {"RecvDataQueueFullErrors: %10u\n", s.numOfRecvDataQueueFullErrors},
            {"RecvdMsgLengthErrors:    %10u\n", s.numOfRecvdMsgLengthErrors},
        });
    }
};

TEST_F(SciPagesTest, ConfigurationOfEachLine) {
    // Lines 1 and 2 have RS-232 transceivers only; line 3 offers RS-485 and RS-422.
    Line(1, scirecord::Vuzo(1, 115200, scirecord::kParityNone, 0x85));
    SCIGATE_CONFIG_T seven = scirecord::Zivov(2, 9600, scirecord::kParityOdd, 5);
    seven.uartWordLength = 2;  // 7 data bits
    seven.uartStopBits = 4;    // 2 stop bits
    Line(2, seven);
    Line(3, scirecord::Vuzo(3, 57600, scirecord::kParityEven, 7, UART_STANDARD_RS422));
    Check({
        {"21", kConfig + OnLine("\nUART index:        1\nInterface:         RS232\nBaud rate:         115200\n"
                                "Word length:       8\nStop bits:         1\nParity:            NONE\n"
                                "Protocol type:     VUZ-O\nRole:              SLAVE\nPhysical address:  133\n"
                                "ACK Tx window:     200\nReception timeout: 1000\n")},
        // Other character formats have no line of their own.
        {"22", kConfig + OnLine("\nUART index:        2\nInterface:         RS232\nBaud rate:         9600\n"
                                "Parity:            ODD\nProtocol type:     ZIVoV\nInterchar timeout: 40\n"
                                "Reception timeout: 60000\n")},
        {"23", kConfig + OnLine("\nUART index:        3\nInterface:         RS422\nBaud rate:         57600\n"
                                "Word length:       8\nStop bits:         1\nParity:            EVEN\n"
                                "Protocol type:     VUZ-O\nRole:              SLAVE\nPhysical address:  7\n"
                                "ACK Tx window:     200\nReception timeout: 1000\n")},
        {"24", kConfig + kConfig},  // no interface yet
    });
}

TEST_F(SciPagesTest, StatisticsAfterKnownTrafficAndTheirReset) {
    SciGate* vuzo = Line(1, scirecord::Vuzo(1, 115200, scirecord::kParityNone, 0x03));
    SciGate* zivov = Line(3, scirecord::Zivov(3, 115200, scirecord::kParityNone, 5));

    // Line 3: one message of three bytes received, two sent.
    LineReceives(3, {0x61, 0x62, 0x63});
    host::RunFor(70);
    Send(zivov, {0x10, 0x02});
    Send(zivov, {0x03});
    host::RunFor(10);
    const ZIVOV_STATS_T z = ProtStats<ZIVOV_STATS_T>(zivov);
    const UARTDRV_STATS_T u3 = UartStats(zivov);
    EXPECT_EQ(z.linkActivity, (uint32_t)LINK_UP);
    EXPECT_EQ(z.numOfRecvdMessages, 1u);
    EXPECT_EQ(z.numOfSentMessages, 2u);
    EXPECT_EQ(z.numOfInterCharTimeout, 1u);
    EXPECT_EQ(u3.numOfBytesRecvd, 3u);
    EXPECT_EQ(u3.numOfBytesSent, 3u);
    const std::string line3 = OnLine(UartBlock(u3) + ZivovBlock("UP", z));
    EXPECT_EQ(Type(kEsc + "4"), kMain + kSci);
    EXPECT_EQ(Type("3"), line3);
    EXPECT_EQ(Type("3 "), line3 + line3);
    EXPECT_EQ(Type("2"), kSci);

    // Line 1: line errors of each kind, two good INFO frames, three with a wrong CRC, one empty;
    // two texts too short to send, one sent and acknowledged; then, once the slave has answered
    // at the end of its window, two left queued while the master is silent.
    host::uart::Receive(1, 0x00, host::uart::kBreak);
    for (int i = 0; i < 2; ++i) host::uart::Receive(1, 0x00, host::uart::kFramingError);
    for (int i = 0; i < 3; ++i) host::uart::Receive(1, 0x00, host::uart::kParityError);
    host::RunFor(10);
    LineReceives(1, vuzo::Ack(0x03));
    host::RunFor(50);
    LineReceives(1, vuzo::Info(0x03, {0x10, 0x20}));
    host::RunFor(50);
    LineReceives(1, vuzo::Info(0x03, {0x21}));
    host::RunFor(50);
    for (int i = 0; i < 3; ++i) {
        LineReceives(1, vuzo::DamagedInfo(0x03, {0x22}));
        host::RunFor(50);
    }
    LineReceives(1, vuzo::Info(0x03, {}));
    host::RunFor(50);
    Send(vuzo, {});
    Send(vuzo, {});
    Send(vuzo, {0x30});
    LineReceives(1, vuzo::Ack(0x03));
    host::RunFor(50);
    LineReceives(1, vuzo::Ack(0x03));
    host::RunFor(250);
    Send(vuzo, {0x31});
    Send(vuzo, {0x32});
    host::RunFor(10);

    const BACM_STATS_T b = ProtStats<BACM_STATS_T>(vuzo);
    const UARTDRV_STATS_T u1 = UartStats(vuzo);
    EXPECT_EQ(b.linkActivity, (uint32_t)LINK_UP);
    EXPECT_EQ(b.numOfRecvdMessages, 2u);
    EXPECT_EQ(b.numOfSentMessages, 1u);
    EXPECT_EQ(b.numOfCrcErrors, 3u);
    EXPECT_EQ(b.numOfRecvdMsgLengthErrors, 1u);
    EXPECT_EQ(b.numOfSendMsgLengthErrors, 2u);
    EXPECT_EQ(b.numTotalReTxMsg, 0u);
    EXPECT_EQ(b.loadSendMsgQueue, 2u);
    EXPECT_EQ(u1.numOfBreakDetectedErrors, 1u);
    EXPECT_EQ(u1.numOfFramingErrors, 2u);
    EXPECT_EQ(u1.numOfParityErrors, 3u);
    const std::string line1 = OnLine(UartBlock(u1) + VuzoBlock("UP", b));
    EXPECT_EQ(Type("1"), line1);
    EXPECT_NE(line1.find("\r\nBreakDetectedErrors:          1  FramingErrors:                2\r\n"
                         "ParityErrors:                 3  OverrunErrors:"),
              std::string::npos);

    // The reset zeroes every counter of both lines, not the link state nor the queue's load; the
    // slave has nothing outstanding, so nothing counts meanwhile.
    EXPECT_EQ(Type("r"), kSci);
    BACM_STATS_T b0 = {};
    b0.linkActivity = LINK_UP;
    b0.loadSendMsgQueue = 2;
    const UARTDRV_STATS_T u0 = {};
    EXPECT_EQ(Type("1"), OnLine(UartBlock(u0) + VuzoBlock("UP", b0)));
    ZIVOV_STATS_T z0 = {};
    z0.linkActivity = LINK_UP;
    EXPECT_EQ(Type("3"), OnLine(UartBlock(u0) + ZivovBlock("UP", z0)));

    // Without the master the link goes down once the slave has given up repeating its answer.
    ASSERT_TRUE(host::RunUntil([&] { return ProtStats<BACM_STATS_T>(vuzo).linkActivity == LINK_DOWN; }, 20000));
    EXPECT_NE(Type("1").find(OnLine("\nVUZ-O Statistics:\nLink: DOWN\nRecvdMessages:")), std::string::npos);
}

}  // namespace
