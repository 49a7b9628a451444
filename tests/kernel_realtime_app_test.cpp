// vex2_app in real time on a host that runs it late: board time slips instead of starving the
// board's tasks, so the health LED keeps its period in board ticks and the watchdog never fires,
// under CPU contention and across a stop and continue of the process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_app.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBanner = "*** Application Software for VEX2/AM437x ***";
// The main task toggles the LED and sleeps 1000 ticks; it may run a few ticks after its wake (a
// few ticks are replayed after a late start, and higher-priority tasks go first).
constexpr uint32_t kLedPeriodMin = 1000;
constexpr uint32_t kLedPeriodMax = 1050;

// The tick of every change of the health LED (GPIO bank 5, pin 12) in the trace.
std::vector<uint32_t> LedTicks(const std::string& file) {
    std::vector<uint32_t> out;
    std::ifstream f(file);
    uint32_t tick;
    int bank, pin, level;
    while (f >> tick >> bank >> pin >> level) {
        if (bank == 5 && pin == 12) out.push_back(tick);
    }
    return out;
}

std::vector<uint32_t> WaitLedTicks(const std::string& file, size_t count, int seconds) {
    std::vector<uint32_t> led;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while ((led = LedTicks(file)).size() < count && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return led;
}

// The periods between the toggles (the first change is the LED's set-up, the first toggle soon after).
void ExpectPeriods(const std::vector<uint32_t>& led) {
    for (size_t i = 2; i < led.size(); ++i) {
        uint32_t period = led[i] - led[i - 1];
        EXPECT_GE(period, kLedPeriodMin) << "change " << i;
        EXPECT_LE(period, kLedPeriodMax) << "change " << i;
    }
}

// Busy processes of the test's own, one per host core, at normal priority; killed at the end.
struct Spinners {
    std::vector<pid_t> pids;
    explicit Spinners(int n) {
        for (int i = 0; i < n; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned long x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~Spinners() {
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
};

struct Board {
    TempDir tmp;
    std::string trace = tmp.path + "/trace";
    ConsoleApp app{VEX2_APP_PATH, {"--on-reset=exit", "--run-dir=" + tmp.path + "/run", "--gpio-trace=" + trace}};

    // Still the board that started: no reset, the banner once.
    void ExpectNoReset() {
        app.ReadFor(100);
        EXPECT_EQ(app.WaitExit(0), -1) << app.Stderr();
        std::string out = app.Output();
        size_t first = out.find(kBanner);
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(out.find(kBanner, first + 1), std::string::npos) << "started again";
        EXPECT_EQ(app.Stderr().find("board reset ("), std::string::npos) << app.Stderr();
    }

    // Ends the program; returns the slipped milliseconds it reported.
    long EndAndSlippedMs() {
        kill(app.Pid(), SIGTERM);
        EXPECT_EQ(app.WaitExit(10000), 128 + SIGTERM);
        std::string err = app.Stderr();
        const std::string key = "vex2_app: board time slipped ";
        size_t at = err.find(key);
        EXPECT_NE(at, std::string::npos) << err;
        return at == std::string::npos ? -1 : std::atol(err.c_str() + at + key.size());
    }
};

TEST(BoardTimingTest, LedPeriodHoldsAndNoResetUnderCpuContention) {
    Board b;
    ASSERT_TRUE(b.app.Started()) << b.app.Stderr();
    ASSERT_GE(WaitLedTicks(b.trace, 3, 30).size(), 3u) << b.app.Stderr();
    size_t before = LedTicks(b.trace).size();
    {
        Spinners busy((int)std::thread::hardware_concurrency());
        // A few seconds of contention, and at least two LED changes within it.
        auto start = Clock::now();
        while (Clock::now() - start < std::chrono::seconds(5) ||
               (LedTicks(b.trace).size() < before + 2 && Clock::now() - start < std::chrono::seconds(60))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    std::vector<uint32_t> led = WaitLedTicks(b.trace, before + 3, 30);
    ASSERT_GE(led.size(), before + 3);
    ExpectPeriods(led);
    b.ExpectNoReset();
    EXPECT_GE(b.EndAndSlippedMs(), 0);
}

TEST(BoardTimingTest, StopAndContinueSlipsBoardTimeWithoutReset) {
    Board b;
    ASSERT_TRUE(b.app.Started()) << b.app.Stderr();
    ASSERT_GE(WaitLedTicks(b.trace, 3, 30).size(), 3u) << b.app.Stderr();
    size_t seen = LedTicks(b.trace).size();
    kill(b.app.Pid(), SIGSTOP);  // no handler runs: the board does not know
    int status = 0;
    ASSERT_EQ(waitpid(b.app.Pid(), &status, WUNTRACED), b.app.Pid());
    ASSERT_TRUE(WIFSTOPPED(status));
    auto stopped = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kill(b.app.Pid(), SIGCONT);
    long stopMs = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
    std::vector<uint32_t> led = WaitLedTicks(b.trace, seen + 2, 30);
    ASSERT_GE(led.size(), seen + 2);
    // Across the stop too the LED keeps its period in board ticks: the stop is time the board did
    // not live (had board time gone on, the period across it would be the 3 s of the stop).
    ExpectPeriods(led);
    b.ExpectNoReset();
    long slipped = b.EndAndSlippedMs();
    EXPECT_GE(slipped, stopMs - 100);
}

}  // namespace
