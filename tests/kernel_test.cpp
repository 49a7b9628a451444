// The host kernel keeps the scheduling rules the firmware relies on.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Mailbox.h>
#include <ti/sysbios/knl/Semaphore.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/Memory.h>
#include <xdc/runtime/Timestamp.h>

#include "board_support.h"
#include "host/board.h"
#include "host/kernel.h"

namespace {

std::vector<std::string> gLog;
ti_sysbios_knl_Semaphore_Handle gSem;

void Log(const std::string& s) {
    host::HostScope hs;
    gLog.push_back(s);
}

ti_sysbios_knl_Task_Handle Spawn(const char* name, int prio, ti_sysbios_knl_Task_FuncPtr fxn, xdc_UArg arg = 0) {
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.instance->name = name;
    p.priority = prio;
    p.stackSize = 4096;
    p.arg0 = arg;
    return ti_sysbios_knl_Task_create(fxn, &p, nullptr);
}

void LogName(xdc_UArg a, xdc_UArg) {
    Log(reinterpret_cast<const char*>(a));
}

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Virtual);
        gSem = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    }
};

TEST_F(KernelTest, TasksCreatedBeforeStartRunInPriorityOrderOnlyOnceStarted) {
    Spawn("mid", 3, LogName, (xdc_UArg) "mid");
    Spawn("high", 5, LogName, (xdc_UArg) "high");
    Spawn("low", 1, LogName, (xdc_UArg) "low");
    Spawn("mid2", 3, LogName, (xdc_UArg) "mid2");
    EXPECT_TRUE(gLog.empty());
    host::RunFor(2);
    EXPECT_EQ(gLog, (std::vector<std::string>{"high", "mid", "mid2", "low"}));
    auto tasks = host::TaskList();
    ASSERT_EQ(tasks.size(), 5u);  // and the idle task
    EXPECT_EQ(tasks[0].name, "mid");
    EXPECT_EQ(tasks[0].priority, 3);
    EXPECT_EQ(tasks[0].stackSize, 4096u);
}

// A task that busy-waits on the tick count keeps the CPU from a ready task of equal priority.
void Spinner(xdc_UArg, xdc_UArg) {
    Log("spin start");
    uint32_t t0 = ti_sysbios_knl_Clock_getTicks__E();
    while (ti_sysbios_knl_Clock_getTicks__E() - t0 < 20) {}
    Log("spin end");
}

TEST_F(KernelTest, NoTimeSlicesBetweenEqualPriorities) {
    Spawn("a", 2, Spinner);
    Spawn("b", 2, LogName, (xdc_UArg) "b");
    host::RunFor(50);
    EXPECT_EQ(gLog, (std::vector<std::string>{"spin start", "spin end", "b"}));
}

void Waiter(xdc_UArg, xdc_UArg) {
    ti_sysbios_knl_Semaphore_pend__E(gSem, ti_sysbios_BIOS_WAIT_FOREVER);
    Log("high woke");
}

void Poster(xdc_UArg, xdc_UArg) {
    Log("before post");
    ti_sysbios_knl_Semaphore_post__E(gSem);
    Log("after post");
}

TEST_F(KernelTest, PostFromLowerTaskPreemptsAtOnce) {
    Spawn("high", 4, Waiter);
    Spawn("low", 1, Poster);
    host::RunFor(5);
    EXPECT_EQ(gLog, (std::vector<std::string>{"before post", "high woke", "after post"}));
}

void Creator(xdc_UArg, xdc_UArg) {
    xdc_UInt key = ti_sysbios_knl_Task_disable__E();
    Spawn("new", 6, LogName, (xdc_UArg) "new runs");
    Log("created");
    ti_sysbios_knl_Task_restore__E(key);
    Log("restored");
}

TEST_F(KernelTest, SchedulerLockHoldsNewTaskUntilRestore) {
    Spawn("creator", 1, Creator);
    host::RunFor(5);
    EXPECT_EQ(gLog, (std::vector<std::string>{"created", "new runs", "restored"}));
}

void Isr(uintptr_t) {
    Log(host::InIsr() ? "isr in " + host::CurrentTaskName() : "isr outside");
    ti_sysbios_knl_Semaphore_post__E(gSem);
}

void Masker(xdc_UArg, xdc_UArg) {
    xdc_UInt key = ti_sysbios_hal_Hwi_disable();
    host::IrqRaise(7);
    (void)ti_sysbios_knl_Clock_getTicks__E();
    Log("masked");
    xdc_UInt inner = ti_sysbios_hal_Hwi_disable();  // nests
    ti_sysbios_hal_Hwi_restore(inner);
    (void)ti_sysbios_knl_Clock_getTicks__E();
    Log("still masked");
    ti_sysbios_hal_Hwi_restore(key);
    Log("restored");
}

TEST_F(KernelTest, HwiDisableHoldsInterruptUntilRestoreAndHandlerPreemptsTask) {
    ASSERT_TRUE(host::IrqRegister(7, Isr, 0));
    EXPECT_FALSE(host::IrqRegister(7, Isr, 0));
    Spawn("high", 5, Waiter);
    Spawn("masker", 1, Masker);
    host::RunFor(5);
    // The handler runs in the interrupted task's context, and the task it wakes runs before the
    // interrupted one continues.
    EXPECT_EQ(gLog, (std::vector<std::string>{"masked", "still masked", "isr in masker", "high woke", "restored"}));
}

void Sleeper(xdc_UArg a, xdc_UArg) {
    uint32_t* out = reinterpret_cast<uint32_t*>(a);
    out[0] = ti_sysbios_knl_Clock_getTicks__E();
    ti_sysbios_knl_Task_sleep__E(0x200);
    out[1] = ti_sysbios_knl_Clock_getTicks__E();
    out[2] = ti_sysbios_knl_Semaphore_pend__E(gSem, 300);
    out[3] = ti_sysbios_knl_Clock_getTicks__E();
}

TEST_F(KernelTest, SleepAndTimeoutAcrossTickWrap) {
    host::KernelConfigure(host::TimeMode::Virtual, 0xFFFFFF00u);
    uint32_t out[4] = {};
    Spawn("sleeper", 3, Sleeper, (xdc_UArg)out);
    host::RunFor(0x200 + 300 + 10);
    EXPECT_EQ(out[0], 0xFFFFFF00u);
    EXPECT_EQ(out[1], 0x100u);
    EXPECT_EQ(out[2], 0u);  // timed out
    EXPECT_EQ(out[3], 0x100u + 300u);
}

TEST_F(KernelTest, SemaphoreTryAndBinaryCount) {
    EXPECT_FALSE(ti_sysbios_knl_Semaphore_pend__E(gSem, 0));
    ti_sysbios_knl_Semaphore_post__E(gSem);
    ti_sysbios_knl_Semaphore_post__E(gSem);
    EXPECT_TRUE(ti_sysbios_knl_Semaphore_pend__E(gSem, 0));
    EXPECT_TRUE(ti_sysbios_knl_Semaphore_pend__E(gSem, 0));
    EXPECT_FALSE(ti_sysbios_knl_Semaphore_pend__E(gSem, 0));

    ti_sysbios_knl_Semaphore_Params p;
    ti_sysbios_knl_Semaphore_Params_init(&p);
    p.mode = ti_sysbios_knl_Semaphore_Mode_BINARY;
    auto bin = ti_sysbios_knl_Semaphore_create(1, &p, nullptr);
    ti_sysbios_knl_Semaphore_post__E(bin);
    EXPECT_TRUE(ti_sysbios_knl_Semaphore_pend__E(bin, 0));
    EXPECT_FALSE(ti_sysbios_knl_Semaphore_pend__E(bin, 0));
}

TEST_F(KernelTest, MailboxIsFifoAndRefusesThe65thPostAtOnce) {
    auto mbx = ti_sysbios_knl_Mailbox_create(sizeof(uint32_t), 64, nullptr, nullptr);
    for (uint32_t i = 0; i < 64; ++i) ASSERT_TRUE(ti_sysbios_knl_Mailbox_post__E(mbx, &i, 0));
    uint32_t extra = 99;
    EXPECT_FALSE(ti_sysbios_knl_Mailbox_post__E(mbx, &extra, 0));
    uint32_t got = 0;
    ASSERT_TRUE(ti_sysbios_knl_Mailbox_pend__E(mbx, &got, 0));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(ti_sysbios_knl_Mailbox_post__E(mbx, &extra, 0));
    for (uint32_t i = 1; i < 64; ++i) {
        ASSERT_TRUE(ti_sysbios_knl_Mailbox_pend__E(mbx, &got, 0));
        EXPECT_EQ(got, i);
    }
    ASSERT_TRUE(ti_sysbios_knl_Mailbox_pend__E(mbx, &got, 0));
    EXPECT_EQ(got, 99u);
    EXPECT_FALSE(ti_sysbios_knl_Mailbox_pend__E(mbx, &got, 0));
}

ti_sysbios_knl_Mailbox_Handle gMbx;

void Consumer(xdc_UArg, xdc_UArg) {
    uint32_t v;
    ti_sysbios_knl_Mailbox_pend__E(gMbx, &v, ti_sysbios_BIOS_WAIT_FOREVER);
    Log("got " + std::to_string(v) + " at " + std::to_string(ti_sysbios_knl_Clock_getTicks__E()));
}

void Producer(xdc_UArg, xdc_UArg) {
    ti_sysbios_knl_Task_sleep__E(10);
    uint32_t v = 5;
    ti_sysbios_knl_Mailbox_post__E(gMbx, &v, 0);
}

TEST_F(KernelTest, MailboxPendBlocksUntilPost) {
    gMbx = ti_sysbios_knl_Mailbox_create(sizeof(uint32_t), 4, nullptr, nullptr);
    Spawn("consumer", 2, Consumer);
    Spawn("producer", 1, Producer);
    host::RunFor(5);
    EXPECT_TRUE(gLog.empty());
    host::RunFor(10);
    EXPECT_EQ(gLog, (std::vector<std::string>{"got 5 at 10"}));
}

void Counter(xdc_UArg a) {
    ++*reinterpret_cast<int*>(a);
}

TEST_F(KernelTest, PeriodicClockFunctionAndTimestamp) {
    int calls = 0;
    ti_sysbios_knl_Clock_Params p;
    ti_sysbios_knl_Clock_Params_init(&p);
    p.period = 100;
    p.startFlag = TRUE;
    p.arg = (xdc_UArg)&calls;
    ti_sysbios_knl_Clock_create(Counter, 100, &p, nullptr);
    uint32_t ts0 = xdc_runtime_Timestamp_get32__E();
    host::RunFor(1000);
    EXPECT_EQ(calls, 10);
    // 1000 ticks of 1 ms at 600 MHz.
    uint32_t cycles = xdc_runtime_Timestamp_get32__E() - ts0;
    EXPECT_NEAR(cycles, 600000000u, 6000000u);
}

void Allocator(xdc_UArg a, xdc_UArg) {
    auto* out = reinterpret_cast<xdc_runtime_Memory_Stats*>(a);
    xdc_runtime_Memory_getStats__E(nullptr, &out[0]);
    // volatile: the optimiser may drop a new[] and delete[] pair whose memory nobody uses.
    int* volatile p = new int[1000];
    p[0] = 1;
    xdc_runtime_Memory_getStats__E(nullptr, &out[1]);
    delete[] p;
    xdc_runtime_Memory_getStats__E(nullptr, &out[2]);
}

TEST_F(KernelTest, BoardHeapServesNewOfTasks) {
    xdc_runtime_Memory_Stats st[3];
    Spawn("alloc", 2, Allocator, (xdc_UArg)st);
    host::RunFor(2);
    EXPECT_EQ(st[0].totalSize, 640u * 1024u);
    EXPECT_LT(st[0].totalFreeSize, st[0].totalSize);  // task stacks live there too
    EXPECT_LE(st[1].totalFreeSize + 4000, st[0].totalFreeSize);
    EXPECT_EQ(st[2].totalFreeSize, st[0].totalFreeSize);
    xdc_runtime_Error_Block eb;
    xdc_runtime_Error_init__E(&eb);
    EXPECT_EQ(xdc_runtime_Memory_alloc__E(nullptr, 1024 * 1024, 4, &eb), nullptr);
    EXPECT_TRUE(xdc_runtime_Error_check__E(&eb));
}

// A size beyond the heap fails into the error block, however near the largest size_t it lies
// (rounded up to the heap's alignment, it would wrap around to a small block), and takes nothing.
TEST_F(KernelTest, MemoryAllocBeyondTheHeapFailsIntoTheErrorBlock) {
    xdc_runtime_Memory_Stats before, after;
    xdc_runtime_Memory_getStats__E(nullptr, &before);
    const size_t sizes[] = {SIZE_MAX, SIZE_MAX - 14, SIZE_MAX - 15, SIZE_MAX - 31, before.totalSize + 1};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        xdc_runtime_Error_Block eb;
        xdc_runtime_Error_init__E(&eb);
        // An assertion: a wrapped request leaves the heap corrupt for the next.
        ASSERT_EQ(xdc_runtime_Memory_alloc__E(nullptr, size, 0, &eb), nullptr);
        EXPECT_TRUE(xdc_runtime_Error_check__E(&eb));
    }
    xdc_runtime_Memory_getStats__E(nullptr, &after);
    EXPECT_EQ(after.totalFreeSize, before.totalFreeSize);
}

}  // namespace

namespace {

bool gWoken = false;
uint32_t gWokenAt = 0;

void IsrPost(uintptr_t) {
    ti_sysbios_knl_Semaphore_post__E(gSem);
}

std::atomic<bool> gBoardRuns{false};
uint32_t gStartedAt = 0;

void WaitForIsr(xdc_UArg, xdc_UArg) {
    gStartedAt = ti_sysbios_knl_Clock_getTicks__E();
    gBoardRuns = true;
    ti_sysbios_knl_Semaphore_pend__E(gSem, ti_sysbios_BIOS_WAIT_FOREVER);
    gWokenAt = ti_sysbios_knl_Clock_getTicks__E();
    gWoken = true;
}

// Real time: an interrupt raised by another host thread wakes the idle board, and the ticks follow
// the host's clock.
TEST(KernelRealTimeTest, ExternalInterruptWakesTheIdleBoard) {
    host::KernelConfigure(host::TimeMode::Real);
    gSem = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    ASSERT_TRUE(host::IrqRegister(9, IsrPost, 0));
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 3;
    ti_sysbios_knl_Task_create(WaitForIsr, &p, nullptr);
    std::chrono::steady_clock::time_point t0;
    std::thread raiser([&t0] {
        while (!gBoardRuns) std::this_thread::sleep_for(std::chrono::microseconds(100));
        t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        host::IrqRaise(9);
    });
    auto before = std::chrono::steady_clock::now();
    bool woken = host::RunUntil([] { return gWoken; }, 5000);
    raiser.join();
    auto after = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(after - t0).count();
    double total = std::chrono::duration<double, std::milli>(after - before).count();
    ASSERT_TRUE(woken);
    EXPECT_GE(ms, 30.0);
    // The ticks since the task started follow the host's clock: at least the 30 ms the raiser
    // slept, less what board time slipped on a loaded host, at most what has passed since the
    // board started.
    uint32_t slippedMs = (uint32_t)(host::BoardTimeSlippedNs() / 1000000);
    EXPECT_GE(gWokenAt - gStartedAt + slippedMs, 29u);
    EXPECT_LE(gWokenAt - gStartedAt, (uint32_t)total + 1);
}

}  // namespace

namespace {

// ---- faults of the kernel's own bookkeeping ----

int gMadeCalls = 0;
int gMadeCount = 0;

void Made(xdc_UArg) {
    ++gMadeCalls;
}

// Each run creates more clocks than the list held before, so a list that moves when it grows
// would be walked while it moves.
void Maker(xdc_UArg) {
    if (gMadeCount >= 40) return;
    ti_sysbios_knl_Clock_Params p;
    ti_sysbios_knl_Clock_Params_init(&p);
    p.period = 1;
    p.startFlag = TRUE;
    for (int i = 0; i < 8; ++i, ++gMadeCount) ti_sysbios_knl_Clock_create(Made, 1, &p, nullptr);
}

TEST_F(KernelTest, ClockCreatedFromAClockFunctionRunsFromTheNextTick) {
    ti_sysbios_knl_Clock_Params p;
    ti_sysbios_knl_Clock_Params_init(&p);
    p.period = 1;
    p.startFlag = TRUE;
    ti_sysbios_knl_Clock_create(Maker, 1, &p, nullptr);
    host::RunFor(1);
    EXPECT_EQ(gMadeCount, 8);
    EXPECT_EQ(gMadeCalls, 0);  // created at tick 1, first due at tick 2
    host::RunFor(1);
    EXPECT_EQ(gMadeCount, 16);
    EXPECT_EQ(gMadeCalls, 8);
    host::RunFor(10);
    EXPECT_EQ(gMadeCount, 40);
}

ti_sysbios_knl_Semaphore_Handle gPing;

void SleepWake(xdc_UArg a, xdc_UArg) {
    for (int round = 0;; ++round) {
        ti_sysbios_knl_Task_sleep__E(1 + (uint32_t)(a % 3));
        ti_sysbios_knl_Semaphore_pend__E(gPing, (round & 1) ? 2 : ti_sysbios_BIOS_WAIT_FOREVER);
        ti_sysbios_knl_Semaphore_post__E(gPing);
    }
}

// Ready queues, semaphore queues and timed waits cost the board heap nothing.
TEST_F(KernelTest, ManyTasksSleepingAndWakingLeaveTheBoardHeapAlone) {
    gPing = ti_sysbios_knl_Semaphore_create(1, nullptr, nullptr);
    for (int i = 0; i < 16; ++i) Spawn("sleeper", 1 + i % 5, SleepWake, (xdc_UArg)i);
    host::RunFor(5);
    xdc_runtime_Memory_Stats before, after;
    xdc_runtime_Memory_getStats__E(nullptr, &before);
    host::RunFor(500);
    xdc_runtime_Memory_getStats__E(nullptr, &after);
    EXPECT_EQ(after.totalFreeSize, before.totalFreeSize);
    EXPECT_EQ(after.largestFreeSize, before.largestFreeSize);
}

void LockerUnderMask(xdc_UArg, xdc_UArg) {
    xdc_UInt hwi = ti_sysbios_hal_Hwi_disable();
    xdc_UInt key = ti_sysbios_knl_Task_disable__E();
    ti_sysbios_knl_Semaphore_post__E(gSem);
    Log("posted");
    ti_sysbios_knl_Task_restore__E(key);
    Log("restored");
    ti_sysbios_hal_Hwi_restore(hwi);
}

TEST_F(KernelTest, TaskRestorePreemptsAtOnceWithInterruptsMasked) {
    Spawn("high", 4, Waiter);
    Spawn("locker", 1, LockerUnderMask);
    host::RunFor(5);
    EXPECT_EQ(gLog, (std::vector<std::string>{"posted", "high woke", "restored"}));
}

ti_sysbios_knl_Task_Handle gLowered;

void Lowering(xdc_UArg, xdc_UArg) {
    Log("lowering");
    xdc_Int old = ti_sysbios_knl_Task_setPri__E(ti_sysbios_knl_Task_self__E(), 1);
    Log("lowered from " + std::to_string(old));
    ti_sysbios_knl_Task_setPri__E(gLowered, 6);  // the other one, ready at 2, now above us
    Log("raised the other");
}

TEST_F(KernelTest, SetPriPreemptsWhenTheRunningTaskIsNoLongerHighest) {
    Spawn("lowering", 5, Lowering);
    gLowered = Spawn("other", 2, LogName, (xdc_UArg) "other runs");
    host::RunFor(5);
    // Lowered to 1 below the ready task of 2: that one runs first, then the rest.
    EXPECT_EQ(gLog, (std::vector<std::string>{"lowering", "other runs", "lowered from 5", "raised the other"}));
    EXPECT_EQ(ti_sysbios_knl_Task_getPri__E(gLowered), 6);
}

std::vector<pthread_t> gThreads;

int ThreadCount() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

void NoteThread(xdc_UArg, xdc_UArg) {
    for (int i = 0; i < 3; ++i) {
        {
            host::HostScope hs;
            gThreads.push_back(pthread_self());
        }
        ti_sysbios_knl_Task_sleep__E(1);
    }
}

// Every task runs on the one board thread (the thread that runs the board), which carries a name
// for top -H and debuggers; a task switch starts no host thread.
TEST_F(KernelTest, TasksRunOnTheOneNamedBoardThread) {
    int before = ThreadCount();
    for (int i = 0; i < 4; ++i) Spawn("noter", 1 + i % 2, NoteThread);
    host::RunFor(10);
    ASSERT_EQ(gThreads.size(), 12u);
    for (pthread_t t : gThreads) EXPECT_TRUE(pthread_equal(t, pthread_self()));
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    EXPECT_STREQ(name, "board");
    EXPECT_EQ(ThreadCount(), before);
}

#if defined(__SANITIZE_THREAD__)
int gHandedOver = 0;  // passed from one task to another through a semaphore
int gRaced = 0;       // written by a task after a host thread read it, with nothing between them
std::atomic<bool> gHostRead{false};

void HandOverFirst(xdc_UArg, xdc_UArg) {
    gHandedOver = 1;
    ti_sysbios_knl_Semaphore_post__E(gSem);
}

void HandOverThen(xdc_UArg, xdc_UArg) {
    ti_sysbios_knl_Semaphore_pend__E(gSem, ti_sysbios_BIOS_WAIT_FOREVER);
    gHandedOver++;
}

void WriteAfterTheHostRead(xdc_UArg, xdc_UArg) {
    gRaced = 1;
}

void RaceWithAHostThread() {
    host::KernelConfigure(host::TimeMode::Virtual);
    gSem = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    Spawn("then", 3, HandOverThen);
    Spawn("first", 2, HandOverFirst);
    Spawn("racer", 1, WriteAfterTheHostRead);
    std::thread reader([] {
        volatile int seen = gRaced;
        (void)seen;
        gHostRead.store(true, std::memory_order_relaxed);  // orders nothing
    });
    while (!gHostRead.load(std::memory_order_relaxed)) std::this_thread::yield();
    host::RunFor(5);
    reader.join();
    std::exit(gHandedOver == 2 && gRaced == 1 ? 0 : 1);
}
#endif

// ThreadSanitizer is told of every task switch: each task is a fiber of its own, the kernel's
// switches order what tasks hand each other, and a race with a host thread is reported once, on
// the racing task's own stack (from its entry), not on the board thread's.
TEST(KernelDeathTest, ThreadSanitizerFollowsEveryTaskSwitch) {
#if defined(__SANITIZE_THREAD__)
    setenv("TSAN_OPTIONS", "log_path=stderr exitcode=66", 1);  // this report is wanted, not a finding
    EXPECT_EXIT(RaceWithAHostThread(), ::testing::ExitedWithCode(66),
                "Write of size 4 at 0x[0-9a-f]+ by thread T[0-9]+:\n +#0 [^\n]*WriteAfterTheHostRead[^\n]*\n +#1 "
                "[^\n]*TaskEntry.*ThreadSanitizer: reported 1 warnings");
#else
    GTEST_SKIP() << "a ThreadSanitizer build's test";
#endif
}

}  // namespace

namespace {

std::atomic<uint32_t> gTicksSeen{0};

void TickWatcher(xdc_UArg, xdc_UArg) {
    for (;;) {
        ti_sysbios_knl_Task_sleep__E(1);
        gTicksSeen = ti_sysbios_knl_Clock_getTicks__E();
    }
}

// Board time stands still between a suspend and a resume called from another host thread.
TEST(KernelRealTimeTest, SuspendedBoardTimeStandsStill) {
    host::KernelConfigure(host::TimeMode::Real);
    ti_sysbios_knl_Task_Params p;
    ti_sysbios_knl_Task_Params_init(&p);
    p.priority = 3;
    ti_sysbios_knl_Task_create(TickWatcher, &p, nullptr);
    std::atomic<uint64_t> frozenFor{0};
    std::atomic<uint32_t> dueAtFreeze{0}, ticksAtThaw{0};
    std::thread other([&] {
        while (gTicksSeen < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        host::SuspendBoardTime();
        uint64_t t0 = host::NowNs();
        // Ticks already due when time stopped may still be taken (a loaded host runs them late);
        // no later one may.
        dueAtFreeze = (uint32_t)(t0 / 1000000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        frozenFor = host::NowNs() - t0;
        ticksAtThaw = gTicksSeen.load();
        host::ResumeBoardTime();
    });
    auto start = std::chrono::steady_clock::now();
    host::RunUntil([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(800); }, 100000);
    other.join();
    EXPECT_EQ(frozenFor.load(), 0u);
    EXPECT_LE(ticksAtThaw.load(), dueAtFreeze.load() + 1);
    // Time goes on after the resume: the 300 ms did not count.
    double hostMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(gTicksSeen.load(), (uint32_t)(hostMs - 250));
    EXPECT_GE(gTicksSeen.load(), 100u);
}

// ---- board time after a stall (real time, on clocks of the test's own) ----

// The host's clock moves 1 us at every read, and the board thread has the CPU all along, except
// in a stall: the clock then jumps by the stall's length without CPU time.
uint64_t gHostNs = 0, gStalledNs = 0, gStallNs = 0;
uint64_t gStallLengthNs = 0;  // the stall the task plays

uint64_t PlayedHostNs() {
    gHostNs += 1000 + gStallNs;
    gStalledNs += gStallNs;
    gStallNs = 0;
    return gHostNs;
}

uint64_t PlayedCpuNs() {
    return gHostNs - gStalledNs;
}

uint32_t gTicksBeforeStall = 0, gTicksAfterStall = 0;
bool gStallPlayed = false;

// Runs a few ticks, then stalls right after one; the first clock read after the stall (an
// interruption point may skip the clock for a few points) takes the ticks the board takes back to
// back. Then it keeps the CPU busy, so that the board never idles.
void StallOnce(xdc_UArg, xdc_UArg) {
    while (ti_sysbios_knl_Clock_getTicks__E() < 10) {}
    uint32_t t = ti_sysbios_knl_Clock_getTicks__E(), now;
    while ((now = ti_sysbios_knl_Clock_getTicks__E()) == t) {}
    gTicksBeforeStall = now;
    gStallNs = gStallLengthNs;
    while ((gTicksAfterStall = ti_sysbios_knl_Clock_getTicks__E()) == now) {}
    gStallPlayed = true;
    for (;;) (void)ti_sysbios_knl_Clock_getTicks__E();
}

struct StallCase {
    const char* name;
    uint64_t stallNs;
    uint64_t slipNs;      // how far board time falls behind
    uint32_t ticksTaken;  // at once, at the first clock read after the stall
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardTimeStallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(BoardTimeStallTest, SlipsAllButTheReplayedTicks) {
    const StallCase& c = GetParam();
    host::KernelConfigure(host::TimeMode::Real);
    host::UseHostClocks(PlayedHostNs, PlayedCpuNs);
    gStallLengthNs = c.stallNs;
    Spawn("stall", 3, StallOnce);
    ASSERT_TRUE(host::RunUntil([] { return gStallPlayed; }, 100000));
    EXPECT_EQ(gTicksAfterStall - gTicksBeforeStall, c.ticksTaken);
    // Exact to the few microseconds of clock reads around the stall.
    EXPECT_NEAR((double)host::BoardTimeSlippedNs(), (double)c.slipNs, 10000.0);
}

// A 1 ms task above the one that plays the stall, as a gate's poll task is, and a task between the
// two that each of its passes makes ready, as the gate's posts make the router ready: each notes
// the tick of its passes.
constexpr int kMaxPasses = 64;
struct Passes {
    uint32_t ticks[kMaxPasses];
    int n = 0;
    void Note() {
        if (n < kMaxPasses) ticks[n] = ti_sysbios_knl_Clock_getTicks__E();
        ++n;
    }
};
Passes gPoller, gConsumer;
ti_sysbios_knl_Semaphore_Handle gPolled;

void EveryTick(xdc_UArg, xdc_UArg) {
    for (;;) {
        gPoller.Note();
        ti_sysbios_knl_Semaphore_post__E(gPolled);
        ti_sysbios_knl_Task_sleep__E(1);
    }
}

void AfterEachPoll(xdc_UArg, xdc_UArg) {
    for (;;) {
        ti_sysbios_knl_Semaphore_pend__E(gPolled, ti_sysbios_BIOS_WAIT_FOREVER);
        gConsumer.Note();
    }
}

// The ticks the board takes after a stall are replayed one at a time: each tick's work (the poll
// and what it made ready) runs before the next, as it would have between the board's ticks, and
// board time slips no more.
TEST_P(BoardTimeStallTest, EachReplayedTickGetsItsWorkDoneBeforeTheNext) {
    const StallCase& c = GetParam();
    host::KernelConfigure(host::TimeMode::Real);
    host::UseHostClocks(PlayedHostNs, PlayedCpuNs);
    gStallLengthNs = c.stallNs;
    gPolled = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    Spawn("stall", 2, StallOnce);
    Spawn("every tick", 4, EveryTick);
    Spawn("after each poll", 3, AfterEachPoll);
    ASSERT_TRUE(host::RunUntil([] { return gStallPlayed && host::TickCount() > gTicksBeforeStall + 10; }, 100000));
    for (const Passes* p : {&gPoller, &gConsumer}) {
        SCOPED_TRACE(p == &gPoller ? "the 1 ms task" : "the task it makes ready");
        const int n = std::min(p->n, kMaxPasses);
        int afterStall = 0;
        for (int i = 1; i < n; ++i) {
            EXPECT_EQ(p->ticks[i], p->ticks[i - 1] + 1) << "pass " << i;
            afterStall += p->ticks[i] > gTicksBeforeStall && p->ticks[i] <= gTicksBeforeStall + c.ticksTaken;
        }
        EXPECT_EQ(afterStall, (int)c.ticksTaken) << "one pass for each tick taken after the stall";
    }
    EXPECT_NEAR((double)host::BoardTimeSlippedNs(), (double)c.slipNs, 10000.0);
}

INSTANTIATE_TEST_SUITE_P(Stalls, BoardTimeStallTest,
                         ::testing::Values(
                             // Within the 5 ms window: nothing slips, and every tick of the stall is taken.
                             StallCase{"InsideTheWindow", 4000000, 0, 4},
                             // Past it: the last 5 ms of ticks are taken back to back and the rest slips.
                             StallCase{"PastTheWindow", 50000000, 45000000, 5},
                             StallCase{"ThreeSeconds", 3000000000ull, 2995000000ull, 5}),
                         [](const ::testing::TestParamInfo<StallCase>& param) {
                             return std::string(param.param.name);
                         });

// ---- the cheap paths of real time (on the played clock above, whose reads are counted) ----

uint64_t gHostReads = 0;

uint64_t CountedHostNs() {
    ++gHostReads;
    return PlayedHostNs();
}

constexpr int kChainIrq = 12;
constexpr int kChainRuns = 10;
int gChainRan = 0;
uint64_t gReadsAtFirstRun = 0, gReadsAtLastRun = 0;
uint64_t gChainAt[kChainRuns];
bool gChainStalls = false;

// A handler whose device raises it again at once, as the SPI module's does while transfers are due:
// each run is one more interrupt of the same chain. Run 5 may play a stall of the host machine.
void ChainIsr(uintptr_t) {
    if (gChainRan == 0) gReadsAtFirstRun = gHostReads;
    gChainAt[gChainRan] = host::IrqChainNs();
    if (gChainStalls && gChainRan == 5) gStallNs = 3000000;
    if (++gChainRan < kChainRuns) {
        host::IrqRaise(kChainIrq);
    } else {
        gReadsAtLastRun = gHostReads;
    }
}

uint64_t gReadsInMaskedSections = ~0ull;
bool gTimerFired = false, gTimerSeen = false;
int gSpinsUntilTimer = 0;

void CheapPathTask(xdc_UArg, xdc_UArg) {
    (void)xdc_runtime_Timestamp_get32__E();  // a clock read: nothing is due after it
    uint64_t before = gHostReads;
    for (int i = 0; i < 10; ++i) {
        xdc_UInt key = ti_sysbios_hal_Hwi_disable();
        ti_sysbios_hal_Hwi_restore(key);
    }
    gReadsInMaskedSections = gHostReads - before;
    // A loop of masked sections still takes what falls due: a device timer 20 us on.
    while (!gTimerFired && gSpinsUntilTimer < 1000000) {
        ++gSpinsUntilTimer;
        xdc_UInt key = ti_sysbios_hal_Hwi_disable();
        ti_sysbios_hal_Hwi_restore(key);
    }
    host::IrqRaise(kChainIrq);
    (void)ti_sysbios_knl_Clock_getTicks__E();  // the interruption point that takes it
    gTimerSeen = true;
    for (;;) (void)ti_sysbios_knl_Clock_getTicks__E();
}

void FireTimer(uintptr_t) {
    gTimerFired = true;
}

class CheapPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::KernelConfigure(host::TimeMode::Real);
        host::UseHostClocks(CountedHostNs, PlayedCpuNs);
        ASSERT_TRUE(host::IrqRegister(kChainIrq, ChainIsr, 0));
    }
};

// Masked sections with nothing due read no clock; a loop of them takes a device timer once due;
// the interrupts that are due together run as one chain at one board time, with no clock read
// among them.
TEST_F(CheapPathTest, MaskedSectionsSkipTheClockAndDueInterruptsRunAsOneChain) {
    int timer = host::TimerCreate(FireTimer, 0, -1);
    host::TimerSet(timer, 20000000);  // 20 ms: past the ticks of the start
    Spawn("cheap", 3, CheapPathTask);
    ASSERT_TRUE(host::RunUntil([] { return gTimerSeen; }, 100000));
    EXPECT_EQ(gReadsInMaskedSections, 0u);
    EXPECT_TRUE(gTimerFired);
    EXPECT_LT(gSpinsUntilTimer, 1000000);
    ASSERT_EQ(gChainRan, kChainRuns);
    EXPECT_EQ(gReadsAtLastRun, gReadsAtFirstRun);
    for (int i = 1; i < kChainRuns; ++i) EXPECT_EQ(gChainAt[i], gChainAt[0]) << "run " << i;
}

void RaiseChain(xdc_UArg, xdc_UArg) {
    (void)xdc_runtime_Timestamp_get32__E();
    host::IrqRaise(kChainIrq);
    while (gChainRan < kChainRuns) (void)ti_sysbios_knl_Clock_getTicks__E();
    gStallPlayed = true;
    for (;;) (void)ti_sysbios_knl_Clock_getTicks__E();
}

// A chain in which the host machine held the board thread off for 3 ms (the host clock jumps, the
// thread's CPU clock does not) is charged its plausible cost, not the 3 ms.
TEST_F(CheapPathTest, AChainHeldOffIsChargedItsCostNotTheWallTime) {
    gChainStalls = true;
    Spawn("raiser", 3, RaiseChain);
    ASSERT_TRUE(host::RunUntil([] { return gStallPlayed; }, 100000));
    EXPECT_LT(host::IrqTimeNs(kChainIrq), 200000u);
    EXPECT_GE(host::IrqHeldOffNs(), 2800000u);
}

// ---- the thread's CPU clock is read only where a slip must be measured ----

std::atomic<int> gCpuReads{0};
uint64_t CountedCpuNs() {
    gCpuReads.fetch_add(1);
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

int gCpuReadsWhileIdle = -1;

void SleepTicks(xdc_UArg, xdc_UArg) {
    ti_sysbios_knl_Task_sleep__E(1);
    int before = gCpuReads.load();
    for (int i = 0; i < 30; ++i) ti_sysbios_knl_Task_sleep__E(1);
    gCpuReadsWhileIdle = gCpuReads.load() - before;
}

// A board that waits between its ticks (an idle gateway) never reads its thread's CPU clock; on a
// loaded machine a tick may come late, and the slip then needs no reading either.
TEST(KernelRealTimeTest, AnIdleBoardReadsNoCpuClock) {
    host::KernelConfigure(host::TimeMode::Real);
    host::UseHostClocks(nullptr, CountedCpuNs);
    Spawn("sleeper", 3, SleepTicks);
    ASSERT_TRUE(host::RunUntil([] { return gCpuReadsWhileIdle >= 0; }, 100000));
    EXPECT_EQ(gCpuReadsWhileIdle, 0);
}

// In virtual time a task plays a stall by moving the clock on. A 1 ms task posts a batch to a
// mailbox at each pass and a task below it takes them one at a time, as a gate's poll and the
// router do; the stall comes while that task is amid a batch. Each replayed tick's batch is taken
// before the next tick (the board's CPU idled between its ticks), so no post finds the mailbox
// full, and the poll still gets a pass at every tick.
constexpr int kBatch = 8;
ti_sysbios_knl_Mailbox_Handle gBatches;
int gRefused = 0;
Passes gBatchPoller;
bool gStalled = false;
uint32_t gStallTick = 0;

void PostBatch(xdc_UArg, xdc_UArg) {
    for (;;) {
        gBatchPoller.Note();
        for (uint32_t i = 0; i < kBatch; ++i) gRefused += !ti_sysbios_knl_Mailbox_post__E(gBatches, &i, 0);
        ti_sysbios_knl_Task_sleep__E(1);
    }
}

void TakeBatches(xdc_UArg, xdc_UArg) {
    for (;;) {
        uint32_t v;
        ti_sysbios_knl_Mailbox_pend__E(gBatches, &v, ti_sysbios_BIOS_WAIT_FOREVER);
        if (!gStalled && v == 0 && ti_sysbios_knl_Clock_getTicks__E() >= 10) {
            gStalled = true;
            gStallTick = ti_sysbios_knl_Clock_getTicks__E();
            host::AdvanceTimeTo(host::NowNs() + 4000000);
        }
    }
}

TEST_F(KernelTest, ReplayedTicksEachGetTheirWorkDoneBeforeTheNext) {
    gBatches = ti_sysbios_knl_Mailbox_create(sizeof(uint32_t), 2 * kBatch, nullptr, nullptr);
    Spawn("poll", 4, PostBatch);
    Spawn("take", 3, TakeBatches);
    ASSERT_TRUE(host::RunUntil([] { return gStalled && host::TickCount() > gStallTick + 10; }, 1000));
    EXPECT_EQ(gRefused, 0) << "posts that found the mailbox full";
    const int n = std::min(gBatchPoller.n, kMaxPasses);
    for (int i = 1; i < n; ++i) EXPECT_EQ(gBatchPoller.ticks[i], gBatchPoller.ticks[i - 1] + 1) << "pass " << i;
}

// ---- misuse: a call made where it may not be ends in the kernel's abort ----

enum class Where { BeforeStart, Task, TaskHoldingSchedulerLock, Interrupt, ClockFunction };

void (*gMisuse)() = nullptr;
ti_sysbios_knl_Mailbox_Handle gFullMbx;
constexpr int kMisuseIrq = 9;

void MisuseInIsr(uintptr_t) {
    gMisuse();
}

void MisuseInClock(xdc_UArg) {
    gMisuse();
}

void MisuseInTask(xdc_UArg locked, xdc_UArg) {
    if (locked) ti_sysbios_knl_Task_disable__E();
    gMisuse();
}

void RaiseMisuseIrq(xdc_UArg, xdc_UArg) {
    host::IrqRaise(kMisuseIrq);
    ti_sysbios_knl_Task_sleep__E(10);
}

// The abort text leaves on UART 0 before the fatal line; the reset shows what was sent.
void PrintUart0AtReset(const char*) {
    std::fprintf(stderr, "SENT<%s>\n", host::uart::Sent(0).c_str());
}

// Runs `misuse` on a fresh board in the given context; returns only when it did not abort.
void RunMisuse(void (*misuse)(), Where where) {
    host::KernelConfigure(host::TimeMode::Virtual);
    host::SetResetHandler(PrintUart0AtReset);
    testboard::OpenFatalLineUart();
    gSem = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    gFullMbx = ti_sysbios_knl_Mailbox_create(sizeof(uint32_t), 1, nullptr, nullptr);
    uint32_t v = 1;
    ti_sysbios_knl_Mailbox_post__E(gFullMbx, &v, 0);
    gMisuse = misuse;
    switch (where) {
        case Where::BeforeStart: misuse(); return;
        case Where::Task: Spawn("misuser", 2, MisuseInTask, 0); break;
        case Where::TaskHoldingSchedulerLock: Spawn("misuser", 2, MisuseInTask, 1); break;
        case Where::Interrupt:
            host::IrqRegister(kMisuseIrq, MisuseInIsr, 0);
            Spawn("raiser", 2, RaiseMisuseIrq);
            break;
        case Where::ClockFunction: {
            ti_sysbios_knl_Clock_Params p;
            ti_sysbios_knl_Clock_Params_init(&p);
            p.startFlag = TRUE;
            ti_sysbios_knl_Clock_create(MisuseInClock, 1, &p, nullptr);
            break;
        }
    }
    host::RunFor(20);
}

void PendForever() {
    ti_sysbios_knl_Semaphore_pend__E(gSem, ti_sysbios_BIOS_WAIT_FOREVER);
}
void PendWithTimeout() {
    ti_sysbios_knl_Semaphore_pend__E(gSem, 10);
}
void Sleep() {
    ti_sysbios_knl_Task_sleep__E(1);
}
void PostToFullMailboxWaiting() {
    uint32_t v = 2;
    ti_sysbios_knl_Mailbox_post__E(gFullMbx, &v, ti_sysbios_BIOS_WAIT_FOREVER);
}
void CreateMailboxOfNoSize() {
    ti_sysbios_knl_Mailbox_create(0, 4, nullptr, nullptr);
}
void CreateTaskAtPriority16() {
    Spawn("too high", 16, LogName, (xdc_UArg) "too high");
}
void SetPriority16() {
    ti_sysbios_knl_Task_setPri__E(ti_sysbios_knl_Task_self__E(), 16);
}
void AllocateBeyondTheHeapWithoutAnErrorBlock() {
    (void)xdc_runtime_Memory_alloc__E(nullptr, SIZE_MAX, 0, nullptr);
}
void CreateClockWithoutFunction() {
    ti_sysbios_knl_Clock_Params p;
    ti_sysbios_knl_Clock_Params_init(&p);
    p.startFlag = TRUE;
    ti_sysbios_knl_Clock_create(nullptr, 1, &p, nullptr);
}

TEST(KernelDeathTest, MisuseAbortsWithItsText) {
    struct Case {
        const char* misuse;
        void (*fn)();
        Where where;
        const char* text;
    };
    const Case cases[] = {
        {"pend in an interrupt", PendForever, Where::Interrupt, "Semaphore_pend would block outside a task"},
        {"pend in a clock function", PendWithTimeout, Where::ClockFunction,
         "Semaphore_pend would block outside a task"},
        {"pend before the kernel starts", PendWithTimeout, Where::BeforeStart,
         "Semaphore_pend would block outside a task"},
        {"pend under the scheduler lock", PendForever, Where::TaskHoldingSchedulerLock,
         "blocking call with the scheduler locked"},
        {"sleep in an interrupt", Sleep, Where::Interrupt, "Task_sleep outside a task"},
        {"sleep in a clock function", Sleep, Where::ClockFunction, "Task_sleep outside a task"},
        {"sleep before the kernel starts", Sleep, Where::BeforeStart, "Task_sleep outside a task"},
        {"sleep under the scheduler lock", Sleep, Where::TaskHoldingSchedulerLock,
         "blocking call with the scheduler locked"},
        {"waiting post in an interrupt", PostToFullMailboxWaiting, Where::Interrupt,
         "Semaphore_pend would block outside a task"},
        {"mailbox of no message size", CreateMailboxOfNoSize, Where::Task, "Mailbox_create: bad size"},
        {"task at priority 16", CreateTaskAtPriority16, Where::Task, "Task_create: bad priority or function"},
        {"priority set to 16", SetPriority16, Where::Task, "Task_setPri: bad task or priority"},
        {"clock without a function", CreateClockWithoutFunction, Where::BeforeStart, "Clock_create: no function"},
        {"allocation beyond the heap", AllocateBeyondTheHeapWithoutAnErrorBlock, Where::Task,
         "Memory_alloc: out of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misuse);
        EXPECT_EXIT(RunMisuse(c.fn, c.where), ::testing::ExitedWithCode(host::kResetExitStatus),
                    std::string("SENT<") + c.text);
    }
}

// The same misuse handed an error block is a failure result instead.
TEST_F(KernelTest, ClockWithoutFunctionFailsIntoTheErrorBlock) {
    xdc_runtime_Error_Block eb;
    xdc_runtime_Error_init__E(&eb);
    EXPECT_EQ(ti_sysbios_knl_Clock_create(nullptr, 1, nullptr, &eb), nullptr);
    EXPECT_TRUE(xdc_runtime_Error_check__E(&eb));
}

}  // namespace
