// vex2_app end to end: the banner on stdout, the health LED in the GPIO trace, the serial lines'
// pseudo-terminals, the options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct App {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;

    explicit App(const std::vector<std::string>& args) {
        int pin[2], pout[2], perr[2];
        if (pipe(pin) != 0 || pipe(pout) != 0 || pipe(perr) != 0) std::abort();
        pid = fork();
        if (pid == 0) {
            dup2(pin[0], 0);
            dup2(pout[1], 1);
            dup2(perr[1], 2);
            for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(VEX2_APP_PATH));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(VEX2_APP_PATH, argv.data());
            _exit(127);
        }
        close(pin[0]);
        close(pout[1]);
        close(perr[1]);
        in = pin[1];
        out = pout[0];
        err = perr[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
        fcntl(err, F_SETFL, O_NONBLOCK);
    }

    ~App() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {in, out, err}) close(fd);
    }

    // Reads what the fd has until `until` is in it or the time is up.
    static std::string ReadUntil(int fd, std::string& buf, const std::string& until, double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (buf.find(until) == std::string::npos && Clock::now() < end) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 50);
            char tmp[4096];
            ssize_t n = read(fd, tmp, sizeof(tmp));
            if (n > 0) buf.append(tmp, (size_t)n);
            if (n == 0) break;
        }
        return buf;
    }

    int Wait(double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
};

// A scratch directory, removed at the end of the test.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vex2_app_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<std::pair<uint32_t, int>> LedChanges(const std::string& file) {
    std::vector<std::pair<uint32_t, int>> out;
    std::ifstream f(file);
    uint32_t tick;
    int bank, pin, level;
    while (f >> tick >> bank >> pin >> level) {
        if (bank == 5 && pin == 12) out.push_back({tick, level});
    }
    return out;
}

TEST(AppTest, BannerOnStdoutAndHealthLedEverySecond) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    App app({"--on-reset=exit", "--run-dir=" + dir + "/run", "--gpio-trace=" + dir + "/trace"});
    std::string out;
    App::ReadUntil(app.out, out, "Waiting for configuration...\r\n", 10);
    // Two empty lines, the name between asterisks, the version with a "v" and the date, the
    // notice, one empty line; every line end as CR LF. The network stack's address line goes
    // straight to UART 0 and may cut into it; then the discovery line and the router's first line.
    EXPECT_EQ(testboard::WithoutInterleaved(out, "Network Added: If-1:0.0.0.0\r\n"),
              "\r\n\r\n*** Application Software for VEX2/AM437x ***\r\nv1.0.00_beta4 2018-03-27\r\n"
              "(c) 2018 VEX2 gateway firmware. All rights reserved.\r\n\r\n"
              "2 Ethernet interfaces detected: eth0 eth1\r\nWaiting for configuration...\r\n")
        << testboard::Escaped(out);

    // The LED comes up high, then changes level once a second.
    std::vector<std::pair<uint32_t, int>> led;
    auto end = Clock::now() + std::chrono::seconds(8);
    while ((led = LedChanges(dir + "/trace")).size() < 5 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(led.size(), 5u);
    EXPECT_EQ(led[0].second, 1);
    for (size_t i = 1; i < led.size(); ++i) {
        EXPECT_EQ(led[i].second, led[i - 1].second ^ 1);
        if (i >= 2) {
            EXPECT_GE(led[i].first - led[i - 1].first, 1000u);
            EXPECT_LE(led[i].first - led[i - 1].first, 1500u);  // a starved host catches ticks up late
        }
    }

    // stderr tells where each line is; the serial lines are pseudo-terminals a terminal program
    // can open.
    std::string err;
    App::ReadUntil(app.err, err, "on a board reset", 2);
    EXPECT_NE(err.find("console (UART 0"), std::string::npos) << err;
    for (int line = 1; line <= 3; ++line) {
        std::string link = dir + "/run/sci" + std::to_string(line);
        EXPECT_NE(err.find("serial line " + std::to_string(line) + " (UART " + std::to_string(line) + "): pty " + link),
                  std::string::npos)
            << err;
        int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd, 0) << link;
        EXPECT_TRUE(fd >= 0 && isatty(fd));
        if (fd >= 0) close(fd);
    }
    kill(app.pid, SIGTERM);
    EXPECT_EQ(app.Wait(5), 128 + SIGTERM);
}

TEST(AppTest, HelpListsEveryOptionAndABadOneIsRefused) {
    {
        App app({"--help"});
        std::string out;
        App::ReadUntil(app.out, out, "--on-reset", 5);
        for (const char* o : {"--help", "--run-dir", "--sci1", "--sci2", "--sci3", "--gpio-trace", "--on-reset"}) {
            EXPECT_NE(out.find(o), std::string::npos) << o;
        }
        EXPECT_EQ(app.Wait(5), 0);
    }
    for (const char* bad : {"--bogus", "--sci1=serial:/dev/x", "--on-reset=later"}) {
        App app({bad});
        EXPECT_EQ(app.Wait(5), 2) << bad;
    }
}

TEST(AppTest, SerialLineSetToNoneIsNotConnected) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    App app({"--on-reset=exit", "--run-dir=" + dir, "--sci1=none", "--sci2=pty:" + dir + "/line2"});
    std::string err;
    App::ReadUntil(app.err, err, "on a board reset", 10);
    EXPECT_NE(err.find("serial line 1 (UART 1): not connected"), std::string::npos) << err;
    EXPECT_NE(err.find("serial line 2 (UART 2): pty " + dir + "/line2"), std::string::npos) << err;
    struct stat st;
    EXPECT_NE(lstat((dir + "/sci1").c_str(), &st), 0);
    EXPECT_EQ(lstat((dir + "/line2").c_str(), &st), 0);
}

TEST(AppTest, ConsoleInputIsTakenNoFasterThanTheLineCarriesIt) {
    // A pipe can offer keys far faster than 115200 bit/s (11520 bytes/s). The board takes them at
    // the line rate and leaves the rest in the pipe, which then stops accepting more: in 2 s at most
    // the pipe's 64 KiB, 23 KB carried by the line and a little in flight.
    TempDir tmp;
    App app({"--on-reset=exit", "--run-dir=" + tmp.path});
    std::string err;
    App::ReadUntil(app.err, err, "on a board reset", 10);
    fcntl(app.in, F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, '\0');
    size_t accepted = 0;
    auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
        ssize_t n = write(app.in, chunk.data(), chunk.size());
        if (n > 0) {
            accepted += (size_t)n;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_LT(accepted, 256u * 1024) << accepted;
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(app.Wait(0.1), -1);  // still running
}

TEST(AppTest, AFrozenBoardIsResetByTheWatchdogAndStartsAgain) {
    // Stopping the process freezes the board for longer than the watchdog's 10 s: when it goes on,
    // the watchdog has expired, and the program starts again as a fresh run on the same
    // pseudo-terminals.
    TempDir tmp;
    const std::string& dir = tmp.path;
    App app({"--run-dir=" + dir});
    std::string out, err;
    // The discovery line ends the start-up; the address line may cut into the banner before it.
    const std::string started = "interfaces detected: eth0 eth1\r\n";
    App::ReadUntil(app.out, out, started, 10);
    ASSERT_NE(out.find(started), std::string::npos);
    char before[64] = {}, after[64] = {};
    ASSERT_GT(readlink((dir + "/sci1").c_str(), before, sizeof(before) - 1), 0);
    kill(app.pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(10500));
    kill(app.pid, SIGCONT);
    auto end = Clock::now() + std::chrono::seconds(10);
    while (out.find(started, out.find(started) + 1) == std::string::npos && Clock::now() < end) {
        App::ReadUntil(app.out, out, "\x01", 0.1);
    }
    EXPECT_NE(out.find(started, out.find(started) + 1), std::string::npos) << testboard::Escaped(out);
    App::ReadUntil(app.err, err, "starting again", 2);
    EXPECT_NE(err.find("board reset (watchdog expired): starting again"), std::string::npos) << err;
    ASSERT_GT(readlink((dir + "/sci1").c_str(), after, sizeof(after) - 1), 0);
    EXPECT_STREQ(before, after);
}

}  // namespace
