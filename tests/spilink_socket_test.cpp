// End to end: vex2_app's SPI link sockets, with a host program as the SPI master.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "console_app.h"
#include "hostproto/spi_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SpiLinkSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string base = std::string(tmp ? tmp : "/tmp") + "/spilink_socket_XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir_ = base;
        link1_ = dir_ + "/links/one";
        link2_ = dir_ + "/run/spi2";  // the default under the run directory
        app_ = std::make_unique<ConsoleApp>(
            VEX2_APP_PATH, std::vector<std::string>{"--run-dir=" + dir_ + "/run", "--spi1=" + link1_, "--sci1=none",
                                                    "--sci2=none", "--sci3=none", "--on-reset=exit"});
        ASSERT_TRUE(app_->Started());
    }
    void TearDown() override {
        app_.reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }

    // Clocks filler until the gateway answers with its own filler: its SPI driver is set up. The
    // bound is generous, for a loaded machine and for qemu-user.
    static bool WaitLive(dured::SpiHost& p) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            Bytes in = p.Idle(8);
            if (in.empty()) return false;
            if (in.back() == 0x16) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string dir_, link1_, link2_;
    std::unique_ptr<ConsoleApp> app_;
};

TEST_F(SpiLinkSocketTest, SocketsAreOwnerOnlyAndAnswerEveryByte) {
    dured::SpiHost p1, p2;
    ASSERT_TRUE(p1.Connect(link1_));
    ASSERT_TRUE(p2.Connect(link2_));
    for (const std::string& path : {link1_, link2_}) {
        SCOPED_TRACE(path);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string parent = path.substr(0, path.find_last_of('/'));
        ASSERT_EQ(lstat(parent.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Idle filler on both links: one answer per byte; nothing but filler and keepalives.
    for (dured::SpiHost* p : {&p1, &p2}) {
        ASSERT_TRUE(WaitLive(*p));
        Bytes in = p->Idle(3000);
        ASSERT_EQ(in.size(), 3000u);
        size_t other = 0;
        for (size_t i = 1; i < in.size(); ++i) {
            if (in[i] != 0x16 && !(in[i] == 0x10 && i + 1 < in.size() && in[i + 1] == 0x06) &&
                !(in[i] == 0x06 && in[i - 1] == 0x10)) {
                ++other;
            }
        }
        EXPECT_EQ(other, 0u);
        EXPECT_TRUE(p->Messages().empty());
    }
}

TEST_F(SpiLinkSocketTest, KeepaliveAboutEverySecond) {
    dured::SpiHost p;
    ASSERT_TRUE(p.Connect(link1_));
    ASSERT_TRUE(WaitLive(p));
    std::vector<double> at;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(4500)) {
        int before = p.Keepalives();
        ASSERT_EQ(p.Idle(64).size(), 64u);
        if (p.Keepalives() > before) {
            at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GT(at[i] - at[i - 1], 0.8) << i;
        EXPECT_LT(at[i] - at[i - 1], 1.5) << i;
    }
}

// Both hosts write frames without a pause: the links run no faster than their line rate, and the
// board's tasks keep their timing, so keepalives keep coming on both links.
TEST_F(SpiLinkSocketTest, BothLinksFloodedThroughTheSockets) {
    dured::SpiHost peers[2];
    ASSERT_TRUE(peers[0].Connect(link1_));
    ASSERT_TRUE(peers[1].Connect(link2_));
    for (dured::SpiHost& p : peers) ASSERT_TRUE(WaitLive(p));
    Bytes unit = dured::Frame(dured::Message{5000, 0x0A000002, 2010, 0x0A500001, Bytes(200, 0x41)});
    unit.resize(512, 0xFF);
    Bytes stream;
    for (int i = 0; i < 128; ++i) stream.insert(stream.end(), unit.begin(), unit.end());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (dured::SpiHost& p : peers) {
        timeval limit = {10, 0};  // no read waits longer than this
        setsockopt(p.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        writers.emplace_back([&stop, &stream, fd = p.fd()] {
            while (!stop.load()) {
                if (send(fd, stream.data(), stream.size(), MSG_NOSIGNAL) < 0) break;
            }
        });
    }
    std::vector<double> at[2];
    uint64_t bytes[2] = {0, 0};
    dured::Decoder decoders[2];
    std::vector<std::thread> readers;
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [t0] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            Bytes in(65536);
            while (elapsed() < 6.0) {
                ssize_t n = read(peers[i].fd(), in.data(), in.size());
                if (n <= 0) break;
                bytes[i] += (uint64_t)n;
                int before = decoders[i].keepalives;
                decoders[i].Feed(in.data(), (size_t)n);
                if (decoders[i].keepalives > before) at[i].push_back(elapsed());
            }
        });
    }
    for (auto& r : readers) r.join();
    double seconds = elapsed();
    stop = true;
    // The hosts leave with bytes unanswered (shut down first: a close would wait for the writers'
    // blocked sends), and their unanswered bytes go with them.
    for (dured::SpiHost& p : peers) shutdown(p.fd(), SHUT_RDWR);
    for (auto& w : writers) w.join();
    for (dured::SpiHost& p : peers) p.Close();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        std::string times;
        for (double t : at[i]) times += " " + std::to_string(t);
        ASSERT_GE(at[i].size(), 3u) << times;
        // About a second apart; a loaded machine may hold a process off for a while, which the
        // virtual-time flood test does not allow for.
        for (size_t k = 1; k < at[i].size(); ++k) EXPECT_LT(at[i][k] - at[i][k - 1], 3.0) << k << times;
        // Never faster than the line (slower where the host machine cannot keep up).
        EXPECT_LE((double)bytes[i] / seconds, 1.02 * 9216000 / 8);
        // Nothing but the status messages of the link's group, one at each link-up.
        for (const dured::Message& m : decoders[i].messages) {
            EXPECT_EQ(m.destPort, 1024);
            EXPECT_EQ(m.text.size(), 42u);
        }
    }
    // The next host is served at once.
    dured::SpiHost again;
    ASSERT_TRUE(again.Connect(link1_));
    EXPECT_EQ(again.Idle(100).size(), 100u);
}

// A host that writes and waits for its answers, as a kernel SPI master does, gets them about one
// line time later (the bound leaves room for a loaded machine and a sanitizer build).
TEST_F(SpiLinkSocketTest, SynchronousTransfersComeBackAboutALineTimeLater) {
    dured::SpiHost p;
    ASSERT_TRUE(p.Connect(link1_));
    ASSERT_TRUE(WaitLive(p));
    for (size_t n : {1u, 16u}) {
        SCOPED_TRACE(n);
        std::vector<double> ms;
        for (int i = 0; i < 40; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            ASSERT_EQ(p.Idle(n).size(), n);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        double lineMs = (double)n * 8 / 9216.0;
        EXPECT_GE(ms.front(), lineMs * 0.95);
        // The best of them shows the path's own cost; a loaded machine delays many of the rest, and
        // a sanitizer build may run the link at a fraction of its rate.
        EXPECT_LT(ms.front(), 2.0);
        EXPECT_LT(ms[ms.size() / 2], 20.0);
    }
}

// A host that writes far more than the sockets hold before it reads anything: the link holds it
// back, and once it reads it gets exactly one answer per byte, no sooner than the line allows,
// then the end of the stream, since it shut down its writing.
TEST_F(SpiLinkSocketTest, AHostThatReadsLateGetsEveryAnswerThenTheEnd) {
    dured::SpiHost p;
    ASSERT_TRUE(p.Connect(link1_));
    ASSERT_TRUE(WaitLive(p));
    timeval limit = {60, 0};  // no read waits longer than this
    setsockopt(p.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    constexpr size_t kTotal = 1 << 20, kPiece = 4096;
    std::atomic<size_t> sent{0};
    auto t0 = std::chrono::steady_clock::now();
    std::thread writer([&] {
        Bytes out(kPiece, 0xFF);
        while (sent.load() < kTotal) {
            if (send(p.fd(), out.data(), kPiece, MSG_NOSIGNAL) != (ssize_t)kPiece) return;
            sent += kPiece;
        }
        shutdown(p.fd(), SHUT_WR);
    });
    // Far more than the module's queue holds: the gateway's answers wait on the host's socket.
    const auto end = t0 + std::chrono::seconds(60);
    while (sent.load() < 300 * 1024 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Bytes in(65536);
    size_t answers = 0, other = 0;
    ssize_t n;
    while ((n = read(p.fd(), in.data(), in.size())) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            other += in[(size_t)i] != 0x16 && in[(size_t)i] != 0x10 && in[(size_t)i] != 0x06;
        answers += (size_t)n;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    writer.join();
    EXPECT_EQ(n, 0) << "the stream ends, not times out";
    EXPECT_EQ(sent.load(), kTotal);
    EXPECT_EQ(answers, kTotal);
    EXPECT_EQ(other, 0u);
    EXPECT_GE(seconds, (double)kTotal * 8 / 9216000);
}

// A host that leaves with answers unread is gone at once: a host connecting right after it is
// served, not refused as a second host.
TEST_F(SpiLinkSocketTest, AHostThatLeavesWithAnswersUnreadMakesWayAtOnce) {
    {
        dured::SpiHost first;  // the gateway's driver is set up
        ASSERT_TRUE(first.Connect(link1_));
        ASSERT_TRUE(WaitLive(first));
    }
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        dured::SpiHost leaving;
        ASSERT_TRUE(leaving.Connect(link1_));
        Bytes filler(i % 2 ? 20000 : 300, 0xFF);
        ASSERT_EQ(send(leaving.fd(), filler.data(), filler.size(), MSG_NOSIGNAL), (ssize_t)filler.size());
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        leaving.Close();
        dured::SpiHost next;
        ASSERT_TRUE(next.Connect(link1_));
        Bytes in = next.Idle(64);
        ASSERT_EQ(in.size(), 64u);
        // Only the next host's own answers: filler and keepalives, one per byte it wrote.
        for (size_t k = 1; k < in.size(); ++k) {
            EXPECT_TRUE(in[k] == 0x16 || in[k] == 0x10 || in[k] == 0x06) << k;
        }
    }
}

TEST_F(SpiLinkSocketTest, OneHostAtATimeAndAHostMayComeBack) {
    dured::SpiHost first;
    ASSERT_TRUE(first.Connect(link1_));
    ASSERT_TRUE(WaitLive(first));

    // A second host is accepted and closed at once.
    dured::SpiHost second;
    ASSERT_TRUE(second.Connect(link1_));
    uint8_t b = 0xFF;
    (void)send(second.fd(), &b, 1, MSG_NOSIGNAL);
    uint8_t got;
    EXPECT_LE(read(second.fd(), &got, 1), 0);
    second.Close();
    EXPECT_EQ(first.Idle(10).size(), 10u);

    // The first leaves; the next one is served.
    first.Close();
    dured::SpiHost again;
    ASSERT_TRUE(again.Connect(link1_));
    Bytes in = again.Idle(100);
    ASSERT_EQ(in.size(), 100u);
    EXPECT_EQ(in[50], 0x16);
}

// The scheduling policy of each named thread of process `pid`.
std::map<std::string, int> Policies(pid_t pid) {
    std::map<std::string, int> out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string name;
        std::getline(std::ifstream(task + "/" + e->d_name + "/comm"), name);
        out[name] = sched_getscheduler((pid_t)std::atoi(e->d_name));
    }
    closedir(d);
    return out;
}

// The policies of vex2_app's threads once its board thread and both links' threads run.
std::map<std::string, int> PoliciesOnceRunning(pid_t pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::map<std::string, int> p;
    while (std::chrono::steady_clock::now() < end) {
        p = Policies(pid);
        if (p.count("spi2-link") && p.count("spi1-link") && p.count("board")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
}

// Where the process may, the board's CPU and the links' threads run at a real-time priority, and
// --board-priority=normal leaves every thread where it was started.
TEST_F(SpiLinkSocketTest, TheBoardAndItsLinksRunAtARealTimePriorityUnlessToldNot) {
    if (sched_getscheduler(0) != SCHED_OTHER) GTEST_SKIP() << "this test runs at a priority of its own";
    std::map<std::string, int> p = PoliciesOnceRunning(app_->Pid());
    ASSERT_TRUE(p.count("board") && p.count("spi1-link") && p.count("spi2-link"));
    sched_param sp{};
    sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const bool may = sched_setscheduler(0, SCHED_FIFO, &sp) == 0;  // may this user?
    if (may) {
        sp.sched_priority = 0;
        sched_setscheduler(0, SCHED_OTHER, &sp);
    }
    const int raised = may ? SCHED_FIFO : SCHED_OTHER;
    EXPECT_EQ(p["board"], raised);
    EXPECT_EQ(p["spi1-link"], raised);
    EXPECT_EQ(p["spi2-link"], raised);

    app_.reset();
    app_ = std::make_unique<ConsoleApp>(
        VEX2_APP_PATH, std::vector<std::string>{"--run-dir=" + dir_ + "/run", "--spi1=" + link1_, "--sci1=none",
                                                "--sci2=none", "--sci3=none", "--on-reset=exit",
                                                "--board-priority=normal"});
    ASSERT_TRUE(app_->Started());
    p = PoliciesOnceRunning(app_->Pid());
    ASSERT_TRUE(p.count("board") && p.count("spi1-link") && p.count("spi2-link"));
    for (const auto& [name, policy] : p) EXPECT_EQ(policy, SCHED_OTHER) << name;
}

}  // namespace
