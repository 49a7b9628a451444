// The console's configuration, SCI statistics and Ethernet statistics pages as UART 0 shows them,
// over gates that the tests build themselves: keys typed on the line, text read back byte for byte.
static const char _MODULE_[] = "../linkpagestest";
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include <ti/drv/emac/emac_drv.h>
#include <ti/ndk/netmain.h>

#include "bacmapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "configapl.h"
#include "console_keys.h"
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

using scirecord::ProtStats;
using scirecord::UartStats;

// A statistics row as the console prints it: `format` holds the label and one "%10u".
struct Row {
    const char* format;
    uint32_t value;
};

// Formats each row into an 80-byte buffer with its own format and appends it, so a row ending in
// two spaces shares a printed line with the next row, and a row ending in a newline closes the
// line; text past 79 characters would be cut off.
std::string Rows(const std::vector<Row>& rows) {
    std::string s;
    for (const Row& r : rows) {
        char line[80];
        snprintf(line, sizeof line, r.format, r.value);
        s += line;
    }
    return s;
}

using LinkPagesTest = ConsoleKeysTest;

// The first key of each pair opens the page; with no SCI or IP gate registered, the second key (a
// line, an interface, or the reset 'r'/'R') finds nothing to show, so the expected text is the
// page printed again.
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
    // Gives each 32-bit word of ips its own value, 101 + 1000 * i, so a row printing the wrong
    // field is caught; for example Badhlen, word 3, holds 3101, as the find below expects.
    for (size_t i = 0; i < sizeof(ips) / 4; ++i) ipWords[i] = 101 + 1000 * (uint32_t)i;
    // Overwrites Badsum with a ten-digit value so one field fills the whole %10u width.
    ips.Badsum = 4000000003u;
    // Received counters get 300 + type and sent ones 1000000500 + type, so RxEcho 308 and
    // TxEchoReply 1000000500 in the expected block identify types 8 and 0.
    for (uint32_t t = 0; t <= ICMP_MAXTYPE; ++t) {
        _ICMPIn[t] = 300 + t;
        _ICMPOut[t] = 1000000000u + 500 + t;
    }
    // 4294967295 is the largest uint32_t; it shows the counter is printed unsigned and still fits
    // in ten columns.
    _ICMPInErrors = 4294967295u;
    _ICMPOutErrors = 7;
    // UDP words get 11 + 100 * i, so RcvTotal, word 0, is 11, as the find at the end expects.
    uint32_t* udpWords = reinterpret_cast<uint32_t*>(&udps);
    for (size_t i = 0; i < sizeof(udps) / 4; ++i) udpWords[i] = 11 + 100 * (uint32_t)i;
    // 2147483648 is one above the largest signed 32-bit value, so a signed conversion would print
    // it negative.
    udps.SndTotal = 2147483648u;

    // The expected IP block is built by Rows from the same fields, so only the labels, their order
    // and the pairing into lines are fixed here.
    const std::string ip = "\nIP Statistics:\n" +
                           Rows({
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
    // The ICMP block as the page must show it: the error counters, then a line per message type in
    // the page's order (types 1, 2, 6 and 7 are not shown), received on the left, sent on the right.
    const std::string icmp =
        "\nICMP Statistics:\n"
        "RxICMPErrors:    4294967295  TxICMPErrors:             7\n"
        "RxEcho:                 308  TxEcho:          1000000508\n"
        "RxEchoReply:            300  TxEchoReply:     1000000500\n"
        "RxTstamp:               313  TxTstamp:        1000000513\n"
        "RxTstampReply:          314  TxTstampReply:   1000000514\n"
        "RxIReq:                 315  TxIReq:          1000000515\n"
        "RxIReqReply:            316  TxIReqReply:     1000000516\n"
        "RxMaskReq:              317  TxMaskReq:       1000000517\n"
        "RxMaskReplY:            318  TxMaskReplY:     1000000518\n"
        "RxDestUnreach:          303  TxDestUnreach:   1000000503\n"
        "RxSourceQuench:         304  TxSourceQuench:  1000000504\n"
        "RxRedirect:             305  TxRedirect:      1000000505\n"
        "RxRouterAdvert:         309  TxRouterAdvert:  1000000509\n"
        "RxRouterSolicit:        310  TxRouterSolicit: 1000000510\n"
        "RxTimXceed:             311  TxTimXceed:      1000000511\n"
        "RxParamProb:            312  TxParamProb:     1000000512\n";
    // The UDP rows after SendNoPacket each end their own line, because the page prints no
    // right-hand column there.
    const std::string udp = "\nUDP Statistics:\n" + Rows({
                                                        {"RecvTotal:   %10u  ", udps.RcvTotal},
                                                        {"SendTotal:    %10u\n", udps.SndTotal},
                                                        {"RecvShort:   %10u  ", udps.RcvShort},
                                                        {"SendNoPacket: %10u\n", udps.SndNoPacket},
                                                        {"RecvBadLen:  %10u\n", udps.RcvBadLen},
                                                        {"RecvBadSum:  %10u\n", udps.RcvBadSum},
                                                        {"RecvFull:    %10u\n", udps.RcvFull},
                                                        {"RecvNoPort:  %10u\n", udps.RcvNoPort},
                                                        {"RecvNoPortB: %10u\n", udps.RcvNoPortB},
                                                    });
    // Each key on the Ethernet page prints one block below the page; in "32 " the space repeats
    // the last key, so the IP block appears twice.
    Check({
        {"32", kEth + OnLine(ip)},
        {"33", kEth + OnLine(icmp)},
        {"34", kEth + OnLine(udp)},
        {"32 ", kEth + OnLine(ip + ip)},
    });
    // Ten digits fill the field; the ending follows at once.
    EXPECT_NE(ip.find("\nBadsum:        4000000003  Badhlen:             3101\n"), std::string::npos);
    // Offset 17 is just past "\nUDP Statistics:\n" (1 + 15 + 1 characters), so the first row
    // follows the heading directly.
    EXPECT_EQ(udp.find("RecvTotal:           11  SendTotal:    2147483648\n"), 17u);
}

// ---- serial lines ----

class SciPagesTest : public LinkPagesTest {
protected:
    static SciGate* Line(int line, const SCIGATE_CONFIG_T& rec) {
        SciGate* g = new SciGate(rec);
        hSciGate[line - 1] = g;
        return g;
    }
    // Feeds the bytes into the host UART one at a time, as the driver would receive them from the
    // wire.
    static void LineReceives(int uart, const vuzo::Bytes& bytes) {
        for (uint8_t b : bytes) host::uart::Receive(uart, b);
    }
    // Takes a BD from the pool, copies the text only when there is some, hands the BD to the gate
    // and returns it to the pool; an empty text sends an empty BD, which the VUZ-O test uses to
    // provoke send-length errors.
    static void Send(SciGate* g, const vuzo::Bytes& text) {
        BD* bd = BdPool::Get();
        if (!text.empty()) bd->Copy((uint32_t)text.size(), const_cast<uint8_t*>(text.data()));
        g->Send(bd);
        BdPool::Put(bd);
    }
    // Builds the expected UART block from a counter snapshot in the page's order, so the test
    // fixes layout and field choice rather than the counter values.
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
    // `link` is the word the page prints for the link state, "UP" or "DOWN" in these tests.
    static std::string VuzoBlock(const char* link, const BACM_STATS_T& s) {
        return std::string("\nVUZ-O Statistics:\nLink: ") + link + "\n" +
               Rows({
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
    // The ZIVoV block has no retransmission, CRC or queue-load rows; the left-column rows
    // RecvdMessages and InterCharTimeout pair with the next row on one line.
    static std::string ZivovBlock(const char* link, const ZIVOV_STATS_T& s) {
        return std::string("\nZIVoV Statistics:\nLink: ") + link + "\n" +
               Rows({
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
    // Starts from the ZIVoV record helper and then changes word length and stop bits, which the
    // helpers do not set.
    SCIGATE_CONFIG_T seven = scirecord::Zivov(2, 9600, scirecord::kParityOdd, 5);
    seven.uartWordLength = 2;  // 7 data bits
    seven.uartStopBits = 4;    // 2 stop bits
    Line(2, seven);
    // The extra argument picks RS-422 as the interface, which the config text prints as "RS422".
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
    // 70 time units of silence after the three bytes end the ZIVoV message; the expected counters
    // show one received message and one inter-character timeout.
    host::RunFor(70);
    // The two sends total three bytes, matching numOfBytesSent of 3, so the UART count here shows
    // no bytes added around the payload.
    Send(zivov, {0x10, 0x02});
    Send(zivov, {0x03});
    host::RunFor(10);
    // Snapshots are taken before typing so the expected text is built from the same values the
    // page will read.
    const ZIVOV_STATS_T z = ProtStats<ZIVOV_STATS_T>(zivov);
    const UARTDRV_STATS_T u3 = UartStats(zivov);
    EXPECT_EQ(z.linkActivity, (uint32_t)LINK_UP);
    EXPECT_EQ(z.numOfRecvdMessages, 1u);
    EXPECT_EQ(z.numOfSentMessages, 2u);
    EXPECT_EQ(z.numOfInterCharTimeout, 1u);
    EXPECT_EQ(u3.numOfBytesRecvd, 3u);
    EXPECT_EQ(u3.numOfBytesSent, 3u);
    const std::string line3 = OnLine(UartBlock(u3) + ZivovBlock("UP", z));
    // ESC returns to the main menu, then '4' opens the SCI statistics page; both outputs arrive in
    // one string.
    EXPECT_EQ(Type(kEsc + "4"), kMain + kSci);
    EXPECT_EQ(Type("3"), line3);
    EXPECT_EQ(Type("3 "), line3 + line3);
    EXPECT_EQ(Type("2"), kSci);

    // Line 1: line errors of each kind, two good INFO frames, three with a wrong CRC, one empty;
    // two texts too short to send, one sent and acknowledged; then, once the slave has answered
    // at the end of its window, two left queued while the master is silent.
    host::uart::Receive(1, 0x00, host::uart::kBreak);
    // One break, two framing errors and three parity errors give distinct counts, so a swapped row
    // shows.
    for (int i = 0; i < 2; ++i) host::uart::Receive(1, 0x00, host::uart::kFramingError);
    for (int i = 0; i < 3; ++i) host::uart::Receive(1, 0x00, host::uart::kParityError);
    host::RunFor(10);
    // The first ACK from the master brings the link up before any INFO frame arrives.
    LineReceives(1, vuzo::Ack(0x03));
    host::RunFor(50);
    // Each good INFO frame is followed by 50 time units so the slave can handle it before the next
    // one arrives; the two good frames give numOfRecvdMessages of 2.
    LineReceives(1, vuzo::Info(0x03, {0x10, 0x20}));
    host::RunFor(50);
    LineReceives(1, vuzo::Info(0x03, {0x21}));
    host::RunFor(50);
    // Three damaged frames give numOfCrcErrors of 3 and are not counted as received messages.
    for (int i = 0; i < 3; ++i) {
        LineReceives(1, vuzo::DamagedInfo(0x03, {0x22}));
        host::RunFor(50);
    }
    // An INFO frame with no payload counts as one received-length error, not as a message.
    LineReceives(1, vuzo::Info(0x03, {}));
    host::RunFor(50);
    // The two empty texts are refused and counted as send-length errors; only the 0x30 text is
    // sent.
    Send(vuzo, {});
    Send(vuzo, {});
    Send(vuzo, {0x30});
    // This ACK acknowledges the 0x30 message; the next ACK, after 250 units, lets the slave answer
    // at the end of its 200-unit window.
    LineReceives(1, vuzo::Ack(0x03));
    host::RunFor(50);
    LineReceives(1, vuzo::Ack(0x03));
    host::RunFor(250);
    // The master stays silent from here on, so these two texts stay queued, giving
    // loadSendMsgQueue of 2 and no retransmission yet.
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
    // OnLine turns each newline into CR LF, so this pins the pairing of the first four error rows
    // on the line exactly.
    EXPECT_NE(line1.find("\r\nBreakDetectedErrors:          1  FramingErrors:                2\r\n"
                         "ParityErrors:                 3  OverrunErrors:"),
              std::string::npos);

    // The reset zeroes every counter of both lines, not the link state nor the queue's load; the
    // slave has nothing outstanding, so nothing counts meanwhile.
    EXPECT_EQ(Type("r"), kSci);
    // After the reset only the link state and the queue load keep their values; every other field
    // is expected to be zero.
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

// ---- Ethernet interfaces ----

// The board with its network stack on lo; IP gates made as the router task makes them.
class EthPagesTest : public LinkPagesTest {
protected:
    // Echo on UART 0 is turned off so typed keys do not appear in the text read back, and the
    // stack's start-up output is discarded before any test reads the console.
    void SetUp() override {
        nettest::StartBoard();
        host::uart::SetEcho(0, false);
        nettest::ClearConsole();  // the stack's start-up lines
    }
    // Builds an IP gate record for interface 0 or 1 with a fixed mask and gateway, optional
    // multicast groups and UDP ports, and registers the gate in hIpGate for the console.
    static IpGate* Gate(uint32_t ethIndex, const std::string& addr, uint32_t groups,
                        const std::vector<uint16_t>& ports = {}) {
        IPGATE_CONFIG_T c = {};
        c.source = ethIndex == 0 ? SOURCE_ETH0 : SOURCE_ETH1;
        c.ethIndex = ethIndex;
        c.ipAddr = nettest::Ip(addr.c_str());
        c.netMask = nettest::Ip("255.0.0.0");
        c.gatewayIpAddr = nettest::Ip("127.0.0.254");
        c.numOfMultiAddrs = groups;
        // Adding i << 24 raises the last octet by i: for i = 1 the page shows 239.20.0.2. So Ip's
        // value keeps the first octet in the low byte.
        for (uint32_t i = 0; i < groups; ++i) c.listOfMultiAddrs[i] = nettest::Ip("239.20.0.1") + (i << 24);
        IpGate* gate = nullptr;
        // The gate is built and its ports opened inside the stack's task; if InTask reports
        // failure the test fails and the gate pointer may stay null.
        EXPECT_TRUE(nettest::InTask([&] {
            gate = new IpGate(c);
            for (uint16_t p : ports) gate->OpenUdpPort(nettest::Port(p));
        }));
        hIpGate[ethIndex] = gate;
        return gate;
    }
    // Reads the PHY address of an EMAC port from the SoC init config, since the host PHY model is
    // addressed by it and not by port index.
    static uint32_t PhyAddr(uint32_t ethIndex) {
        EMAC_HwAttrs_V4 cfg;
        EMAC_socGetInitCfg(0, &cfg);
        return cfg.port[ethIndex].phy_addr;
    }
    // One interface's block; `speed` and `groups` are whole lines or empty.
    static std::string EthBlock(int ethIndex, const std::string& mac, const std::string& speed, const std::string& link,
                                const std::string& addr, const std::string& groups) {
        // Fixes the field order of one interface block; MTU, mask and gateway are the same for
        // every gate these tests build.
        return "\nInterface:   eth" + std::to_string(ethIndex) + "\nMAC address: " + mac +
               "\nMTU:         1500 bytes\n" + speed + "Link Status: " + link + "\nIP address:  " + addr +
               "\nNetMask:     255.0.0.0\nGateway:     127.0.0.254\n" + groups;
    }
};

TEST_F(EthPagesTest, ConfigurationOfBothInterfaces) {
    // Control-module MAC registers of port 1: bytes 1 to 4 in the high word, 5 and 6 in the low.
    host::RegWrite32(0x44E10634, 0x052B1A00);
    host::RegWrite32(0x44E10630, 0x4E3D);
    host::net::SetPhyControl(PhyAddr(0), 0x1140);  // auto-negotiation
    host::net::SetPhyControl(PhyAddr(1), 0x2100);  // fixed 100 Mbit/s, full duplex
    Gate(0, nettest::Loopback(2), 3);
    Gate(1, nettest::Loopback(3), 0);
    // Gives the interfaces time to come up before the page reads their state.
    host::RunFor(300);

    const std::string groups = "Multicast:   239.20.0.1 239.20.0.2 239.20.0.3\n";
    const std::string mac1 = "2:56:58:32:0:2";  // the fused address of port 2
    auto both = [&](const std::string& speed0, const std::string& speed1, const std::string& link0) {
        return kConfig + OnLine(EthBlock(0, "0:1A:2B:5:3D:4E", speed0, link0, nettest::Loopback(2), groups) +
                                EthBlock(1, mac1, speed1, "Full Duplex 100Mbps", nettest::Loopback(3), ""));
    };
    const std::string autoneg = "Speed Mode:  Auto-negotiation\n";
    const std::string fd100 = "Speed Mode:  FD-100\n";
    // Port 1's link stays at code 5 throughout, so its block always reads "Full Duplex 100Mbps".
    host::net::SetLinkStatus(1, 5);

    struct LinkCase {
        int code;
        const char* text;
    };
    // Codes 1, 6, 8 and 255 have no text of their own and print "Unknown".
    const LinkCase links[] = {
        {0, "No Link"},
        {1, "Unknown"},
        {2, "Half Duplex 10Mbps"},
        {3, "Full Duplex 10Mbps"},
        {4, "Half Duplex 100Mbps"},
        {5, "Full Duplex 100Mbps"},
        {6, "Unknown"},
        {7, "Full Duplex 1000Mbps"},
        {8, "Unknown"},
        {255, "Unknown"},
    };
    for (const LinkCase& l : links) {
        host::net::SetLinkStatus(0, l.code);
        // ESC returns to the main menu each round so that "24" opens the config page again and
        // prints its heading.
        Type(kEsc);
        EXPECT_EQ(Type("24"), both(autoneg, fd100, l.text)) << "link_status " << l.code;
    }

    // A poll that fails shows no link, whatever the port's state.
    host::net::SetLinkStatus(0, 7);
    // With the first flag set the link poll fails, and both ports print "No Link" even though port
    // 0 is at code 7.
    host::net::SetEmacFails(true, false);
    // No ESC before '4', so only the interface blocks are printed, without the page heading.
    EXPECT_EQ(Type("4"), OnLine(EthBlock(0, "0:1A:2B:5:3D:4E", autoneg, "No Link", nettest::Loopback(2), groups) +
                                EthBlock(1, mac1, fd100, "No Link", nettest::Loopback(3), "")));
    host::net::SetEmacFails(false, false);

    // Other PHY settings; a PHY that cannot be read leaves the speed line out.
    struct SpeedCase {
        uint16_t control;
        const char* line;
    };
    // Each control word is paired with the speed line the page is expected to print; 0x2140 prints
    // FD-10 and 0x3100 prints auto-negotiation, whatever the other bits say.
    const SpeedCase speeds[] = {
        {0x0140, "Speed Mode:  FD-1000\n"}, {0x0040, "Speed Mode:  HD-1000\n"}, {0x2000, "Speed Mode:  HD-100\n"},
        {0x0100, "Speed Mode:  FD-10\n"},   {0x0000, "Speed Mode:  HD-10\n"},   {0x2140, "Speed Mode:  FD-10\n"},
        {0x3100, autoneg.c_str()},
    };
    for (const SpeedCase& sp : speeds) {
        host::net::SetPhyControl(PhyAddr(0), sp.control);
        // substr removes the page heading from the expected text, because typing '4' alone on the
        // open page prints only the blocks.
        EXPECT_EQ(Type("4"), both(sp.line, fd100, "Full Duplex 1000Mbps").substr(kConfig.size()))
            << std::hex << sp.control;
    }
    // When the PHY read fails, both blocks lose their speed line while the link status is still
    // shown.
    host::net::SetPhyReadFails(true);
    EXPECT_EQ(Type("4"), both("", "", "Full Duplex 1000Mbps").substr(kConfig.size()));
}

TEST_F(EthPagesTest, OnlyInterfaceOneWithEveryGroup) {
    Gate(1, nettest::Loopback(3), MAX_NUM_MULTI_ADDR);
    host::net::SetLinkStatus(1, 0);
    host::RunFor(300);
    std::string groups = "Multicast:  ";
    for (int i = 1; i <= 8; ++i) groups += " 239.20.0." + std::to_string(i);
    EXPECT_EQ(Type(kEsc + "24"), kMain + kConfig +
                                     OnLine(EthBlock(1, "2:56:58:32:0:2", "Speed Mode:  Auto-negotiation\n", "No Link",
                                                     nettest::Loopback(3), groups + "\n")));
    // No SCI gate exists in this fixture, so '1' on the config page prints only the page.
    EXPECT_EQ(Type("1"), kConfig);  // the serial lines of group 0 do not exist
}

TEST_F(EthPagesTest, EmacCountersFromTheDriverOrTheHeadingAlone) {
    EMAC_STATISTICS_T st;
    uint32_t* w = reinterpret_cast<uint32_t*>(&st);
    // Fills every driver counter with 7 + 10 * i so each row has a distinct value, then gives
    // RxGoodFrames ten digits.
    for (size_t i = 0; i < sizeof(st) / 4; ++i) w[i] = 7 + 10 * (uint32_t)i;
    st.RxGoodFrames = 1234567890;
    host::net::SetEmacStatistics(0, &st);
    const std::string block =
        "\nEMAC Statistics:\n" +
        Rows({
            {"RxGoodFrames:      %10u  ", st.RxGoodFrames},      {"TxGoodFrames:      %10u\n", st.TxGoodFrames},
            {"RxOctets:          %10u  ", st.RxOctets},          {"TxOctets:          %10u\n", st.TxOctets},
            {"RxBCastFrames:     %10u  ", st.RxBCastFrames},     {"TxBCastFrames:     %10u\n", st.TxBCastFrames},
            {"RxMCastFrames:     %10u  ", st.RxMCastFrames},     {"TxMCastFrames:     %10u\n", st.TxMCastFrames},
            {"RxPauseFrames:     %10u  ", st.RxPauseFrames},     {"TxPauseFrames:     %10u\n", st.TxPauseFrames},
            {"RxCRCErrors:       %10u  ", st.RxCRCErrors},       {"TxDeferred:        %10u\n", st.TxDeferred},
            {"RxAlignCodeErrors: %10u  ", st.RxAlignCodeErrors}, {"TxCollision:       %10u\n", st.TxCollision},
            {"RxOversized:       %10u  ", st.RxOversized},       {"TxSingleColl:      %10u\n", st.TxSingleColl},
            {"RxJabber:          %10u  ", st.RxJabber},          {"TxMultiColl:       %10u\n", st.TxMultiColl},
            {"RxUndersized:      %10u  ", st.RxUndersized},      {"TxExcessiveColl:   %10u\n", st.TxExcessiveColl},
            {"RxSOFOverruns:     %10u  ", st.RxSOFOverruns},     {"TxLateColl:        %10u\n", st.TxLateColl},
            {"RxMOFOverruns:     %10u  ", st.RxMOFOverruns},     {"TxUnderrun:        %10u\n", st.TxUnderrun},
            {"RxDMAOverruns:     %10u  ", st.RxDMAOverruns},     {"TxCarrierSLoss:    %10u\n", st.TxCarrierSLoss},
            {"RxFragments:       %10u\n", st.RxFragments},       {"RxFiltered:        %10u\n", st.RxFiltered},
            {"RxQOSFiltered:     %10u\n", st.RxQOSFiltered},     {"NetOctets:         %10u\n", st.NetOctets},
        });
    // The first 49 characters hold the heading and the first row's left column, which checks that
    // ten digits fill the field.
    EXPECT_EQ(block.substr(0, 49), "\nEMAC Statistics:\nRxGoodFrames:      1234567890  ");
    EXPECT_EQ(Type(kEsc + "31"), kMain + kEth + OnLine(block));
    // Refused: the heading alone, and the page is not shown again.
    host::net::SetEmacFails(false, true);
    EXPECT_EQ(Type("1"), OnLine("\nEMAC Statistics:\n"));
    // The space repeats '1', so the heading appears twice and nothing else.
    EXPECT_EQ(Type("1 "), OnLine("\nEMAC Statistics:\n\nEMAC Statistics:\n"));
}

TEST_F(EthPagesTest, UdpPortsAfterKnownTrafficAndTheirReset) {
    // Ports open in order, so on gate 0, port index 0 is 2000 and index 1 is 3001; on gate 1,
    // index 0 is 4000.
    IpGate* gate0 = Gate(0, nettest::Loopback(2), 0, {2000, 3001});
    IpGate* gate1 = Gate(1, nettest::Loopback(3), 0, {4000});
    nettest::Peer peer(nettest::Loopback(5).c_str(), 3001);
    ASSERT_TRUE(peer.Ok());
    const uint32_t addr0 = nettest::Ip(nettest::Loopback(2).c_str());
    const uint32_t addr1 = nettest::Ip(nettest::Loopback(3).c_str());
    // Port 2000: three datagrams and one longer than a BD; port 4000: two; port 3001 sends one.
    for (int i = 0; i < 3; ++i) peer.SendTo(addr0, nettest::Port(2000), "to 2000");
    // The 1500-byte datagram does not fit one BD; the table shows it as a receive error on 2000
    // with LastRxErr 40.
    peer.SendTo(addr0, nettest::Port(2000), std::string(1500, 'x'));
    peer.SendTo(addr1, nettest::Port(4000), "to 4000");
    peer.SendTo(addr1, nettest::Port(4000), "to 4000");
    // Counts both good and failed receptions, so the wait below ends once every datagram has been
    // handled either way.
    auto received = [](IpGate* g, uint32_t index) {
        UDP_STATS_T st;
        g->GetStatsUdpPort(index, st);
        return st.numOfRecvdMessages + st.numOfRecvErrors;
    };
    // Waits until port 2000 has handled four datagrams and port 4000 two, but for at most 500
    // rounds, so a lost datagram fails the table check instead of hanging.
    for (int i = 0; i < 500 && (received(gate0, 0) < 4 || received(gate1, 0) < 2); ++i) {
        nettest::Settle();
        nettest::RunPaced(10);
    }
    BD* bd = BdPool::Get();
    uint8_t text[] = "from 3001";
    bd->Copy(9, text);
    bd->DestIpAddr(nettest::Ip(nettest::Loopback(5).c_str()));
    bd->DestPort(nettest::Port(3001));
    // The send runs inside the stack's task, through port index 1 (3001), to the peer's address
    // and port.
    ASSERT_TRUE(nettest::InTask([&] { EXPECT_EQ(gate0->SendUdpPort(1, bd), EC_SUCCESS); }));
    BdPool::Put(bd);
    host::RunFor(300);

    // Each gate gets a table headed by its address, one row per open port in the order they were
    // opened.
    const std::string header = " Port  NumRxMsgs  NumRxErrs  LastRxErr  NumTxMsgs  NumTxErrs  LastTxErr\n";
    const std::string table0 = "\n" + nettest::Loopback(2) + ":\n" + header +
                               " 2000          3          1         40          0          0          0\n"
                               " 3001          0          0          0          1          0          0\n";
    const std::string table1 = "\n" + nettest::Loopback(3) + ":\n" + header +
                               " 4000          2          0          0          0          0          0\n";
    EXPECT_EQ(Type(kEsc + "35"), kMain + kEth + OnLine(table0 + table1));

    // The reset zeroes the endpoints' counters, the last errors included, and nothing else.
    const UDPSTATS stack = udps;
    EXPECT_GE(stack.RcvTotal, 6u);
    EXPECT_EQ(Type("r"), kEth);
    const std::string zero = "          0          0          0          0          0          0\n";
    const std::string cleared0 = "\n" + nettest::Loopback(2) + ":\n" + header + " 2000" + zero + " 3001" + zero;
    const std::string cleared1 = "\n" + nettest::Loopback(3) + ":\n" + header + " 4000" + zero;
    // After 'r' every endpoint row is zero, the last-error columns included, while the ports stay
    // listed.
    EXPECT_EQ(Type("5"), OnLine(cleared0 + cleared1));
    EXPECT_EQ(udps.RcvTotal, stack.RcvTotal);
    EXPECT_EQ(udps.SndTotal, stack.SndTotal);

    // Only interface 1's gate: only its table.
    hIpGate[0] = nullptr;
    EXPECT_EQ(Type("5"), OnLine(cleared1));
    hIpGate[1] = nullptr;
    // With neither gate registered, '5' and 'r' only print the page again.
    EXPECT_EQ(Type("5"), kEth);
    EXPECT_EQ(Type("r"), kEth);
}

}  // namespace
