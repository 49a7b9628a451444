// Buffer descriptors, the pool and the router mailbox.
static const char _MODULE_[] = "../bdtest";

#include <gtest/gtest.h>

#include <string.h>

#include <ti/sysbios/knl/Task.h>

#include "bdmailapl.h"
#include "board_support.h"
#include "board_support.h"
#include "bdpoolapl.h"
#include "host/kernel.h"

namespace {

// Each test starts from a freshly initialized pool and mailbox under the host kernel's virtual
// time, so the free count always begins at the full pool.
class BdPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual);
        BdPool::Init();
        BdMail::Init();
    }
    // Reads the free count from a full stats snapshot; the tests use it to see descriptors leave
    // the pool and come back.
    static uint32_t FreeBds() {
        BDPOOL_STATS_T st;
        BdPool::GetStats(st);
        return st.numOfFreeBds;
    }
};

// A descriptor's capacity equals the longest message text a DUReD frame carries, and one Get
// lowers the free count by exactly one.
TEST_F(BdPoolTest, StatsAfterInitAndGet) {
    BDPOOL_STATS_T st;
    BdPool::GetStats(st);
    EXPECT_EQ(st.capacityOfBd, 1468);
    EXPECT_EQ(st.numOfBds, 128);
    EXPECT_EQ(st.numOfFreeBds, 128u);
    BD* bd = BdPool::Get();
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->Capacity(), 1468);
    EXPECT_EQ(FreeBds(), 127u);
}

// Put clears the header fields and the load but leaves the buffer bytes as they were, and the
// descriptor put last is the next one Get hands out.
TEST_F(BdPoolTest, PutClearsFieldsKeepsDataAndIsHandedOutNext) {
    BD* first = BdPool::Get();
    BD* bd = BdPool::Get();
    EXPECT_NE(first, bd);
    uint8_t msg[3] = {1, 2, 3};
    bd->Copy(sizeof(msg), msg);
    bd->Source(SOURCE_SPI2);
    bd->SourceIpAddr(0x0100500A);
    bd->DestIpAddr(0x020000E0);
    bd->SourcePort(PORT_SCI1);
    bd->DestPort(PORT_SCI2);
    BdPool::Put(bd);
    BD* again = BdPool::Get();
    EXPECT_EQ(again, bd);
    EXPECT_EQ(again->Load(), 0u);
    EXPECT_EQ(again->Source(), SOURCE_NONE);
    EXPECT_EQ(again->SourceIpAddr(), 0u);
    EXPECT_EQ(again->DestIpAddr(), 0u);
    EXPECT_EQ(again->SourcePort(), 0);
    EXPECT_EQ(again->DestPort(), 0);
    EXPECT_EQ(memcmp(again->BufferPtr(), msg, sizeof(msg)), 0);
}

// After 1468 bytes of 0xA5 and then only 2 bytes are copied, index 1467 still reads 0xA5, because
// Copy overwrites only its own length.
TEST_F(BdPoolTest, CopyAndBufferBounds) {
    BD* bd = BdPool::Get();
    static uint8_t big[1469];
    memset(big, 0xA5, sizeof(big));
    bd->Copy(1468, big);
    EXPECT_EQ(bd->Load(), 1468u);
    bd->Copy(0, big);
    EXPECT_EQ(bd->Load(), 0u);
    bd->Copy(2, big);
    EXPECT_EQ(bd->Buffer(1467), 0xA5);  // the capacity, not the load, bounds the index
}

// Every death test opens the fatal-line UART, so the complete fatal message reaches stderr for
// EXPECT_EXIT to match.
class BdPoolDeathTest : public BdPoolTest {
protected:
    void SetUp() override {
        BdPoolTest::SetUp();
        testboard::OpenFatalLineUart();
    }
};

// After all 128 descriptors are taken, one more Get ends the process with the reset exit status
// rather than returning null.
TEST_F(BdPoolDeathTest, The129thGetIsFatal) {
    testboard::OpenFatalLineUart();  // UART 0 open: the whole fatal line reaches stderr
    for (int i = 0; i < 128; ++i) BdPool::Get();
    EXPECT_EXIT(BdPool::Get(), ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -30 module= \\.\\./bdpoolapl file= \\.\\./bdpoolapl line= 132");
}

// Each bad argument runs in its own EXPECT_EXIT child process, so the descriptor is still usable
// for the next check.
TEST_F(BdPoolDeathTest, BadArgumentsAreFatalWithTheirLines) {
    testboard::OpenFatalLineUart();  // UART 0 open: the whole fatal line reaches stderr
    BD* bd = BdPool::Get();
    static uint8_t big[1469];
    EXPECT_EXIT(bd->Copy(1469, big), ::testing::ExitedWithCode(host::kResetExitStatus),
                "code= -22 module= \\.\\./bdapl file= \\.\\./bdapl line= 96");
    EXPECT_EXIT(bd->Copy(1, nullptr), ::testing::ExitedWithCode(host::kResetExitStatus),
                "code= -20 module= \\.\\./bdapl file= \\.\\./bdapl line= 91");
    // Inline checks name the calling unit as module and the header as file.
    EXPECT_EXIT(bd->Buffer(1468), ::testing::ExitedWithCode(host::kResetExitStatus),
                "code= -22 module= \\.\\./bdtest file= \\.\\./bdapl line= 145");
    EXPECT_EXIT(bd->Load(1469), ::testing::ExitedWithCode(host::kResetExitStatus),
                "code= -22 module= \\.\\./bdtest file= \\.\\./bdapl line= 119");
    // The expected text stops after the file name, so any fatal line identifier matches.
    EXPECT_EXIT(BdPool::Put(nullptr), ::testing::ExitedWithCode(host::kResetExitStatus),
                "code= -20 module= \\.\\./bdpoolapl file= \\.\\./bdpoolapl");
    BdStack stack;
    EXPECT_EXIT(stack.Push(nullptr), ::testing::ExitedWithCode(host::kResetExitStatus),
                "code= -20 module= \\.\\./bdapl file= \\.\\./bdapl line= 167");
}

// The mailbox holds 64 descriptors. The 65th post fails, but after one Pend frees a slot the same
// descriptor is accepted and comes out last.
TEST_F(BdPoolTest, MailboxIsFifoAndRefusesThe65thPost) {
    BD* bds[65];
    for (int i = 0; i < 65; ++i) bds[i] = BdPool::Get();
    for (int i = 0; i < 64; ++i) ASSERT_EQ(BdMail::Post(bds[i]), EC_SUCCESS);
    EXPECT_EQ(BdMail::Post(bds[64]), EC_FAIL);
    BD* got = nullptr;
    BdMail::Pend(&got);
    EXPECT_EQ(got, bds[0]);
    EXPECT_EQ(BdMail::Post(bds[64]), EC_SUCCESS);
    for (int i = 1; i <= 64; ++i) {
        BdMail::Pend(&got);
        EXPECT_EQ(got, bds[i]);
    }
}

// With the mailbox full, each of 1000 gets followed by a refused PostOrDrop still leaves the free
// count at 64.
TEST_F(BdPoolTest, ARefusedPostGivesTheBdBackToThePool) {
    for (int i = 0; i < 64; ++i) ASSERT_EQ(BdMail::PostOrDrop(BdPool::Get()), EC_SUCCESS);
    EXPECT_EQ(FreeBds(), 64u);
    // A flood far beyond the pool's size: every refused descriptor comes back.
    for (int i = 0; i < 1000; ++i) {
        BD* bd = BdPool::Get();
        bd->Source(SOURCE_SCI1);
        EXPECT_EQ(BdMail::PostOrDrop(bd), EC_FAIL);
    }
    EXPECT_EQ(FreeBds(), 64u);
}

// The router task sets this when its Pend returns; it stays null until then.
BD* gReceived = nullptr;

void Router(xdc_UArg, xdc_UArg) {
    BdMail::Pend(&gReceived);
}

// The 5-tick sleep lets the lower-priority router reach Pend and block before anything is posted.
void Producer(xdc_UArg, xdc_UArg) {
    ti_sysbios_knl_Task_sleep__E(5);
    BD* bd = BdPool::Get();
    bd->Source(SOURCE_ETH1);
    BdMail::PostOrDrop(bd);
}

// At 3 ticks the producer is still asleep and the router still blocked; by 8 ticks the post has
// landed and the router holds the ETH1 descriptor.
TEST_F(BdPoolTest, PendBlocksTheRouterUntilAPost) {
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 2;
    ti_sysbios_knl_Task_create(Router, &p, nullptr);
    p.priority = 4;
    ti_sysbios_knl_Task_create(Producer, &p, nullptr);
    host::RunFor(3);
    EXPECT_EQ(gReceived, nullptr);
    host::RunFor(5);
    ASSERT_NE(gReceived, nullptr);
    EXPECT_EQ(gReceived->Source(), SOURCE_ETH1);
}

// EnqueueFront puts a descriptor ahead of everything queued, even in an empty queue. Dequeue on an
// empty queue returns null.
TEST(BdQueueTest, FifoWithFrontInsert) {
    static uint8_t buf[3][4];
    BD a(4, buf[0]), b(4, buf[1]), c(4, buf[2]);
    BdQueue q;
    EXPECT_EQ(q.Dequeue(), nullptr);
    q.Enqueue(&a);
    q.Enqueue(&b);
    q.EnqueueFront(&c);
    EXPECT_EQ(q.NumOfItems(), 3u);
    EXPECT_EQ(q.Dequeue(), &c);
    EXPECT_EQ(q.Dequeue(), &a);
    EXPECT_EQ(q.Dequeue(), &b);
    EXPECT_EQ(q.Dequeue(), nullptr);
    EXPECT_EQ(q.NumOfItems(), 0u);
    q.EnqueueFront(&a);  // into an empty queue
    q.Enqueue(&b);
    EXPECT_EQ(q.Dequeue(), &a);
    EXPECT_EQ(q.Dequeue(), &b);
}

// Addresses are passed as little-endian words, with the first octet in the low byte. IsIpMultiAddr
// is true for first octets 224 and 239 and false for 240.
TEST(CommonTest, MulticastAddressTest) {
    EXPECT_NE(IsIpMultiAddr(0x010000E0), 0);  // 224.0.0.1
    EXPECT_NE(IsIpMultiAddr(0xFFFFFFEF), 0);  // 239.255.255.255
    EXPECT_EQ(IsIpMultiAddr(0x010000F0), 0);  // 240.0.0.1
    EXPECT_EQ(IsIpMultiAddr(IPADDR_SCI), 0);  // 10.80.0.1
    // REG16_T overlays a 16-bit value with its two bytes; the low byte is the first one on the
    // wire.
    REG16_T port;
    port.all = PORT_SCI1;
    EXPECT_EQ(port.byte.l, 0x07);  // first wire byte
    EXPECT_EQ(port.byte.h, 0xDA);
}

}  // namespace
