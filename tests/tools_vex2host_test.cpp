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
#include <sstream>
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

// Splits a command line into words at single spaces. A run of spaces leaves no empty words, so
// "--a  --b" gives two words and "" gives none. There is no quoting, so no value can hold a space.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> w;
    size_t at = 0;
    while (at < line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string::npos) sp = line.size();
        // The sp > at check is what drops empty words: a space right after another leaves sp ==
        // at.
        if (sp > at) w.push_back(line.substr(at, sp - at));
        at = sp + 1;
    }
    return w;
}

// Takes the bytes by value and seals that copy, so an expected message can be written inline as a
// braced list. Seal runs last, after every byte it covers is in place.
Bytes Sealed(Bytes b) {
    vexcfg::Seal(b);
    return b;
}

// Each case parses its words, must turn configuring on, and must encode to exactly the sealed
// bytes given. A change to field order, defaults or lengths in Encode shows here as a byte
// mismatch under that case's argument string.
TEST(Vex2hostOptions, BuildTheMessageByteForByte) {
    struct Case {
        const char* args;
        Bytes message;
    };
    const std::vector<Case> cases = {
        {"--address=192.168.1.10",
         Sealed({0x96, 0xE1, 0,    0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8,
                 0x01, 0x0A, 0xC0, 0xA8, 0x01, 0x0A, 0x00, 0,    0,    0,    0,    0,    0,    0,
                 0,    0x00, 0x12, 0x08, 0,    0,    0x12, 0x08, 0,    0,    0x00, 0,    0,    0})},
        // Group 1: its line 3 takes every standard; its slot 1 keeps the default.
        {"--group=1 --address=10.0.0.5 --mask=255.0.0.0 --gateway=10.0.0.1 --multicast=239.1.2.3,224.0.0.9 "
         "--ports=5000,2000 "
         "--slot0=standard=rs422,protocol=vuzo,rate=115200,parity=even,interchar=0,address=7",
         Sealed({0x96, 0xE1, 0,    0,    0,    0,    0,    0,    0xFF, 0x00, 0x00, 0x00, 0x0A, 0x00,
                 0x00, 0x01, 0x0A, 0x00, 0x00, 0x05, 0x02, 0xEF, 0x01, 0x02, 0x03, 0xE0, 0x00, 0x00,
                 0x09, 0,    0,    0,    0,    0,    0,    0,    0,    0x02, 0x13, 0x88, 0x07, 0xD0,
                 0x48, 0x02, 0,    0,    0x12, 0x08, 0,    0,    0x07, 0,    0,    0})},
        // Repeated lists add up; the last setting of a field wins; 28800 and 57600 have codes of their own.
        {"--link=run/spi2 --address=10.1.0.5 --mask=255.255.0.0 --gateway=10.1.255.254 --ports=1 --ports=65535 "
         "--slot0=rate=28800,rate=57600,standard=rs485",
         Sealed({0x96, 0xE1, 0,    0,    0,    0, 0,    0,    0xFF, 0xFF, 0x00, 0x00, 0x0A, 0x01, 0xFF, 0xFE,
                 0x0A, 0x01, 0x00, 0x05, 0x00, 0, 0,    0,    0,    0,    0,    0,    0,    0x02, 0x00, 0x01,
                 0xFF, 0xFF, 0x95, 0x08, 0,    0, 0x12, 0x08, 0,    0,    0x00, 0,    0,    0})},
        // Group 0's slot 1: a second --slot1 sets the fields it names over the first; the line's VUZ-O
        // address makes the message two bytes longer.
        {"--address=192.168.1.10 --slot1=standard=rs232,protocol=vuzo,interchar=8 "
         "--slot1=protocol=zivov,rate=9600,parity=odd,interchar=504,address=200",
         Sealed({0x96, 0xE1, 0,    0,    0,    0,    0, 0, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01,
                 0x0A, 0xC0, 0xA8, 0x01, 0x0A, 0x00, 0, 0, 0,    0,    0,    0,    0,    0,    0x00,
                 0x12, 0x08, 0,    0,    0x11, 0xFD, 0, 0, 0x00, 0,    0,    0x00, 0xC8, 0})},
    };
    // SCOPED_TRACE puts the argument string on every failure, so a mismatch names the case it came
    // from.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        vex2host::Options o;
        std::string error;
        // ParseOptions fills the given Options and, on refusal, the error text. The error is
        // streamed so that a refused case shows why.
        ASSERT_TRUE(vex2host::ParseOptions(Words(c.args), o, error)) << error;
        EXPECT_TRUE(o.configure);
        // The comparison covers the sealed last byte too, so Encode's bytes and the case's bytes
        // must agree everywhere Seal reads.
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
    // The same Options object is parsed again, and link comes back as run/spi1 while toAddr comes
    // back as 0. So each parse starts from the defaults and keeps nothing of the one before. A
    // --to with no @address leaves the address 0.
    ASSERT_TRUE(vex2host::ParseOptions(Words("--no-config --to=2010"), o, error));
    EXPECT_EQ(o.toPort, 2010);
    EXPECT_EQ(o.toAddr, 0u);
    EXPECT_EQ(o.link, "run/spi1");
}

// Every argument string here must be refused and must leave a non-empty error. The empty string is
// refused because configuring is on unless --no-config is given, and configuring needs an
// --address.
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
             "--address=1.2.3.4 --slot0=rate=4800",     //
             "--address=1.2.3.4 --slot0=interchar=12",  // not a multiple of 8 ms
             "--address=1.2.3.4 --slot0=interchar=512",
             "--address=1.2.3.4 --slot1=parity=mark",  //
             "--address=1.2.3.4 --slot1=address=256",  //
             "--address=1.2.3.4 --slot2=rate=9600",    //
             "--no-config --to=port",                  //
             "--no-config --to=5000@",                 //
             "--no-config --wait=-1",                  //
             "--no-config --link=",                    //
             "--no-config --verbose",                  //
             "--no-config --help=yes",                 //
         }) {
        // Fresh Options and error for each string, so nothing set by one case carries into the
        // next.
        vex2host::Options o;
        std::string error;
        EXPECT_FALSE(vex2host::ParseOptions(Words(args), o, error)) << args;
        EXPECT_FALSE(error.empty()) << args;
    }
}

// What the gateway would refuse, or what would not do what it says, is refused here with a line
// that says what is allowed.
TEST(Vex2hostOptions, RefusalsSayWhatIsAllowed) {
    struct Case {
        const char* args;
        const char* error;  // empty: accepted
    };
    // An empty expected error marks a case that must be accepted. The others give only as much of
    // the error as needs checking.
    const std::vector<Case> cases = {
        {"--address=127.0.0.10 --ports=5000,2000,5000",
         "the gateway would refuse this configuration: --ports: 5000 is listed twice; each port may be listed once"},
        {"--address=127.0.0.10 --slot0=standard=rs422",
         "--slot0: serial line 1 of group 0 is RS-232 only; rs422 and rs485 are for line 3 (--slot0 of group 1)"},
        {"--address=127.0.0.10 --slot1=standard=rs485", "--slot1: serial line 2 of group 0 is RS-232 only"},
        {"--link=/tmp/gw/spi2 --group=0 --address=127.0.0.10 --slot0=standard=rs485", "serial line 1 of group 0"},
        {"--link=run/spi2 --address=127.0.1.10 --slot0=standard=rs485", ""},
        {"--link=/tmp/other --group=1 --address=127.0.1.10 --slot0=standard=rs422", ""},
        {"--address=127.0.0.10 --slot0=interchar=12",
         "--slot0: bad serial setting 'interchar=12': interchar is 0 to 504 ms in steps of 8 ms"},
        {"--address=127.0.0.10 --slot1=rate=4800",
         "bad serial setting 'rate=4800': rate is 9600, 19200, 28800, 38400, 57600 or 115200"},
        {"--address=127.0.0.10 --slot1=parity=mark", "parity is none, odd or even"},
        {"--address=127.0.0.10 --slot1=speed=9600",
         "the settings are standard, protocol, rate, parity, interchar and address"},
        // An address no interface can hold: the gateway refuses it without a status.
        {"--address=0.0.0.0",
         "the gateway would refuse this configuration: --address: 0.0.0.0 is not an address an interface can hold "
         "(not 0.0.0.0, 255.255.255.255 or a multicast address)"},
        {"--address=255.255.255.255 --mask=0.0.0.0", "--address: 255.255.255.255 is not an address an interface"},
        {"--address=224.0.0.5 --mask=0.0.0.0", "--address: 224.0.0.5 is not an address an interface"},
        {"--address=239.255.255.255", "--address: 239.255.255.255 is not an address an interface"},
        {"--address=223.255.255.255", ""},
        {"--address=240.0.0.1", ""},
        // Group 1 has one serial line, which is --slot0.
        {"--link=run/spi2 --address=127.0.1.10 --slot1=rate=9600",
         "--slot1: this is group 1 (link run/spi2), whose one serial line, line 3, is --slot0; --slot1 is line 2 of "
         "group 0"},
        {"--link=/tmp/other --group=1 --address=127.0.1.10 --slot1=rate=9600", "this is group 1 (link /tmp/other)"},
        {"--link=run/spi2 --group=0 --address=127.0.0.10 --slot1=rate=9600", ""},
        {"--no-config --group=2", "bad value in --group=2"},
        {"--no-config --wait=x", "bad value in --wait=x: seconds, as 5 or 0.5"},
        {"--no-config --status-timeout=0.1234", "bad value in --status-timeout=0.1234: seconds"},
        {"--no-config --wait=1.", "bad value in --wait=1.: seconds"},
    };
    // Cases are checked one by one with a fresh Options each, so a case that sets a group or link
    // does not affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        vex2host::Options o;
        std::string error;
        bool ok = vex2host::ParseOptions(Words(c.args), o, error);
        // A case is accepted exactly when its expected error is empty. For an accepted case,
        // find("") returns 0, so the next check passes whatever the error holds. For a refused
        // one, the expected text must appear somewhere in the error, so a case may give just a
        // distinctive part of it.
        EXPECT_EQ(ok, *c.error == 0) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// --link=run/spi2 picks group 1, but run/spi2x keeps group 0. So the group follows the whole link
// name, not a prefix of it.
TEST(Vex2hostOptions, SecondsTakeFractionsAndTheLinkItsGroup) {
    vex2host::Options o;
    std::string error;
    ASSERT_TRUE(vex2host::ParseOptions(Words("--no-config --raw --wait=0.5 --status-timeout=2.25 --connect-timeout=10"),
                                       o, error))
        << error;
    EXPECT_TRUE(o.raw);
    EXPECT_EQ(o.waitMs, 500);
    EXPECT_EQ(o.statusTimeoutMs, 2250);
    EXPECT_EQ(o.connectTimeoutMs, 10000);
    EXPECT_EQ(o.group, 0);
    ASSERT_TRUE(vex2host::ParseOptions(Words("--no-config --link=run/spi2"), o, error));
    EXPECT_EQ(o.group, 1);
    ASSERT_TRUE(vex2host::ParseOptions(Words("--no-config --link=run/spi2x"), o, error));
    EXPECT_EQ(o.group, 0);
    // SecondsText prints milliseconds as seconds without trailing zeros: 2250 becomes "2.25", 5000
    // becomes "5" and 1001 keeps all three decimals as "1.001".
    EXPECT_EQ(vex2host::SecondsText(5000), "5");
    EXPECT_EQ(vex2host::SecondsText(500), "0.5");
    EXPECT_EQ(vex2host::SecondsText(2250), "2.25");
    EXPECT_EQ(vex2host::SecondsText(1001), "1.001");
}

TEST(Vex2hostText, StatusFieldByFieldAndMessages) {
    // Builds a status from a configuration message, then writes in what the gateway adds. Bytes 2
    // and 7 end up as the first and last bytes of the MAC 02:00:00:00:00:ab, and the bytes at 39 +
    // k and 40 + k as version 1.2.34.
    vexcfg::ConfigMessage m;
    m.netMask = 0xFF000000;
    m.address = 0x0A000005;
    m.gateway = 0x0A000001;
    m.multicast = {0xEF010203};
    m.ports = {2000, 53300, 1024};
    // The slot fields are given as the codes Encode writes, not as text. The expected lines below
    // show how FormatStatus renders each of them.
    m.slots[0] = {vexcfg::kRs422, 0, vexcfg::kVuzO, 4, 5, vexcfg::kParityEven, {0, 0}, 66};
    m.slots[1] = {vexcfg::kRs232, 0, vexcfg::kZivov, 0, 63, 3, {0, 0}, 0};
    Bytes status = vexcfg::Encode(m);
    status[2] = 0x02;
    status[7] = 0xAB;
    // k is how far the lists make the message grow past 42 bytes, so the version bytes near its
    // end sit k bytes further on than in a bare status.
    size_t k = status.size() - 42;
    status[39 + k] = 0x12;
    status[40 + k] = 0x34;
    // Sealed again after the edits, since the status is decoded next and its last byte is printed
    // as the checksum.
    vexcfg::Seal(status);
    vexcfg::Status s;
    std::string error;
    ASSERT_TRUE(vexcfg::DecodeStatus(status, s, error)) << error;
    char checksum[8];
    // The checksum line is built from the sealed last byte instead of being written out, so the
    // expectation does not depend on how Seal computes it.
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
              "  checksum           " +
                  std::string(checksum) + "\n");

    // A 42-byte status with only the two leading bytes, the MAC's last byte and the version byte
    // set. For it FormatStatus prints just the MAC, configured no, the version and the checksum,
    // and no network or slot lines.
    Bytes unconfigured(42, 0);
    unconfigured[0] = 0x96;
    unconfigured[1] = 0xE1;
    unconfigured[7] = 0x01;
    unconfigured[39] = 0x10;
    vexcfg::Seal(unconfigured);
    ASSERT_TRUE(vexcfg::DecodeStatus(unconfigured, s, error)) << error;
    snprintf(checksum, sizeof(checksum), "0x%02X", unconfigured.back());
    EXPECT_EQ(vex2host::FormatStatus(s), "  MAC address        00:00:00:00:00:01\n"
                                         "  configured         no\n"
                                         "  version            1.0.00\n"
                                         "  checksum           " +
                                             std::string(checksum) + "\n");

    // Message fields run destination port, destination address, source port, source address, text,
    // as the printed "from ...:2011 to ...:2010" shows. The backslash and bytes outside printable
    // ASCII come out as \xNN, so a printed \x5C cannot be mistaken for a literal backslash.
    dured::Message msg{2010, 0x0A500001, 2011, 0x0A500001, {'h', 'i', ' ', '\\', 0x00, 0x7F, 0xFF}};
    EXPECT_EQ(vex2host::FormatMessage(msg), "from 10.80.0.1:2011 to 10.80.0.1:2010: hi \\x5C\\x00\\x7F\\xFF");
    // The line end that closes a text ends the printed line; one inside it is shown.
    struct Case {
        std::string text, shown;
    };
    // Only one closing line end, \n or \r\n, is dropped. So "a\n\n" keeps its first \n as \x0A,
    // and "\n" alone prints an empty text.
    for (const Case& c : std::vector<Case>{
             {"pong\n", "pong"}, {"pong\r\n", "pong"}, {"a\nb\n", "a\\x0Ab"}, {"\n", ""}, {"a\n\n", "a\\x0A"}}) {
        // The same msg is reused with only its text replaced, so the from/to prefix is the same
        // for every case.
        msg.text.assign(c.text.begin(), c.text.end());
        EXPECT_EQ(vex2host::FormatMessage(msg), "from 10.80.0.1:2011 to 10.80.0.1:2010: " + c.shown) << c.shown;
    }
}

// --help must exit 0 with usage text no wider than 80 columns. Bad options must exit 2 with stderr
// starting with the given text.
TEST(Vex2hostProgram, HelpAndBadOptions) {
    ConsoleApp help(VEX2HOST_PATH, {"--help"});
    ASSERT_TRUE(help.Started());
    EXPECT_TRUE(help.WaitFor("Usage: vex2host", 5000));
    EXPECT_EQ(help.WaitExit(5000), 0);
    // It fits a terminal of 80 columns, and ends with an example and the exit statuses.
    std::istringstream lines(help.Output());
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(help.Output().find("Example"), std::string::npos);
    EXPECT_NE(help.Output().find("Exit status: 0 done, 1 link or status failure, 2 bad options."), std::string::npos);
    // Refused at once, before any link is looked for (there is none at these paths).
    const struct {
        std::vector<std::string> args;
        const char* said;
    } refusals[] = {
        {{"--address=1.2.3.4", "--ports=x"}, "vex2host: bad value in --ports=x\nTry 'vex2host --help'.\n"},
        {{"--link=/nonexistent/spi1", "--address=0.0.0.0"},
         "vex2host: the gateway would refuse this configuration: --address: 0.0.0.0 is not an address"},
        {{"--link=/nonexistent/spi2", "--address=127.0.1.10", "--slot1=rate=9600"},
         "vex2host: --slot1: this is group 1 (link /nonexistent/spi2)"},
    };
    // Each refusal names a link path that does not exist. Exit status 2 with this message
    // therefore shows the options were refused before any connecting; a link failure would give
    // status 1.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.said);
        ConsoleApp bad(VEX2HOST_PATH, r.args);
        ASSERT_TRUE(bad.Started());
        EXPECT_EQ(bad.WaitExit(5000), 2);
        // find returning 0 requires the message to be the very first thing on stderr, not just
        // somewhere in it.
        EXPECT_EQ(bad.Stderr().find(r.said), 0u) << bad.Stderr();
    }
}

// The first line names the group and its link, also when no gateway is there.
TEST(Vex2hostProgram, FirstLineNamesTheGroupAndLink) {
    // With --connect-timeout=0 the program gives up on the missing socket and exits 1. Even so,
    // stderr must start with the group (1, taken from the spi2 link name) and the link path.
    ConsoleApp host(VEX2HOST_PATH, {"--link=/nonexistent/spi2", "--no-config", "--connect-timeout=0"});
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(host.WaitExit(5000), 1);
    EXPECT_EQ(host.Stderr().find("vex2host: group 1 on /nonexistent/spi2: cannot connect: "), 0u) << host.Stderr();
}

// A stand-in for the gateway's end of a link socket: answers each byte with one byte, decodes what
// the host sends, sends the group's status whenever its link comes up (the first keepalive or frame
// after more than 2 s without one), answers a configuration as the gateway does and a message with
// an echo.
class GatewayStandIn {
public:
    enum class Config {
        Take,    // the first configuration is taken; later ones get the stored status
        Refuse,  // no configuration gets an answer
        Route,   // past the configuration phase: a configuration is routed, not answered
        Reset,   // the configuration ends in a reset: the socket is closed
        Halt,    // the configuration ends in a fatal error: no transfer is answered any more
    };
    // Binds at the given path inside the fixture's temporary directory. Failure shows only through
    // ok().
    explicit GatewayStandIn(const std::string& path, Config mode = Config::Take) : path_(path), mode_(mode) {
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ok_ = bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(listen_, 1) == 0;
    }
    ~GatewayStandIn() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listen_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // The group holds `config` already; with `linkUp` its link is still up from an earlier host.
    void Start(const Bytes& config = {}, bool linkUp = false) {
        stored_ = config;
        if (linkUp) lastHeard_ = Clock::now();
        linkUp_ = linkUp;
        thread_ = std::thread([this] { Serve(); });
    }
    // Returns a copy taken under mu_, since Serve appends to the list from its own thread.
    std::vector<dured::Message> Received() {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }
    std::vector<Clock::time_point> Keepalives() {
        std::lock_guard<std::mutex> lock(mu_);
        return keepalives_;
    }

    std::string echoPrefix = "echo:";  // set before Start

private:
    // Serves one connection at a time. While none is open it polls the listening socket and
    // accepts; once one is open it reads what the host clocked and writes back exactly as many
    // bytes, queued output first and kSyn filler after.
    void Serve() {
        int fd = -1;
        dured::Decoder dec;
        // Set a second back, so the first chunk read already queues the gateway's keepalive.
        auto lastKeepalive = Clock::now() - std::chrono::seconds(1);
        while (!stop_) {
            pollfd p{fd >= 0 ? fd : listen_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            if (fd < 0) {
                fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                continue;
            }
            uint8_t in[4096];
            ssize_t n = read(fd, in, sizeof(in));
            // A closed or failed connection ends serving altogether; no later connection is
            // accepted.
            if (n <= 0) break;
            // This chunk's answers are taken before the chunk is decoded. Anything queued in reply
            // to it goes out only in answer to later transfers, so the host must keep clocking to
            // receive it.
            Bytes answers;
            // mu_ stays held through decoding, answering and the write, so Received and Keepalives
            // never see a chunk half handled.
            std::lock_guard<std::mutex> lock(mu_);
            // The gateway's own keepalive about once a second.
            if (Clock::now() - lastKeepalive > std::chrono::milliseconds(1000)) {
                out_.push_back(dured::kDle);
                out_.push_back(dured::kAck);
                lastKeepalive = Clock::now();
            }
            for (ssize_t i = 0; i < n; ++i) {
                // Filler only once the queue is empty, so queued keepalives, statuses and echoes
                // go out whole and in order.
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
            // One time point per keepalive decoded in this chunk; several in one chunk get nearly
            // the same time.
            for (int i = keepalivesBefore; i < dec.keepalives; ++i) keepalives_.push_back(Clock::now());
            if (dec.keepalives > keepalivesBefore || dec.messages.size() > before) Heard();
            bool reset = false;
            // Answer is evaluated before the ||, so every new message is answered and recorded
            // even after an earlier one asked for a reset.
            for (size_t i = before; i < dec.messages.size(); ++i) reset = Answer(dec.messages[i]) || reset;
            // On a reset the socket is closed without writing this chunk's answers, and the loop
            // goes back to accepting.
            if (reset) {
                close(fd);
                fd = -1;
                continue;
            }
            // Once halted, chunks are still read and decoded but never answered. The (void)!
            // discards the write result.
            if (!halted_) (void)!write(fd, answers.data(), answers.size());
        }
        if (fd >= 0) close(fd);
    }
    // Called with mu_ held.
    void Heard() {
        auto now = Clock::now();
        // A status is queued the first time anything is heard, or after more than 2 s of silence.
        // A keepalive 2.5 s after the one before brings a status; one after 1 s does not.
        if (!linkUp_ || now - lastHeard_ > std::chrono::seconds(2)) QueueStatus();
        linkUp_ = true;
        lastHeard_ = now;
    }
    // The status of the group: its stored configuration with the MAC address and the version
    // written in, or 42 bytes of nothing but those before it is configured.
    void QueueStatus() {
        // An empty or short stored configuration becomes 42 zero bytes, the unconfigured form
        // FormatStatus prints as "configured no".
        Bytes status = stored_;
        if (status.size() < 42) status.assign(42, 0);
        // The length follows the lists. The byte at 20 counts four-byte entries, and the byte
        // right after them, at 29 + 4 * that count, counts two-byte entries. With neither, the
        // status is 42 bytes; a stored configuration with just --ports=5000 gives 42 + 0 + 2 = 44,
        // the length the program prints after configuring.
        status.resize(42 + 4 * status[20] + 2 * status[29 + 4 * status[20]]);
        size_t k = status.size() - 42;
        // Bytes 0 and 1 get the two leading constants. Byte 2 and byte 39 + k give the MAC
        // 02:00:00:00:00:00 and the version 1.0.00 that ConfiguresPrintsTheStatusAndCarriesLines
        // expects.
        status[0] = vexcfg::kBc;
        status[1] = vexcfg::kBm;
        status[2] = 0x02;
        status[39 + k] = 0x10;
        vexcfg::Seal(status);
        // Addressed like the configuration the host sends, which arrives with both addresses 0.
        Bytes reply = dured::Frame(dured::Message{vexcfg::kPortConfig, 0, vexcfg::kPortConfig, 0, status});
        out_.insert(out_.end(), reply.begin(), reply.end());
    }
    // Called with mu_ held; true when the gateway resets on it.
    bool Answer(const dured::Message& m) {
        received_.push_back(m);
        if (m.destPort == vexcfg::kPortConfig) {
            // Reset returns before anything is queued; the caller then closes the socket.
            if (mode_ == Config::Reset) return true;
            // Halt still stores the configuration and queues a status below. With halted_ set,
            // though, nothing more is written, so the host never gets that status.
            halted_ = mode_ == Config::Halt;
            if (mode_ == Config::Refuse || mode_ == Config::Route) return false;
            // Only the first configuration is stored. A later, different one gets the status of
            // the stored one, which is how the host learns that the group holds another.
            if (stored_.empty()) stored_ = m.text;
            QueueStatus();
            return false;
        }
        dured::Message echo{m.destPort, 0x0A000005, m.destPort, 0x7F000001,
                            Bytes(echoPrefix.begin(), echoPrefix.end())};
        echo.text.insert(echo.text.end(), m.text.begin(), m.text.end());
        Bytes reply = dured::Frame(echo);
        out_.insert(out_.end(), reply.begin(), reply.end());
        return false;
    }

    std::string path_;
    Config mode_;
    int listen_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::deque<uint8_t> out_;
    Bytes stored_;
    bool linkUp_ = false;
    bool halted_ = false;
    Clock::time_point lastHeard_;
    std::vector<dured::Message> received_;
    std::vector<Clock::time_point> keepalives_;
};

// Each test gets its own directory under TMPDIR, or /tmp, for link sockets and input files.
class Vex2hostLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string base = std::string(tmp ? tmp : "/tmp") + "/vex2host_XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir_ = base;
    }
    void TearDown() override {
        // The directory name is single-quoted for the shell, and TearDown removes it with
        // everything in it.
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)system(cmd.c_str());
    }
    std::string dir_;
};

// The shell command that runs vex2host with `args`, its stdin what `printf PRINTF` writes (or
// nothing), so that stdin ends.
std::string HostCommand(const std::string& args, const std::string& printf = "") {
    // The program path is single-quoted so it survives the shell whole; args go in unquoted and
    // are split by the shell.
    std::string host = "'" + std::string(VEX2HOST_PATH) + "' " + args;
    // printf's argument goes in exactly as written, so the caller quotes it. Without one, stdin is
    // /dev/null, so the program sees end of input at once instead of waiting on the test's own
    // stdin.
    return printf.empty() ? host + " </dev/null" : "printf " + printf + " | " + host;
}

TEST_F(Vex2hostLinkTest, ConfiguresPrintsTheStatusAndCarriesLines) {
    GatewayStandIn gw(dir_ + "/spi1");
    ASSERT_TRUE(gw.ok());
    gw.Start();
    // An empty line, a line of 1500 bytes, a last line with no line end.
    std::string cmd = HostCommand("--link=" + dir_ +
                                      "/spi1 --address=10.0.0.5 --mask=255.0.0.0 --ports=5000 --to=5000@127.0.0.1 "
                                      "--from=9@1.2.3.4 --wait=0.5",
                                  "'hello\\n\\n%01500d\\nsecond line' 0");
    ConsoleApp host("/bin/sh", {"-c", cmd});
    ASSERT_TRUE(host.Started());
    ASSERT_EQ(host.WaitExit(15000), 0) << host.Stderr();
    host.ReadFor(200);

    std::vector<dured::Message> got = gw.Received();
    ASSERT_EQ(got.size(), 5u);
    vex2host::Options o;
    std::string error;
    // The expected configuration comes from parsing the same options the program got, so it is
    // checked against ParseOptions and Encode, not against hand-written bytes.
    ASSERT_TRUE(vex2host::ParseOptions(Words("--address=10.0.0.5 --mask=255.0.0.0 --ports=5000"), o, error));
    EXPECT_EQ(got[0], (dured::Message{1024, 0, 1024, 0, vexcfg::Encode(o.config)}));
    EXPECT_EQ(got[1], (dured::Message{5000, 0x7F000001, 9, 0x01020304, {'h', 'e', 'l', 'l', 'o'}}));
    EXPECT_EQ(got[2].text, Bytes(1468, '0'));
    EXPECT_EQ(got[3].text, Bytes(32, '0'));
    const std::string second = "second line";
    EXPECT_EQ(got[4].text, Bytes(second.begin(), second.end()));

    std::string out = host.Output();
    // Two statuses are expected. The first is the 42-byte one that comes with the link coming up,
    // before any configuration; the second is the 44-byte one that answers it.
    EXPECT_NE(out.find("configuration status (42 bytes), group not configured:\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find(
            "configuration status (44 bytes):\n  MAC address        02:00:00:00:00:00\n  configured         yes\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("  UDP ports          1 5000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  version            1.0.00\n"), std::string::npos) << out;
    EXPECT_NE(out.find("from 127.0.0.1:5000 to 10.0.0.5:5000: echo:hello\n"), std::string::npos) << out;
    EXPECT_NE(out.find("from 127.0.0.1:5000 to 10.0.0.5:5000: echo:second line\n"), std::string::npos) << out;
    // The status comes before any line is carried.
    EXPECT_LT(out.find("configuration status"), out.find("echo:hello"));
    std::string err = host.Stderr();
    // Stderr must start with the connect line naming group 0, the group the spi1 link name gives.
    EXPECT_EQ(err.find("vex2host: group 0 on " + dir_ + "/spi1: connected\n"), 0u) << err;
    EXPECT_NE(err.find("vex2host: the gateway took the configuration\n"
                       "vex2host: the gateway routes only once both groups are configured"),
              std::string::npos)
        << err;
}

// Refuse mode never answers the configuration, so the program must wait out the 2.5 s status
// timeout and exit 1. The whole time it must keep clocking keepalives, as the loop below checks.
TEST_F(Vex2hostLinkTest, KeepsTheLinkUpAndGivesUpOnAMissingStatus) {
    GatewayStandIn gw(dir_ + "/spi1", GatewayStandIn::Config::Refuse);
    ASSERT_TRUE(gw.ok());
    gw.Start();
    ConsoleApp host(VEX2HOST_PATH, {"--link=" + dir_ + "/spi1", "--address=10.0.0.5", "--status-timeout=2.5"});
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(host.WaitExit(15000), 1);
    EXPECT_NE(host.Stderr().find("no configuration status within 2.5 s: the gateway refused the message"),
              std::string::npos)
        << host.Stderr();
    // Keepalives from the first moment on, well inside the gateway's 2 s time-out.
    std::vector<Clock::time_point> at = gw.Keepalives();
    ASSERT_GE(at.size(), 4u);
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_LT(at[i] - at[i - 1], std::chrono::milliseconds(1200)) << i;
    }
}

// What the gateway's answers mean, said in words: a group that holds a configuration already gets
// none sent, a link still up from an earlier host is let lapse for the status its coming up
// brings, and a socket closed or a link gone silent after the configuration is the gateway's reset.
TEST_F(Vex2hostLinkTest, SaysWhatBecameOfTheConfiguration) {
    const std::string args = "--address=10.0.0.5 --mask=255.0.0.0 --ports=5000";
    vex2host::Options o, other;
    std::string error;
    ASSERT_TRUE(vex2host::ParseOptions(Words(args), o, error));
    ASSERT_TRUE(vex2host::ParseOptions(Words("--address=10.0.0.6 --mask=255.0.0.0"), other, error));
    const Bytes ours = vexcfg::Encode(o.config);
    struct Case {
        const char* name;
        GatewayStandIn::Config mode;
        Bytes held;
        bool linkUp;
        int exit;
        bool sent;  // the configuration went to the gateway
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {"holds this configuration",
         GatewayStandIn::Config::Take,
         ours,
         false,
         0,
         false,
         {"vex2host: the gateway already holds this configuration (a group is configured once per run",
          "the gateway routes only once both groups are configured"}},
        {"past its configuration phase",
         GatewayStandIn::Config::Route,
         ours,
         false,
         0,
         false,
         {"vex2host: the gateway already holds this configuration"}},
        {"holds another",
         GatewayStandIn::Config::Take,
         vexcfg::Encode(other.config),
         false,
         0,
         false,
         {"vex2host: the group already holds another configuration, which it keeps until the gateway resets"}},
        {"link still up",
         GatewayStandIn::Config::Take,
         {},
         true,
         0,
         true,
         {"the gateway's link is still up from an earlier host; letting it lapse",
          "vex2host: the gateway took the configuration"}},
        {"reset",
         GatewayStandIn::Config::Reset,
         {},
         false,
         1,
         true,
         {"vex2host: the link went away after the configuration: the gateway reset, and its console shows why; "
          "likely cause: an address the device does not hold (on lo it must be in 127.0.0.0/8)"}},
        {"halt",
         GatewayStandIn::Config::Halt,
         {},
         false,
         1,
         true,
         {"vex2host: the gateway stopped answering after the configuration: it halted on a fatal error, its "
          "console shows why, and its watchdog resets it; likely cause: an address the device does not hold"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_ + "/spi1";
        GatewayStandIn gw(path, c.mode);
        ASSERT_TRUE(gw.ok());
        gw.Start(c.held, c.linkUp);
        ConsoleApp host("/bin/sh", {"-c", HostCommand("--link=" + path + " " + args + " --to=5000 --wait=0")});
        ASSERT_TRUE(host.Started());
        // Exit 0 where the configuration was taken or already held; 1 where the gateway reset or
        // halted.
        EXPECT_EQ(host.WaitExit(20000), c.exit) << host.Stderr();
        for (const std::string& line : c.said) EXPECT_NE(host.Stderr().find(line), std::string::npos) << host.Stderr();
        bool sent = false;
        // sent is true if any received message went to the configuration port. In the first three
        // cases the link-up status already shows a held configuration, so none may be sent.
        for (const dured::Message& m : gw.Received()) sent = sent || m.destPort == vexcfg::kPortConfig;
        EXPECT_EQ(sent, c.sent);
    }
}

// --raw: stdin goes as it comes, in pieces of at most 1468 bytes; stdout holds the bytes of the
// messages received and nothing else.
TEST_F(Vex2hostLinkTest, RawPassesBytesUnchanged) {
    GatewayStandIn gw(dir_ + "/spi1");
    ASSERT_TRUE(gw.ok());
    gw.echoPrefix = "";  // so that a whole piece comes back in one message
    gw.Start();
    Bytes input;
    // 3000 bytes of i * 7 taken modulo 256. This is more than two pieces of 1468, and since the
    // bytes are not all one value, a dropped or reordered piece changes what is compared.
    for (int i = 0; i < 3000; ++i) input.push_back((uint8_t)(i * 7));
    std::string path = dir_ + "/input";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    ConsoleApp host("/bin/sh", {"-c", "'" + std::string(VEX2HOST_PATH) + "' --link=" + dir_ +
                                          "/spi1 --no-config --raw --to=5000 --wait=1 <'" + path + "'"});
    ASSERT_TRUE(host.Started());
    ASSERT_EQ(host.WaitExit(15000), 0) << host.Stderr();
    host.ReadFor(200);
    Bytes sent, echoed;
    std::string expectedOut;
    for (const dured::Message& m : gw.Received()) {
        EXPECT_LE(m.text.size(), 1468u);
        sent.insert(sent.end(), m.text.begin(), m.text.end());
        expectedOut += std::string(m.text.begin(), m.text.end());
    }
    // Compared with == and only sizes streamed, so a failure does not print thousands of raw
    // bytes.
    EXPECT_TRUE(sent == input) << sent.size() << " bytes sent of " << input.size();
    std::string out = host.Output();
    EXPECT_TRUE(out == expectedOut) << out.size() << " bytes written of " << expectedOut.size();
    // The link-up status went to stderr.
    EXPECT_NE(host.Stderr().find("configuration status (42 bytes), group not configured:"), std::string::npos);
}

// With vex2_app the link comes up, the gateway's keepalives reach vex2host, and the gateway takes
// the group's configuration. The group's address is on lo, one of this test process's own, so that
// the gateway adds nothing to the machine's devices.
TEST_F(Vex2hostLinkTest, LinkComesUpWithTheGateway) {
    ConsoleApp app(VEX2_APP_PATH,
                   {"--run-dir=" + dir_ + "/run", "--sci1=none", "--sci2=none", "--sci3=none", "--on-reset=exit"});
    ASSERT_TRUE(app.Started());
    // The run/spi2 link makes this group 1. The --gateway has to lie in the address's subnet under
    // the mask, which ParseOptions checks as BadOptionsAreRefused shows.
    ConsoleApp host("/bin/sh", {"-c", HostCommand("--link=" + dir_ + "/run/spi2 --address=" + nettest::Loopback(200) +
                                                  " --mask=255.255.255.128 --gateway=" + nettest::Loopback(129) +
                                                  " --status-timeout=10 --connect-timeout=10 --to=2010 --wait=0")});
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(host.WaitExit(60000), 0) << host.Stderr();
    std::string err = host.Stderr();
    EXPECT_EQ(err.find("vex2host: group 1 on " + dir_ + "/run/spi2: connected\n"), 0u) << err;
    EXPECT_NE(err.find("link up: the gateway's keepalives arrive"), std::string::npos) << err;
    EXPECT_NE(err.find("vex2host: configuration sent (42 bytes), waiting for the status\n"), std::string::npos) << err;
    EXPECT_NE(err.find("vex2host: the gateway took the configuration\n"), std::string::npos) << err;
    // Checked on the gateway's own output: once the host has exited, the app must report opening a
    // UDP port within 10 s.
    EXPECT_TRUE(app.WaitFor("Opening UDP port", 10000)) << app.Output();
}

}  // namespace
