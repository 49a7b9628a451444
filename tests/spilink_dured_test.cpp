// The DUReD protocol object, driven through its byte handlers as the SPI interrupt drives them and
// with its "dured" task running in virtual time.
static const char _MODULE_[] = "../duredtest";

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "bdapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "board_support.h"
#include "bpposapl.h"
#include "hostproto/dured_codec.h"
#include "host/kernel.h"
#include "protocol_io.h"

namespace {

using Bytes = std::vector<uint8_t>;
using protio::Drain;
using protio::Feed;

std::vector<BD*> gReceived;
std::vector<std::pair<SOURCES_E, LINK_ACTIVITY_E>> gEvents;

// Called after each received message, in the task's pass: bytes it feeds arrive as the SPI
// interrupt delivers them while the task decodes.
void (*gOnReceive)() = nullptr;

void Receive(BD* bd) {
    {
        host::HostScope hs;
        gReceived.push_back(bd);
    }
    if (gOnReceive != nullptr) gOnReceive();
}

void Connection(SOURCES_E source, LINK_ACTIVITY_E activity) {
    host::HostScope hs;
    gEvents.push_back({source, activity});
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The header of the worked frames: destination port 13 88, address 0A 00 00 02, source port 07 DA,
// address 0A 50 00 01.
const Bytes H = {0x13, 0x88, 0x0A, 0x00, 0x00, 0x02, 0x07, 0xDA, 0x0A, 0x50, 0x00, 0x01};
const Bytes H10 = {0x00, 0x10, 0x0A, 0x00, 0x00, 0x10, 0x00, 0x10, 0x0A, 0x00, 0x00, 0x01};

class DuredTest : public ::testing::Test {
protected:
    void SetUp() override { Boot(0); }

    void Boot(uint32_t startTick) {
        host::KernelConfigure(host::TimeMode::Virtual, startTick);
        BdPool::Init();
        BdMail::Init();
    }

    DUReD* Make(uint32_t recvTimeout = 2000, uint32_t window = 1000, CONNECTION_CALLBACK cb = Connection) {
        return new DUReD(DURED_CONFIG_T{SOURCE_SPI2, Receive, cb, recvTimeout, window});
    }

    static DURED_STATS_T Stats(DUReD* p) { return protio::Stats<DURED_STATS_T>(p); }

    // The host is heard: a keepalive, decoded in the next pass of the task.
    static void BringUp(DUReD* d) {
        Feed(d, dured::Keepalive());
        host::RunFor(11);
        ASSERT_EQ(Stats(d).linkActivity, (uint32_t)LINK_UP);
    }

    // A BD with the 12 header bytes as they lie in memory (network byte order) and a text.
    static BD* MakeBd(const Bytes& header, const Bytes& text) {
        BD* bd = BdPool::Get();
        uint16_t port;
        uint32_t addr;
        memcpy(&port, &header[0], 2);
        bd->DestPort(port);
        memcpy(&addr, &header[2], 4);
        bd->DestIpAddr(addr);
        memcpy(&port, &header[6], 2);
        bd->SourcePort(port);
        memcpy(&addr, &header[8], 4);
        bd->SourceIpAddr(addr);
        bd->Copy((uint32_t)text.size(), const_cast<uint8_t*>(text.data()));
        return bd;
    }

    static Bytes HeaderOf(BD* bd) {
        Bytes h(12);
        uint16_t port = bd->DestPort();
        uint32_t addr = bd->DestIpAddr();
        memcpy(&h[0], &port, 2);
        memcpy(&h[2], &addr, 4);
        port = bd->SourcePort();
        addr = bd->SourceIpAddr();
        memcpy(&h[6], &port, 2);
        memcpy(&h[8], &addr, 4);
        return h;
    }

    static Bytes TextOf(BD* bd) { return Bytes(bd->BufferPtr(), bd->BufferPtr() + bd->Load()); }

    // Feeds whole frames, 8192 - `room` bytes in all, that leave `room` bytes of the receive ring
    // free (at most 750); returns their texts.
    static std::vector<Bytes> FillReceiveRing(DUReD* d, size_t room) {
        std::vector<Bytes> texts(5, Bytes(1468, 0x41));
        texts.push_back(Bytes(8192 - 5 * 1485 - room - 17, 0x42));
        for (const Bytes& text : texts) Feed(d, dured::Frame(Cat({H, text})));
        return texts;
    }

    void TearDown() override {
        gOnReceive = nullptr;
        gReceived.clear();
        gEvents.clear();
    }
};

struct WorkedFrame {
    const char* name;
    Bytes header;
    Bytes text;
    Bytes wire;
};

const std::vector<WorkedFrame>& WorkedFrames() {
    static const std::vector<WorkedFrame> frames = {
        {"text 41", H, {0x41}, Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x03, 0x39}})},
        {"doubled text byte",
         H,
         {0x41, 0x10, 0x42},
         Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x10, 0x42, 0x10, 0x03, 0x90}})},
        {"CRC 0x10 not doubled", H, {0x86}, Cat({{0x10, 0x02}, H, {0x86, 0x10, 0x03, 0x10}})},
        {"header bytes doubled", H10, {0x55}, {0x10, 0x02, 0x00, 0x10, 0x10, 0x0A, 0x00, 0x00, 0x10, 0x10, 0x00,
                                               0x10, 0x10, 0x0A, 0x00, 0x00, 0x01, 0x55, 0x10, 0x03, 0xE2}},
        {"empty text", H, {}, Cat({{0x10, 0x02}, H, {0x10, 0x03, 0x9C}})},
    };
    return frames;
}

TEST_F(DuredTest, WorkedFramesAreWrittenByteForByte) {
    DUReD* d = Make();
    BringUp(d);
    Drain(d);
    for (const WorkedFrame& f : WorkedFrames()) {
        if (f.text.empty()) continue;  // the gateway never sends an empty text
        SCOPED_TRACE(f.name);
        BD* bd = MakeBd(f.header, f.text);
        EXPECT_EQ(d->Send(bd), EC_SUCCESS);
        BdPool::Put(bd);
        EXPECT_EQ(Drain(d), f.wire);
    }
    EXPECT_EQ(Stats(d).numOfSentMessages, 4u);
}

TEST_F(DuredTest, WorkedFramesAreReceivedWithFillerAround) {
    DUReD* d = Make();
    for (const WorkedFrame& f : WorkedFrames()) {
        SCOPED_TRACE(f.name);
        gReceived.clear();
        Feed(d, {0x16, 0x16, 0xFF, 0x00});
        Feed(d, f.wire);
        Feed(d, {0x16, 0x16});
        host::RunFor(10);
        ASSERT_EQ(gReceived.size(), 1u);
        BD* bd = gReceived[0];
        EXPECT_EQ(bd->Source(), SOURCE_SPI2);
        EXPECT_EQ(HeaderOf(bd), f.header);
        EXPECT_EQ(TextOf(bd), f.text);
        BdPool::Put(bd);
    }
    DURED_STATS_T s = Stats(d);
    EXPECT_EQ(s.numOfRecvdMessages, WorkedFrames().size());
    EXPECT_EQ(s.numOfCrcErrors + s.numOfPacketFormatErrors + s.numOfRecvdMsgLengthErrors, 0u);
}

TEST_F(DuredTest, FramesSplitAtEveryByteAcrossPasses) {
    DUReD* d = Make();
    const Bytes& wire = WorkedFrames()[3].wire;
    for (size_t k = 1; k < wire.size(); ++k) {
        SCOPED_TRACE(k);
        gReceived.clear();
        Feed(d, Bytes(wire.begin(), wire.begin() + (long)k));
        host::RunFor(10);
        EXPECT_TRUE(gReceived.empty());
        Feed(d, Bytes(wire.begin() + (long)k, wire.end()));
        host::RunFor(10);
        ASSERT_EQ(gReceived.size(), 1u);
        EXPECT_EQ(HeaderOf(gReceived[0]), H10);
        BdPool::Put(gReceived[0]);
    }
}

// Body lengths at and around the limits.
TEST_F(DuredTest, BodyLengthLimits) {
    struct Case {
        size_t bodyLen;
        int messages;
        uint32_t lengthErrors;
        uint32_t formatErrors;
    };
    const Case cases[] = {
        {0, 0, 1, 0}, {1, 0, 1, 0}, {11, 0, 1, 0}, {12, 1, 0, 0}, {1480, 1, 0, 0}, {1481, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bodyLen);
        gReceived.clear();
        DUReD* d = Make();
        Bytes body(c.bodyLen, 0x5A);
        if (c.bodyLen > 12) body[100] = 0x10;  // a doubled byte counts once
        Feed(d, dured::Frame(body));
        host::RunFor(10);
        DURED_STATS_T s = Stats(d);
        ASSERT_EQ((int)gReceived.size(), c.messages);
        EXPECT_EQ(s.numOfRecvdMsgLengthErrors, c.lengthErrors);
        EXPECT_EQ(s.numOfPacketFormatErrors, c.formatErrors);
        // A frame too short to be a message leaves the link as it was.
        EXPECT_EQ(s.linkActivity, (uint32_t)(c.messages ? LINK_UP : LINK_DOWN));
        if (c.messages) {
            EXPECT_EQ(gReceived[0]->Load(), c.bodyLen - 12);
            BdPool::Put(gReceived[0]);
        }
    }
}

// Whatever comes before it, the host's next good frame is delivered.
TEST_F(DuredTest, ResynchronisesOnTheNextGoodFrame) {
    struct Case {
        const char* name;
        Bytes before;
        uint32_t formatErrors;
        uint32_t crcErrors;
        bool linkUp;
    };
    Bytes tooLong = Cat({{0x10, 0x02}, Bytes(1481, 0x41), {0x10, 0x03, 0x77}});
    const Case cases[] = {
        {"filler", {0x16, 0xFF, 0x00, 0x03}, 0, 0, false},
        {"DLE and another byte outside a frame", {0x10, 0x55, 0x10, 0x03}, 0, 0, false},
        {"DLE DLE DLE ACK is a keepalive", {0x10, 0x10, 0x10, 0x06}, 0, 0, true},
        {"frame cut off by the next DLE STX", Cat({{0x10, 0x02}, H, {0x41}}), 1, 0, false},
        {"DLE ACK inside a body", Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x06}}), 1, 0, true},
        {"damaged frame end", Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x55}}), 1, 0, false},
        {"damaged frame end with DLE after it", Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x16, 0x10}}), 1, 0, false},
        {"bad CRC", Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x03, 0x38}}), 0, 1, false},
        {"body too long", tooLong, 1, 0, false},
    };
    const Bytes good = WorkedFrames()[1].wire;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gReceived.clear();
        DUReD* d = Make();
        Feed(d, c.before);
        host::RunFor(10);  // the damage and the good frame in different passes
        DURED_STATS_T s = Stats(d);
        EXPECT_EQ(s.linkActivity, (uint32_t)(c.linkUp ? LINK_UP : LINK_DOWN));
        Feed(d, good);
        host::RunFor(10);
        s = Stats(d);
        EXPECT_EQ(s.numOfPacketFormatErrors, c.formatErrors);
        EXPECT_EQ(s.numOfCrcErrors, c.crcErrors);
        ASSERT_EQ(gReceived.size(), 1u);
        EXPECT_EQ(TextOf(gReceived[0]), (Bytes{0x41, 0x10, 0x42}));
        BdPool::Put(gReceived[0]);
    }
}

// The host library's decoder takes from a byte stream what the gateway takes: the same messages
// and the same counts of format, CRC and length errors, over streams made of good frames, frames
// too long (closed or not, their CRC any byte), keepalives and stray control bytes.
TEST_F(DuredTest, TheHostLibrarysDecoderTakesWhatTheGatewayTakes) {
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    const uint8_t stray[] = {0x10, 0x02, 0x03, 0x06, 0x41, 0x16};
    DUReD* d = Make();
    dured::Decoder host;
    for (int stream = 0; stream < 400; ++stream) {
        Bytes in;
        for (uint32_t piece = 0, pieces = 1 + next(8); piece < pieces; ++piece) {
            switch (next(5)) {
                case 0: {
                    Bytes text(next(30));
                    for (uint8_t& x : text) x = stray[next(sizeof(stray))];
                    in = Cat({in, dured::Frame(Cat({H, text}))});
                    break;
                }
                case 1: in = Cat({in, {0x10, 0x02}, Bytes(1470 + next(20), 0x41)}); break;
                case 2: in = Cat({in, {0x10, 0x03, stray[next(sizeof(stray))]}}); break;
                case 3: in = Cat({in, dured::Keepalive()}); break;
                default:
                    for (uint32_t i = 0, n = 1 + next(6); i < n; ++i) in.push_back(stray[next(sizeof(stray))]);
            }
        }
        SCOPED_TRACE(stream);
        const size_t before = host.messages.size();
        // In parts the task drains before the ring could fill.
        for (size_t at = 0; at < in.size(); at += 4096) {
            Feed(d, Bytes(in.begin() + (long)at, in.begin() + (long)std::min(in.size(), at + 4096)));
            host::RunFor(10);
        }
        host.Feed(in);
        std::vector<Bytes> gateway, library;
        for (BD* bd : gReceived) {
            gateway.push_back(Cat({HeaderOf(bd), TextOf(bd)}));
            BdPool::Put(bd);
        }
        gReceived.clear();
        for (size_t i = before; i < host.messages.size(); ++i) library.push_back(dured::Body(host.messages[i]));
        ASSERT_EQ(library, gateway);
        const DURED_STATS_T s = Stats(d);
        ASSERT_EQ(host.formatErrors, (int)s.numOfPacketFormatErrors);
        ASSERT_EQ(host.crcErrors, (int)s.numOfCrcErrors);
        ASSERT_EQ(host.lengthErrors, (int)s.numOfRecvdMsgLengthErrors);
    }
}

TEST_F(DuredTest, ReceiveRingOverflowCountsAndThePreFilterMovesOn) {
    DUReD* d = Make();
    // 8192 kept bytes fill the ring; the frame end after them is lost, but the pre-filter still
    // passes through it and waits for a DLE again.
    Feed(d, Cat({{0x10, 0x02}, Bytes(8190, 0x41)}));
    Feed(d, {0x10, 0x03, 0x00});
    EXPECT_EQ(Stats(d).numOfRecvDataQueueFullErrors, 3u);
    host::RunFor(10);
    Feed(d, {0x16, 0x16});
    Feed(d, WorkedFrames()[0].wire);
    host::RunFor(10);
    ASSERT_EQ(gReceived.size(), 1u);
    EXPECT_EQ(Stats(d).numOfPacketFormatErrors, 1u);  // the overlong body
    BdPool::Put(gReceived[0]);
}

// The receive ring fills up within a frame A (or right before it): A's other bytes are lost, and
// so is the head of the next frame B, since the ring is still full; B's tail comes once the task
// has drained the ring. B is chosen so that what the decoder holds of A, followed by B's tail,
// decodes as a frame with a good CRC. Neither that frame nor A nor B is delivered; a keepalive
// after B holds the link up, and the next whole frame is delivered.
TEST_F(DuredTest, FramesThatLostBytesInAFullRingAreNeverDelivered) {
    Bytes aText(40, 0x61);
    aText[5] = 0x10;  // on the wire at offsets 19 and 20
    const Bytes a = dured::Frame(Cat({H, aText}));
    struct Case {
        const char* name;
        size_t aKept;  // bytes of A that find room
        uint32_t formatErrors;
    };
    const Case cases[] = {
        {"in the text", 34, 1},
        {"between the bytes of a doubled 0x10", 20, 1},
        {"before the CRC", a.size() - 1, 1},
        {"after the opening DLE", 1, 0},  // no frame was open in the decoder yet
        {"before the opening DLE", 0, 0},
    };
    const size_t bLost = 2 + 12 + 10;  // DLE STX, the header and the first 10 text bytes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gReceived.clear();
        const Bytes aHead(a.begin(), a.begin() + (long)c.aKept);
        // B's first text byte, lost with its head, sets B's CRC so that the join passes.
        Bytes b;
        for (int seed = 0; seed < 256 && b.empty(); ++seed) {
            if (seed == 0x10) continue;
            Bytes bText = Cat({{(uint8_t)seed}, Bytes(30, 0x62), {0x10, 0x02}, Bytes(30, 0x63)});
            Bytes candidate = dured::Frame(Cat({H, bText}));
            dured::Decoder join;
            join.Feed(Cat({aHead, Bytes(candidate.begin() + (long)bLost, candidate.end())}));
            if (!join.messages.empty()) b = candidate;
        }
        ASSERT_FALSE(b.empty());

        DUReD* d = Make();
        const std::vector<Bytes> fill = FillReceiveRing(d, c.aKept);
        Feed(d, a);
        Feed(d, Bytes(b.begin(), b.begin() + (long)bLost));
        EXPECT_EQ(Stats(d).numOfRecvDataQueueFullErrors, a.size() - c.aKept + bLost);
        host::RunFor(10);
        Feed(d, Bytes(b.begin() + (long)bLost, b.end()));
        host::RunFor(1000);
        Feed(d, dured::Keepalive());
        host::RunFor(1500);  // 2500 ticks after the last good frame, 1500 after the keepalive
        EXPECT_EQ(Stats(d).linkActivity, (uint32_t)LINK_UP);
        Feed(d, WorkedFrames()[1].wire);
        host::RunFor(10);
        std::vector<Bytes> expected = fill;
        expected.push_back(WorkedFrames()[1].text);
        // More than the ring's 8192 bytes of good frames, each drained before the next: every slot
        // is used again, the one marked at the loss included, and no frame is cut there.
        for (uint8_t i = 0; i < 6; ++i) {
            expected.push_back(Bytes(1468, (uint8_t)(0x30 + i)));
            Feed(d, dured::Frame(Cat({H, expected.back()})));
            host::RunFor(10);
        }

        EXPECT_EQ(gReceived.size(), expected.size());
        for (size_t i = 0; i < gReceived.size(); ++i) {
            EXPECT_TRUE(i < expected.size() && TextOf(gReceived[i]) == expected[i]) << "message " << i;
            BdPool::Put(gReceived[i]);
        }
        DURED_STATS_T s = Stats(d);
        EXPECT_EQ(s.numOfRecvdMessages, expected.size());
        EXPECT_EQ(s.numOfRecvDataQueueFullErrors, a.size() - c.aKept + b.size());  // B's tail too
        EXPECT_EQ(s.numOfPacketFormatErrors, c.formatErrors);
        EXPECT_EQ(s.numOfCrcErrors + s.numOfRecvdMsgLengthErrors, 0u);
    }
}

// The frame after a damaged one is kept as soon as it finds room: here it arrives while the task's
// pass, which has delivered the first frame of the full ring, has yet to reach the damaged frame.
TEST_F(DuredTest, TheFrameAfterADamagedOneIsKeptOnceThereIsRoom) {
    static DUReD* d;
    d = Make();
    const std::vector<Bytes> fill = FillReceiveRing(d, 20);
    Feed(d, dured::Frame(Cat({H, Bytes(40, 0x61)})));  // its first 20 of 57 bytes find room
    EXPECT_EQ(Stats(d).numOfRecvDataQueueFullErrors, 37u);
    gOnReceive = [] {
        if (gReceived.size() == 1) Feed(d, WorkedFrames()[1].wire);
    };
    host::RunFor(20);
    ASSERT_EQ(gReceived.size(), fill.size() + 1);
    EXPECT_EQ(TextOf(gReceived.back()), WorkedFrames()[1].text);
    for (BD* bd : gReceived) BdPool::Put(bd);
    DURED_STATS_T s = Stats(d);
    EXPECT_EQ(s.numOfRecvDataQueueFullErrors, 37u);
    EXPECT_EQ(s.numOfPacketFormatErrors, 1u);
}

TEST_F(DuredTest, SendChecksLinkAndLength) {
    DUReD* d = Make();
    BD* bd = MakeBd(H, {0x41});
    EXPECT_EQ(d->Send(bd), EC_FAIL);  // link down: refused, not counted
    DURED_STATS_T s = Stats(d);
    EXPECT_EQ(s.numOfSendMsgLengthErrors + s.numOfSentMessages, 0u);
    BringUp(d);
    Drain(d);

    static uint8_t text[1469];
    memset(text, 0x33, sizeof(text));
    struct Case {
        uint32_t load;
        ERROR_CODES_E result;
    };
    const Case cases[] = {{0, EC_FAIL}, {1469, EC_FAIL}, {1, EC_SUCCESS}, {1468, EC_SUCCESS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.load);
        bd->Load(0);
        if (c.load <= 1468) {
            bd->Copy(c.load, text);
        } else {
            // A load beyond a BD's capacity cannot be set; a longer BD stands in for it.
            static uint8_t bigBuffer[1500];
            static BD big(1500, bigBuffer);
            big.Copy(c.load, text);
            EXPECT_EQ(d->Send(&big), c.result);
            continue;
        }
        EXPECT_EQ(d->Send(bd), c.result);
        if (c.result == EC_SUCCESS) {
            dured::Decoder dec;
            dec.Feed(Drain(d));
            ASSERT_EQ(dec.messages.size(), 1u);
            EXPECT_EQ(dec.messages[0].text, Bytes(text, text + c.load));
            EXPECT_EQ(dec.messages[0].destPort, 0x1388);
            EXPECT_EQ(dec.messages[0].sourceAddr, 0x0A500001u);
        }
    }
    s = Stats(d);
    EXPECT_EQ(s.numOfSendMsgLengthErrors, 2u);
    EXPECT_EQ(s.numOfSentMessages, 2u);

    d->ResetStats();
    s = Stats(d);
    EXPECT_EQ(s.linkActivity, (uint32_t)LINK_UP);
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&s);
    for (int i = 1; i < 9; ++i) EXPECT_EQ(words[i], 0u) << i;
}

// Fills the transmit ring with frames of 1485 bytes (1468-byte texts without 0x10) and one more
// frame of `lastLen` bytes, so that 8192 - 5 * 1485 - lastLen bytes stay free.
class DuredRingTest : public DuredTest {
protected:
    void Fill(DUReD* d, uint32_t lastLen) {
        Bytes text(1468, 0x41);
        for (int i = 0; i < 5; ++i) Send(d, text, EC_SUCCESS);
        if (lastLen) Send(d, Bytes(lastLen - 17, 0x42), EC_SUCCESS);
    }
    void Send(DUReD* d, const Bytes& text, ERROR_CODES_E expected, const Bytes& header = H) {
        BD* bd = MakeBd(header, text);
        EXPECT_EQ(d->Send(bd), expected);
        BdPool::Put(bd);
    }
};

TEST_F(DuredRingTest, MessageThatExactlyFitsIsCommittedOneMoreDoubledByteIsRefused) {
    DUReD* d = Make();
    BringUp(d);
    Drain(d);
    Fill(d, 0);  // 767 bytes free
    Bytes tooMany(700, 0x41);
    for (int i = 0; i < 51; ++i) tooMany[13 * i] = 0x10;  // 17 + 700 + 51 = 768
    Send(d, tooMany, EC_FAIL);
    EXPECT_EQ(Stats(d).numOfSendDataQueueFullErrors, 1u);

    Send(d, Bytes(751, 0x41), EC_FAIL);  // 768 without any doubling: refused before writing, not counted
    EXPECT_EQ(Stats(d).numOfSendDataQueueFullErrors, 1u);

    Send(d, Bytes(748, 0x41), EC_FAIL, H10);  // 17 + 748 + 3 doubled header bytes = 768
    EXPECT_EQ(Stats(d).numOfSendDataQueueFullErrors, 2u);

    Bytes fits(700, 0x41);
    for (int i = 0; i < 50; ++i) fits[13 * i + 5] = 0x10;  // 17 + 700 + 50 = 767
    Send(d, fits, EC_SUCCESS);

    // The refused frames left nothing behind: the ring holds the five frames and the fitting one.
    Bytes all = Drain(d);
    EXPECT_EQ(all.size(), 8192u);
    dured::Decoder dec;
    dec.Feed(all);
    ASSERT_EQ(dec.messages.size(), 6u);
    EXPECT_EQ(dec.messages[5].text, fits);
    EXPECT_EQ(dec.crcErrors + dec.formatErrors, 0);
    EXPECT_EQ(Stats(d).numOfSentMessages, 6u);
}

TEST_F(DuredRingTest, KeepaliveNeedsTwoFreeBytes) {
    for (uint32_t freeBytes : {2u, 1u}) {
        SCOPED_TRACE(freeBytes);
        DUReD* d = Make();
        BringUp(d);
        Drain(d);
        Fill(d, 8192 - 5 * 1485 - freeBytes);
        host::RunFor(1020);  // past the window since the last frame
        Bytes all = Drain(d);
        dured::Decoder dec;
        dec.Feed(all);
        EXPECT_EQ(dec.messages.size(), 6u);
        EXPECT_EQ(dec.keepalives, freeBytes == 2 ? 1 : 0);
        EXPECT_EQ(all.size(), freeBytes == 2 ? 8192u : 8191u);
    }
}

TEST_F(DuredTest, KeepaliveAfterEachWindowWithoutFrames) {
    DUReD* d = Make();
    host::RunFor(1001);  // the pass at tick 1000 finds exactly the window elapsed: not yet
    EXPECT_TRUE(Drain(d).empty());
    host::RunFor(20);
    EXPECT_EQ(Drain(d), dured::Keepalive());
    BringUp(d);
    host::RunFor(500);
    BD* bd = MakeBd(H, {0x41});
    EXPECT_EQ(d->Send(bd), EC_SUCCESS);  // an information frame postpones the keepalive
    BdPool::Put(bd);
    host::RunFor(990);
    dured::Decoder dec;
    dec.Feed(Drain(d));
    EXPECT_EQ(dec.keepalives, 0);
    EXPECT_EQ(dec.messages.size(), 1u);
    host::RunFor(30);
    EXPECT_EQ(Drain(d), dured::Keepalive());
}

class DuredTimeoutTest : public DuredTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override { Boot(GetParam()); }
};

// The link is heard at the first pass; the pass 2000 ticks later finds exactly the time-out elapsed.
TEST_P(DuredTimeoutTest, LinkGoesDownOnlyAfterMoreThanTheTimeout) {
    DUReD* exact = Make(2000);
    DUReD* shorter = Make(1999);
    Feed(exact, dured::Keepalive());
    Feed(shorter, dured::Keepalive());
    host::RunFor(2001);
    EXPECT_EQ(Stats(exact).linkActivity, (uint32_t)LINK_UP);
    EXPECT_EQ(Stats(shorter).linkActivity, (uint32_t)LINK_DOWN);
    host::RunFor(10);
    EXPECT_EQ(Stats(exact).linkActivity, (uint32_t)LINK_DOWN);
    host::RunFor(5000);
    // One UP and one DOWN per link, in order.
    using E = std::pair<SOURCES_E, LINK_ACTIVITY_E>;
    EXPECT_EQ(gEvents,
              (std::vector<E>{
                  {SOURCE_SPI2, LINK_UP}, {SOURCE_SPI2, LINK_UP}, {SOURCE_SPI2, LINK_DOWN}, {SOURCE_SPI2, LINK_DOWN}}));
}

INSTANTIATE_TEST_SUITE_P(StartTicks, DuredTimeoutTest, ::testing::Values(0u, 0xFFFFFF00u));

TEST_F(DuredTest, ErrorsDoNotRestartTheTimeoutAndANullCallbackIsAllowed) {
    DUReD* d = Make(2000, 1000, nullptr);
    Feed(d, dured::Keepalive());
    host::RunFor(1500);
    Feed(d, Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x03, 0x00}}));  // bad CRC
    Feed(d, dured::Frame(Bytes(5, 0x41)));                      // too short
    host::RunFor(520);
    DURED_STATS_T s = Stats(d);
    EXPECT_EQ(s.linkActivity, (uint32_t)LINK_DOWN);
    EXPECT_EQ(s.numOfCrcErrors, 1u);
    EXPECT_EQ(s.numOfRecvdMsgLengthErrors, 1u);
    BD* bd = MakeBd(H, {0x41});
    EXPECT_EQ(d->Send(bd), EC_FAIL);
}

using DuredDeathTest = DuredTest;

TEST_F(DuredDeathTest, BadArgumentsAreFatal) {
    testboard::OpenFatalLineUart();  // UART 0 open: the whole fatal line reaches stderr
    EXPECT_EXIT(new DUReD(DURED_CONFIG_T{SOURCE_SPI1, nullptr, nullptr, 2000, 1000}),
                ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -20 module= \\.\\./bpposapl file= \\.\\./bpposapl line= 100");
    DUReD* d = Make();
    EXPECT_EQ(d->Send(nullptr), EC_FAIL);  // link down: refused before the check
    BringUp(d);
    EXPECT_EXIT(d->Send(nullptr), ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -20 module= \\.\\./bpposapl file= \\.\\./bpposapl line= 168");
}

}  // namespace
