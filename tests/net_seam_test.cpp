// The stack's view of Linux's devices (index, flags, link, hardware address) follows each change
// by the next question: a device made, raised, lowered, deleted and made again; a thread in
// another network namespace sees that namespace's devices; and the thread that watches the
// devices is answered without a system call.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../host/stack/seam.h"
#include "no_system_calls.h"

namespace os = host::stack::os;

namespace {

bool Sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Carrier changes reach Linux's flags a little after the command that caused them.
bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `fn` on a thread of its own in a network namespace of its own; false when there is none to
// be had.
bool InOwnNamespace(const std::function<void()>& fn) {
    bool made = false;
    std::thread([&] {
        made = unshare(CLONE_NEWNET) == 0 && Sh("ip link set lo up");
        if (made) fn();
    }).join();
    return made;
}

TEST(SeamDevicesTest, ADeviceIsSeenMadeRaisedLoweredDeletedAndMadeAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    const bool made = InOwnNamespace([] {
        EXPECT_EQ(os::DeviceIndex("vs0"), 0u);
        EXPECT_TRUE(os::IsLoopback("lo"));
        ASSERT_TRUE(Sh("ip link add vs0 type veth peer name vs1"));
        const unsigned first = os::DeviceIndex("vs0");
        EXPECT_NE(first, 0u);
        EXPECT_FALSE(os::IsLoopback("vs0"));
        EXPECT_FALSE(os::Link("vs0").up);
        uint8_t mac[6];
        EXPECT_TRUE(os::HardwareAddress("vs0", mac));

        ASSERT_TRUE(Sh("ip link set vs1 up") && Sh("ip link set vs0 up"));
        EXPECT_TRUE(WaitFor([] { return os::Link("vs0").up; }));
#if !defined(__arm__)  // under qemu-user the ethtool request does not reach the host kernel
        EXPECT_TRUE(os::Link("vs0").known) << "a veth reports its speed and duplex";
#endif
        ASSERT_TRUE(Sh("ip link set vs0 down"));
        EXPECT_FALSE(os::Link("vs0").up) << "taken down by the command itself";

        ASSERT_TRUE(Sh("ip link del vs0"));
        EXPECT_EQ(os::DeviceIndex("vs0"), 0u);
        ASSERT_TRUE(Sh("ip link add vs0 type veth peer name vs1"));
        EXPECT_NE(os::DeviceIndex("vs0"), 0u);
        EXPECT_NE(os::DeviceIndex("vs0"), first) << "made again: a device of its own";

        // Another namespace has none of this one's devices; back here they are still seen.
        EXPECT_TRUE(InOwnNamespace([] {
            EXPECT_EQ(os::DeviceIndex("vs0"), 0u);
            EXPECT_TRUE(os::IsLoopback("lo"));
        }));
        EXPECT_NE(os::DeviceIndex("vs0"), 0u);
    });
    if (!made) GTEST_SKIP() << "may not create network namespaces";
}

// The thread that watches the devices (the board's) is answered from what the stack's host thread
// keeps for it: its device queries and ICMP counters make no system call, and still follow a device
// made, raised and deleted.
TEST(SeamDevicesTest, TheWatchingThreadAsksWithoutASystemCallAndSeesEachChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
#if defined(__arm__)
    GTEST_SKIP() << "under qemu-user the emulator makes system calls of its own";
#endif
    if (!InOwnNamespace([] {})) GTEST_SKIP() << "may not create network namespaces";
    auto watched = [] {
        os::WatchDevices();
        if (!Sh("ip link add vs0 type veth peer name vs1") || !Sh("ip link set vs1 up") || !Sh("ip link set vs0 up")) {
            syscall(SYS_exit_group, 3);
        }
        if (!WaitFor([] { return os::Link("vs0").up && !os::IsLoopback("vs0"); })) syscall(SYS_exit_group, 4);
        os::IcmpCounters icmp;
        ForbidSystemCalls();
        bool answered = true;
        for (int i = 0; i < 100; ++i) {
            answered = answered && os::Link("vs0").up && os::DeviceIndex("vs0") != 0 && os::IsLoopback("lo") &&
                       os::Icmp(&icmp);
        }
        syscall(SYS_exit_group, answered ? 0 : 5);
    };
    EXPECT_EXIT(InOwnNamespace(watched), ::testing::ExitedWithCode(0), "");
    // A deletion, seen while the thread watches; and the thread's move to another namespace, whose
    // devices it is shown from then on.
    EXPECT_TRUE(InOwnNamespace([] {
        os::WatchDevices();
        ASSERT_TRUE(Sh("ip link add vs0 type veth peer name vs1"));
        EXPECT_TRUE(WaitFor([] { return os::DeviceIndex("vs0") != 0; }));
        ASSERT_TRUE(Sh("ip link del vs0"));
        EXPECT_TRUE(WaitFor([] { return os::DeviceIndex("vs0") == 0; }));
        ASSERT_TRUE(Sh("ip link add vs0 type veth peer name vs1"));
        EXPECT_TRUE(WaitFor([] { return os::DeviceIndex("vs0") != 0; }));
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        EXPECT_TRUE(WaitFor([] { return os::DeviceIndex("vs0") == 0; })) << "the new namespace has no vs0";
    }));
}

}  // namespace
