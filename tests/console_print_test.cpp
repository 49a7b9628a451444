// The print functions and the console's start-up on UART 0, seen at the UART.
#include <gtest/gtest.h>

#include <string>

#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/Timestamp.h>

#include "dcapl.h"
#include "exmapl.h"
#include "host/board.h"
#include "host/kernel.h"

namespace {

class PrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual);
        host::uart::SetEcho(0, false);
    }
    // What UART 0 has sent once the console had time to write its ring out.
    static std::string Sent(uint32_t ticks = 2000) {
        host::RunFor(ticks);
        return host::uart::Sent(0);
    }
};

TEST_F(PrintTest, NothingBeforeTheConsoleExists) {
    dcPrint("early\n");
    dcPrintf("early %d\n", 1);
    dcInit();
    EXPECT_EQ(Sent(), "");
}

TEST_F(PrintTest, PrintTakesAtMost256CharactersEachLineFeedAsCrLf) {
    dcInit();
    dcPrint("");
    EXPECT_EQ(Sent(), "");

    std::string plain;
    for (int i = 0; i < 300; ++i) plain.push_back((char)('a' + i % 26));
    dcPrint(plain.c_str());
    EXPECT_EQ(Sent(), plain.substr(0, 256));
    host::uart::ClearSent(0);

    // Every tenth character a line feed: 256 text characters, each "\n" taking a CR in front.
    std::string lines;
    for (int i = 0; i < 300; ++i) lines.push_back(i % 10 == 9 ? '\n' : (char)('A' + i % 26));
    std::string expected;
    for (char c : lines.substr(0, 256)) {
        if (c == '\n') expected += '\r';
        expected += c;
    }
    dcPrint(lines.c_str());
    EXPECT_EQ(Sent(), expected);
}

TEST_F(PrintTest, PrintfHasNoLengthLimit) {
    dcInit();
    std::string text(400, 'z');
    dcPrintf("<%s|%5d>\n", text.c_str(), -12);
    EXPECT_EQ(Sent(), "<" + text + "|  -12>\r\n");
    EXPECT_EQ(dcPrintf2("%u%%", 99u), 1);
    EXPECT_EQ(Sent(), "<" + text + "|  -12>\r\n99%");
}

// A task that prints while another is in the middle of a long print waits for it: the texts of
// the two calls do not interleave. The long print starts half a tick before the other task wakes
// and lasts most of a tick.
void LongPrinter(UArg, UArg) {
    ti_sysbios_knl_Task_sleep__E(1);
    for (int i = 0; i < 5000; ++i) xdc_runtime_Timestamp_get32__E();
    std::string text(6000, 'L');
    dcPrintf("%s|", text.c_str());
}
void ShortPrinter(UArg, UArg) {
    ti_sysbios_knl_Task_sleep__E(2);
    dcPrint("S|");
}

TEST_F(PrintTest, CallsOfDifferentTasksDoNotInterleave) {
    dcInit();
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 1;
    ASSERT_NE(ti_sysbios_knl_Task_create(LongPrinter, &p, nullptr), nullptr);
    p.priority = 3;
    ASSERT_NE(ti_sysbios_knl_Task_create(ShortPrinter, &p, nullptr), nullptr);
    EXPECT_EQ(Sent(3000), std::string(6000, 'L') + "|S|");
}

TEST_F(PrintTest, FatalErrorWritesOutQueuedTextFirst) {
    host::uart::SetEcho(0, true);
    dcInit();
    dcPrint("queued before\n");
    dcPrintf("ERROR: %s %d.\n", "Attempt to re-configure group", 1);
    EXPECT_EXIT(exmFatalError(EC_FAIL, "../dcapl", "../dcapl", 704), ::testing::ExitedWithCode(host::kResetExitStatus),
                "queued before\r\nERROR: Attempt to re-configure group 1.\r\n\r\nFATAL ERROR: code= -1 module= "
                "\\.\\./dcapl file= \\.\\./dcapl line= 704");
}

// A nearly full ring is far more than the UART's FIFO holds: the flush waits for room byte by byte
// and the whole text still leaves ahead of the fatal line.
TEST_F(PrintTest, FatalErrorWritesOutANearlyFullRing) {
    host::uart::SetEcho(0, true);
    dcInit();
    const std::string text(8000, 'A');
    dcPrintf("%s", text.c_str());
    dcPrint("ERROR: last\n");
    EXPECT_EXIT(
        exmFatalError(EC_FAIL, "../dcapl", "../dcapl", 705), ::testing::ExitedWithCode(host::kResetExitStatus),
        "(A{250}){32}ERROR: last\r\n\r\nFATAL ERROR: code= -1 module= \\.\\./dcapl file= \\.\\./dcapl line= 705");
}

}  // namespace
