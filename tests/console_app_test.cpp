// End to end: vex2_app's console on its stdin and stdout, the banner and the menu pages.
#include <gtest/gtest.h>

#include "board_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "console_app.h"
#include "console_text.h"
#include "hostproto/spi_host.h"
#include "versionapl.h"

namespace {

// Bounds of the waits: generous, for a loaded machine and for qemu-user; a passing test waits only
// as long as the gateway takes.
constexpr int kStartMs = 60000;
constexpr int kAnswerMs = 30000;

const std::string kBanner = OnLine(std::string("\n\n*** ") + AppSwVer::Name + " ***\nv" + AppSwVer::Version + " " +
                                   AppSwVer::Date + "\n" + AppSwVer::Copyright + "\n\n");
const std::string kStartLines = OnLine("2 Ethernet interfaces detected: eth0 eth1\nWaiting for configuration...\n");
// The network stack's address line goes straight to UART 0 from its own task and may land inside
// the other lines, even inside a word.
const std::string kHookLine = OnLine("Network Added: If-1:0.0.0.0\n");

// Waits until the start-up has printed everything it prints before any key: the banner, the
// discovery line, the router's first line and the stack's address line somewhere among them,
// told by their line ends.
bool WaitForStartUp(ConsoleApp& app) {
    auto ends = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    const auto all = ends(kBanner) + ends(kStartLines) + ends(kHookLine);
    return app.WaitUntil(
        [&](const std::string& out) {
            return ends(out) >= all && out.find(OnLine("Waiting for configuration...\n")) != std::string::npos;
        },
        kStartMs);
}

// Types `keys` and expects exactly `shown` in answer. The answer is taken as soon as it is in:
// whatever a step prints beyond it lands in the next step's answer, where it fails that step.
void ExpectShown(ConsoleApp& app, const std::string& keys, const std::string& shown) {
    app.Mark();
    app.Type(keys);
    EXPECT_TRUE(app.WaitFor(shown, kAnswerMs)) << "keys \"" << keys << "\": " << testboard::Escaped(app.Output());
    EXPECT_EQ(app.Output(), shown) << "keys \"" << keys << "\"";
}

class ConsoleAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/console_app_XXXXXX";
        const char* dir = mkdtemp(tmpl);
        ASSERT_NE(dir, nullptr);
        runDir = dir;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + runDir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << runDir;
    }
    std::string runDir;
};

TEST_F(ConsoleAppTest, BannerThenPagesByKeys) {
    ConsoleApp app(VEX2_APP_PATH,
                   {"--on-reset=exit", "--run-dir=" + runDir, "--sci1=none", "--sci2=none", "--sci3=none"});
    ASSERT_TRUE(app.Started());

    ASSERT_TRUE(WaitForStartUp(app)) << "console output: " << app.Output() << "\nstderr: " << app.Stderr();
    EXPECT_EQ(app.Output().size(), kBanner.size() + kStartLines.size() + kHookLine.size());
    EXPECT_TRUE(testboard::ConsoleWithInterleaved(app.Output(), kBanner + kStartLines, kHookLine))
        << "nothing but the banner and the start-up lines before the first key: " << testboard::Escaped(app.Output());

    const std::string esc(1, '\x1b');
    struct Step {
        std::string keys;
        std::string shown;
    };
    const Step steps[] = {
        {" ", kMain},  // a first space acts as ESC
        {"7", kOther},
        {"x", kMain},
        {"3", kEth},
        {"q", kEth},
        {" ", kEth},  // repeats the unknown key, which shows the page again
        {esc, kMain},
        {"8", kMain},  // unknown keys show the page again
        {"X", kMain},
        {"x", kMain},  // x on the main page stays there
        {"2", kConfig},
        {"q", kConfig},
        {"x", kMain},
        {"4", kSci},
        {esc, kMain},
        {"5", kSpi},
        {"x", kMain},
        {"6", kRouter},
        {esc + " ", kMain + kMain},                  // a space after ESC repeats ESC
        {"7x6x", kOther + kMain + kRouter + kMain},  // keys typed at once are taken in order
    };
    for (const Step& s : steps) {
        ExpectShown(app, s.keys, s.shown);
    }
    // Anything printed late by the last step would come before the answer to one more key.
    ExpectShown(app, esc, kMain);
}

// The figures behind the keys are those of the running gateway: a host that comes up on SPI link 1
// and sends a message shows on the SPI page with the status message sent at link-up, and the
// router, still waiting for configuration, has given the message's BD back to the pool. The reboot
// key ends in the fatal line and a board reset.
TEST_F(ConsoleAppTest, PagesShowLiveFiguresAndTheRebootKeyResets) {
    ConsoleApp app(VEX2_APP_PATH,
                   {"--on-reset=exit", "--run-dir=" + runDir, "--sci1=none", "--sci2=none", "--sci3=none"});
    ASSERT_TRUE(app.Started());
    ASSERT_TRUE(WaitForStartUp(app)) << app.Output() << app.Stderr();

    struct Step {
        std::string keys;
        std::string shown;
    };
    auto run = [&app](const Step& s) { ExpectShown(app, s.keys, s.shown); };
    const std::string pool = "\r\nBD Pool Statistics:\r\nTotal number of BDs: 128\r\nNumber of free BDs:  %u\r\n"
                             "BD capacity:         1468\r\n";
    auto poolRows = [&pool](unsigned freeBds) {
        std::string s = pool;
        s.replace(s.find("%u"), 2, std::to_string(freeBds));
        return s;
    };
    run({"1", OnLine(std::string("\n") + AppSwVer::Name + "\nv" + AppSwVer::Version + " " + AppSwVer::Date + "\n" +
                     AppSwVer::Copyright + "\n")});
    run({"71", kOther + poolRows(128)});

    app.Mark();
    app.Type("4");
    ASSERT_TRUE(app.WaitFor(" seconds\r\n", kAnswerMs));
    EXPECT_EQ(app.Output().rfind("0 years, 0 months, 0 days, 0 hours, 0 minutes and ", 0), 0u) << app.Output();
    app.Mark();
    app.Type("5");
    ASSERT_TRUE(app.WaitFor("%\r\n", kAnswerMs));
    EXPECT_EQ(app.Output().rfind("CPU load: ", 0), 0u) << app.Output();

    dured::SpiHost host;
    ASSERT_TRUE(host.Connect(runDir + "/spi1"));
    dured::Message m;
    m.destPort = 5000;
    m.text = {0x41, 0x42, 0x43};
    std::vector<uint8_t> out = dured::Keepalive();
    std::vector<uint8_t> frame = dured::Frame(m);
    out.insert(out.end(), frame.begin(), frame.end());
    ASSERT_EQ(host.Exchange(out).size(), out.size());

    // The message is taken and its BD back in the pool a moment after its last byte: the key is
    // repeated, each time once its whole answer (up to `last` and its line) is in, until the
    // answer is the one expected; then the space repeats the key, checked as every other step.
    auto runOnceDone = [&app, &run](const Step& s, const std::string& last) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
        do {
            app.Mark();
            app.Type(s.keys);
            ASSERT_TRUE(app.WaitForLine(last, kAnswerMs)) << "keys \"" << s.keys << "\": " << app.Output();
        } while (app.Output() != s.shown && std::chrono::steady_clock::now() < end);
        EXPECT_EQ(app.Output(), s.shown) << "keys \"" << s.keys << "\"";
        run({" ", s.shown});
    };
    const std::string esc(1, '\x1b');
    run({esc + "5", kMain + kSpi});
    runOnceDone({"1", OnLine("\nDUReD Statistics:\nLink: UP\n"
                             "RecvdMessages:                    1  SentMessages:                     1\n"
                             "RecvDataQueueFullErrors:          0  SendDataQueueFullErrors:          0\n"
                             "RecvdMsgLengthErrors:             0  SendMsgLengthErrors:              0\n"
                             "PacketFormatErrors:               0\nCrcErrors:                        0\n")},
                "CrcErrors:");
    run({esc + "7", kMain + kOther});
    runOnceDone({"1", poolRows(128)}, "BD capacity:");
    run({esc + "52", kMain + kSpi +
                         OnLine("\nDUReD Statistics:\nLink: DOWN\n"
                                "RecvdMessages:                    0  SentMessages:                     0\n"
                                "RecvDataQueueFullErrors:          0  SendDataQueueFullErrors:          0\n"
                                "RecvdMsgLengthErrors:             0  SendMsgLengthErrors:              0\n"
                                "PacketFormatErrors:               0\nCrcErrors:                        0\n")});
    run({"r", kSpi});

    app.Mark();
    const auto key = std::chrono::steady_clock::now();
    app.Type(esc + "7r");
    // The pages still queued, then the fatal line, leave at once at the line's rate while the CPU
    // hangs: they are on the console long before the reset, not with it.
    const std::string fatal = kMain + kOther + "\r\nFATAL ERROR: code= -1 module= ../dcapl file= ../dcapl line= 704";
    ASSERT_TRUE(app.WaitFor(fatal, kAnswerMs)) << testboard::Escaped(app.Output());
    const auto shown = std::chrono::steady_clock::now();
    EXPECT_EQ(app.Stderr().find("watchdog expired"), std::string::npos) << app.Stderr();
    // The watchdog times out within 10 s of its last restart (board time, which a loaded host
    // may let fall behind).
    EXPECT_EQ(app.WaitExit(60000), 77);
    const auto reset = std::chrono::steady_clock::now();
    // Within a tenth of the watchdog's time: a second, when board time keeps up with the host's.
    EXPECT_LT(shown - key, (reset - key) / 10);
    EXPECT_TRUE(app.WaitForEnd(kAnswerMs));
    EXPECT_EQ(app.Output(), fatal);
}

TEST_F(ConsoleAppTest, KeysTypedBeforeTheConsoleOpensAreTaken) {
    // As `printf 2 | vex2_app`: the key is in the pipe before the firmware opens UART 0.
    ConsoleApp app(VEX2_APP_PATH,
                   {"--on-reset=exit", "--run-dir=" + runDir, "--sci1=none", "--sci2=none", "--sci3=none"}, "27");
    ASSERT_TRUE(app.Started());
    EXPECT_TRUE(app.WaitFor(kConfig, kStartMs)) << "console output: " << app.Output() << "\nstderr: " << app.Stderr();
    app.Mark();
    app.Type("x");
    EXPECT_TRUE(app.WaitFor(kMain, kAnswerMs)) << app.Output();
}

}  // namespace
