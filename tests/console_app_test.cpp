// End to end: vex2_app's console on its stdin and stdout, the banner and the menu pages.
#include <gtest/gtest.h>

#include "board_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "console_app.h"
#include "console_text.h"
#include "dured_peer.h"
#include "versionapl.h"

namespace {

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
    ConsoleApp app(VEX2_APP_PATH, {"--on-reset=exit", "--run-dir=" + runDir, "--sci1=none", "--sci2=none",
                                   "--sci3=none"});
    ASSERT_TRUE(app.Started());

    const std::string banner = OnLine(std::string("\n\n*** ") + AppSwVer::Name + " ***\nv" + AppSwVer::Version + " " +
                                      AppSwVer::Date + "\n" + AppSwVer::Copyright + "\n\n");
    ASSERT_TRUE(app.WaitFor(OnLine("Waiting for configuration...\n"), 20000)) << "console output: " << app.Output() << "\nstderr: " << app.Stderr();
    app.ReadFor(300);
    // The network stack's address line goes straight to UART 0 and may land inside the banner.
    EXPECT_TRUE(testboard::ConsoleWithInterleaved(
        app.Output(), banner + OnLine("2 Ethernet interfaces detected: eth0 eth1\nWaiting for configuration...\n"),
        OnLine("Network Added: If-1:0.0.0.0\n")))
        << "nothing but the banner and the start-up lines before the first key: " << testboard::Escaped(app.Output());

    const std::string esc(1, '\x1b');
    struct Step {
        std::string keys;
        std::string shown;
    };
    const Step steps[] = {
        {" ", kMain},                 // a first space acts as ESC
        {"7", kOther},
        {"x", kMain},
        {"3", kEth},
        {"q", kEth},
        {" ", kEth},                  // repeats the unknown key, which shows the page again
        {esc, kMain},
        {"8", kMain},                 // unknown keys show the page again
        {"X", kMain},
        {"x", kMain},                 // x on the main page stays there
        {"2", kConfig},
        {"q", kConfig},
        {"x", kMain},
        {"4", kSci},
        {esc, kMain},
        {"5", kSpi},
        {"x", kMain},
        {"6", kRouter},
        {esc + " ", kMain + kMain},  // a space after ESC repeats ESC
        {"7x6x", kOther + kMain + kRouter + kMain},  // keys typed at once are taken in order
    };
    for (const Step& s : steps) {
        app.Mark();
        app.Type(s.keys);
        EXPECT_TRUE(app.WaitFor(s.shown, 10000)) << "keys \"" << s.keys << "\"";
        app.ReadFor(150);
        EXPECT_EQ(app.Output(), s.shown) << "keys \"" << s.keys << "\"";
    }
}

// The figures behind the keys are those of the running gateway: a host that comes up on SPI link 1
// and sends a message shows on the SPI page with the status message sent at link-up, and the
// router, still waiting for configuration, has given the message's BD back to the pool. The reboot
// key ends in the fatal line and a board reset.
TEST_F(ConsoleAppTest, PagesShowLiveFiguresAndTheRebootKeyResets) {
    ConsoleApp app(VEX2_APP_PATH, {"--on-reset=exit", "--run-dir=" + runDir, "--sci1=none", "--sci2=none",
                                   "--sci3=none"});
    ASSERT_TRUE(app.Started());
    // The discovery line ends the start-up (the stack's address line may cut into the banner).
    ASSERT_TRUE(app.WaitFor(OnLine("2 Ethernet interfaces detected: eth0 eth1\n"), 20000)) << app.Stderr();
    app.ReadFor(100);

    struct Step {
        std::string keys;
        std::string shown;
    };
    auto run = [&app](const Step& s) {
        app.Mark();
        app.Type(s.keys);
        EXPECT_TRUE(app.WaitFor(s.shown, 10000)) << "keys \"" << s.keys << "\": " << app.Output();
        app.ReadFor(100);
        EXPECT_EQ(app.Output(), s.shown) << "keys \"" << s.keys << "\"";
    };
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
    ASSERT_TRUE(app.WaitFor(" seconds\r\n", 10000));
    EXPECT_EQ(app.Output().rfind("0 years, 0 months, 0 days, 0 hours, 0 minutes and ", 0), 0u) << app.Output();
    app.Mark();
    app.Type("5");
    ASSERT_TRUE(app.WaitFor("%\r\n", 10000));
    EXPECT_EQ(app.Output().rfind("CPU load: ", 0), 0u) << app.Output();

    dured::Peer host;
    ASSERT_TRUE(host.Connect(runDir + "/spi1"));
    dured::Message m;
    m.destPort = 5000;
    m.text = {0x41, 0x42, 0x43};
    std::vector<uint8_t> out = dured::Keepalive();
    std::vector<uint8_t> frame = dured::Frame(m);
    out.insert(out.end(), frame.begin(), frame.end());
    ASSERT_EQ(host.Exchange(out).size(), out.size());

    // The message is taken and its BD back in the pool a moment after its last byte: the key is
    // repeated until the page shows it, then checked as every other step.
    auto runOnceDone = [&app, &run](const Step& s) {
        for (int i = 0; i < 50; ++i) {
            app.Mark();
            app.Type(s.keys);
            if (app.WaitFor(s.shown, 200)) break;
        }
        app.ReadFor(100);
        run({" ", s.shown});  // the space repeats the key
    };
    const std::string esc(1, '\x1b');
    run({esc + "5", kMain + kSpi});
    runOnceDone({"1", OnLine("\nDUReD Statistics:\nLink: UP\n"
                             "RecvdMessages:                    1  SentMessages:                     1\n"
                             "RecvDataQueueFullErrors:          0  SendDataQueueFullErrors:          0\n"
                             "RecvdMsgLengthErrors:             0  SendMsgLengthErrors:              0\n"
                             "PacketFormatErrors:               0\nCrcErrors:                        0\n")});
    run({esc + "7", kMain + kOther});
    runOnceDone({"1", poolRows(128)});
    run({esc + "52", kMain + kSpi + OnLine("\nDUReD Statistics:\nLink: DOWN\n"
                                           "RecvdMessages:                    0  SentMessages:                     0\n"
                                           "RecvDataQueueFullErrors:          0  SendDataQueueFullErrors:          0\n"
                                           "RecvdMsgLengthErrors:             0  SendMsgLengthErrors:              0\n"
                                           "PacketFormatErrors:               0\nCrcErrors:                        0\n")});
    run({"r", kSpi});

    app.Mark();
    app.Type(esc + "7r");
    // The watchdog times out within 10 s of its last restart.
    EXPECT_EQ(app.WaitExit(15000), 77);
    app.ReadFor(100);
    EXPECT_EQ(app.Output(), kMain + kOther + "\r\nFATAL ERROR: code= -1 module= ../dcapl file= ../dcapl line= 704");
}

TEST_F(ConsoleAppTest, KeysTypedBeforeTheConsoleOpensAreTaken) {
    // As `printf 2 | vex2_app`: the key is in the pipe before the firmware opens UART 0.
    ConsoleApp app(VEX2_APP_PATH, {"--on-reset=exit", "--run-dir=" + runDir, "--sci1=none", "--sci2=none",
                                   "--sci3=none"},
                   "27");
    ASSERT_TRUE(app.Started());
    EXPECT_TRUE(app.WaitFor(kConfig, 20000)) << "console output: " << app.Output() << "\nstderr: " << app.Stderr();
    app.Mark();
    app.Type("x");
    EXPECT_TRUE(app.WaitFor(kMain, 10000)) << app.Output();
}

}  // namespace

