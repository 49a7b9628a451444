// The console protocol: its formatter, its transmit ring and its key ring.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdarg.h>

#include <string>
#include <vector>

#include "consoleapl.h"
#include "dcapl.h"
#include "host/kernel.h"

namespace {

std::vector<uint8_t> gKeys;
void RecordKey(uint8_t key) {
    gKeys.push_back(key);
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual);
        gKeys.clear();
        con = new Console(CONSOLE_CONFIG_T{RecordKey});
    }

    // Everything queued so far, as the UART driver would take it.
    std::string Drain() {
        std::string out;
        uint8_t b;
        while (con->TxDataHandler(b) == EC_SUCCESS) out.push_back((char)b);
        return out;
    }
    std::string Format(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        con->Send(fmt, args);
        va_end(args);
        return Drain();
    }
    void Queue(size_t n, uint8_t b = 'q') {
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(con->Send(b), EC_SUCCESS);
    }

    Console* con = nullptr;
};

TEST_F(ConsoleTest, FormatterDirectives) {
    struct Case {
        const char* fmt;
        uint32_t arg;
        const char* out;
    };
    const Case cases[] = {
        {"abc\n", 0, "abc\r\n"},
        {"%c", 10, "\r\n"},
        {"%5c", 65, "A"},
        {"%5d", 42, "   42"},
        {"%-5d", 42, "   42"},
        {"%-05d", 42, "   42"},  // a zero after a flag is a width digit
        {"%05d", 42, "00042"},
        {"%+d", 42, "42"},
        {"%5d", (uint32_t)-42, "  -42"},
        {"%05d", (uint32_t)-42, "-0042"},
        {"%2d", (uint32_t)-5, "-5"},
        {"%10d", (uint32_t)-5, "        -5"},
        {"%010d", (uint32_t)-5, "-000000005"},
        {"%d", 0, "0"},
        {"%x", 0, "0"},
        {"%d", (uint32_t)INT_MIN, "-2147483648"},
        {"%d", INT_MAX, "2147483647"},
        {"%u", UINT_MAX, "4294967295"},
        {"%u", 999999999, "999999999"},
        {"%u", 1000000000, "1000000000"},
        {"%u", 4000000000u, "4000000000"},
        {"%x", 0x0FFFFFFF, "FFFFFFF"},
        {"%x", 0x10000000, "10000000"},
        {"%X", 0xFFFFFFFF, "FFFFFFFF"},
        {"%x", 0xABCDEF, "ABCDEF"},
        {"%#x", 255, "FF"},
        {"%08x", 255, "000000FF"},
        {"%3u", 123456, "123456"},
        {"%10u", 7, "         7"},
        {"%15u", 7, "              7"},  // 14 fill characters: the most that is written
        {"%015u", 7, "000000000000007"},
        {"%16u", 7, "7"},  // 15 would be needed: no fill at all
        {"%99999999999u", 7, "7"},
        {"%25d", (uint32_t)INT_MIN, "              -2147483648"},  // 25 characters in one field
        {"%025d", (uint32_t)INT_MIN, "-000000000000002147483648"},
        {"%26d", (uint32_t)INT_MIN, "-2147483648"},
        {"%24u", UINT_MAX, "              4294967295"},
        {"%%", 0, "%"},
        {"%5%", 0, "%"},
        {"%ld", 1, "?d"},
        {"%i%o%h", 0, "???"},
        {"abc%", 0, "abc?"},  // ends inside a directive
        {"%05", 0, "?"},
        {"%-", 0, "?"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Format(c.fmt, c.arg), c.out) << "format \"" << c.fmt << "\"";
    }
}

TEST_F(ConsoleTest, FormatterArgumentsAndStrings) {
    // An unknown conversion takes no argument: the next directive gets it.
    EXPECT_EQ(Format("%lu %d", 7), "?u 7");
    EXPECT_EQ(Format("a%sb%dc%s", "xy", -3, "\n"), "axyb-3c\r\n");
    EXPECT_EQ(Format("[%-8s]", "abc"), "[abc     ]");
    EXPECT_EQ(Format("[%08s]", "abc"), "[abc     ]");  // strings always pad with spaces
    EXPECT_EQ(Format("[%2s]", "abcdef"), "[abcdef]");
    EXPECT_EQ(Format("[%s]", ""), "[]");
    EXPECT_EQ(Format("[%s][%5s]%d", (const char*)nullptr, (const char*)nullptr, 4), "[][]4");
    EXPECT_EQ(Format("%p", (void*)0x1234ABCD), "1234ABCD");
    // The text of a string argument is printed, not formatted.
    EXPECT_EQ(Format("%s", "100%d"), "100%d");
}

TEST_F(ConsoleTest, StringPaddingIsBoundedByTheRing) {
    // A width far beyond the ring ends at once and leaves exactly a full ring.
    std::string out = Format("%4000000000s", "a");
    ASSERT_EQ(out.size(), Console::LEN_FIFO_TX_DATA);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out.find_first_not_of(' ', 1), std::string::npos);
}

TEST_F(ConsoleTest, LineFeedAtTheRingLimit) {
    Queue(Console::LEN_FIFO_TX_DATA - 1);
    EXPECT_EQ(con->Send((uint8_t)'\n'), EC_FAIL);  // the CR fits, the LF does not
    std::string out = Drain();
    ASSERT_EQ(out.size(), Console::LEN_FIFO_TX_DATA);
    EXPECT_EQ(out.back(), '\r');

    Queue(Console::LEN_FIFO_TX_DATA);
    EXPECT_EQ(con->Send((uint8_t)'\n'), EC_FAIL);
    EXPECT_EQ(con->Send((uint8_t)'z'), EC_FAIL);
    EXPECT_EQ(Drain(), std::string(Console::LEN_FIFO_TX_DATA, 'q'));
    uint8_t b;
    EXPECT_EQ(con->TxDataHandler(b), EC_FAIL);
}

TEST_F(ConsoleTest, BufferSendStopsAtLoadNulOrFullRing) {
    const uint8_t text[] = "abcdef";
    EXPECT_EQ(con->Send(3, text), EC_SUCCESS);
    EXPECT_EQ(Drain(), "abc");
    EXPECT_EQ(con->Send(10, (const uint8_t*)"ab"), EC_SUCCESS);
    EXPECT_EQ(Drain(), "ab");
    EXPECT_EQ(con->Send(0, text), EC_SUCCESS);
    EXPECT_EQ(con->Send(5, (const uint8_t*)""), EC_SUCCESS);
    EXPECT_EQ(Drain(), "");

    // Three free slots: "ab" and the CR of "\n" fit, the LF and the rest are dropped.
    Queue(Console::LEN_FIFO_TX_DATA - 3);
    EXPECT_EQ(con->Send(6, (const uint8_t*)"ab\ncd"), EC_FAIL);
    std::string out = Drain();
    EXPECT_EQ(out.substr(out.size() - 4), "qab\r");
    // Room made by the driver is used again at once.
    EXPECT_EQ(con->Send(2, (const uint8_t*)"cd"), EC_SUCCESS);
    EXPECT_EQ(Drain(), "cd");
}

TEST_F(ConsoleTest, FormatterDropsWhatDoesNotFit) {
    // Three free slots: the number loses its tail, the pieces after it find no room.
    Queue(Console::LEN_FIFO_TX_DATA - 3);
    std::string out = Format("%d|%s%c", 12345, "abc", 'x');
    EXPECT_EQ(out.size(), Console::LEN_FIFO_TX_DATA);
    EXPECT_EQ(out.substr(out.size() - 4), "q123");
    // The next call starts afresh.
    EXPECT_EQ(Format("%d|", 12345), "12345|");
}

TEST_F(ConsoleTest, RingOrderSurvivesWrapping) {
    std::string sent;
    std::string got;
    for (int round = 0; round < 5; ++round) {
        std::string chunk;
        for (int i = 0; i < 3000; ++i) chunk.push_back((char)('A' + (round * 7 + i) % 26));
        ASSERT_EQ(con->Send((uint32_t)chunk.size(), (const uint8_t*)chunk.c_str()), EC_SUCCESS);
        sent += chunk;
        got += Drain();
    }
    EXPECT_EQ(got, sent);
}

TEST_F(ConsoleTest, KeyRingHolds1024AndLosesTheNext) {
    for (int i = 0; i < 1025; ++i) con->RxDataHandler((uint8_t)(i & 0xFF));
    host::RunFor(10);
    ASSERT_EQ(gKeys.size(), 1024u);
    for (size_t i = 0; i < gKeys.size(); ++i) ASSERT_EQ(gKeys[i], (uint8_t)(i & 0xFF)) << "key " << i;
    // Once read, the ring takes keys again.
    con->RxDataHandler('k');
    host::RunFor(10);
    ASSERT_EQ(gKeys.size(), 1025u);
    EXPECT_EQ(gKeys.back(), 'k');
}

// The ring locking relies on the key task running below the driver task and every printing task.
TEST_F(ConsoleTest, KeysAreHandledInALowPriorityTask) {
    int found = 0;
    for (const host::TaskInfo& t : host::TaskList()) {
        if (t.name != "console") continue;
        ++found;
        EXPECT_EQ(t.priority, 1);
        EXPECT_EQ(t.stackSize, 4096u);
    }
    EXPECT_EQ(found, 1);
}

TEST_F(ConsoleTest, StatisticsOperationsLeaveTheBufferAlone) {
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    con->ResetStats();
    con->EnableLog();
    con->GetStats(buf);
    const uint8_t expected[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, memcmp(buf, expected, sizeof(buf)));
}

TEST(ConsoleFatalTest, BadArgumentsAreFatal) {
    host::KernelConfigure(host::TimeMode::Virtual);
    dcInit();  // UART 0 open, so the whole fatal line leaves
    EXPECT_EXIT(new Console(CONSOLE_CONFIG_T{nullptr}), ::testing::ExitedWithCode(host::kResetExitStatus),
                "code= -20 module= \\.\\./consoleapl file= \\.\\./consoleapl line= 69");
    Console* con = new Console(CONSOLE_CONFIG_T{RecordKey});
    EXPECT_EXIT(con->Send(0u, (const uint8_t*)nullptr), ::testing::ExitedWithCode(host::kResetExitStatus),
                "code= -20 module= \\.\\./consoleapl file= \\.\\./consoleapl line= 339");
    EXPECT_EXIT(con->Send((BD*)nullptr), ::testing::ExitedWithCode(host::kResetExitStatus),
                "code= -20 module= \\.\\./consoleapl file= \\.\\./consoleapl line= 384");
}

}  // namespace
