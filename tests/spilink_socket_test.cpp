// End to end: vex2_app's SPI link sockets, with a host program as the SPI master.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "console_app.h"
#include "dured_peer.h"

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
            VEX2_APP_PATH, std::vector<std::string>{"--run-dir=" + dir_ + "/run", "--spi1=" + link1_,
                                                    "--sci1=none", "--sci2=none", "--sci3=none", "--on-reset=exit"});
        ASSERT_TRUE(app_->Started());
    }
    void TearDown() override {
        app_.reset();
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }

    // Clocks filler until the gateway answers with its own filler: its SPI driver is set up.
    static bool WaitLive(dured::Peer& p) {
        for (int i = 0; i < 500; ++i) {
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
    dured::Peer p1, p2;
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
    for (dured::Peer* p : {&p1, &p2}) {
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
        EXPECT_TRUE(p->decoder.messages.empty());
    }
}

TEST_F(SpiLinkSocketTest, KeepaliveAboutEverySecond) {
    dured::Peer p;
    ASSERT_TRUE(p.Connect(link1_));
    ASSERT_TRUE(WaitLive(p));
    std::vector<double> at;
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(4500)) {
        int before = p.decoder.keepalives;
        ASSERT_EQ(p.Idle(64).size(), 64u);
        if (p.decoder.keepalives > before) {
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

// A host that writes without a pause keeps the board's interrupt as busy as it can be: the board's
// tasks must still run, so its keepalives keep coming and the watchdog stays fed.
TEST_F(SpiLinkSocketTest, AHostClockingWithoutPauseDoesNotStallTheBoard) {
    dured::Peer p;
    ASSERT_TRUE(p.Connect(link1_));
    ASSERT_TRUE(WaitLive(p));
    timeval limit = {10, 0};  // no read waits longer than this
    setsockopt(p.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const Bytes filler(65536, 0xFF);
        while (!stop.load()) {
            if (send(p.fd(), filler.data(), filler.size(), MSG_NOSIGNAL) < 0) break;
        }
    });
    std::vector<double> at;
    Bytes in(65536);
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    bool readOk = true;
    while (elapsed() < 3.5 && readOk) {
        ssize_t n = read(p.fd(), in.data(), in.size());
        readOk = n > 0;
        int before = p.decoder.keepalives;
        if (readOk) p.decoder.Feed(in.data(), (size_t)n);
        if (p.decoder.keepalives > before) at.push_back(elapsed());
    }
    stop = true;
    shutdown(p.fd(), SHUT_WR);  // the answers to what was written come, then the gateway's end closes
    while (read(p.fd(), in.data(), in.size()) > 0) {
    }
    writer.join();
    EXPECT_TRUE(readOk);
    ASSERT_GE(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i] - at[i - 1], 1.5) << i;
}

TEST_F(SpiLinkSocketTest, OneHostAtATimeAndAHostMayComeBack) {
    dured::Peer first;
    ASSERT_TRUE(first.Connect(link1_));
    ASSERT_TRUE(WaitLive(first));

    // A second host is accepted and closed at once.
    dured::Peer second;
    ASSERT_TRUE(second.Connect(link1_));
    uint8_t b = 0xFF;
    (void)send(second.fd(), &b, 1, MSG_NOSIGNAL);
    uint8_t got;
    EXPECT_LE(read(second.fd(), &got, 1), 0);
    second.Close();
    EXPECT_EQ(first.Idle(10).size(), 10u);

    // The first leaves; the next one is served.
    first.Close();
    dured::Peer again;
    ASSERT_TRUE(again.Connect(link1_));
    Bytes in = again.Idle(100);
    ASSERT_EQ(in.size(), 100u);
    EXPECT_EQ(in[50], 0x16);
}

}  // namespace
