// The host-side codecs: DUReD frames, VUZ-O packets, the configuration message and the
// configuration status message, byte for byte against their layouts and worked values.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hostproto/config_msg.h"
#include "hostproto/dured_codec.h"
#include "hostproto/vuzo_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order; an empty list gives an empty vector.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- DUReD frames ----

const Bytes H = {0x13, 0x88, 0x0A, 0x00, 0x00, 0x02, 0x07, 0xDA, 0x0A, 0x50, 0x00, 0x01};

// A body (header then text) with the exact bytes dured::Frame must make of it; the decoder must
// give the same body back.
struct WorkedFrame {
    const char* name;
    Bytes body;
    Bytes wire;
};

TEST(DuredCodec, WorkedFramesEncodeAndDecodeByteForByte) {
    // The wire columns show the codec's rules: a 0x10 in the body goes out twice, even inside the
    // 12-byte header, a CRC byte of 0x10 goes out once, and an empty text still frames the whole
    // header.
    const std::vector<WorkedFrame> frames = {
        {"text 41", Cat({H, {0x41}}), Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x03, 0x39}})},
        {"text 41 10 42", Cat({H, {0x41, 0x10, 0x42}}),
         Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x10, 0x42, 0x10, 0x03, 0x90}})},
        {"CRC 10 not doubled", Cat({H, {0x86}}), Cat({{0x10, 0x02}, H, {0x86, 0x10, 0x03, 0x10}})},
        {"empty text", H, Cat({{0x10, 0x02}, H, {0x10, 0x03, 0x9C}})},
        {"header 10s stuffed",
         {0x00, 0x10, 0x0A, 0x00, 0x00, 0x10, 0x00, 0x10, 0x0A, 0x00, 0x00, 0x01, 0x55},
         {0x10, 0x02, 0x00, 0x10, 0x10, 0x0A, 0x00, 0x00, 0x10, 0x10, 0x00,
          0x10, 0x10, 0x0A, 0x00, 0x00, 0x01, 0x55, 0x10, 0x03, 0xE2}},
    };
    for (const WorkedFrame& f : frames) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(dured::Frame(f.body), f.wire);
        dured::Decoder d;
        // Filler bytes before and after the frame must be skipped, leaving exactly one message.
        d.Feed(Cat({{0x16, 0xFF}, f.wire, {0x16}}));
        ASSERT_EQ(d.messages.size(), 1u);
        EXPECT_EQ(dured::Body(d.messages[0]), f.body);
    }
    // The Message form with the same header fields and text must frame to the first worked wire.
    dured::Message m{0x1388, 0x0A000002, 0x07DA, 0x0A500001, {0x41}};
    EXPECT_EQ(dured::Frame(m), frames[0].wire);
    EXPECT_EQ(dured::Keepalive(), (Bytes{0x10, 0x06}));

    dured::Decoder d;
    // A body with a right CRC but shorter than the header counts as a length error, not as a
    // message.
    d.Feed({0x10, 0x02, 0x10, 0x03, 0x8F});  // empty body: good CRC, too short
    EXPECT_EQ(d.lengthErrors, 1);
    EXPECT_TRUE(d.messages.empty());
}

// The receiver's tables of short, long and damaged input, each followed by a good frame, which
// must arrive whatever came before it.
TEST(DuredCodec, DecoderFollowsTheAcceptanceRules) {
    const Bytes goodBody = Cat({H, {0x41}});
    const Bytes good = dured::Frame(goodBody);
    // The counts expected for the input before the good frame: messages it yields itself,
    // keepalives, then format, CRC and length errors.
    struct Case {
        const char* name;
        Bytes before;
        int messages, keepalives, format, crc, length;
    };
    // Frames n bytes of 0x5A. From n = 101 on, byte 100 is 0x10, so the limit cases carry a
    // stuffed byte: 1481 body bytes go out as 1482 between the delimiters.
    auto body = [](size_t n) {
        Bytes b(n, 0x5A);
        if (n > 100) b[100] = 0x10;  // a doubled byte counts once
        return dured::Frame(b);
    };
    // 1481 body bytes is one more than the 1480 accepted, so this counts as a format error even
    // though its zero CRC is never checked.
    Bytes tooLong = Cat({{0x10, 0x02}, Bytes(1481, 0x41), {0x10, 0x03, 0x00}});
    // Only usable together with what follows it: the decoder must keep tracking this frame's end
    // after dropping it as too long.
    const Bytes overlong = Cat({{0x00, 0x00, 0x10, 0x02}, Bytes(1481, 0x41)});  // and no end yet
    Bytes badCrc = good;
    // Flipping the low bit of the last byte (the CRC, 0x39 becomes 0x38) leaves the framing
    // intact, so only the CRC check fails.
    badCrc.back() ^= 1;
    const std::vector<Case> cases = {
        {"nothing", {}, 0, 0, 0, 0, 0},
        {"filler", {0x16, 0xFF, 0x00, 0x03}, 0, 0, 0, 0, 0},
        {"DLE DLE DLE ACK is one keepalive", {0x10, 0x10, 0x10, 0x06}, 0, 1, 0, 0, 0},
        {"DLE and another byte outside a frame", {0x10, 0x41, 0x10, 0x03}, 0, 0, 0, 0, 0},
        {"empty body", body(0), 0, 0, 0, 0, 1},
        {"1-byte body", body(1), 0, 0, 0, 0, 1},
        {"11-byte body", body(11), 0, 0, 0, 0, 1},
        {"12-byte body, empty text", body(12), 1, 0, 0, 0, 0},
        {"1480-byte body", body(1480), 1, 0, 0, 0, 0},
        {"1480 doubled bytes", dured::Frame(Bytes(1480, 0x10)), 1, 0, 0, 0, 0},
        {"1481-byte body", tooLong, 0, 0, 1, 0, 0},
        {"1481 bytes with a doubled one", body(1481), 0, 0, 1, 0, 0},
        // A frame too long is followed to its DLE ETX and CRC: a DLE STX in its rest opens a frame,
        // the CRC byte, even a 0x10, does not.
        {"a frame inside an overlong one", Cat({overlong, good, {0x10, 0x03, 0x84}}), 1, 0, 1, 0, 0},
        {"a frame seemingly opened by an overlong one's CRC 0x10", Cat({overlong, {0x10, 0x03}, good}), 0, 0, 1, 0, 0},
        {"a damaged frame seemingly opened by an overlong one's CRC 0x10",
         Cat({overlong, {0x10, 0x03, 0x10, 0x02}, H, {0x41, 0x10, 0x55}}), 0, 0, 1, 0, 0},
        {"frame cut off by the next DLE STX", Cat({{0x10, 0x02}, H, {0x41, 0x42}}), 0, 0, 1, 0, 0},
        {"DLE ACK inside a body", Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x06}}), 0, 1, 1, 0, 0},
        {"damaged frame end", Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x55}}), 0, 0, 1, 0, 0},
        {"damaged frame end with DLE after it", Cat({{0x10, 0x02}, H, {0x41, 0x10, 0x16, 0x10}}), 0, 0, 1, 0, 0},
        {"CRC mismatch", badCrc, 0, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is followed by the same good frame, so the decoder must return to waiting for
        // a frame, whatever the case left behind.
        Bytes stream = Cat({c.before, good});
        // Fed whole and byte by byte.
        for (bool split : {false, true}) {
            dured::Decoder d;
            // One byte per call must give the same counts, so no rule may depend on where a Feed
            // call ends.
            if (split) {
                for (uint8_t b : stream) d.Feed(&b, 1);
            } else {
                d.Feed(stream);
            }
            // One more than the case's own messages: the trailing good frame.
            ASSERT_EQ((int)d.messages.size(), c.messages + 1);
            EXPECT_EQ(dured::Body(d.messages.back()), goodBody);
            EXPECT_EQ(d.keepalives, c.keepalives);
            EXPECT_EQ(d.formatErrors, c.format);
            EXPECT_EQ(d.crcErrors, c.crc);
            EXPECT_EQ(d.lengthErrors, c.length);
        }
    }
    // A frame cut at the end of the stream waits for the rest.
    dured::Decoder d;
    // Everything but the last three bytes (DLE ETX and the CRC) leaves the frame open; the
    // remaining three complete it.
    d.Feed(Bytes(good.begin(), good.end() - 3));
    EXPECT_TRUE(d.messages.empty());
    d.Feed(Bytes(good.end() - 3, good.end()));
    EXPECT_EQ(d.messages.size(), 1u);
}

// ---- VUZ-O packets ----

// One letter a packet: A, N, or I for an INFO.
std::string Kinds(const std::vector<vuzo::Packet>& packets) {
    std::string out;
    // p.kind indexes "ANI", so these tests read right only while the kinds' values 0, 1 and 2 stay
    // ACK, NAK and INFO.
    for (const vuzo::Packet& p : packets) out += "ANI"[p.kind];
    return out;
}

// The worked packets of a line whose address is 0x05 (a slave sends 0x85), built and read back by
// a station of the other side.
TEST(VuzoCodec, WorkedPacketsEncodeAndDecodeByteForByte) {
    // built is what the codec makes, wire the exact bytes expected, and text what a decoder must
    // hand back.
    struct Case {
        const char* name;
        const char* kind;
        Bytes built, wire, text;
    };
    // An ACK or NAK is three bytes: the address, DLE and a code. An INFO is the address, DLE STX,
    // the stuffed text, DLE ETX and two CRC bytes, which are not stuffed.
    const std::vector<Case> cases = {
        {"slave ACK", "A", vuzo::Ack(0x85), {0x85, 0x10, 0x06}, {}},
        {"slave NAK", "N", vuzo::Nak(0x85), {0x85, 0x10, 0x15}, {}},
        {"master ACK", "A", vuzo::Ack(0x05), {0x05, 0x10, 0x06}, {}},
        {"slave INFO abc",
         "I",
         vuzo::Info(0x85, {0x61, 0x62, 0x63}),
         {0x85, 0x10, 0x02, 0x61, 0x62, 0x63, 0x10, 0x03, 0xF6, 0x1C},
         {0x61, 0x62, 0x63}},
        {"text 41 10 42",
         "I",
         vuzo::Info(0x85, {0x41, 0x10, 0x42}),
         {0x85, 0x10, 0x02, 0x41, 0x10, 0x10, 0x42, 0x10, 0x03, 0x70, 0x90},
         {0x41, 0x10, 0x42}},
        {"CRC byte 10 sent once",
         "I",
         vuzo::Info(0x85, {0x00}),
         {0x85, 0x10, 0x02, 0x00, 0x10, 0x03, 0x33, 0x10},
         {0x00}},
        {"master INFO 01", "I", vuzo::Info(0x05, {0x01}), {0x05, 0x10, 0x02, 0x01, 0x10, 0x03, 0x04, 0x20}, {0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built, c.wire);
        // The decoder is made for the frame's own address byte, so it accepts the master's packets
        // here as well as the slave's.
        vuzo::Decoder d(c.wire[0]);
        d.Feed(c.wire);
        ASSERT_EQ(d.packets.size(), 1u);
        EXPECT_EQ(Kinds(d.packets), c.kind);
        EXPECT_EQ(d.packets[0].text, c.text);
        // A receiver's CRC over a whole good frame, text to low CRC byte, ends at 0.
        if (!c.text.empty()) {
            // Offset 3 skips the address and DLE STX.
            EXPECT_EQ(vuzo::Crc16(c.wire.data() + 3, c.wire.size() - 3), 0);
        }
    }
    // 248 text bytes is the longest text accepted. All of them 0x10 doubles each one: 1 + 2 + 496
    // + 2 + 2 = 503 bytes.
    EXPECT_EQ(vuzo::Info(0x85, Bytes(248, 0x10)).size(), 503u);
    vuzo::Decoder d(0x85);
    // The damaged INFO keeps its framing, so it counts as a CRC error, not a format error.
    d.Feed(vuzo::DamagedInfo(0x85, {0x61}));
    EXPECT_EQ(d.crcErrors, 1);
}

// The receiver's acceptance rules: each case is followed by a good INFO, which must arrive
// whatever came before it.
TEST(VuzoCodec, DecoderFollowsTheAcceptanceRules) {
    const uint8_t a = 0x85;
    const Bytes abc = {0x61, 0x62, 0x63};
    const Bytes good = vuzo::Info(a, abc);
    // 249 text bytes whose last one is 0x10: the limit counts that stuffed byte once, and one byte
    // over is still refused.
    Bytes plus0x10(248, 0x41);
    plus0x10.push_back(0x10);
    // With its address byte dropped, b's packet follows an open text in one case, so the DLE STX
    // inside that text starts b's text.
    const Bytes b = vuzo::Info(a, {0x42});
    // heard lists the kinds, one letter each as Kinds gives them, expected before the good INFO;
    // then come the CRC, format and empty-text counts.
    struct Case {
        const char* name;
        Bytes before;
        const char* heard;  // the packets before the good INFO
        int crc, format, empty;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, "", 0, 0, 0},
        {"another address", vuzo::Info(0x86, {0x41}), "", 0, 0, 0},
        {"the address without bit 7", vuzo::Info(0x05, {0x41}), "", 0, 0, 0},
        {"ACK for another address", vuzo::Ack(0x84), "", 0, 0, 0},
        {"repeated address and DLE bytes", {a, a, 0x10, 0x10, 0x06}, "A", 0, 0, 0},
        {"address, then no DLE", {a, 0x41, 0x10, 0x06}, "", 0, 0, 0},
        {"DLE and an unknown byte", {a, 0x10, 0x41}, "", 0, 0, 0},
        {"248 bytes", vuzo::Info(a, Bytes(248, 0x41)), "I", 0, 0, 0},
        {"248 bytes of 0x10", vuzo::Info(a, Bytes(248, 0x10)), "I", 0, 0, 0},
        {"249 bytes", vuzo::Info(a, Bytes(249, 0x41)), "", 0, 1, 0},
        {"249th byte 0x10", vuzo::Info(a, plus0x10), "", 0, 1, 0},
        {"bad CRC", vuzo::DamagedInfo(a, {0x41}), "", 1, 0, 0},
        {"empty text", vuzo::Info(a, {}), "", 0, 0, 1},
        {"DLE STX in the text starts a new text", Cat({{a, 0x10, 0x02, 0x41}, Bytes(b.begin() + 1, b.end())}), "I", 0,
         1, 0},
        {"DLE ACK in the text is an ACK", {a, 0x10, 0x02, 0x41, 0x10, 0x06}, "A", 0, 1, 0},
        {"DLE NAK in the text is a NAK", {a, 0x10, 0x02, 0x41, 0x10, 0x15}, "N", 0, 1, 0},
        {"DLE and another byte in the text", {a, 0x10, 0x02, 0x41, 0x10, 0x55}, "", 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = Cat({c.before, good});
        // Fed whole and byte by byte.
        for (bool split : {false, true}) {
            vuzo::Decoder d(a);
            if (split) {
                for (uint8_t x : stream) d.Feed(&x, 1);
            } else {
                d.Feed(stream);
            }
            // The good INFO must come last; popping it leaves only what the case itself produced.
            ASSERT_FALSE(d.packets.empty());
            EXPECT_EQ(d.packets.back().text, abc);
            d.packets.pop_back();
            EXPECT_EQ(Kinds(d.packets), c.heard);
            EXPECT_EQ(d.crcErrors, c.crc);
            EXPECT_EQ(d.formatErrors, c.format);
            EXPECT_EQ(d.emptyTexts, c.empty);
        }
    }
    vuzo::Decoder d(a);
    d.Feed(Cat({vuzo::Ack(a), good}));
    // Take hands over the packets decoded so far and empties the list, so a second Take is empty.
    EXPECT_EQ(vuzo::Describe(d.Take()), "A I:abc");
    EXPECT_TRUE(d.Take().empty());
}

// ---- checksum and configuration message ----

TEST(ConfigCodec, ChecksumWorkedValues) {
    const std::string digits = "123456789", abc = "abc";
    EXPECT_EQ(vexcfg::Checksum((const uint8_t*)digits.data(), digits.size()), 0x30);
    EXPECT_EQ(vexcfg::Checksum((const uint8_t*)abc.data(), abc.size()), 0x57);
    // An empty input, even a null pointer with length 0, gives 0.
    EXPECT_EQ(vexcfg::Checksum(nullptr, 0), 0);
}

TEST(ConfigCodec, SlotFieldsTakeTheirBits) {
    struct Case {
        vexcfg::SerialSlot slot;
        Bytes bytes;
    };
    auto slot = [](uint8_t standard, uint8_t protocol, uint8_t baud, uint8_t interChar, uint8_t parity) {
        vexcfg::SerialSlot s;
        s.standard = standard;
        s.protocol = protocol;
        s.baudCode = baud;
        s.interChar = interChar;
        s.parity = parity;
        return s;
    };
    // spareBit and the two spare bytes must survive the round trip like the named fields.
    vexcfg::SerialSlot spare = slot(0, 0, 0, 0, 0);
    spare.spareBit = 1;
    spare.spare = {0xAB, 0xCD};
    // Each slot encodes to four bytes and decodes back equal. With every field at its maximum (3,
    // 1, 15, 63, 3) the first two bytes are full except bit 0x20 of the first, which is spareBit;
    // the last two bytes carry the spare bytes.
    const std::vector<Case> cases = {
        {slot(0, 0, 0, 0, 0), {0x00, 0x00, 0x00, 0x00}},
        {slot(vexcfg::kRs485, vexcfg::kZivov, 8, 0, 0), {0x98, 0x00, 0x00, 0x00}},
        {slot(vexcfg::kRs422, vexcfg::kVuzO, 1, 2, vexcfg::kParityEven), {0x41, 0x0A, 0x00, 0x00}},
        {slot(3, 1, 15, 63, 3), {0xDF, 0xFF, 0x00, 0x00}},
        {spare, {0x20, 0x00, 0xAB, 0xCD}},
    };
    for (const Case& c : cases) {
        auto bytes = vexcfg::EncodeSlot(c.slot);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), c.bytes);
        EXPECT_EQ(vexcfg::DecodeSlot(c.bytes.data()), c.slot);
    }
}

TEST(ConfigCodec, BaudCodesAndNames) {
    // Only codes 1, 3, 4, 5 and 8 give a rate other than 19200; every other code falls back to
    // 19200.
    const uint32_t rates[16] = {19200,  9600,  19200, 28800, 38400, 57600, 19200, 19200,
                                115200, 19200, 19200, 19200, 19200, 19200, 19200, 19200};
    for (uint8_t c = 0; c < 16; ++c) EXPECT_EQ(vexcfg::BaudRate(c), rates[c]) << (int)c;
    for (uint32_t r : {9600u, 19200u, 28800u, 38400u, 57600u, 115200u}) {
        EXPECT_EQ(vexcfg::BaudRate((uint8_t)vexcfg::BaudCode(r)), r);
    }
    // 19200 encodes as 2, not as one of the other codes that also read as 19200, and a rate
    // without a code gives -1.
    EXPECT_EQ(vexcfg::BaudCode(19200), 2);
    EXPECT_EQ(vexcfg::BaudCode(4800), -1);
    EXPECT_STREQ(vexcfg::StandardName(3), "RS-485");
    EXPECT_STREQ(vexcfg::ParityName(3), "none");
}

// n = 0, m = 0: 42 bytes, slots at 30 to 37, slot 0's address at 38, version field at 39, checksum 41.
TEST(ConfigCodec, ShortestMessageByteForByte) {
    vexcfg::ConfigMessage m;
    m.macField = {1, 2, 3, 4, 5, 6};
    m.netMask = 0xFFFFFF00;
    m.gateway = 0xC0A80101;
    m.address = 0xC0A8010A;
    m.spare = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    m.slots[0].protocol = vexcfg::kZivov;
    m.slots[0].baudCode = 8;
    m.slots[0].interChar = 2;
    m.slots[0].address = 0x21;
    m.slots[1].parity = vexcfg::kParityOdd;
    m.versionField = {0x31, 0x32};
    // In order: the two codes at 0 and 1, the MAC, then mask, gateway and address big-endian, 0
    // groups at 20, the eight spare bytes, 0 ports at 29, slot 0 at 30 to 33 and slot 1 at 34 to
    // 37.
    Bytes want = {0x96, 0xE1, 1,    2,    3,    4,    5,    6,    0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8,
                  0x01, 0x01, 0xC0, 0xA8, 0x01, 0x0A, 0x00, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                  0x18, 0x00, 0x18, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x21, 0x31, 0x32, 0x00};
    // The checksum covers the 41 bytes before it.
    want.back() = vexcfg::Checksum(want.data(), 41);
    EXPECT_EQ(vexcfg::Encode(m), want);
    EXPECT_EQ(vexcfg::Problem(m), "");
}

// n = 8, m = 18: 110 bytes, s = 98, checksum at 109.
TEST(ConfigCodec, LongestMessageLayout) {
    vexcfg::ConfigMessage m;
    for (uint32_t i = 0; i < 8; ++i) m.multicast.push_back(0xE0000001 + i);
    for (uint16_t i = 0; i < 18; ++i) m.ports.push_back((uint16_t)(0x1000 + i));
    m.slots[0].standard = vexcfg::kRs485;
    m.slots[0].address = 0x5A;
    // The length is 42 + 4n + 2m = 42 + 32 + 36 = 110, and the slots start at s = 30 + 4n + 2m =
    // 98.
    Bytes b = vexcfg::Encode(m);
    ASSERT_EQ(b.size(), 110u);
    EXPECT_EQ(b[20], 8);
    EXPECT_EQ((Bytes{b[21], b[22], b[23], b[24]}), (Bytes{0xE0, 0x00, 0x00, 0x01}));
    EXPECT_EQ((Bytes{b[49], b[50], b[51], b[52]}), (Bytes{0xE0, 0x00, 0x00, 0x08}));
    EXPECT_EQ(b[61], 18);                                   // 29 + 4n
    EXPECT_EQ((Bytes{b[62], b[63]}), (Bytes{0x10, 0x00}));  // 30 + 4n
    // The 18th port, 0x1011, fills bytes 96 and 97, just before the slots.
    EXPECT_EQ((Bytes{b[96], b[97]}), (Bytes{0x10, 0x11}));
    EXPECT_EQ(b[98], 0x80);   // slot 0 at s
    EXPECT_EQ(b[106], 0x5A);  // s + 8
    EXPECT_EQ(b[109], vexcfg::Checksum(b.data(), 109));
    EXPECT_EQ(vexcfg::Problem(m), "");
}

// Slot 1's VUZ-O address at s + 12 makes the message two bytes longer, so that the byte is not the
// checksum; without an address the message keeps its nominal length.
TEST(ConfigCodec, SecondSlotAddressLengthensTheMessage) {
    vexcfg::ConfigMessage m;
    m.ports = {5000};
    m.slots[0].address = 3;
    m.slots[1].address = 9;
    Bytes b = vexcfg::Encode(m);
    // s = 30 + 4·0 + 2·1 = 32 with no groups and one port, so the nominal message is s + 12 = 44
    // bytes.
    const size_t s = 32;
    ASSERT_EQ(b.size(), s + 14);
    EXPECT_EQ(b[s + 8], 3);
    // s + 9 and s + 10 still hold the version field; s + 11, where the checksum sits in the
    // nominal layout, becomes a zero byte.
    EXPECT_EQ(b[s + 11], 0);
    EXPECT_EQ(b[s + 12], 9);
    EXPECT_EQ(b[s + 13], vexcfg::Checksum(b.data(), s + 13));
    m.slots[1].address = 0;
    EXPECT_EQ(vexcfg::Encode(m).size(), s + 12);
}

TEST(ConfigCodec, ProblemsTheGatewayWouldRefuse) {
    auto base = [] {
        // A /24 network with the gateway inside it, which Problem accepts as it is.
        vexcfg::ConfigMessage m;
        m.netMask = 0xFFFFFF00;
        m.address = 0xC0A8010A;
        m.gateway = 0xC0A80101;
        return m;
    };
    struct Case {
        const char* name;
        void (*change)(vexcfg::ConfigMessage&);
        bool refused;
    };
    const std::vector<Case> cases = {
        {"as it is", [](vexcfg::ConfigMessage&) {}, false},
        {"9 multicast groups", [](vexcfg::ConfigMessage& m) { m.multicast.assign(9, 0xE0000001); }, true},
        {"224.0.0.1 and 239.255.255.255",
         [](vexcfg::ConfigMessage& m) {
             m.multicast = {0xE0000001, 0xEFFFFFFF};
         },
         false},
        {"223.255.255.255", [](vexcfg::ConfigMessage& m) { m.multicast = {0xDFFFFFFF}; }, true},
        {"240.0.0.1", [](vexcfg::ConfigMessage& m) { m.multicast = {0xF0000001}; }, true},
        {"19 ports", [](vexcfg::ConfigMessage& m) { m.ports.assign(19, 5000); }, true},
        {"gateway 192.168.2.1", [](vexcfg::ConfigMessage& m) { m.gateway = 0xC0A80201; }, true},
        {"mask 0, any gateway",
         [](vexcfg::ConfigMessage& m) {
             m.netMask = 0;
             m.gateway = 0x01020304;
         },
         false},
        {"inter-character 64", [](vexcfg::ConfigMessage& m) { m.slots[0].interChar = 64; }, true},
        {"baud code 16", [](vexcfg::ConfigMessage& m) { m.slots[1].baudCode = 16; }, true},
        {"slot 1 address in a full message",
         [](vexcfg::ConfigMessage& m) {
             m.multicast.assign(8, 0xE0000001);
             m.ports.assign(18, 5000);
             m.slots[1].address = 1;
         },
         true},
        {"slot 1 address with room",
         [](vexcfg::ConfigMessage& m) {
             m.multicast.assign(8, 0xE0000001);
             m.ports.assign(17, 5000);
             m.slots[1].address = 1;
         },
         false},
    };
    for (const Case& c : cases) {
        vexcfg::ConfigMessage m = base();
        c.change(m);
        // Problem gives an empty text for an acceptable message and the reason otherwise, printed
        // when the case fails.
        EXPECT_EQ(!vexcfg::Problem(m).empty(), c.refused) << c.name << ": " << vexcfg::Problem(m);
        if (!c.refused) {
            EXPECT_LE(vexcfg::Encode(m).size(), vexcfg::kMaxLength) << c.name;
        }
    }
}

// ---- status message ----

// What a gateway with MAC 02:00:00:00:00:01 and version 1.0.00 answers.
Bytes StatusOf(const Bytes& config) {
    // k is how much longer than the 42-byte shortest message this one is, so the version lands at
    // 39 + k and 40 + k. With one port the message is 44 bytes, k = 2 and the version sits at 41
    // and 42. Seal then makes the checksum right.
    Bytes s = config;
    size_t k = s.size() - 42;
    for (size_t i = 0; i < 6; ++i) s[2 + i] = i == 0 ? 0x02 : i == 5 ? 0x01 : 0x00;
    s[39 + k] = 0x10;
    s[40 + k] = 0x00;
    vexcfg::Seal(s);
    return s;
}

TEST(ConfigCodec, StatusOfAnUnconfiguredGroup) {
    // The 42-byte shortest status, all zero after the MAC except the version bytes 0x10 0x00 at 39
    // and 40, then the checksum.
    Bytes s = Cat({{0x96, 0xE1, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, Bytes(31, 0), {0x10, 0x00, 0x00}});
    vexcfg::Seal(s);
    vexcfg::Status st;
    std::string error;
    ASSERT_TRUE(vexcfg::DecodeStatus(s, st, error)) << error;
    EXPECT_TRUE(st.unconfigured);
    EXPECT_EQ(st.mac, (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 1}));
    EXPECT_EQ(st.address, 0u);
    EXPECT_TRUE(st.multicast.empty());
    EXPECT_TRUE(st.ports.empty());
    EXPECT_EQ(st.VersionText(), "1.0.00");
    EXPECT_EQ(st.checksum, s.back());
}

TEST(ConfigCodec, StatusEchoesTheAcceptedMessage) {
    vexcfg::ConfigMessage m;
    m.netMask = 0xFF000000;
    m.address = 0x0A000005;
    m.gateway = 0x0A000001;
    m.multicast = {0xEF010203, 0xE0000001};
    m.spare[7] = 0x77;
    m.ports = {2000, 53300, 1024};
    m.slots[0] = {vexcfg::kRs422, 0, vexcfg::kVuzO, 4, 5, vexcfg::kParityEven, {0, 0}, 0x42};
    m.slots[1] = {vexcfg::kRs232, 0, vexcfg::kZivov, 1, 63, vexcfg::kParityOdd, {0x12, 0x34}, 0};
    Bytes config = vexcfg::Encode(m);
    Bytes status = StatusOf(config);
    vexcfg::Status st;
    std::string error;
    ASSERT_TRUE(vexcfg::DecodeStatus(status, st, error)) << error;
    EXPECT_FALSE(st.unconfigured);
    EXPECT_EQ(st.netMask, m.netMask);
    EXPECT_EQ(st.gateway, m.gateway);
    EXPECT_EQ(st.address, m.address);
    EXPECT_EQ(st.multicast, m.multicast);
    EXPECT_EQ(st.spare, m.spare);
    EXPECT_EQ(st.ports, m.ports);
    EXPECT_EQ(st.slots[0], m.slots[0]);
    EXPECT_EQ(st.slots[1], m.slots[1]);
    EXPECT_EQ(st.VersionText(), "1.0.00");
    // Echoes holds when the status repeats the configuration sent; one changed port makes it fail.
    EXPECT_TRUE(vexcfg::Echoes(status, config));

    vexcfg::ConfigMessage other = m;
    other.ports[2] = 1025;
    EXPECT_FALSE(vexcfg::Echoes(status, vexcfg::Encode(other)));
    // A message that carries slot 1's address is echoed without it.
    other = m;
    other.slots[1].address = 5;
    Bytes longer = vexcfg::Encode(other);
    EXPECT_TRUE(vexcfg::Echoes(status, longer));
}

TEST(ConfigCodec, MalformedStatusIsRefused) {
    const Bytes good = StatusOf(vexcfg::Encode(vexcfg::ConfigMessage{}));
    struct Case {
        const char* name;
        Bytes bytes;
        bool seal;
    };
    // Copies the good status with one byte replaced; every case except the checksum one is sealed
    // afterwards.
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes longer = good;
    longer.push_back(0);
    const std::vector<Case> cases = {
        {"41 bytes", Bytes(good.begin(), good.end() - 1), true},
        {"first code", with(0, 0x95), true},
        {"second code", with(1, 0x00), true},
        {"9 multicast groups", Cat({with(20, 9), Bytes(40, 0)}), true},
        {"19 ports", Cat({with(29, 19), Bytes(40, 0)}), true},
        {"longer than its counts", longer, true},
        {"shorter than its counts", with(29, 1), true},
        {"checksum", with(41, (uint8_t)(good[41] ^ 1)), false},
    };
    // Counts that say more than the message holds, sealed so that only the lengths are wrong. The
    // bytes lie in a buffer of exactly their length, so that a read past the end is caught.
    Bytes groupsBeyond = with(20, 8);  // the port count would be at 61, past the 42 bytes
    Bytes portsBeyond = with(29, 18);
    Bytes withGroup = StatusOf(vexcfg::Encode([] {
        vexcfg::ConfigMessage m;
        m.multicast = {0xE0000001};
        return m;
    }()));
    Bytes groupsBeyondLonger = withGroup;
    // Eight groups claimed in 46 bytes, only four of which hold a group.
    groupsBeyondLonger[20] = 8;
    Bytes noGroup = withGroup;
    // No group claimed, leaving four bytes that no count accounts for.
    noGroup[20] = 0;
    const std::vector<Case> lengths = {
        {"42 bytes counting 8 groups", groupsBeyond, true},
        {"42 bytes counting 18 ports", portsBeyond, true},
        {"46 bytes counting 8 groups", groupsBeyondLonger, true},
        {"46 bytes counting no group", noGroup, true},
    };
    std::vector<Case> all = cases;
    all.insert(all.end(), lengths.begin(), lengths.end());
    for (const Case& c : all) {
        Bytes b = c.bytes;
        if (c.seal) vexcfg::Seal(b);
        std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
        std::copy(b.begin(), b.end(), exact.get());
        vexcfg::Status st;
        std::string error;
        EXPECT_FALSE(vexcfg::DecodeStatus(exact.get(), b.size(), st, error)) << c.name;
        // Every refusal must come with a reason in error.
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// Every cut of the longest status, and every byte of it damaged, decodes or is refused, and never
// reads beyond the message.
TEST(ConfigCodec, StatusCutOrDamagedAnywhere) {
    vexcfg::ConfigMessage m;
    for (uint32_t i = 0; i < 8; ++i) m.multicast.push_back(0xE0000001 + i);
    for (uint16_t i = 0; i < 18; ++i) m.ports.push_back((uint16_t)(2000 + i));
    const Bytes longest = StatusOf(vexcfg::Encode(m));
    ASSERT_EQ(longest.size(), 110u);
    vexcfg::Status st;
    std::string error;
    ASSERT_TRUE(vexcfg::DecodeStatus(longest, st, error)) << error;
    // Every proper prefix, 0 to 109 bytes, must be refused, whether sealed or not. Sealing makes
    // the checksum right, so only the lengths and counts can refuse it.
    for (size_t n = 0; n < longest.size(); ++n) {
        // Cut, and cut with the checksum made right again.
        for (bool seal : {false, true}) {
            Bytes b(longest.begin(), longest.begin() + (long)n);
            if (seal) vexcfg::Seal(b);
            // At least one byte is allocated so the n = 0 case still has a buffer; only n bytes
            // are passed.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(n, 1)]);
            std::copy(b.begin(), b.end(), exact.get());
            EXPECT_FALSE(vexcfg::DecodeStatus(exact.get(), n, st, error)) << n;
        }
    }
    for (size_t at = 0; at < longest.size(); ++at) {
        for (uint8_t v : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x09}, uint8_t{0x13}, uint8_t{0xFF}}) {
            Bytes b = longest;
            // A byte that already has the value is not damage, so it is skipped.
            if (b[at] == v) continue;
            b[at] = v;
            vexcfg::Seal(b);
            std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
            std::copy(b.begin(), b.end(), exact.get());
            bool ok = vexcfg::DecodeStatus(exact.get(), b.size(), st, error);
            // Only the codes and the counts decide; any other field is a value.
            bool structural = at <= 1 || at == 20 || at == 61;
            // Bytes 0 and 1 are the codes, 20 the group count and 61 the port count (29 + 4n with
            // n = 8). Changing any of them leaves a sealed message that no longer fits its layout,
            // while any other byte still decodes.
            EXPECT_EQ(ok, !structural) << at << " " << (int)v;
        }
    }
}

}  // namespace
