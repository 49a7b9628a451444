// vex2host: its options into the exact configuration message, its text, and the program itself
// against a gateway stand-in on a link socket and against vex2_app.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_app.h"
#include "net_support.h"
#include "hostproto/config_msg.h"
#include "hostproto/dured_codec.h"
#include "vex2host_cli.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> w;
    size_t at = 0;
    while (at < line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string::npos) sp = line.size();
        if (sp > at) w.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    return w;
}

Bytes Sealed(Bytes b) {
    vexcfg::Seal(b);
    return b;
}

TEST(Vex2hostOptions, BuildTheMessageByteForByte) {
    struct Case {
        const char* args;
        Bytes message;
    };
    const std::vector<Case> cases = {
        {"--address=192.168.1.10",
         Sealed({0x96, 0xE1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x0A, 0xC0, 0xA8, 0x01, 0x0A,
                 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x12, 0x08, 0, 0, 0x12, 0x08, 0, 0, 0x00, 0, 0, 0})},
        {"--address=10.0.0.5 --mask=255.0.0.0 --gateway=10.0.0.1 --multicast=239.1.2.3,224.0.0.9 --ports=5000,2000 "
         "--slot0=standard=rs422,protocol=vuzo,rate=115200,parity=even,interchar=0,address=7 "
         "--slot1=protocol=zivov,rate=9600,parity=odd,interchar=504,address=200",
         Sealed({0x96, 0xE1, 0, 0, 0, 0, 0, 0, 0xFF, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05,
                 0x02, 0xEF, 0x01, 0x02, 0x03, 0xE0, 0x00, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x13, 0x88, 0x07,
                 0xD0, 0x48, 0x02, 0, 0, 0x11, 0xFD, 0, 0, 0x07, 0, 0, 0x00, 0xC8, 0})},
        // Repeated lists add up; the last setting of a field wins; 28800 and 57600 have codes of their own.
        {"--address=10.1.0.5 --mask=255.255.0.0 --gateway=10.1.255.254 --ports=1 --ports=65535 "
         "--slot0=rate=28800,rate=57600,standard=rs485 --slot1=standard=rs232,protocol=vuzo,interchar=8",
         Sealed({0x96, 0xE1, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x00, 0x0A, 0x01, 0xFF, 0xFE, 0x0A, 0x01, 0x00, 0x05,
                 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x01, 0xFF, 0xFF, 0x95, 0x08, 0, 0, 0x02, 0x04, 0, 0, 0x00,
                 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        vex2host::Options o;
        std::string error;
        ASSERT_TRUE(vex2host::ParseOptions(Words(c.args), o, error)) << error;
        EXPECT_TRUE(o.configure);
        EXPECT_EQ(vexcfg::Encode(o.config), c.message);
    }
}

TEST(Vex2hostOptions, LinkEndpointsAndTimes) {
    vex2host::Options o;
    std::string error;
    ASSERT_TRUE(vex2host::ParseOptions(Words("--no-config --link=/tmp/x/spi2 --to=5000@127.0.0.1 --from=7@1.2.3.4 "
                                             "--status-timeout=9 --wait=0 --connect-timeout=1"),
                                       o, error))
        << error;
    EXPECT_FALSE(o.configure);
    EXPECT_EQ(o.link, "/tmp/x/spi2");
    EXPECT_TRUE(o.haveTo);
    EXPECT_EQ(o.toPort, 5000);
    EXPECT_EQ(o.toAddr, 0x7F000001u);
    EXPECT_EQ(o.fromPort, 7);
    EXPECT_EQ(o.fromAddr, 0x01020304u);
    EXPECT_EQ(o.statusTimeoutMs, 9000);
    EXPECT_EQ(o.waitMs, 0);
    EXPECT_EQ(o.connectTimeoutMs, 1000);
    ASSERT_TRUE(vex2host::ParseOptions(Words("--no-config --to=2010"), o, error));
    EXPECT_EQ(o.toPort, 2010);
    EXPECT_EQ(o.toAddr, 0u);
    EXPECT_EQ(o.link, "run/spi1");
}

TEST(Vex2hostOptions, BadOptionsAreRefused) {
    for (const char* args : {
             "",                                      // no address to configure with
             "--address=1.2.3",                       //
             "--address=1.2.3.256",                   //
             "--address=1.2.3.4.5",                   //
             "--address=1.2.3.4 --gateway=1.2.4.1",   // outside the subnet
             "--address=1.2.3.4 --ports=70000",       //
             "--address=1.2.3.4 --ports=4294967296",  // wraps to 0 in 32 bits
             "--address=1.2.3.4 --ports=1,,2",        //
             "--address=1.2.3.4 --multicast=223.255.255.255",
             "--address=1.2.3.4 --multicast=224.0.0.1,224.0.0.2,224.0.0.3,224.0.0.4,224.0.0.5,224.0.0.6,224.0.0.7,"
             "224.0.0.8,224.0.0.9",
             "--address=1.2.3.4 --ports=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19",
             "--address=1.2.3.4 --slot0=rate=4800",   //
             "--address=1.2.3.4 --slot0=interchar=12",  // not a multiple of 8 ms
             "--address=1.2.3.4 --slot0=interchar=512",
             "--address=1.2.3.4 --slot1=parity=mark",   //
             "--address=1.2.3.4 --slot1=address=256",   //
             "--address=1.2.3.4 --slot2=rate=9600",     //
             "--no-config --to=port",                 //
             "--no-config --to=5000@",                //
             "--no-config --wait=-1",                 //
             "--no-config --link=",                   //
             "--no-config --verbose",                 //
             "--no-config --help=yes",                //
         }) {
        vex2host::Options o;
        std::string error;
        EXPECT_FALSE(vex2host::ParseOptions(Words(args), o, error)) << args;
        EXPECT_FALSE(error.empty()) << args;
    }
}

TEST(Vex2hostText, StatusFieldByFieldAndMessages) {
    vexcfg::ConfigMessage m;
    m.netMask = 0xFF000000;
    m.address = 0x0A000005;
    m.gateway = 0x0A000001;
    m.multicast = {0xEF010203};
    m.ports = {2000, 53300, 1024};
    m.slots[0] = {vexcfg::kRs422, 0, vexcfg::kVuzO, 4, 5, vexcfg::kParityEven, {0, 0}, 66};
    m.slots[1] = {vexcfg::kRs232, 0, vexcfg::kZivov, 0, 63, 3, {0, 0}, 0};
    Bytes status = vexcfg::Encode(m);
    status[2] = 0x02;
    status[7] = 0xAB;
    size_t k = status.size() - 42;
    status[39 + k] = 0x12;
    status[40 + k] = 0x34;
    vexcfg::Seal(status);
    vexcfg::Status s;
    std::string error;
    ASSERT_TRUE(vexcfg::DecodeStatus(status, s, error)) << error;
    char checksum[8];
    snprintf(checksum, sizeof(checksum), "0x%02X", status.back());
    EXPECT_EQ(vex2host::FormatStatus(s),
              "  MAC address        02:00:00:00:00:ab\n"
              "  configured         yes\n"
              "  net mask           255.0.0.0\n"
              "  gateway            10.0.0.1\n"
              "  address            10.0.0.5\n"
              "  multicast groups   1 239.1.2.3\n"
              "  UDP ports          3 2000 53300 1024\n"
              "  serial slot 0      RS-422, VUZ-O, 38400 bit/s, parity even, inter-character 40 ms, address 66\n"
              "  serial slot 1      RS-232, ZIVoV, 19200 bit/s, parity none, inter-character 504 ms\n"
              "  version            1.2.34\n"
              "  checksum           " + std::string(checksum) + "\n");

    Bytes unconfigured(42, 0);
    unconfigured[0] = 0x96;
    unconfigured[1] = 0xE1;
    unconfigured[7] = 0x01;
    unconfigured[39] = 0x10;
    vexcfg::Seal(unconfigured);
    ASSERT_TRUE(vexcfg::DecodeStatus(unconfigured, s, error)) << error;
    snprintf(checksum, sizeof(checksum), "0x%02X", unconfigured.back());
    EXPECT_EQ(vex2host::FormatStatus(s),
              "  MAC address        00:00:00:00:00:01\n"
              "  configured         no\n"
              "  version            1.0.00\n"
              "  checksum           " + std::string(checksum) + "\n");

    dured::Message msg{2010, 0x0A500001, 2011, 0x0A500001, {'h', 'i', ' ', '\\', 0x00, 0x7F, 0xFF}};
    EXPECT_EQ(vex2host::FormatMessage(msg), "from 10.80.0.1:2011 to 10.80.0.1:2010: hi \\x5C\\x00\\x7F\\xFF");
}

TEST(Vex2hostProgram, HelpAndBadOptions) {
    ConsoleApp help(VEX2HOST_PATH, {"--help"});
    ASSERT_TRUE(help.Started());
    EXPECT_TRUE(help.WaitFor("Usage: vex2host", 5000));
    EXPECT_EQ(help.WaitExit(5000), 0);
    ConsoleApp bad(VEX2HOST_PATH, {"--address=1.2.3.4", "--ports=x"});
    ASSERT_TRUE(bad.Started());
    EXPECT_EQ(bad.WaitExit(5000), 2);
    EXPECT_NE(bad.Stderr().find("bad value in --ports=x\nTry 'vex2host --help'."), std::string::npos) << bad.Stderr();
}

// A stand-in for the gateway's end of a link socket: answers each byte with one byte, decodes what
// the host sends, and answers a configuration with its status and a message with an echo.
class GatewayStandIn {
public:
    explicit GatewayStandIn(const std::string& path) : path_(path) {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(listen_, 1) == 0;
        thread_ = std::thread([this] { Serve(); });
    }
    ~GatewayStandIn() {
        stop_ = true;
        thread_.join();
        close(listen_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // Queues a frame for the host.
    void Queue(const Bytes& frame) {
        std::lock_guard<std::mutex> lock(mu_);
        out_.insert(out_.end(), frame.begin(), frame.end());
    }
    std::vector<dured::Message> Received() {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }
    std::vector<Clock::time_point> Keepalives() {
        std::lock_guard<std::mutex> lock(mu_);
        return keepalives_;
    }

    bool answerConfig = true;

private:
    void Serve() {
        int fd = -1;
        dured::Decoder dec;
        auto lastKeepalive = Clock::now();
        while (!stop_) {
            pollfd p{fd >= 0 ? fd : listen_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (fd < 0) {
                fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            uint8_t in[4096];
            ssize_t n = read(fd, in, sizeof(in));
            if (n <= 0) break;
            Bytes answers;
            std::lock_guard<std::mutex> lock(mu_);
            // The gateway's own keepalive about once a second.
            if (Clock::now() - lastKeepalive > std::chrono::milliseconds(1000)) {
                out_.push_back(dured::kDle);
                out_.push_back(dured::kAck);
                lastKeepalive = Clock::now();
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (out_.empty()) {
                    answers.push_back(dured::kSyn);
                } else {
                    answers.push_back(out_.front());
                    out_.pop_front();
                }
            }
            size_t before = dec.messages.size();
            int keepalivesBefore = dec.keepalives;
            dec.Feed(in, (size_t)n);
            for (int i = keepalivesBefore; i < dec.keepalives; ++i) keepalives_.push_back(Clock::now());
            for (size_t i = before; i < dec.messages.size(); ++i) Answer(dec.messages[i]);
            (void)!write(fd, answers.data(), answers.size());
        }
        if (fd >= 0) close(fd);
    }
    // Called with mu_ held.
    void Answer(const dured::Message& m) {
        received_.push_back(m);
        Bytes reply;
        if (m.destPort == vexcfg::kPortConfig) {
            if (!answerConfig) return;
            Bytes status(m.text.begin(), m.text.begin() + (long)std::min<size_t>(m.text.size(), 42 + 4 * m.text[20] + 2 * m.text[29 + 4 * m.text[20]]));
            size_t k = status.size() - 42;
            status[2] = 0x02;
            status[39 + k] = 0x10;
            vexcfg::Seal(status);
            reply = dured::Frame(dured::Message{vexcfg::kPortConfig, 0, vexcfg::kPortConfig, 0, status});
        } else {
            dured::Message echo{m.destPort, 0x0A000005, m.destPort, 0x7F000001, {'e', 'c', 'h', 'o', ':'}};
            echo.text.insert(echo.text.end(), m.text.begin(), m.text.end());
            reply = dured::Frame(echo);
        }
        out_.insert(out_.end(), reply.begin(), reply.end());
    }

    std::string path_;
    int listen_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::deque<uint8_t> out_;
    std::vector<dured::Message> received_;
    std::vector<Clock::time_point> keepalives_;
};

class Vex2hostLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string base = std::string(tmp ? tmp : "/tmp") + "/vex2host_XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir_ = base;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string dir_;
};

TEST_F(Vex2hostLinkTest, ConfiguresPrintsTheStatusAndCarriesLines) {
    GatewayStandIn gw(dir_ + "/spi1");
    ASSERT_TRUE(gw.ok());
    gw.Queue(dured::Keepalive());
    // An empty line, a line of 1500 bytes, a last line with no line end.
    std::string cmd = "printf 'hello\\n\\n%01500d\\nsecond line' 0 | '" + std::string(VEX2HOST_PATH) + "' --link=" + dir_ +
                      "/spi1 --address=10.0.0.5 --mask=255.0.0.0 --ports=5000 --to=5000@127.0.0.1 --from=9@1.2.3.4 "
                      "--wait=1";
    ConsoleApp host("/bin/sh", {"-c", cmd});
    ASSERT_TRUE(host.Started());
    ASSERT_EQ(host.WaitExit(15000), 0) << host.Stderr();
    host.ReadFor(200);

    std::vector<dured::Message> got = gw.Received();
    ASSERT_EQ(got.size(), 5u);
    vex2host::Options o;
    std::string error;
    ASSERT_TRUE(vex2host::ParseOptions(Words("--address=10.0.0.5 --mask=255.0.0.0 --ports=5000"), o, error));
    EXPECT_EQ(got[0], (dured::Message{1024, 0, 1024, 0, vexcfg::Encode(o.config)}));
    EXPECT_EQ(got[1], (dured::Message{5000, 0x7F000001, 9, 0x01020304, {'h', 'e', 'l', 'l', 'o'}}));
    EXPECT_EQ(got[2].text, Bytes(1468, '0'));
    EXPECT_EQ(got[3].text, Bytes(32, '0'));
    const std::string second = "second line";
    EXPECT_EQ(got[4].text, Bytes(second.begin(), second.end()));

    std::string out = host.Output();
    EXPECT_NE(out.find("configuration status (44 bytes):\n  MAC address        02:00:00:00:00:00\n  configured         yes\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  UDP ports          1 5000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  version            1.0.00\n"), std::string::npos) << out;
    EXPECT_NE(out.find("from 127.0.0.1:5000 to 10.0.0.5:5000: echo:hello\n"), std::string::npos) << out;
    EXPECT_NE(out.find("from 127.0.0.1:5000 to 10.0.0.5:5000: echo:second line\n"), std::string::npos) << out;
    // The status comes before any line is carried.
    EXPECT_LT(out.find("configuration status"), out.find("echo:hello"));
    EXPECT_NE(host.Stderr().find("the gateway took the configuration"), std::string::npos) << host.Stderr();
}

TEST_F(Vex2hostLinkTest, KeepsTheLinkUpAndGivesUpOnAMissingStatus) {
    GatewayStandIn gw(dir_ + "/spi1");
    ASSERT_TRUE(gw.ok());
    gw.answerConfig = false;
    ConsoleApp host(VEX2HOST_PATH, {"--link=" + dir_ + "/spi1", "--address=10.0.0.5", "--status-timeout=3"});
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(host.WaitExit(15000), 1);
    EXPECT_NE(host.Stderr().find("no configuration status within 3 s"), std::string::npos) << host.Stderr();
    // Keepalives from the first moment on, well inside the gateway's 2 s time-out.
    std::vector<Clock::time_point> at = gw.Keepalives();
    ASSERT_GE(at.size(), 4u);
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_LT(at[i] - at[i - 1], std::chrono::milliseconds(1200)) << i;
    }
}

// With vex2_app the link comes up: the gateway's keepalives reach vex2host, and the group's
// configuration is answered with its status. The group's address is on lo, one of this test
// process's own, so that the gateway adds nothing to the machine's devices.
TEST_F(Vex2hostLinkTest, LinkComesUpWithTheGateway) {
    ConsoleApp app(VEX2_APP_PATH, {"--run-dir=" + dir_ + "/run", "--sci1=none", "--sci2=none", "--sci3=none",
                                   "--on-reset=exit"});
    ASSERT_TRUE(app.Started());
    ConsoleApp host(VEX2HOST_PATH, {"--link=" + dir_ + "/run/spi2", "--address=" + nettest::Loopback(200),
                                    "--mask=255.255.255.128", "--gateway=" + nettest::Loopback(129),
                                    "--status-timeout=10", "--connect-timeout=10", "--to=2010"});
    ASSERT_TRUE(host.Started());
    auto deadline = Clock::now() + std::chrono::seconds(30);
    bool up = false, answered = false, gaveUp = false;
    while (Clock::now() < deadline && !answered && !gaveUp) {
        host.ReadFor(100);
        std::string err = host.Stderr();
        up = err.find("link up: the gateway's keepalives arrive") != std::string::npos;
        answered = host.Output().find("configuration status") != std::string::npos;
        gaveUp = err.find("no configuration status within") != std::string::npos;
    }
    EXPECT_TRUE(up) << host.Stderr();
    EXPECT_TRUE(answered) << host.Stderr();
}

}  // namespace
