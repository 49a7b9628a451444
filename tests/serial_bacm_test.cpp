// The VUZ-O protocol object driven through its byte handlers as the line's UART driver drives them,
// with its "bacm" task running in virtual time, against the packets of a scripted master station.
static const char _MODULE_[] = "../bacmtest";

#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "bacmapl.h"
#include "bdapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "board_support.h"
#include "host/kernel.h"
#include "protocol_io.h"
#include "vuzo_master.h"

namespace {

using Bytes = std::vector<uint8_t>;
using protio::Drain;
using protio::Feed;
using protio::Send;

std::vector<BD*> gReceived;

void Receive(BD* bd) {
    host::HostScope hs;
    gReceived.push_back(bd);
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

constexpr uint8_t kAddr = 0x05;  // the line's address; the slave answers with 0x85

class BacmTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual, 0);
        BdPool::Init();
        BdMail::Init();
    }
    void TearDown() override {
        for (BD* bd : gReceived) BdPool::Put(bd);
        gReceived.clear();
    }

    static BACM* Make(uint16_t master = 0, uint8_t addr = kAddr, uint32_t recvTimeout = 1000, uint32_t window = 200) {
        return new BACM(BACM_CONFIG_T{SOURCE_SCI2, Receive, master, addr, recvTimeout, window});
    }
    static BACM_STATS_T Stats(BACM* p) { return protio::Stats<BACM_STATS_T>(p); }
    // What the slave wrote, as the master's receiver sees it.
    static std::string Heard(BACM* b) {
        vuzo::Decoder dec(kAddr | vuzo::kSlaveBit);
        dec.Feed(Drain(b));
        return vuzo::Describe(dec.packets);
    }
    // The master's first ACK, answered by the slave's first ACK in the next pass.
    static void BringUp(BACM* b) {
        Feed(b, vuzo::Ack(kAddr));
        host::RunFor(10);
        ASSERT_EQ(Heard(b), "A");
        ASSERT_EQ(Stats(b).linkActivity, (uint32_t)LINK_UP);
    }
};

struct Worked {
    const char* name;
    bool master;
    char kind;  // 'A', 'N' or 'I'
    Bytes text;
    Bytes wire;
};

const std::vector<Worked>& WorkedPackets() {
    static const std::vector<Worked> packets = {
        {"slave ACK", false, 'A', {}, {0x85, 0x10, 0x06}},
        {"slave NAK", false, 'N', {}, {0x85, 0x10, 0x15}},
        {"master ACK", true, 'A', {}, {0x05, 0x10, 0x06}},
        {"slave INFO abc",
         false,
         'I',
         {0x61, 0x62, 0x63},
         {0x85, 0x10, 0x02, 0x61, 0x62, 0x63, 0x10, 0x03, 0xF6, 0x1C}},
        {"slave INFO with a doubled 0x10",
         false,
         'I',
         {0x41, 0x10, 0x42},
         {0x85, 0x10, 0x02, 0x41, 0x10, 0x10, 0x42, 0x10, 0x03, 0x70, 0x90}},
        {"slave INFO whose CRC byte 0x10 is sent once",
         false,
         'I',
         {0x00},
         {0x85, 0x10, 0x02, 0x00, 0x10, 0x03, 0x33, 0x10}},
        {"master INFO 01", true, 'I', {0x01}, {0x05, 0x10, 0x02, 0x01, 0x10, 0x03, 0x04, 0x20}},
    };
    return packets;
}

// Each worked packet as the station writes it.
TEST_F(BacmTest, WorkedPacketsAreWrittenByteForByte) {
    for (const Worked& w : WorkedPackets()) {
        SCOPED_TRACE(w.name);
        BACM* b = Make(w.master ? 1 : 0);
        // The far station's packets: a slave hears the master's address, the master its own.
        const Bytes farAck = vuzo::Ack(kAddr);
        if (w.master) {
            host::RunFor(10);  // a master speaks first
            Bytes first = Drain(b);
            if (w.kind == 'A') {
                EXPECT_EQ(first, w.wire);
                continue;
            }
            Feed(b, farAck);
            host::RunFor(10);
        } else if (w.kind == 'N') {
            Feed(b, vuzo::DamagedInfo(kAddr, {0x01}));
            host::RunFor(10);
            EXPECT_EQ(Drain(b), w.wire);
            continue;
        } else {
            Feed(b, farAck);
            host::RunFor(10);
            Bytes first = Drain(b);
            if (w.kind == 'A') {
                EXPECT_EQ(first, w.wire);
                continue;
            }
            Feed(b, farAck);
        }
        ASSERT_EQ(Send(b, w.text), EC_SUCCESS);
        host::RunFor(10);
        EXPECT_EQ(Drain(b), w.wire);
    }
}

// The worked frames received: a slave whose address has bit 7 set takes the slave's frames.
TEST_F(BacmTest, WorkedFramesAreReceived) {
    for (const Worked& w : WorkedPackets()) {
        if (w.kind != 'I') continue;
        SCOPED_TRACE(w.name);
        TearDown();
        BACM* b = Make(0, w.wire[0]);
        Feed(b, w.wire);
        host::RunFor(10);
        ASSERT_EQ(gReceived.size(), 1u);
        EXPECT_EQ(Bytes(gReceived[0]->BufferPtr(), gReceived[0]->BufferPtr() + gReceived[0]->Load()), w.text);
        EXPECT_EQ(gReceived[0]->Source(), SOURCE_SCI2);
        EXPECT_EQ(gReceived[0]->DestPort(), 0);
        EXPECT_EQ(gReceived[0]->SourceIpAddr(), 0u);
        BACM_STATS_T s = Stats(b);
        EXPECT_EQ(s.numOfRecvdMessages, 1u);
        EXPECT_EQ(s.linkActivity, (uint32_t)LINK_UP);
        // The slave's address byte: bit 7 set whether or not the configured address had it.
        EXPECT_EQ(Drain(b), vuzo::Ack(w.wire[0] | 0x80));
    }
}

TEST_F(BacmTest, LongestInfoHasEveryTextByteDoubled) {
    BACM* b = Make();
    BringUp(b);
    const Bytes text(248, 0x10);
    ASSERT_EQ(Send(b, text), EC_SUCCESS);
    Feed(b, vuzo::Ack(kAddr));
    host::RunFor(10);
    Bytes wire = Drain(b);
    EXPECT_EQ(wire.size(), 503u);
    EXPECT_EQ(wire, vuzo::Info(0x85, text));
}

// Text lengths at the limit, in both byte paths of the decoder (a plain byte, a doubled 0x10).
TEST_F(BacmTest, ReceivedTextLengthLimits) {
    struct Case {
        const char* name;
        Bytes text;
        const char* answer;
        uint32_t formatErrors, lengthErrors;
    };
    Bytes plus0x10(248, 0x41);
    plus0x10.push_back(0x10);
    const Case cases[] = {
        {"248 bytes", Bytes(248, 0x41), "A", 0, 0},
        {"248 bytes of 0x10", Bytes(248, 0x10), "A", 0, 0},
        {"249 bytes", Bytes(249, 0x41), "N", 1, 0},
        {"249th byte 0x10", plus0x10, "N", 1, 0},
        {"empty text", {}, "N", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        BACM* b = Make();
        Feed(b, vuzo::Info(kAddr, c.text));
        host::RunFor(10);
        EXPECT_EQ(Heard(b), c.answer);
        BACM_STATS_T s = Stats(b);
        EXPECT_EQ(s.numOfPacketFormatErrors, c.formatErrors);
        EXPECT_EQ(s.numOfRecvdMsgLengthErrors, c.lengthErrors);
        bool good = c.answer[0] == 'A';
        ASSERT_EQ(gReceived.size(), good ? 1u : 0u);
        if (good) {
            EXPECT_EQ(gReceived[0]->Load(), c.text.size());
        }
        EXPECT_EQ(s.numOfRecvdMessages, good ? 1u : 0u);
    }
}

TEST_F(BacmTest, BadAndForeignPackets) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* answer;
        uint32_t crcErrors, formatErrors;
        size_t delivered;
    };
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes abcTail = {0x61, 0x62, 0x63, 0x10, 0x03, 0xF6, 0x1C};
    const Case cases[] = {
        {"INFO for another address", vuzo::Info(0x06, Text("x")), "", 0, 0, 0},
        {"INFO whose address differs in bit 7", vuzo::Info(0x85, Text("x")), "", 0, 0, 0},
        {"ACK for another address", vuzo::Ack(0x04), "", 0, 0, 0},
        {"bad CRC", vuzo::DamagedInfo(kAddr, Text("x")), "N", 1, 0, 0},
        {"bad byte after DLE in the text", {kAddr, 0x10, 0x02, 0x41, 0x10, 0x55}, "", 0, 1, 0},
        {"DLE STX in the text starts a new text", cat({kAddr, 0x10, 0x02, 0x41, 0x10, 0x02}, abcTail), "A", 0, 1, 1},
        {"DLE ACK in the text is an ACK", {kAddr, 0x10, 0x02, 0x41, 0x10, 0x06}, "A", 0, 1, 0},
        {"repeated address and DLE bytes", cat({kAddr, kAddr, 0x10, 0x10, 0x02}, abcTail), "A", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        BACM* b = Make();
        Feed(b, c.bytes);
        host::RunFor(10);
        EXPECT_EQ(Heard(b), c.answer);
        BACM_STATS_T s = Stats(b);
        EXPECT_EQ(s.numOfCrcErrors, c.crcErrors);
        EXPECT_EQ(s.numOfPacketFormatErrors, c.formatErrors);
        EXPECT_EQ(gReceived.size(), c.delivered);
        EXPECT_EQ(s.linkActivity, (uint32_t)(c.answer[0] == 'A' ? LINK_UP : LINK_DOWN));
    }
}

// ---- link behaviour: scenarios against the scripted master ----

struct Step {
    enum Op { kMaster, kQueue, kQueueRefused, kRun, kHear, kLink } op;
    std::string arg;  // kMaster: "A", "N", "I:text" or "X:text" (damaged); kQueue: the text; kHear: Describe()
    uint32_t n = 0;   // kRun: ticks; kLink: LINK_UP or LINK_DOWN
};

Step M(const std::string& packet) {
    return {Step::kMaster, packet};
}
Step Q(const std::string& text) {
    return {Step::kQueue, text};
}
Step Refused(const std::string& text) {
    return {Step::kQueueRefused, text};
}
Step Run(uint32_t ticks) {
    return {Step::kRun, "", ticks};
}
Step Hear(const std::string& packets) {
    return {Step::kHear, packets};
}
Step Link(LINK_ACTIVITY_E state) {
    return {Step::kLink, "", state};
}

struct Scenario {
    const char* name;
    std::vector<Step> steps;
    // Counters at the end: sent INFO frames, retransmissions, NAK-worthy errors (CRC).
    uint32_t sent, retransmissions, crcErrors;
};

// The passes of the task fall on the ticks 0, 10, 20, ...; a packet fed before Run(10) is decoded
// in the first pass of that run.
const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> scenarios = {
        {"a silent master hears nothing", {Run(5000), Hear(""), Link(LINK_DOWN), Refused("m")}, 0, 0, 0},
        {"a NAK right after start writes nothing", {M("N"), Run(10), Hear(""), Link(LINK_DOWN)}, 0, 0, 0},
        {"later ACKs are answered only after more than the window",
         {M("A"), Run(10), Hear("A"), M("A"), Run(210), Hear(""), Run(10), Hear("A"), M("A"), Run(210), Hear(""),
          Run(10), Hear("A")},
         0,
         0,
         0},
        {"a queued message leaves as INFO in place of the ACK",
         {M("A"),  Run(10),      Hear("A"), M("A"),   Run(100), Q("m1"), Q("m2"),
          Run(10), Hear("I:m1"), Run(500),  Hear(""), M("I:x"), Run(10), Hear("I:m2"),
          M("A"),  Run(10),      Hear(""),  Run(200), Hear(""), Run(10), Hear("A")},
         2,
         0,
         0},
        {"a NAK repeats the last packet, INFO or ACK",
         {M("A"), Run(10), Hear("A"), M("N"), Run(10), Hear("A"), Q("m"), M("A"), Run(10), Hear("I:m"), M("N"), Run(10),
          Hear("I:m"), M("N"), Run(10), Hear("I:m"), M("A"), Run(220), Hear("A")},
         3,
         2,
         0},
        {"a damaged INFO is answered with NAK and its repetition taken",
         {M("A"), Run(10), Hear("A"), M("X:m"), Run(10), Hear("N"), M("I:m"), Run(10), Hear(""), Run(210), Hear("A")},
         0,
         0,
         1},
        // The INFO is repeated once after a NAK; the NAK that answers the damaged frame starts the
        // turns again, so two more repetitions (of that NAK) come before the reset.
        {"a NAK written clears the retransmission turns",
         {M("A"),      Run(10),  Hear("A"), Q("m"),        M("A"),    Run(10),  Hear("I:m"),    M("N"),    Run(10),
          Hear("I:m"), M("X:x"), Run(10),   Hear("N"),     Run(1000), Hear(""), Run(10),        Hear("N"), Run(1000),
          Hear(""),    Run(10),  Hear("N"), Link(LINK_UP), Run(1010), Hear(""), Link(LINK_DOWN)},
         2,
         1,
         1},
        // A NAK is not the first ACK: the master's first ACK after it is still answered at once.
        {"a NAK before the first ACK leaves the first answer an ACK at once",
         {M("X:m"), Run(10), Hear("N"), Link(LINK_DOWN), M("A"), Run(10), Hear("A"), Link(LINK_UP)},
         0,
         0,
         1},
        {"two time-outs repeat the INFO, the third resets the link",
         {M("A"), Run(10), Hear("A"), Q("m"), M("A"), Run(10), Hear("I:m"), Run(1000), Hear(""), Run(10), Hear("I:m"),
          Run(1000), Hear(""), Run(10), Hear("I:m"), Run(1010), Hear(""), Link(LINK_DOWN), Refused("later"),
          // After the reset the retransmission copy is not sent again.
          M("A"), Run(10), Hear("A"), Link(LINK_UP), M("A"), Run(220), Hear("A")},
         3,
         2,
         0},
        {"the first ACK after a reset is an ACK even with messages queued",
         {M("A"),          Run(10), Hear("A"),    Q("m1"),   Q("m2"), Run(3100), Hear("A A"),
          Link(LINK_DOWN), M("A"),  Run(10),      Hear("A"), M("A"),  Run(10),   Hear("I:m1"),
          M("A"),          Run(10), Hear("I:m2"), M("A"),    Run(10), Hear("")},
         2,
         0,
         0},
    };
    return scenarios;
}

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class BacmScenarioTest : public BacmTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(BacmScenarioTest, Runs) {
    const Scenario& sc = GetParam();
    BACM* b = Make();
    size_t stepNo = 0;
    for (const Step& s : sc.steps) {
        SCOPED_TRACE("step " + std::to_string(stepNo++) + " at tick " + std::to_string(host::TickCount()));
        switch (s.op) {
            case Step::kMaster: {
                Bytes text = s.arg.size() > 2 ? Text(s.arg.substr(2)) : Bytes{};
                if (s.arg[0] == 'A') Feed(b, vuzo::Ack(kAddr));
                if (s.arg[0] == 'N') Feed(b, vuzo::Nak(kAddr));
                if (s.arg[0] == 'I') Feed(b, vuzo::Info(kAddr, text));
                if (s.arg[0] == 'X') Feed(b, vuzo::DamagedInfo(kAddr, text));
                break;
            }
            case Step::kQueue: ASSERT_EQ(Send(b, Text(s.arg)), EC_SUCCESS); break;
            case Step::kQueueRefused: {
                BACM_STATS_T before = Stats(b);
                EXPECT_EQ(Send(b, Text(s.arg)), EC_FAIL);
                BACM_STATS_T after = Stats(b);
                EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0) << "a refusal while down counts nothing";
                break;
            }
            case Step::kRun: host::RunFor(s.n); break;
            case Step::kHear: EXPECT_EQ(Heard(b), s.arg); break;
            case Step::kLink: EXPECT_EQ(Stats(b).linkActivity, s.n); break;
        }
    }
    BACM_STATS_T st = Stats(b);
    EXPECT_EQ(st.numOfSentMessages, sc.sent);
    EXPECT_EQ(st.numTotalReTxMsg, sc.retransmissions);
    EXPECT_EQ(st.numOfCrcErrors, sc.crcErrors);
}

INSTANTIATE_TEST_SUITE_P(Link, BacmScenarioTest, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                             std::string n;
                             for (const char* p = param.param.name; *p; ++p) n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

// A master starts with an ACK and, with a silent peer, writes one about every time-out.
TEST_F(BacmTest, MasterSpeaksFirstAndRepeatsIntoSilence) {
    BACM* b = Make(1);
    host::RunFor(10);
    EXPECT_EQ(Drain(b), vuzo::Ack(kAddr));
    host::RunFor(4000);  // two repetitions at 1010 and 2020, the reset at 3030, a fresh ACK at 3040
    vuzo::Decoder dec(kAddr);
    dec.Feed(Drain(b));
    EXPECT_EQ(vuzo::Describe(dec.packets), "A A A");
}

TEST_F(BacmTest, SendQueueAndLengthLimits) {
    BACM* b = Make();
    BringUp(b);
    EXPECT_EQ(Send(b, {}), EC_FAIL);
    EXPECT_EQ(Send(b, Bytes(249, 0x41)), EC_FAIL);
    EXPECT_EQ(Stats(b).numOfSendMsgLengthErrors, 2u);
    EXPECT_EQ(Send(b, Bytes(248, 0x41)), EC_SUCCESS);
    for (int i = 1; i < 16; ++i) EXPECT_EQ(Send(b, Text("q")), EC_SUCCESS);
    EXPECT_EQ(Send(b, Text("17th")), EC_FAIL);
    BACM_STATS_T s = Stats(b);
    EXPECT_EQ(s.numOfSendMsgQueueFullErrors, 1u);
    EXPECT_EQ(s.loadSendMsgQueue, 16u);

    b->ResetStats();
    s = Stats(b);
    EXPECT_EQ(s.linkActivity, (uint32_t)LINK_UP);
    EXPECT_EQ(s.loadSendMsgQueue, 16u);
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&s);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(words[i], 0u) << i;
}

TEST_F(BacmTest, ReceiveRingHolds1024Bytes) {
    BACM* b = Make();
    Feed(b, Bytes(1024, 0x00));
    EXPECT_EQ(Stats(b).numOfRecvDataQueueFullErrors, 0u);
    b->RxDataHandler(0x00);
    EXPECT_EQ(Stats(b).numOfRecvDataQueueFullErrors, 1u);
    host::RunFor(10);
    Feed(b, vuzo::Ack(kAddr));  // room again after the pass
    host::RunFor(10);
    EXPECT_EQ(Heard(b), "A");
}

// The transmit ring is left undrained: INFO frames of 248 text bytes (255 on the wire) fill it.
class BacmRoomTest : public BacmTest {
protected:
    BACM* Filled(const std::vector<Bytes>& texts) {
        BACM* b = Make();
        BringUp(b);
        for (const Bytes& t : texts) {
            EXPECT_EQ(Send(b, t), EC_SUCCESS);
            Feed(b, vuzo::Ack(kAddr));
            host::RunFor(10);
        }
        EXPECT_EQ(Stats(b).loadSendMsgQueue, 0u);
        return b;
    }
};

// An ACK needs 3 free bytes. Each INFO is written only with room for its text doubled, so the
// ring is filled with texts of falling length: 3 x 255, 133, 66 and 33 bytes leave 27 free.
TEST_F(BacmRoomTest, AckNeedsThreeFreeBytes) {
    const std::vector<Bytes> to27 = {Bytes(248, 0x41), Bytes(248, 0x41), Bytes(248, 0x41),
                                     Bytes(126, 0x41), Bytes(59, 0x41),  Bytes(26, 0x41)};
    Bytes sevenDoubled(10, 0x10);
    sevenDoubled[0] = sevenDoubled[1] = sevenDoubled[2] = 0x41;
    struct Case {
        std::vector<Bytes> last;
        uint32_t freeBytes;
    };
    const Case cases[] = {
        {{sevenDoubled}, 3},                     // 24 bytes: 3 free
        {{Bytes(10, 0x41), Bytes(1, 0x41)}, 2},  // 17 and 8 bytes: 2 free
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeBytes);
        std::vector<Bytes> texts = to27;
        texts.insert(texts.end(), c.last.begin(), c.last.end());
        BACM* b = Filled(texts);
        Feed(b, vuzo::Ack(kAddr));
        host::RunFor(230);  // past the window
        Bytes all = Drain(b);
        EXPECT_EQ(all.size(), c.freeBytes == 3 ? 1024u : 1022u);
        vuzo::Decoder dec(0x85);
        dec.Feed(all);
        EXPECT_EQ(dec.packets.back().kind, c.freeBytes == 3 ? vuzo::Packet::kAckPacket : vuzo::Packet::kInfoPacket);
    }
}

// An INFO of n text bytes needs 2n + 7 free bytes, even without a 0x10 in it; a message that does
// not fit stays queued for a later answer.
TEST_F(BacmRoomTest, InfoNeedsRoomForEveryByteDoubled) {
    const Bytes t255(248, 0x41);
    for (const auto& [n, fits] : {std::pair{126u, true}, std::pair{127u, false}}) {
        SCOPED_TRACE(n);
        BACM* b = Filled({t255, t255, t255});  // 259 bytes free
        EXPECT_EQ(Send(b, Bytes(n, 0x42)), EC_SUCCESS);
        Feed(b, vuzo::Ack(kAddr));
        host::RunFor(10);
        BACM_STATS_T s = Stats(b);
        EXPECT_EQ(s.loadSendMsgQueue, fits ? 0u : 1u);
        EXPECT_EQ(s.numOfSentMessages, fits ? 4u : 3u);
        vuzo::Decoder dec(0x85);
        dec.Feed(Drain(b));
        ASSERT_EQ(dec.packets.size(), fits ? 4u : 3u);
        if (!fits) {
            // The next answer, with the ring empty, carries it.
            Feed(b, vuzo::Ack(kAddr));
            host::RunFor(10);
            EXPECT_EQ(Heard(b), "I:" + std::string(n, 'B'));
        }
    }
}

using BacmDeathTest = BacmTest;

TEST_F(BacmDeathTest, FatalChecks) {
    testboard::OpenFatalLineUart();
    EXPECT_EXIT(new BACM(BACM_CONFIG_T{SOURCE_SCI1, nullptr, 0, kAddr, 1000, 200}),
                ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -20 module= \\.\\./bacmapl file= \\.\\./bacmapl line= 105");
    BACM* b = Make();
    EXPECT_EQ(b->Send(nullptr), EC_FAIL);  // link down: refused before the check
    BringUp(b);
    EXPECT_EXIT(b->Send(nullptr), ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -20 module= \\.\\./bacmapl file= \\.\\./bacmapl line= 184");
}

}  // namespace
