// The ZIVoV protocol object driven through its byte handlers as the line's UART driver drives them,
// with its "zivov" task running in virtual time (passes on the ticks 0, 10, 20, ...).
static const char _MODULE_[] = "../zivovtest";

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "bdapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "board_support.h"
#include "host/kernel.h"
#include "protocol_io.h"
#include "rawosapl.h"

namespace {

using Bytes = std::vector<uint8_t>;
using protio::Drain;
using protio::Feed;
using protio::Send;

std::vector<Bytes> gMessages;

void Receive(BD* bd) {
    host::HostScope hs;
    EXPECT_EQ(bd->Source(), SOURCE_SCI3);
    EXPECT_EQ(bd->DestPort() | bd->SourcePort(), 0);
    EXPECT_EQ(bd->DestIpAddr() | bd->SourceIpAddr(), 0u);
    gMessages.emplace_back(bd->BufferPtr(), bd->BufferPtr() + bd->Load());
    BdPool::Put(bd);
}

class ZivovTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual, 0);
        BdPool::Init();
        BdMail::Init();
    }
    void TearDown() override { gMessages.clear(); }

    static ZIVoV* Make(uint32_t interChar = 20, uint32_t recvTimeout = 60000) {
        return new ZIVoV(ZIVOV_CONFIG_T{SOURCE_SCI3, Receive, recvTimeout, interChar});
    }
    static ZIVOV_STATS_T Stats(ZIVoV* p) { return protio::Stats<ZIVOV_STATS_T>(p); }
    static Bytes Counting(size_t n, uint8_t from = 0) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(from + i);
        return b;
    }
};

// Bytes that arrive without a pause are cut at 1468; the rest starts the next message and ends at
// the pause.
TEST_F(ZivovTest, CutAt1468KeepsTheRestForTheNextMessage) {
    struct Case {
        size_t bytes;
        std::vector<size_t> lengths;
        uint32_t maxFrame, interChar;
    };
    const Case cases[] = {
        {1467, {1467}, 0, 1},
        {1468, {1468}, 1, 0},
        {1469, {1468, 1}, 1, 1},
        {2 * 1468 + 5, {1468, 1468, 5}, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        gMessages.clear();
        ZIVoV* z = Make();
        const Bytes in = Counting(c.bytes);
        Feed(z, in);
        host::RunFor(100);
        ASSERT_EQ(gMessages.size(), c.lengths.size());
        Bytes joined;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            EXPECT_EQ(gMessages[i].size(), c.lengths[i]);
            joined.insert(joined.end(), gMessages[i].begin(), gMessages[i].end());
        }
        EXPECT_EQ(joined, in);
        ZIVOV_STATS_T s = Stats(z);
        EXPECT_EQ(s.numOfMaxFrameLength, c.maxFrame);
        EXPECT_EQ(s.numOfInterCharTimeout, c.interChar);
        EXPECT_EQ(s.numOfRecvdMessages, c.lengths.size());
    }
}

// The last byte is taken in the pass at tick 0; a pass that finds the ring empty cuts the message
// once more than the inter-character time-out has passed since.
TEST_F(ZivovTest, PauseOfExactlyTheTimeoutDoesNotCut) {
    struct Case {
        uint32_t interChar;
        uint32_t cutAt;  // tick of the pass that hands the message up
    };
    const Case cases[] = {{0, 10}, {19, 20}, {20, 30}, {29, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interChar);
        gMessages.clear();
        host::KernelConfigure(host::TimeMode::Virtual, 0);
        ZIVoV* z = Make(c.interChar);
        Feed(z, {0x41, 0x42});
        host::RunFor(c.cutAt);  // passes before cutAt
        EXPECT_TRUE(gMessages.empty());
        host::RunFor(1);
        ASSERT_EQ(gMessages.size(), 1u);
        EXPECT_EQ(gMessages[0], (Bytes{0x41, 0x42}));
        (void)z;
    }
}

// Bytes found in the ring are appended, however long the line was silent before them: only a whole
// pass without a new byte ends a message.
TEST_F(ZivovTest, BytesOfConsecutivePassesFormOneMessage) {
    ZIVoV* z = Make(15);
    for (int i = 0; i < 5; ++i) {
        Feed(z, {(uint8_t)i});
        host::RunFor(10);
    }
    EXPECT_TRUE(gMessages.empty());
    host::RunFor(20);
    ASSERT_EQ(gMessages.size(), 1u);
    EXPECT_EQ(gMessages[0], Counting(5));
}

TEST_F(ZivovTest, LinkDownAfterMoreThanTheReceiveTimeoutAndUpOnTheNextMessage) {
    ZIVoV* z = Make(0, 100);
    EXPECT_EQ(Stats(z).linkActivity, (uint32_t)LINK_DOWN);
    Feed(z, {0x41});
    host::RunFor(11);  // taken at 0, handed up at 10
    EXPECT_EQ(Stats(z).linkActivity, (uint32_t)LINK_UP);
    host::RunFor(100);  // the pass at 110 finds exactly the time-out passed
    EXPECT_EQ(Stats(z).linkActivity, (uint32_t)LINK_UP);
    host::RunFor(10);
    EXPECT_EQ(Stats(z).linkActivity, (uint32_t)LINK_DOWN);
    Feed(z, {0x42});
    host::RunFor(20);
    EXPECT_EQ(Stats(z).linkActivity, (uint32_t)LINK_UP);
    z->ResetStats();
    ZIVOV_STATS_T s = Stats(z);
    EXPECT_EQ(s.linkActivity, (uint32_t)LINK_UP);
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&s);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(words[i], 0u) << i;
}

TEST_F(ZivovTest, SendLengthsAndRingRoom) {
    ZIVoV* z = Make();
    // Lengths; the link is down, which does not stop sending.
    EXPECT_EQ(Send(z, {}), EC_FAIL);
    // A load beyond a BD's capacity cannot be set; a longer BD stands in for it.
    static uint8_t bigBuffer[1500];
    static BD big(1500, bigBuffer);
    big.Copy(1469, bigBuffer);
    EXPECT_EQ(z->Send(&big), EC_FAIL);
    EXPECT_EQ(Stats(z).numOfSendMsgLengthErrors, 2u);
    EXPECT_EQ(Send(z, {0x42}), EC_SUCCESS);
    EXPECT_EQ(Drain(z), (Bytes{0x42}));
    // Five messages of 1468 leave 852 bytes of room: one more byte is refused, uncounted and unwritten.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Send(z, Counting(1468, (uint8_t)i)), EC_SUCCESS);
    ZIVOV_STATS_T before = Stats(z);
    EXPECT_EQ(Send(z, Bytes(853, 0x43)), EC_FAIL);
    EXPECT_EQ(Send(z, Bytes(1468, 0x43)), EC_FAIL);
    ZIVOV_STATS_T after = Stats(z);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_EQ(Send(z, Bytes(852, 0x44)), EC_SUCCESS);
    Bytes all = Drain(z);
    ASSERT_EQ(all.size(), 8192u);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 1468), Counting(1468, 0));
    EXPECT_EQ(Bytes(all.end() - 852, all.end()), Bytes(852, 0x44));
    EXPECT_EQ(Stats(z).numOfSentMessages, 7u);
    // The ring wraps: the next message starts where the last one ended.
    EXPECT_EQ(Send(z, Counting(1000)), EC_SUCCESS);
    EXPECT_EQ(Drain(z), Counting(1000));
}

TEST_F(ZivovTest, ReceiveRingHolds8192Bytes) {
    ZIVoV* z = Make();
    Feed(z, Bytes(8192, 0x55));
    EXPECT_EQ(Stats(z).numOfRecvDataQueueFullErrors, 0u);
    z->RxDataHandler(0x55);
    EXPECT_EQ(Stats(z).numOfRecvDataQueueFullErrors, 1u);
    host::RunFor(100);
    size_t total = 0;
    for (const Bytes& m : gMessages) total += m.size();
    EXPECT_EQ(total, 8192u);  // 5 x 1468 and the rest
    EXPECT_EQ(gMessages.size(), 6u);
}

using ZivovDeathTest = ZivovTest;

TEST_F(ZivovDeathTest, FatalChecks) {
    testboard::OpenFatalLineUart();
    EXPECT_EXIT(new ZIVoV(ZIVOV_CONFIG_T{SOURCE_SCI1, nullptr, 60000, 10}),
                ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -20 module= \\.\\./rawosapl file= \\.\\./rawosapl line= 92");
    ZIVoV* z = Make();
    EXPECT_EXIT(z->Send(nullptr), ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -20 module= \\.\\./rawosapl file= \\.\\./rawosapl line= 147");
}

}  // namespace
