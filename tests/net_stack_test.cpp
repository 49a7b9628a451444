// The host's network stack as the firmware sees it: start-up with its hooks and configuration,
// priorities inside stack calls, sessions, memory manager and address texts.
static const char _MODULE_[] = "../stacktest";

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include <ti/ndk/netmain.h>
#include <ti/sysbios/knl/Task.h>

#include "ethapl.h"
#include "host/board.h"
#include "startup_pa9fg.h"
#include "host/kernel.h"
#include "host/net.h"
#include "net_support.h"

using namespace nettest;

namespace {

// Holds the priority the call observer saw; it starts at -1, so if no stack call reached the
// observer the check against 11 fails instead of passing by default.
int gObservedPri = -1;
void ObservePriority() {
    gObservedPri = ti_sysbios_knl_Task_getPri__E(ti_sysbios_knl_Task_self__E());
}

TEST(StackTest, StartUpAppliesTheConfigurationAndRunsItsTasksAtTheirPriorities) {
    StartBoard();
    EXPECT_EQ(_oscfg.DbgPrintLevel, 4u);
    EXPECT_EQ(_oscfg.DbgAbortLevel, 4u);
    EXPECT_EQ(_oscfg.TaskPriKern, 11u);
    int stackPri = -1, pollPri = -1;
    size_t pollStack = 0;
    // Tasks are found by name; a missing task leaves its priority at -1 and its stack size at 0,
    // so its expectation fails.
    for (const auto& t : host::TaskList()) {
        if (t.name == "NDK Stack Thread") stackPri = t.priority;
        if (t.name == "EmacPollPkt") {
            pollPri = t.priority;
            pollStack = t.stackSize;
        }
    }
    EXPECT_EQ(stackPri, 8) << "the stack's scheduler runs in its thread at the open's priority";
    EXPECT_EQ(pollPri, 10);
    EXPECT_EQ(pollStack, 2048u);
    EXPECT_EQ(Console(), "Network Added: If-1:0.0.0.0\n");
}

TEST(StackTest, ATaskRunsAtTheKernelPriorityInsideAStackCallAndAtItsOwnAfter) {
    StartBoard();
    // The observer runs inside each stack call; it is cleared after the task so later stack calls
    // no longer write gObservedPri.
    host::net::SetCallObserver(ObservePriority);
    int after = -1;
    // The task runs at priority 3. Inside the stack call it is raised to the kernel priority set
    // at start-up (11), and afterwards it drops back to 3.
    InTask(
        [&] {
            Ethernet::GetNumOfDevices();
            after = ti_sysbios_knl_Task_getPri__E(ti_sysbios_knl_Task_self__E());
        },
        3);
    host::net::SetCallObserver(nullptr);
    EXPECT_EQ(gObservedPri, 11);
    EXPECT_EQ(after, 3);
}

// Writes 1 when the socket call fails and 2 when it succeeds; 0 means the task has not run yet,
// which is what RunUntil waits on.
void NoSessionTask(UArg a0, UArg) {
    *reinterpret_cast<int*>(a0) = NDK_socket(AF_INET_NDK, SOCK_DGRAM_NDK, IPPROTO_UDP_NDK) == INVALID_SOCKET ? 1 : 2;
}

TEST(StackTest, ASocketCallFromATaskWithoutASessionFails) {
    StartBoard();
    int result = 0;
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.arg0 = reinterpret_cast<UArg>(&result);
    p.priority = 2;
    // The task is made with the kernel's own create call and opens no session before its socket
    // call.
    ti_sysbios_knl_Task_create(NoSessionTask, &p, nullptr);
    host::RunUntil([&] { return result != 0; }, 100);
    EXPECT_EQ(result, 1);
}

TEST(StackTest, APositiveStopStartsTheStackAgainAndZeroEndsItsThread) {
    StartBoard();
    ClearConsole();
    // A positive value stops the stack and starts it again, so the console shows the interface
    // removed and then added once more.
    host::net::StopStack(1);
    host::RunFor(50);
    EXPECT_EQ(Console(), "Network Removed: If-1:0.0.0.0\nNetwork Added: If-1:0.0.0.0\n");
    EXPECT_EQ(host::net::NumInterfaces(), 2);
    // Zero stops the stack without a restart; its thread then shows as terminated in the task
    // list.
    host::net::StopStack(0);
    host::RunFor(50);
    bool ended = false;
    for (const auto& t : host::TaskList()) {
        if (t.name == "NDK Stack Thread") ended = t.terminated;
    }
    EXPECT_TRUE(ended);
}

TEST(StackDeathTest, AStackThatCannotBeOpenedAbortsWithTheResult) {
    // The stack's open returns -1 because it is already open, and the abort then follows with code
    // -3; the (.|\n)* in the pattern lets the match span the lines between the two messages.
    EXPECT_EXIT(
        {
            StartBoard();
            host::uart::SetEcho(0, true);
            // The stack is open already: a second start-up is refused.
            ti_sysbios_knl_Task_Params p;
            ti_sysbios_knl_Task_Params_init(&p);
            p.priority = 5;
            ti_sysbios_knl_Task_create(ti_ndk_config_Global_stackThread, &p, nullptr);
            host::RunFor(100);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "NC_SystemOpen Failed \\(-1\\)(.|\n)*FATAL ERROR: code= -3 ");
}

std::string gReport;
// Serves as the print function for _mmCheck: each call is formatted into 256 bytes (vsnprintf cuts
// anything longer) and appended to gReport.
int Collect(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    gReport += buf;
    return 1;
}

// Sixteen 3072-byte blocks take all 16 pages. Freeing one page lets it hold 64 blocks of 40 bytes
// rounded up to 48 (64 × 48 = 3072), so a 65th small block fails.
TEST(StackTest, MemoryManagerHandsOutSixteenPagesOfBlocks) {
    void* big[16];
    for (void*& p : big) {
        p = mmAlloc(3072);
        ASSERT_NE(p, nullptr);
    }
    EXPECT_EQ(mmAlloc(48), nullptr) << "every page is taken";
    EXPECT_EQ(mmAlloc(3073), nullptr);
    mmFree(big[3]);
    void* small[64];
    for (void*& p : small) {
        p = mmAlloc(40);
        ASSERT_NE(p, nullptr) << "one page holds 64 blocks of 48 bytes";
    }
    EXPECT_EQ(mmAlloc(40), nullptr);
    gReport.clear();
    _mmCheck(0, Collect);
    EXPECT_NE(gReport.find("16 of 16 pages in use"), std::string::npos) << gReport;
    EXPECT_NE(gReport.find("  48-byte blocks: 64 in use"), std::string::npos) << gReport;
    for (void* p : small) mmFree(p);
    // big[3] is skipped because it was freed before the small blocks were taken.
    for (int i = 0; i < 16; ++i) {
        if (i != 3) mmFree(big[i]);
    }
    gReport.clear();
    _mmCheck(0, Collect);
    EXPECT_NE(gReport.find("0 of 16 pages in use"), std::string::npos) << gReport;
}

// Linux answers ICMP for the stack: a datagram to a closed port comes back as a port unreachable,
// which the stack's counters show as one destination-unreachable message sent and one received.
TEST(StackTest, IcmpCountersFollowWhatLinuxCounts) {
    StartBoard();
    host::RunFor(10);
    uint16_t closed;
    {
        Peer gone(Loopback(3).c_str());
        ASSERT_TRUE(gone.Ok());
        closed = gone.LocalPort();
    }
    // Index 3 is ICMP type 3, destination unreachable.
    const uint32_t in = _ICMPIn[3], out = _ICMPOut[3];
    Peer sender(Loopback(4).c_str());
    ASSERT_TRUE(sender.Ok());
    sender.SendTo(Ip(Loopback(3).c_str()), closed, "nobody");
    for (int i = 0; i < 50 && (_ICMPIn[3] == in || _ICMPOut[3] == out); ++i) RunPaced(100, 200);
    EXPECT_GT(_ICMPIn[3], in);
    EXPECT_GT(_ICMPOut[3], out);
}

TEST(StackTest, AddressTexts) {
    struct Case {
        const char* text;
        uint32_t addr;
    };
    const Case cases[] = {{"0.0.0.0", 0}, {"10.80.0.1", 0x0100500A}, {"255.255.255.255", 0xFFFFFFFF}};
    for (const Case& c : cases) {
        EXPECT_EQ(inet_addr(c.text), c.addr);
        char buf[16];
        EXPECT_STREQ(inet_ntop(AF_INET_NDK, &c.addr, buf, sizeof(buf)), c.text);
    }
    EXPECT_EQ(inet_addr("256.1.1.1"), 0xFFFFFFFFu);
    EXPECT_EQ(inet_addr("1.2.3"), 0xFFFFFFFFu);
    char small[8];
    uint32_t a = 0x0100500A;
    EXPECT_EQ(inet_ntop(AF_INET_NDK, &a, small, sizeof(small)), nullptr);
}

}  // namespace
