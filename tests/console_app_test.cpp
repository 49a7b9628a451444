// End to end: vex2_app's console on its stdin and stdout, the banner and the menu pages.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "console_app.h"
#include "versionapl.h"

namespace {

// A text as it leaves UART 0: each "\n" as CR LF.
std::string OnLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const std::string kMain = OnLine(
    "\n*** Main Menu ***\n[1] Version\n[2] Configuration\n[3] Ethernet Statistics\n[4] SCI Statistics\n"
    "[5] SPI Statistics\n[6] Router Statistics\n[7] Other\n");
const std::string kConfig =
    OnLine("\n*** Configuration Menu ***\n[1] SCI 1\n[2] SCI 2\n[3] SCI 3\n[4] Ethernet\n[ESC] Main page\n");
const std::string kEth = OnLine(
    "\n*** Ethernet Statistics Menu ***\n[1] EMAC\n[2] IP\n[3] ICMP\n[4] UDP\n[5] UDP Ports\n"
    "[r] Reset Port Statistics\n[ESC] Main page\n");
const std::string kSci =
    OnLine("\n*** SCI Statistics Menu ***\n[1] SCI 1\n[2] SCI 2\n[3] SCI 3\n[r] Reset Statistics\n[ESC] Main page\n");
const std::string kSpi =
    OnLine("\n*** SPI Statistics Menu ***\n[1] SPI 1\n[2] SPI 2\n[r] Reset Statistics\n[ESC] Main page\n");
const std::string kRouter =
    OnLine("\n*** Router Statistics Menu ***\n[1] Statistics\n[r] Reset Statistics\n[ESC] Main page\n");
const std::string kOther = OnLine(
    "\n*** Other Menu ***\n[1] BD Pool Statistics\n[2] Heap Memory Report\n[3] NDK Memory Report\n"
    "[4] Running Time\n[5] CPU Load\n[r] Reboot\n[ESC] Main page\n");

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
    ASSERT_TRUE(app.WaitFor(banner, 20000)) << "console output: " << app.Output() << "\nstderr: " << app.Stderr();
    app.ReadFor(300);
    EXPECT_EQ(app.Output(), banner) << "nothing but the banner before the first key";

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
        {" ", kEth},                  // repeats "3" on the Ethernet page, which shows itself again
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

