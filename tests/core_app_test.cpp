// vex2_app end to end: the banner on stdout, the health LED in the GPIO trace, the serial lines'
// pseudo-terminals, the options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_support.h"
#include "console_text.h"
#include "versionapl.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds of the waits for the program, in seconds: generous, for a loaded machine and for
// qemu-user; a passing test waits only as long as the program takes. kStartS for a start-up (or
// a watchdog reset), kEndS for what follows at once (an exit, the rest of a text).
constexpr double kStartS = 60, kEndS = 30;

// In a child process: becomes vex2_app with `args`, or says why it could not.
[[noreturn]] void ExecApp(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VEX2_APP_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VEX2_APP_PATH, argv.data());
    dprintf(2, "cannot start %s: %s\n", VEX2_APP_PATH, strerror(errno));
    _exit(127);
}

// How App starts the program, beyond its arguments.
struct AppStart {
    bool closedStandardFds = false;  // stdin, stdout and stderr closed
    bool fullStdout = false;         // stdout a pipe that is full from before the start (never read)
    int stdinFd = -1;                // stdin: this descriptor of the test's, in place of a pipe
    std::vector<std::string> env;    // NAME=VALUE, set for the program
    // Runs in the child with stdin, stdout and stderr in place, right before the exec.
    std::function<void()> inChild;
};

struct App {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;

    explicit App(const std::vector<std::string>& args, const AppStart& how = AppStart()) {
        int pin[2], pout[2], perr[2];
        if (pipe(pin) != 0 || pipe(pout) != 0 || pipe(perr) != 0) std::abort();
        if (how.fullStdout) {
            // Filled while non-blocking; the program's writes then block, as on a reader that does
            // not read.
            fcntl(pout[1], F_SETFL, O_NONBLOCK);
            const std::string chunk(4096, 'x');
            while (write(pout[1], chunk.data(), chunk.size()) > 0) {
            }
            fcntl(pout[1], F_SETFL, 0);
        }
        pid = fork();
        if (pid == 0) {
            dup2(how.stdinFd >= 0 ? how.stdinFd : pin[0], 0);
            dup2(pout[1], 1);
            dup2(perr[1], 2);
            for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
            if (how.closedStandardFds) {
                for (int fd = 0; fd <= 2; ++fd) close(fd);
            }
            for (const std::string& e : how.env) putenv(const_cast<char*>(e.c_str()));
            if (how.inChild) how.inChild();
            ExecApp(args);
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

    void Type(const std::string& keys) {
        signal(SIGPIPE, SIG_IGN);  // a program that has ended only fails the write
        for (size_t done = 0; done < keys.size();) {
            ssize_t n = write(in, keys.data() + done, keys.size() - done);
            if (n <= 0) return;
            done += (size_t)n;
        }
    }

    // Reads what the fd has until `until` is in it, the file ends or the time is up ("\x01", which
    // the program never writes: until the end or the time).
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

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Runs vex2_app until it ends by itself; returns its status and what it said on stderr.
int RunToEnd(const std::vector<std::string>& args, std::string& err) {
    App app(args);
    int status = app.Wait(kStartS);
    App::ReadUntil(app.err, err, "\x01", kEndS);  // to the end of its output
    return status;
}

// The LED changes every 1000 ticks, never sooner. The tick count at a change is read once the
// board's task has the CPU, which a loaded host may give it a second or more late (ticks are caught
// up, not lost), so single periods have no upper bound here: the shortest of several is under one
// and a half, which tells a change every second from one every two.
constexpr uint32_t kShortestLedPeriodMax = 1500;

void ExpectLedEverySecond(const std::vector<std::pair<uint32_t, int>>& led, size_t from) {
    uint32_t shortest = UINT32_MAX;
    for (size_t i = from + 1; i < led.size(); ++i) {
        uint32_t period = led[i].first - led[i - 1].first;
        EXPECT_GE(period, 1000u) << "change " << i;
        shortest = std::min(shortest, period);
    }
    EXPECT_LE(shortest, kShortestLedPeriodMax);
}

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
    App::ReadUntil(app.out, out, "Waiting for configuration...\r\n", kStartS);
    // Two empty lines, the name between asterisks, the version with a "v" and the date, the
    // notice, one empty line; every line end as CR LF. The network stack's address line goes
    // straight to UART 0 and may cut into it; then the discovery line and the router's first line.
    EXPECT_TRUE(testboard::ConsoleWithInterleaved(out,
                                                  "\r\n\r\n*** Application Software for VEX2/AM437x ***\r\n"
                                                  "v1.0.00_beta4 2018-03-27\r\n"
                                                  "(c) 2018 VEX2 gateway firmware. All rights reserved.\r\n\r\n"
                                                  "2 Ethernet interfaces detected: eth0 eth1\r\n"
                                                  "Waiting for configuration...\r\n",
                                                  "Network Added: If-1:0.0.0.0\r\n"))
        << testboard::Escaped(out);

    // The LED comes up high, then changes level once a second.
    std::vector<std::pair<uint32_t, int>> led;
    auto end = Clock::now() + std::chrono::seconds((int)kStartS);
    while ((led = LedChanges(dir + "/trace")).size() < 5 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(led.size(), 5u);
    EXPECT_EQ(led[0].second, 1);
    for (size_t i = 1; i < led.size(); ++i) {
        EXPECT_EQ(led[i].second, led[i - 1].second ^ 1);
    }
    ExpectLedEverySecond(led, 1);

    // stderr tells where each line is; the serial lines are pseudo-terminals a terminal program
    // can open.
    std::string err;
    App::ReadUntil(app.err, err, "on a board reset", kStartS);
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
    EXPECT_EQ(app.Wait(kEndS), 128 + SIGTERM);
}

TEST(AppTest, HelpListsEveryOptionAndABadOneIsRefused) {
    {
        App app({"--help"});
        std::string out;
        App::ReadUntil(app.out, out, "\x01", kEndS);
        for (const char* o : {"--help", "--run-dir", "--sci1", "--sci2", "--sci3", "--spi1", "--spi2", "--gpio-trace",
                              "--hang-after", "--on-reset"}) {
            EXPECT_NE(out.find(o), std::string::npos) << o;
        }
        EXPECT_EQ(app.Wait(kEndS), 0);
        // It fits a terminal of 80 columns, and says what a newcomer needs next.
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
        for (const char* text : {"ESC", "Exit status", "vex2host", "README.md"}) {
            EXPECT_NE(out.find(text), std::string::npos) << text;
        }
    }
    // A bad value is refused with its option's name. A MAC address is six two-digit hexadecimal
    // bytes, and one with the group bit set (a multicast address) is no interface's.
    struct Bad {
        const char* arg;
        const char* said;
    };
    const Bad bad[] = {
        {"--bogus", "vex2_app: unknown option '--bogus'"},
        {"--sci1=serial:/dev/x", "vex2_app: --sci1: "},
        {"--on-reset=later", "vex2_app: --on-reset: "},
        {"--hang-after=soon", "vex2_app: --hang-after: "},
        {"--hang-after= +5", "vex2_app: --hang-after: "},
        {"--hang-after=+5", "vex2_app: --hang-after: "},
        {"--hang-after=-0", "vex2_app: --hang-after: "},
        {"--mac0=-1:-1:-1:-1:-1:-1", "vex2_app: --mac0: "},
        {"--mac1= 2:+3:-0:0x:1:2", "vex2_app: --mac1: "},
        {"--mac0=2:0:0:0:0:1", "vex2_app: --mac0: "},
        {"--mac1=02:00:00:00:00:0g", "vex2_app: --mac1: "},
        {"--mac0=02:00:00:00:00:01:", "vex2_app: --mac0: "},
        {"--mac1=02-00-00-00-00-01", "vex2_app: --mac1: "},
        {"--mac0=ff:ff:ff:ff:ff:ff", "vex2_app: --mac0: ff:ff:ff:ff:ff:ff is a group address"},
        {"--mac1=01:00:5E:00:00:01", "vex2_app: --mac1: 01:00:5E:00:00:01 is a group address"},
        {"--mac0=03:00:00:00:00:01", "vex2_app: --mac0: 03:00:00:00:00:01 is a group address"},
    };
    TempDir tmp;
    for (const Bad& b : bad) {
        std::string err;
        // A value taken by mistake would end the start at the checks, with nothing made.
        EXPECT_EQ(RunToEnd({b.arg, "--run-dir=" + tmp.path + "/run", "--sci3=tty:/dev/null"}, err), 2) << b.arg;
        EXPECT_EQ(err.find(b.said), 0u) << b.arg << "\n" << err;
    }
}

TEST(AppTest, SerialLineSetToNoneIsNotConnected) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    App app({"--on-reset=exit", "--run-dir=" + dir, "--sci1=none", "--sci2=pty:" + dir + "/line2"});
    std::string err;
    App::ReadUntil(app.err, err, "on a board reset", kStartS);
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
    App::ReadUntil(app.err, err, "on a board reset", kStartS);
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

// Waits until process `pid` runs the program again after a board reset: its environment (the one
// it was started with, as /proc shows it) then names the hand-over the restart made. Looks every 0.2 ms,
// so that the program is seen within the first moments of its new start.
bool WaitUntilStartedAgain(pid_t pid, double seconds) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const std::string mark = std::string(1, '\0') + "VEX2_HAND_OVER=";
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::string env;
    while (Clock::now() < end) {
        // Within the exec the file may not open for a moment.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        env.assign(1, '\0');
        char buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof(buf))) > 0) env.append(buf, (size_t)n);
        if (fd >= 0) close(fd);
        if (env.find(mark) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

TEST(AppTest, AHungBoardIsResetByTheWatchdogAndStartsAgain) {
    // The board's CPU hangs half a second after the start: 10 s after its last restart the
    // watchdog resets the board, and the program starts again as a fresh run on the same
    // pseudo-terminals.
    TempDir tmp;
    const std::string& dir = tmp.path;
    App app({"--run-dir=" + dir, "--hang-after=500"});
    std::string out, err;
    // A run starts with the banner's two empty lines, before anything else is printed: on a
    // loaded machine the CPU may hang before the start-up's later lines.
    const std::string started = "\r\n\r\n*** ";
    App::ReadUntil(app.out, out, started, kStartS);
    ASSERT_NE(out.find(started), std::string::npos);
    char before[64] = {}, after[64] = {};
    ASSERT_GT(readlink((dir + "/sci1").c_str(), before, sizeof(before) - 1), 0);
    // The run directory stays locked while the board resets: the program is held as soon as it has
    // started again, before its start has run, and a second vex2_app is refused meanwhile. The
    // restart says so just before its exec.
    App::ReadUntil(app.err, err, "starting again", 2 * kStartS);
    ASSERT_TRUE(WaitUntilStartedAgain(app.pid, kStartS));
    kill(app.pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(app.pid, &status, WUNTRACED), app.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    {
        App second({"--on-reset=exit", "--run-dir=" + dir});
        std::string said;
        App::ReadUntil(second.err, said, "\n", kStartS);
        EXPECT_NE(said.find("vex2_app: --run-dir: " + dir + " is in use by another vex2_app"), std::string::npos)
            << said;
    }
    kill(app.pid, SIGCONT);
    EXPECT_NE(err.find("board reset (watchdog expired): starting again"), std::string::npos) << err;
    auto end = Clock::now() + std::chrono::seconds((int)kStartS);
    while (out.find(started, out.find(started) + 1) == std::string::npos && Clock::now() < end) {
        App::ReadUntil(app.out, out, "\x01", 0.1);
    }
    EXPECT_NE(out.find(started, out.find(started) + 1), std::string::npos) << testboard::Escaped(out);
    ASSERT_GT(readlink((dir + "/sci1").c_str(), after, sizeof(after) - 1), 0);
    EXPECT_STREQ(before, after);
}

// What each descriptor of process `pid` refers to.
std::vector<std::string> Descriptors(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        out.push_back(std::filesystem::read_symlink(it->path(), ec).string());
    }
    return out;
}

// How many descriptors process `pid` holds once its start-up has made them all: each serial line's
// reader makes its watch for a far end (an inotify instance) when it first finds nobody on its
// pseudo-terminal, which a loaded host may let it do after the router's first line. Then the least
// of a few looks over half a second, as the network stack holds one for a moment every 100 ms.
size_t HeldDescriptors(pid_t pid) {
    auto watches = [pid] {
        std::vector<std::string> fds = Descriptors(pid);
        return std::count(fds.begin(), fds.end(), "anon_inode:inotify");
    };
    auto by = Clock::now() + std::chrono::seconds((int)kEndS);
    while (watches() < 3 && Clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t least = SIZE_MAX;
    for (int look = 0; look < 10; ++look) {
        least = std::min(least, Descriptors(pid).size());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return least;
}

// The names of the threads of process `pid` that can take a signal that ends the run (SIGINT,
// SIGTERM, SIGHUP or SIGQUIT is missing from the signals the thread blocks), sorted.
std::vector<std::string> ThreadsTakingEndSignals(pid_t pid) {
    std::vector<std::string> names;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string status = ReadFile(it->path().string() + "/status");
        const size_t at = status.find("\nSigBlk:");
        if (at == std::string::npos) continue;  // the thread has ended meanwhile
        const unsigned long long blocked = std::strtoull(status.c_str() + at + 8, nullptr, 16);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            if ((blocked >> (sig - 1) & 1) == 0) {
                std::string name = ReadFile(it->path().string() + "/comm");
                if (!name.empty() && name.back() == '\n') name.pop_back();
                names.push_back(name);
                break;
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// True once only the program's signal thread can take the signals that end the run: the exec of a
// restart then ends no thread that holds one of them.
bool OnlyTheSignalThreadTakesEndSignals(pid_t pid, std::vector<std::string>& takers) {
    auto by = Clock::now() + std::chrono::seconds((int)kEndS);
    while ((takers = ThreadsTakingEndSignals(pid)) != std::vector<std::string>{"signals"} && Clock::now() < by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return takers == std::vector<std::string>{"signals"};
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(AppTest, ResetsInOneRunKeepTheLockAndTheDescriptorsAndTheEndLeavesNothing) {
    // The Other page's reboot key, three times in one run: each is a fatal error and a watchdog
    // reset, and the program starts again with its lock, links and sockets and with the descriptors
    // it had, and with the signals that end it blocked in every thread but the one that takes them.
    // Then Ctrl-C ends it, and it removes all it made.
    TempDir tmp;
    const std::string& dir = tmp.path;
    const std::string run = dir + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    App app({"--run-dir=" + run, "--gpio-trace=" + dir + "/trace"});
    const std::string started = "Waiting for configuration...\r\n";
    std::string out;
    auto waitStarts = [&](size_t n, double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Count(out, started) < n && Clock::now() < end) App::ReadUntil(app.out, out, "\x01", 0.1);
        return Count(out, started) >= n;
    };
    ASSERT_TRUE(waitStarts(1, 30)) << testboard::Escaped(out);
    const size_t descriptors = HeldDescriptors(app.pid);
    std::vector<std::string> takers;
    EXPECT_TRUE(OnlyTheSignalThreadTakesEndSignals(app.pid, takers)) << testing::PrintToString(takers);
    for (size_t reset = 1; reset <= 3; ++reset) {
        app.Type("\x1b"
                 "7r");
        // The watchdog resets the board within 10 s of the fatal line.
        ASSERT_TRUE(waitStarts(reset + 1, 40)) << "reset " << reset << ": " << testboard::Escaped(out);
        ASSERT_EQ(app.Wait(0), -1) << "reset " << reset;
    }
    EXPECT_TRUE(OnlyTheSignalThreadTakesEndSignals(app.pid, takers)) << testing::PrintToString(takers);
    EXPECT_EQ(Count(out, "FATAL ERROR: code= -1"), 3u);
    EXPECT_EQ(HeldDescriptors(app.pid), descriptors);
    for (const char* f : {"/sci1", "/spi1", "/vex2_app.lock"}) EXPECT_TRUE(std::filesystem::exists(run + f)) << f;

    kill(app.pid, SIGINT);
    EXPECT_EQ(app.Wait(10), 128 + SIGINT);
    std::string err;
    App::ReadUntil(app.err, err, "\x01", 0.2);
    EXPECT_EQ(Count(err, "starting again"), 3u) << err;
    EXPECT_EQ(err.find("in use"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::is_empty(run)) << err;
}

TEST(AppTest, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    // Started with stdin, stdout and stderr closed: the lock and the pseudo-terminals must not take
    // their numbers, or the console's text would go into them.
    TempDir tmp;
    const std::string& dir = tmp.path;
    AppStart closed;
    closed.closedStandardFds = true;
    App app({"--on-reset=exit", "--run-dir=" + dir + "/run", "--gpio-trace=" + dir + "/trace"}, closed);
    // The health LED's changes: the firmware's main task runs, the banner is out.
    auto end = Clock::now() + std::chrono::seconds(20);
    while (LedChanges(dir + "/trace").size() < 2 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(LedChanges(dir + "/trace").size(), 2u);
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        std::string link = "/proc/" + std::to_string(app.pid) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0) << fd;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    // The lock holds what the program writes into it, and no console text or stderr line.
    const std::string lock = ReadFile(dir + "/run/vex2_app.lock");
    EXPECT_EQ(lock.find("vex2_app lock; "), 0u) << lock;
    EXPECT_EQ(std::count(lock.begin(), lock.end(), '\n'), 1) << lock;
    kill(app.pid, SIGTERM);
    EXPECT_EQ(app.Wait(5), 128 + SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(dir + "/run"));
}

TEST(AppTest, WhatIsAtAGivenPathIsLeftAloneAndTheRefusalNamesTheOption) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    WriteFile(dir + "/notes", "the user's notes\n");
    ASSERT_EQ(symlink((dir + "/notes").c_str(), (dir + "/alink").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/adir").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir + "/adir").c_str(), (dir + "/dirlink").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/open").c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir + "/open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir + "/shared").c_str(), 0700), 0);
    ASSERT_EQ(chmod((dir + "/shared").c_str(), 0770), 0);
    struct Case {
        std::string option;
        std::string said;
    };
    std::vector<Case> cases = {
        {"--sci1=pty:" + dir + "/notes", "--sci1: " + dir + "/notes exists and is not a link to a pseudo-terminal"},
        {"--sci2=pty:" + dir + "/alink", "--sci2: " + dir + "/alink exists and is not a link to a pseudo-terminal"},
        {"--sci3=pty:" + dir + "/adir", "--sci3: " + dir + "/adir exists and is not a link to a pseudo-terminal"},
        {"--sci1=tty:/dev/null", "--sci1: /dev/null is not a terminal device"},
        {"--sci2=tty:" + dir + "/missing", "--sci2: cannot open " + dir + "/missing"},
        {"--spi1=" + dir + "/notes", "--spi1: " + dir + "/notes exists and is not a socket"},
        {"--spi2=" + dir + "/adir/../notes", "--spi2: " + dir + "/adir/../notes exists and is not a socket"},
        {"--gpio-trace=" + dir + "/adir", "--gpio-trace: " + dir + "/adir is not a regular file"},
        {"--run-dir=" + dir + "/notes", "--run-dir: " + dir + "/notes is not a directory"},
        // The run directory's lock and links are made where only this user can replace them.
        {"--run-dir=" + dir + "/dirlink", "--run-dir: " + dir + "/dirlink is a symbolic link"},
        {"--run-dir=" + dir + "/open", "--run-dir: " + dir + "/open can be written by other users"},
        {"--run-dir=" + dir + "/shared", "--run-dir: " + dir + "/shared can be written by other users"},
    };
    // Where this test may give a directory away (as root, outside a user namespace that maps only
    // itself): one of another user's, open to all.
    const uid_t nobody = 65534;
    const std::string theirs = dir + "/theirs";
    if (mkdir(theirs.c_str(), 0700) == 0 && chown(theirs.c_str(), nobody, nobody) == 0) {
        ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
        cases.push_back({"--run-dir=" + theirs, "--run-dir: " + theirs + " belongs to another user"});
    }
    for (const Case& c : cases) {
        std::string err;
        // A run directory that does not exist yet: the failed start removes it again.
        EXPECT_EQ(RunToEnd({"--on-reset=exit", "--run-dir=" + dir + "/new/run", c.option}, err), 2) << c.option;
        EXPECT_NE(err.find("vex2_app: " + c.said), std::string::npos) << c.option << "\n" << err;
        EXPECT_FALSE(std::filesystem::exists(dir + "/new")) << c.option;
        EXPECT_EQ(ReadFile(dir + "/notes"), "the user's notes\n") << c.option;
        EXPECT_TRUE(std::filesystem::is_symlink(dir + "/alink")) << c.option;
    }
    for (const char* d : {"/adir", "/open", "/shared"}) EXPECT_TRUE(std::filesystem::is_empty(dir + d)) << d;
}

TEST(AppTest, ASecondInstanceOnTheSameRunDirectoryIsRefusedBeforeItTouchesAnything) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    App first({"--on-reset=exit", "--run-dir=" + dir});
    std::string err;
    App::ReadUntil(first.err, err, "on a board reset", kStartS);
    char before[64] = {}, after[64] = {};
    ASSERT_GT(readlink((dir + "/sci1").c_str(), before, sizeof(before) - 1), 0);
    struct stat spiBefore, spiAfter;
    ASSERT_EQ(lstat((dir + "/spi1").c_str(), &spiBefore), 0);

    std::string second;
    EXPECT_EQ(RunToEnd({"--on-reset=exit", "--run-dir=" + dir}, second), 2);
    EXPECT_NE(second.find("vex2_app: --run-dir: " + dir +
                          " is in use by another vex2_app; give this one another "
                          "--run-dir"),
              std::string::npos)
        << second;
    EXPECT_EQ(second.find("serial line"), std::string::npos) << second;

    ASSERT_GT(readlink((dir + "/sci1").c_str(), after, sizeof(after) - 1), 0);
    EXPECT_STREQ(before, after);
    ASSERT_EQ(lstat((dir + "/spi1").c_str(), &spiAfter), 0);
    EXPECT_EQ(spiBefore.st_ino, spiAfter.st_ino);
    EXPECT_EQ(first.Wait(0.1), -1);  // the first one runs on
}

TEST(AppTest, AnEndedRunRemovesItsLinksSocketsAndLockAndKeepsItsTrace) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        App app({"--on-reset=exit", "--run-dir=" + dir + "/run", "--gpio-trace=" + dir + "/trace",
                 "--sci2=pty:" + dir + "/line2"});
        std::string err;
        App::ReadUntil(app.err, err, "on a board reset", kStartS);
        ASSERT_TRUE(std::filesystem::exists(dir + "/run/spi2")) << err;
        kill(app.pid, sig);
        EXPECT_EQ(app.Wait(kEndS), 128 + sig);
        EXPECT_FALSE(std::filesystem::exists(dir + "/run")) << sig;  // made by the run, empty again
        EXPECT_FALSE(std::filesystem::is_symlink(dir + "/line2")) << sig;
        EXPECT_TRUE(std::filesystem::exists(dir + "/trace")) << sig;
    }
}

// The names in `dir`, sorted, each with its inode (of the name itself, a link not followed).
std::vector<std::pair<std::string, ino_t>> Listing(const std::string& dir) {
    std::vector<std::pair<std::string, ino_t>> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) == 0) out.push_back({it->path().filename().string(), st.st_ino});
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& entry : Listing(dir)) out.push_back(entry.first);
    return out;
}

// Waits until vex2_app has said on stderr that its start is done.
bool WaitStarted(App& app, std::string& err) {
    App::ReadUntil(app.err, err, "on a board reset", kStartS);
    return err.find("on a board reset") != std::string::npos;
}

TEST(AppTest, AKilledRunsFilesStayThroughAFailedStartAndGoWithTheNextRun) {
    // What a run killed with -9 left in its run directory is not a failed start's to remove: a start
    // that is refused leaves it as it is, the lock too. The next run that starts takes all of it
    // over and removes it at its end with its own files, the link it does not make again too; what
    // the user put in the directory stays.
    TempDir tmp;
    const std::string run = tmp.path + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    WriteFile(run + "/notes", "the user's notes\n");
    {
        App killed({"--on-reset=exit", "--run-dir=" + run});
        std::string err;
        ASSERT_TRUE(WaitStarted(killed, err)) << err;
        kill(killed.pid, SIGKILL);
        EXPECT_EQ(killed.Wait(kEndS), 128 + SIGKILL);
    }
    const auto left = Listing(run);
    EXPECT_EQ(Names(run),
              (std::vector<std::string>{"notes", "sci1", "sci2", "sci3", "spi1", "spi2", "vex2_app.lock"}));

    std::string err;
    EXPECT_EQ(RunToEnd({"--on-reset=exit", "--run-dir=" + run, "--eth1=vex2-nodev"}, err), 2);
    EXPECT_NE(err.find("vex2_app: --eth1: no network device vex2-nodev"), std::string::npos) << err;
    EXPECT_EQ(Listing(run), left) << err;

    App next({"--on-reset=exit", "--run-dir=" + run, "--sci3=none"});
    std::string said;
    ASSERT_TRUE(WaitStarted(next, said)) << said;
    kill(next.pid, SIGTERM);
    EXPECT_EQ(next.Wait(kEndS), 128 + SIGTERM);
    EXPECT_EQ(Names(run), std::vector<std::string>{"notes"}) << said;
    EXPECT_EQ(ReadFile(run + "/notes"), "the user's notes\n");
}

// Puts what `make` makes at `path` in place of what is there, as one rename.
void ReplaceWith(const std::string& path, const std::function<void(const std::string&)>& make) {
    const std::string fresh = path + ".fresh";
    make(fresh);
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0) << path << ": " << strerror(errno);
}

bool IsSocket(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(AppTest, WhatTheUserPutsInPlaceOfTheRunFilesStaysAtTheEnd) {
    // While the program runs, the user puts files of their own in place of its run files, or moves
    // the run directory away and puts a link to another directory of theirs in its place. At the
    // end the program removes only what is still its own, where it is. In the last case the board
    // resets after the change: the run that starts again finds a lock that is not its own, and
    // ends as a start that is refused.
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> change;  // dir: the test's; the run directory is dir/run
        std::function<void(const std::string& dir)> check;
        bool reset;  // the run ends at a board reset, not at SIGTERM
    };
    const auto writeMine = [](const std::string& text) {
        return [text](const std::string& path) { WriteFile(path, text); };
    };
    const Case cases[] = {
        {"run files replaced",
         [&](const std::string& dir) {
             const std::string run = dir + "/run";
             WriteFile(dir + "/notes", "the user's notes\n");
             ReplaceWith(run + "/sci1", writeMine("my sci1\n"));
             ReplaceWith(run + "/sci2", [&](const std::string& p) { ASSERT_EQ(symlink("../notes", p.c_str()), 0); });
             ReplaceWith(run + "/spi1", writeMine("my spi1\n"));
             ReplaceWith(run + "/spi2", [](const std::string& p) {
                 // A socket of the user's own.
                 int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                 sockaddr_un addr{};
                 addr.sun_family = AF_UNIX;
                 std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", p.c_str());
                 ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);
                 close(fd);
             });
             ReplaceWith(run + "/vex2_app.lock", writeMine("my lock\n"));
         },
         [](const std::string& dir) {
             const std::string run = dir + "/run";
             EXPECT_EQ(Names(run), (std::vector<std::string>{"sci1", "sci2", "spi1", "spi2", "vex2_app.lock"}));
             EXPECT_EQ(ReadFile(run + "/sci1"), "my sci1\n");
             EXPECT_TRUE(std::filesystem::is_symlink(run + "/sci2"));
             EXPECT_EQ(ReadFile(run + "/sci2"), "the user's notes\n");
             EXPECT_EQ(ReadFile(run + "/spi1"), "my spi1\n");
             EXPECT_TRUE(IsSocket(run + "/spi2"));
             EXPECT_EQ(ReadFile(run + "/vex2_app.lock"), "my lock\n");
         },
         false},
        {"run directory moved and a link put in its place",
         [](const std::string& dir) {
             ASSERT_EQ(rename((dir + "/run").c_str(), (dir + "/moved").c_str()), 0);
             ASSERT_EQ(mkdir((dir + "/mine").c_str(), 0700), 0);
             for (const char* f : {"sci1", "sci2", "spi1", "vex2_app.lock"}) WriteFile(dir + "/mine/" + f, f);
             ASSERT_EQ(symlink("mine", (dir + "/run").c_str()), 0);
         },
         [](const std::string& dir) {
             EXPECT_TRUE(std::filesystem::is_symlink(dir + "/run"));
             EXPECT_EQ(Names(dir + "/mine"), (std::vector<std::string>{"sci1", "sci2", "spi1", "vex2_app.lock"}));
             for (const char* f : {"sci1", "sci2", "spi1", "vex2_app.lock"}) EXPECT_EQ(ReadFile(dir + "/mine/" + f), f);
             EXPECT_TRUE(std::filesystem::is_empty(dir + "/moved"));  // where the run's own files were
         },
         false},
        {"lock replaced, then a board reset",
         [&](const std::string& dir) { ReplaceWith(dir + "/run/vex2_app.lock", writeMine("my lock\n")); },
         [](const std::string& dir) {
             EXPECT_EQ(Names(dir + "/run"), std::vector<std::string>{"vex2_app.lock"});
             EXPECT_EQ(ReadFile(dir + "/run/vex2_app.lock"), "my lock\n");
         },
         true},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        ASSERT_EQ(mkdir((tmp.path + "/run").c_str(), 0700), 0);
        App app(c.reset ? std::vector<std::string>{"--run-dir=" + tmp.path + "/run", "--hang-after=500"}
                        : std::vector<std::string>{"--on-reset=exit", "--run-dir=" + tmp.path + "/run"});
        std::string err;
        ASSERT_TRUE(WaitStarted(app, err)) << c.what << "\n" << err;
        c.change(tmp.path);
        if (c.reset) {
            EXPECT_EQ(app.Wait(2 * kStartS), 2) << c.what;
            App::ReadUntil(app.err, err, "\x01", kEndS);
            EXPECT_NE(err.find("vex2_app: --run-dir: " + tmp.path + "/run/vex2_app.lock was replaced while vex2_app ran"),
                      std::string::npos)
                << err;
        } else {
            kill(app.pid, SIGTERM);
            EXPECT_EQ(app.Wait(kEndS), 128 + SIGTERM) << c.what;
        }
        SCOPED_TRACE(c.what);
        c.check(tmp.path);
    }
}

// Appends what `fd` (non-blocking) holds now to `buf`.
void ReadAvailable(int fd, std::string& buf) {
    char tmp[4096];
    ssize_t n;
    while ((n = read(fd, tmp, sizeof(tmp))) > 0) buf.append(tmp, (size_t)n);
}

// A run of the program, all of whose stderr is read, that is sent signal `sig` `delayMs` after the
// line `after` has appeared on its stderr `times` times.
struct TimedSignal {
    std::string after;
    size_t times = 1;
    int delayMs = 0;
    int sig = SIGTERM;
    TempDir tmp;
    std::unique_ptr<App> app;
    std::string err;
    bool due = false, sent = false;
    Clock::time_point at;
};

// Sends each run its signal, all of them watched at once; returns once all are sent, or at most
// after 2 * kStartS.
void SendTimedSignals(std::vector<std::unique_ptr<TimedSignal>>& runs) {
    auto end = Clock::now() + std::chrono::duration<double>(2 * kStartS);
    for (bool waiting = true; waiting && Clock::now() < end;) {
        waiting = false;
        for (auto& rp : runs) {
            TimedSignal& r = *rp;
            if (r.sent) continue;
            waiting = true;
            ReadAvailable(r.app->err, r.err);
            if (!r.due && Count(r.err, r.after) >= r.times) {
                r.due = true;
                r.at = Clock::now() + std::chrono::milliseconds(r.delayMs);
            }
            if (r.due && Clock::now() >= r.at) {
                kill(r.app->pid, r.sig);
                r.sent = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

TEST(AppTest, ASignalWhileTheBoardResetsEndsTheRunAndLeavesNothing) {
    // A signal a few milliseconds after the board's reset has begun its restart ("starting again",
    // said once the restart is under way, before the run hands on its files and starts anew) comes
    // while the program starts again: it ends the run all the same, and everything the run made
    // goes, the run directory too. The last but one case ends the run once it has started again.
    // In the last, stdout is a pipe that is full from the start: the reset's flush of the console
    // waits for it (2 s), and the signal comes at the watchdog's line, before the restart says
    // anything. The runs go at once, each waiting for its own reset.
    struct Case {
        const char* after;
        size_t times;
        int delayMs;
        int sig;
        bool fullStdout;
    };
    const Case cases[] = {{"starting again", 1, 0, SIGTERM, false},  {"starting again", 1, 2, SIGTERM, false},
                          {"starting again", 1, 5, SIGINT, false},   {"starting again", 1, 10, SIGTERM, false},
                          {"starting again", 1, 20, SIGINT, false},  {"starting again", 1, 50, SIGTERM, false},
                          {"on a board reset", 2, 0, SIGINT, false}, {"watchdog expired", 1, 0, SIGTERM, true}};
    std::vector<std::unique_ptr<TimedSignal>> runs;
    std::vector<bool> full;
    for (const Case& c : cases) {
        runs.push_back(std::make_unique<TimedSignal>());
        TimedSignal& r = *runs.back();
        r.after = c.after;
        r.times = c.times;
        r.delayMs = c.delayMs;
        r.sig = c.sig;
        full.push_back(c.fullStdout);
        AppStart how;
        how.fullStdout = c.fullStdout;
        r.app = std::make_unique<App>(std::vector<std::string>{"--run-dir=" + r.tmp.path + "/run", "--hang-after=500"},
                                      how);
    }
    SendTimedSignals(runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        TimedSignal& r = *runs[i];
        const std::string which = "signal " + std::to_string(r.sig) + " " + std::to_string(r.delayMs) + " ms after \"" +
                                  r.after + "\" " + std::to_string(r.times) + "x" + (full[i] ? ", stdout full" : "");
        EXPECT_TRUE(r.sent) << which << "\n" << r.err;
        EXPECT_EQ(r.app->Wait(kEndS), 128 + r.sig) << which;
        App::ReadUntil(r.app->err, r.err, "\x01", 1);
        EXPECT_NE(r.err.find("starting again"), std::string::npos) << which << "\n" << r.err;
        EXPECT_FALSE(std::filesystem::exists(r.tmp.path + "/run")) << which << "\n" << r.err;
    }
}

// vex2_app on a pseudo-terminal of the test's own, as in an interactive shell: the terminal is its
// controlling terminal (stdin, stdout and stderr) and its process group is in the foreground.
struct AppOnTerminal {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;     // the test's own view of the terminal's settings
    std::string shown;  // what the terminal has shown

    explicit AppOnTerminal(const std::vector<std::string>& args) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        std::string name = ptsname(master);
        slave = open(name.c_str(), O_RDWR | O_NOCTTY);
        pid = fork();
        if (pid == 0) {
            setsid();
            int tty = open(name.c_str(), O_RDWR);  // becomes the controlling terminal
            for (int fd = 0; fd < 3; ++fd) dup2(tty, fd);
            ExecApp(args);
        }
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~AppOnTerminal() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(master);
        close(slave);
    }
    void Drain() {
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof(buf))) > 0) shown.append(buf, (size_t)n);
    }
    // Waits until the terminal has shown `text` since `from`.
    bool WaitShown(const std::string& text, size_t from, double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        for (Drain(); shown.find(text, from) == std::string::npos && Clock::now() < end; Drain()) {
            struct pollfd p = {master, POLLIN, 0};
            poll(&p, 1, 50);
        }
        return shown.find(text, from) != std::string::npos;
    }
    bool Canonical() {
        struct termios t;
        return tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }
    // Waits until the terminal is (or is no longer) in the program's raw mode.
    bool WaitCanonical(bool canonical, double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Canonical() != canonical && Clock::now() < end) {
            Drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Canonical() == canonical;
    }
};

std::vector<std::pair<uint32_t, int>> WaitLedChanges(AppOnTerminal& app, const std::string& trace, size_t n,
                                                     double seconds) {
    std::vector<std::pair<uint32_t, int>> led;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while ((led = LedChanges(trace)).size() < n && Clock::now() < end) {
        app.Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return led;
}

// The terminal passes the board's bytes as they are, so a line ends as the board's CR LF; the
// program's own lines on stderr, on the same terminal, end as CR LF too.
TEST(AppTest, OnATerminalLinesEndAsTheBoardSendsThem) {
    TempDir tmp;
    AppOnTerminal app(
        {"--on-reset=exit", "--run-dir=" + tmp.path + "/run", "--sci1=none", "--sci2=none", "--sci3=none"});
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(app.WaitShown(OnLine("Waiting for configuration...\n"), 0, 20)) << testboard::Escaped(app.shown);
    const std::string& start = app.shown;
    EXPECT_NE(start.find(OnLine(std::string("\n\n*** ") + AppSwVer::Name + " ***\nv" + AppSwVer::Version)),
              std::string::npos)
        << testboard::Escaped(start);
    EXPECT_NE(start.find("vex2_app: console (UART 0, 115200 8N1) on stdin/stdout (terminal in raw mode)\r\n"),
              std::string::npos)
        << testboard::Escaped(start);
    EXPECT_NE(start.find("vex2_app: serial line 3 (UART 3): not connected\r\n"), std::string::npos)
        << testboard::Escaped(start);
    EXPECT_EQ(start.find("\r\r"), std::string::npos) << testboard::Escaped(start);
    const size_t mark = app.shown.size();
    ASSERT_EQ(write(app.master, " ", 1), 1);  // a first space acts as ESC: the main menu
    ASSERT_TRUE(app.WaitShown(kMain, mark, 10)) << testboard::Escaped(app.shown.substr(mark));
    EXPECT_EQ(app.shown.substr(mark), kMain);

    // The line the program writes as it ends ends as CR LF too.
    const size_t ending = app.shown.size();
    kill(app.pid, SIGTERM);
    ASSERT_TRUE(app.WaitShown("board time slipped", ending, kEndS)) << testboard::Escaped(app.shown.substr(ending));
    const size_t slipped = app.shown.find("board time slipped", ending);
    ASSERT_TRUE(app.WaitShown("\n", slipped, kEndS)) << testboard::Escaped(app.shown.substr(ending));
    const std::string line = app.shown.substr(slipped, app.shown.find('\n', slipped) + 1 - slipped);
    EXPECT_EQ(line.substr(line.size() - 19), " behind wall time\r\n") << testboard::Escaped(line);
}

TEST(AppTest, CtrlZRestoresTheTerminalAndHaltsTheBoardUntilFg) {
    TempDir tmp;
    const std::string& dir = tmp.path;
    AppOnTerminal app({"--on-reset=exit", "--run-dir=" + dir + "/run", "--gpio-trace=" + dir + "/trace"});
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(app.WaitCanonical(false, kStartS)) << "raw while it runs in the foreground";
    ASSERT_GE(WaitLedChanges(app, dir + "/trace", 2, kStartS).size(), 2u);

    kill(app.pid, SIGTSTP);  // what the terminal sends on Ctrl-Z
    int status = 0;
    ASSERT_EQ(waitpid(app.pid, &status, WUNTRACED), app.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    EXPECT_TRUE(app.Canonical()) << "the shell gets its terminal back";
    size_t seen = LedChanges(dir + "/trace").size();
    std::this_thread::sleep_for(std::chrono::seconds(4));

    kill(app.pid, SIGCONT);  // fg
    EXPECT_TRUE(app.WaitCanonical(false, kEndS)) << "raw again";
    auto led = WaitLedChanges(app, dir + "/trace", seen + 2, kStartS);
    ASSERT_GE(led.size(), seen + 2);
    // The board went on where it stopped: the period across the stop is a second and some delay of
    // a loaded host; had the board's time gone on, it would be at least the 4 s of the stop.
    ExpectLedEverySecond(led, 1);
    EXPECT_LT(led[seen].first - led[seen - 1].first, 4000u);
    EXPECT_EQ(waitpid(app.pid, &status, WNOHANG), 0) << "no watchdog reset";
}

// ---- what only the program's own restart hands on ----

// Records of the form an earlier vex2_app read from VEX2_RUN_FILES at every start, as a caller that
// forges them would write them: "d FD DEV INO ROLE;" and "f DIR OUTPUT KEPT DEV INO TYPE NAME TARGET;",
// names and targets in hexadecimal ("-" empty).
struct Forged {
    static std::string Hex(const std::string& bytes) {
        static const char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
        return out;
    }
    static struct stat Of(int fd) {
        struct stat st {};
        fstat(fd, &st);
        return st;
    }
    static struct stat At(const std::string& path) {
        struct stat st {};
        lstat(path.c_str(), &st);
        return st;
    }
    static std::string Dir(const std::string& fd, const struct stat& st, const std::string& role) {
        return "d " + fd + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + role + ";";
    }
    static std::string Dir(int fd, const std::string& role = "-") {
        return Dir(std::to_string(fd), Of(fd), role);
    }
    static std::string File(const std::string& dir, const std::string& kept, const struct stat& st,
                            const std::string& name, const std::string& rest = "") {
        return "f " + dir + " 0 " + kept + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
               std::to_string(st.st_mode & S_IFMT) + " " + name + " -" + rest + ";";
    }
    static std::string File(int dir, const std::string& kept, const struct stat& st, const std::string& name) {
        return File(std::to_string(dir), kept, st, name);
    }
};

TEST(AppTest, AHandOverThatTheProgramsRestartDidNotMakeIsAnOrdinaryStart) {
    // A caller passes the program descriptors of two directories of its own, "inner" and "outside"
    // (the user's files "victim" and "\xff" in it), and sets variables that tell a restarted run
    // what to take over and remove at its end: the records an earlier vex2_app believed at every
    // start, and a hand-over the program's restart did not make. Each start is an ordinary one: its
    // run directory and files where --run-dir says, stdout and stderr its own, and at its end
    // nothing of the user's gone.
    struct Case {
        const char* what;
        // The variables, made in the program's process before its exec (stdout and stderr in
        // place); `dir` the test's directory, `inner` and `outside` the descriptors passed.
        std::function<std::vector<std::string>(const std::string& dir, int inner, int outside)> vars;
        const char* said = nullptr;  // a line the program says about it
    };
    using F = Forged;
    const auto runFiles = [](const std::string& records) { return std::vector<std::string>{"VEX2_RUN_FILES=" + records}; };
    const Case cases[] = {
        {"a name that leaves its directory",
         [&](const std::string& dir, int inner, int) {
             return runFiles(F::Dir(inner) + F::File(inner, "-1", F::At(dir + "/outside/victim"), F::Hex("../outside/victim")));
         }},
        {"a file of the user's in a directory passed",
         [&](const std::string& dir, int, int outside) {
             return runFiles(F::Dir(outside) + F::File(outside, "-1", F::At(dir + "/outside/victim"), F::Hex("victim")));
         }},
        {"a directory passed as the run directory",
         [&](const std::string&, int, int outside) { return runFiles(F::Dir(outside, "r")); }},
        {"stderr kept on a file that is not there",
         [&](const std::string&, int inner, int) { return runFiles(F::Dir(inner) + F::File(inner, "2", F::Of(2), F::Hex("gone"))); }},
        {"stdout kept on a file that is not there",
         [&](const std::string&, int inner, int) { return runFiles(F::Dir(inner) + F::File(inner, "1", F::Of(1), F::Hex("gone"))); }},
        {"the run directory's descriptor kept on a file that is not there",
         [&](const std::string&, int, int outside) {
             return runFiles(F::Dir(outside, "r") +
                             F::File(outside, std::to_string(outside), F::Of(outside), F::Hex("gone")));
         }},
        {"one directory twice",
         [&](const std::string& dir, int, int outside) {
             return runFiles(F::Dir(outside) + F::Dir(outside) +
                             F::File(outside, "-1", F::At(dir + "/outside/victim"), F::Hex("victim")));
         }},
        {"text after a record",
         [&](const std::string& dir, int, int outside) {
             return runFiles(F::Dir(outside) + F::File(std::to_string(outside), "-1", F::At(dir + "/outside/victim"),
                                                       F::Hex("victim"), " and more"));
         }},
        {"numbers with signs",
         [&](const std::string& dir, int, int outside) {
             const std::string fd = "+" + std::to_string(outside);
             return runFiles(F::Dir(fd, F::Of(outside), "-") +
                             F::File(fd, "-1", F::At(dir + "/outside/victim"), F::Hex("victim")));
         }},
        {"a role that is no role",
         [&](const std::string& dir, int, int outside) {
             return runFiles(F::Dir(outside, "x") + F::File(outside, "-1", F::At(dir + "/outside/victim"), F::Hex("victim")));
         }},
        {"a hexadecimal byte with a sign",
         [&](const std::string& dir, int, int outside) {
             return runFiles(F::Dir(outside) + F::File(outside, "-1", F::At(dir + "/outside/\xff"), "-1"));
         }},
        {"an empty name", [&](const std::string&, int, int outside) {
             return runFiles(F::Dir(outside) + F::File(outside, "-1", F::Of(outside), "-"));
         }},
        {"the name .", [&](const std::string&, int, int outside) {
             return runFiles(F::Dir(outside) + F::File(outside, "-1", F::Of(outside), F::Hex(".")));
         }},
        {"the name ..", [&](const std::string& dir, int, int outside) {
             return runFiles(F::Dir(outside) + F::File(outside, "-1", F::At(dir), F::Hex("..")));
         }},
        {"a restart's mark and a serial line's descriptor",
         [&](const std::string&, int, int outside) {
             return std::vector<std::string>{"VEX2_RESTARTED=1", "VEX2_SCI1_FD=" + std::to_string(outside)};
         }},
        {"a hand-over in a file of the caller's",
         [&](const std::string& dir, int, int outside) {
             const int fd = open((dir + "/inner/../handed").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
             const std::string text = "vex2_app hand-over\npid " + std::to_string(getpid()) + "\nd " + std::to_string(outside) +
                                      " " + std::to_string(F::Of(outside).st_dev) + " " +
                                      std::to_string(F::Of(outside).st_ino) + " -\nend\n";
             if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) _exit(126);
             return std::vector<std::string>{"VEX2_HAND_OVER=" + std::to_string(fd)};
         },
         "vex2_app: VEX2_HAND_OVER is not this program's hand-over (not a hand-over): an ordinary start"},
        {"a sealed hand-over made for another process",
         [&](const std::string&, int, int outside) {
             const int fd = memfd_create("vex2_app hand-over", MFD_ALLOW_SEALING);
             const std::string text = "vex2_app hand-over\npid " + std::to_string(getppid()) + "\nd " +
                                      std::to_string(outside) + " " + std::to_string(F::Of(outside).st_dev) + " " +
                                      std::to_string(F::Of(outside).st_ino) + " r\nend\n";
             if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) _exit(126);
             fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
             return std::vector<std::string>{"VEX2_HAND_OVER=" + std::to_string(fd)};
         },
         "vex2_app: VEX2_HAND_OVER is not this program's hand-over (made for another process): an ordinary start"},
        {"stderr as the hand-over", [](const std::string&, int, int) { return std::vector<std::string>{"VEX2_HAND_OVER=2"}; },
         "vex2_app: VEX2_HAND_OVER is not this program's hand-over (a standard descriptor): an ordinary start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string& dir = tmp.path;
        const std::string run = dir + "/run";
        ASSERT_EQ(mkdir((dir + "/inner").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/outside").c_str(), 0700), 0);
        WriteFile(dir + "/outside/victim", "the user's victim\n");
        WriteFile(dir + "/outside/\xff", "the user's other victim\n");
        // Passed open to the program, as a caller's descriptors are.
        const int inner = open((dir + "/inner").c_str(), O_PATH | O_DIRECTORY);
        const int outside = open((dir + "/outside").c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(inner, 3);
        ASSERT_GE(outside, 3);
        AppStart how;
        how.inChild = [&] {
            for (const std::string& v : c.vars(dir, inner, outside)) putenv(strdup(v.c_str()));
        };
        App app({"--on-reset=exit", "--run-dir=" + run, "--sci2=none", "--sci3=none"}, how);
        close(inner);
        close(outside);
        std::string err, out;
        EXPECT_TRUE(WaitStarted(app, err)) << err;
        App::ReadUntil(app.out, out, "Waiting for configuration...\r\n", kStartS);
        EXPECT_NE(out.find("Waiting for configuration...\r\n"), std::string::npos) << testboard::Escaped(out);
        EXPECT_NE(err.find("vex2_app: serial line 1 (UART 1): pty " + run + "/sci1 -> /dev/pts/"), std::string::npos) << err;
        if (c.said) {
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        }
        EXPECT_EQ(err.find("hand-over: a record"), std::string::npos) << err;
        EXPECT_TRUE(std::filesystem::exists(run + "/vex2_app.lock"));
        EXPECT_EQ(ReadFile(run + "/vex2_app.lock").find("vex2_app: "), std::string::npos);  // no stderr line in it
        EXPECT_EQ(Names(dir + "/outside"), (std::vector<std::string>{"victim", "\xff"}));
        kill(app.pid, SIGTERM);
        EXPECT_EQ(app.Wait(kEndS), 128 + SIGTERM);
        App::ReadUntil(app.err, err, "\x01", kEndS);
        EXPECT_NE(err.find("board time slipped"), std::string::npos) << err;  // stderr to the end
        EXPECT_FALSE(std::filesystem::exists(run)) << err;
        EXPECT_EQ(Names(dir + "/outside"), (std::vector<std::string>{"victim", "\xff"}));
        EXPECT_EQ(ReadFile(dir + "/outside/victim"), "the user's victim\n");
        EXPECT_EQ(ReadFile(dir + "/outside/\xff"), "the user's other victim\n");
        EXPECT_TRUE(std::filesystem::is_empty(dir + "/inner"));
    }
}

TEST(AppTest, TheCallersVariablesMakeNoRestartedRun) {
    // A caller's VEX2_RESTARTED=1 and a serial line's descriptor that is the terminal on stdin: the
    // start is an ordinary one. Its GPIO trace starts anew, --hang-after hangs the board (whose
    // watchdog resets it), the terminal is left as it was (blocking), and serial line 1 is a new
    // pseudo-terminal.
    TempDir tmp;
    const std::string& dir = tmp.path;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    WriteFile(dir + "/trace", "an earlier run's trace\n");
    AppStart how;
    how.stdinFd = terminal;
    how.env = {"VEX2_RESTARTED=1", "VEX2_SCI1_FD=0"};
    App app({"--run-dir=" + dir + "/run", "--gpio-trace=" + dir + "/trace", "--hang-after=500", "--sci2=none",
             "--sci3=none"},
            how);
    std::string err;
    EXPECT_TRUE(WaitStarted(app, err)) << err;
    EXPECT_NE(err.find("vex2_app: serial line 1 (UART 1): pty " + dir + "/run/sci1 -> /dev/pts/"), std::string::npos)
        << err;
    EXPECT_EQ(ReadFile(dir + "/trace").find("an earlier run's trace"), std::string::npos);
    App::ReadUntil(app.err, err, "starting again", 2 * kStartS);
    EXPECT_NE(err.find("board reset (watchdog expired): starting again"), std::string::npos) << err;
    kill(app.pid, SIGTERM);
    EXPECT_EQ(app.Wait(kEndS), 128 + SIGTERM);
    EXPECT_EQ(fcntl(terminal, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/run"));
    close(terminal);
    close(master);
}

// ---- the lock, the run directory and the end ----

TEST(AppTest, AFileOfTheUsersAtTheLocksNameIsRefusedAndStays) {
    // With no vex2_app running, the user has a file of their own at the lock's name: it is no lock
    // a run of the program left, and the start is refused as at any other run file's name, with
    // nothing touched (a link of the user's into /dev/pts at sci1 too).
    struct Case {
        const char* what;
        std::function<void(const std::string& lock)> make;
        std::function<void(const std::string& lock)> check;
    };
    const Case cases[] = {
        {"a file of the user's", [](const std::string& lock) { WriteFile(lock, "USER DATA"); },
         [](const std::string& lock) { EXPECT_EQ(ReadFile(lock), "USER DATA"); }},
        {"an empty file", [](const std::string& lock) { WriteFile(lock, ""); },
         [](const std::string& lock) { EXPECT_TRUE(std::filesystem::is_empty(lock)); }},
        {"a lock's text and more",
         [](const std::string& lock) { WriteFile(lock, "vex2_app lock; the run directory was there\nUSER DATA\n"); },
         [](const std::string& lock) {
             EXPECT_EQ(ReadFile(lock), "vex2_app lock; the run directory was there\nUSER DATA\n");
         }},
        {"a FIFO", [](const std::string& lock) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
         [](const std::string& lock) { EXPECT_TRUE(std::filesystem::is_fifo(lock)); }},
        {"a link", [](const std::string& lock) { ASSERT_EQ(symlink("notes", lock.c_str()), 0); },
         [](const std::string& lock) { EXPECT_TRUE(std::filesystem::is_symlink(lock)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string run = tmp.path + "/run";
        const std::string lock = run + "/vex2_app.lock";
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        WriteFile(run + "/notes", "the user's notes\n");
        ASSERT_EQ(symlink("/dev/pts/ptmx", (run + "/sci1").c_str()), 0);
        c.make(lock);
        std::string err;
        EXPECT_EQ(RunToEnd({"--on-reset=exit", "--run-dir=" + run}, err), 2) << err;
        EXPECT_EQ(err.find("vex2_app: --run-dir: " + lock +
                           " exists and is not a lock of vex2_app's; it is left alone: remove it or give another "
                           "--run-dir"),
                  0u)
            << err;
        c.check(lock);
        EXPECT_EQ(Names(run), (std::vector<std::string>{"notes", "sci1", "vex2_app.lock"}));
        EXPECT_EQ(ReadFile(run + "/notes"), "the user's notes\n");
        EXPECT_TRUE(std::filesystem::is_symlink(run + "/sci1"));
    }
}

TEST(AppTest, TheRunDirectoryOfAKilledRunGoesWithTheRunThatTakesItOver) {
    // A run killed with -9 leaves its run directory. The run that takes its lock over removes the
    // directory at its end when the killed run had made it, as that run would have; one the user
    // had made stays.
    for (bool userMadeIt : {false, true}) {
        SCOPED_TRACE(userMadeIt ? "made by the user" : "made by the killed run");
        TempDir tmp;
        const std::string run = tmp.path + "/run";
        if (userMadeIt) {
            ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        }
        {
            App killed({"--on-reset=exit", "--run-dir=" + run});
            std::string err;
            ASSERT_TRUE(WaitStarted(killed, err)) << err;
            kill(killed.pid, SIGKILL);
            EXPECT_EQ(killed.Wait(kEndS), 128 + SIGKILL);
        }
        ASSERT_TRUE(std::filesystem::exists(run + "/vex2_app.lock"));
        App next({"--on-reset=exit", "--run-dir=" + run});
        std::string err;
        ASSERT_TRUE(WaitStarted(next, err)) << err;
        kill(next.pid, SIGTERM);
        EXPECT_EQ(next.Wait(kEndS), 128 + SIGTERM);
        EXPECT_EQ(std::filesystem::exists(run), userMadeIt) << err;
        if (userMadeIt) {
            EXPECT_TRUE(std::filesystem::is_empty(run));
        }
    }
}

// Waits until process `pid` has stopped.
bool WaitStopped(pid_t pid, double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        int status;
        if (waitpid(pid, &status, WNOHANG | WUNTRACED) == pid) return WIFSTOPPED(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(AppTest, ACtrlZWhileTheBoardResetsStopsTheProgram) {
    // Ctrl-Z (SIGTSTP) just after the watchdog has expired, or as the restart makes its exec, comes
    // while the program starts again: it stops the program all the same (before the exec or in the
    // run after it), which goes on at SIGCONT. The runs go seven at once, each waiting for its own
    // reset.
    const std::pair<const char*, int> cases[] = {
        {"watchdog expired", 0}, {"starting again", 0}, {"starting again", 1}, {"watchdog expired", 5},
        {"starting again", 2},   {"starting again", 4}, {"starting again", 8}, {"watchdog expired", 10},
        {"starting again", 0},   {"starting again", 1}, {"starting again", 3}, {"watchdog expired", 20},
        {"starting again", 6},   {"starting again", 12}};
    constexpr size_t kAtOnce = 7;
    for (size_t from = 0; from < std::size(cases); from += kAtOnce) {
        std::vector<std::unique_ptr<TimedSignal>> runs;
        for (size_t i = from; i < std::min(from + kAtOnce, std::size(cases)); ++i) {
            runs.push_back(std::make_unique<TimedSignal>());
            TimedSignal& r = *runs.back();
            r.after = cases[i].first;
            r.delayMs = cases[i].second;
            r.sig = SIGTSTP;
            r.app = std::make_unique<App>(std::vector<std::string>{"--run-dir=" + r.tmp.path + "/run", "--hang-after=500"});
        }
        SendTimedSignals(runs);
        for (auto& rp : runs) {
            TimedSignal& r = *rp;
            SCOPED_TRACE(std::to_string(r.delayMs) + " ms after \"" + r.after + "\"");
            EXPECT_TRUE(r.sent) << r.err;
            EXPECT_TRUE(WaitStopped(r.app->pid, kStartS)) << r.err;
            kill(r.app->pid, SIGCONT);
        }
        for (auto& rp : runs) {
            TimedSignal& r = *rp;
            SCOPED_TRACE(std::to_string(r.delayMs) + " ms after \"" + r.after + "\"");
            auto by = Clock::now() + std::chrono::duration<double>(kStartS);
            while (Count(r.err, "on a board reset") < 2 && Clock::now() < by) App::ReadUntil(r.app->err, r.err, "\x01", 0.1);
            EXPECT_EQ(Count(r.err, "on a board reset"), 2u) << r.err;  // started again, and goes on
            kill(r.app->pid, SIGTERM);
            EXPECT_EQ(r.app->Wait(kEndS), 128 + SIGTERM);
            EXPECT_FALSE(std::filesystem::exists(r.tmp.path + "/run"));
        }
    }
}

TEST(AppTest, ARunFileSwappedWithAUsersFileAsTheRunEndsLeavesTheUsersFile) {
    // While the run ends, the user swaps each of its links and sockets with a file of their own, over
    // and over, each swap one step (the run's file aside and the user's in, then back). The end
    // removes only what is the run's when it removes it: no file of the user's is ever lost. Runs
    // go two at a time.
    const char* const kNames[] = {"sci1", "sci2", "sci3", "spi1", "spi2"};
    constexpr int kEnds = 40;
    const auto swap = [](const std::string& a, const std::string& b) {
        syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2u /* RENAME_EXCHANGE */);
    };
    int lost = 0;
    for (int end = 0; end < kEnds; end += 2) {
        struct Run {
            TempDir tmp;
            std::unique_ptr<App> app;
            std::vector<int> mine;  // the user's files, held open
        };
        Run runs[2];
        for (Run& r : runs) r.app = std::make_unique<App>(std::vector<std::string>{"--on-reset=exit", "--run-dir=" + r.tmp.path + "/run"});
        std::atomic<bool> stop{false};
        std::vector<std::thread> swappers;
        for (Run& r : runs) {
            std::string err;
            ASSERT_TRUE(WaitStarted(*r.app, err)) << err;
            for (const char* name : kNames) {
                const std::string mine = r.tmp.path + "/mine-" + name;
                WriteFile(mine, std::string("the user's ") + name);
                r.mine.push_back(open(mine.c_str(), O_RDONLY));
                const std::string at = r.tmp.path + "/run/" + name;
                swappers.emplace_back([&stop, swap, mine, at] {
                    while (!stop.load()) swap(at, mine);
                });
            }
        }
        for (Run& r : runs) kill(r.app->pid, SIGTERM);
        for (Run& r : runs) EXPECT_EQ(r.app->Wait(kEndS), 128 + SIGTERM);
        stop = true;
        for (std::thread& t : swappers) t.join();
        for (Run& r : runs) {
            for (size_t i = 0; i < r.mine.size(); ++i) {
                struct stat st;
                ASSERT_EQ(fstat(r.mine[i], &st), 0);
                char text[64] = {};
                EXPECT_GT(pread(r.mine[i], text, sizeof(text) - 1, 0), 0);
                EXPECT_EQ(std::string(text), std::string("the user's ") + kNames[i]);
                if (st.st_nlink == 0) ++lost;
                close(r.mine[i]);
            }
        }
    }
    EXPECT_EQ(lost, 0) << "of the user's files in " << kEnds << " ends";
}

}  // namespace
