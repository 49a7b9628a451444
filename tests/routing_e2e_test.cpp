// The whole gateway end to end: vex2_app as a separate process, a host on each SPI link socket,
// UDP peers on lo (inside a network namespace of the test's own when it may make one), and serial
// devices on the lines' pseudo-terminals: a VUZ-O master station on lines 1 and 3 and a ZIVoV
// device on line 2. Each test is one scenario on a gateway of its own, started and configured by
// the fixture, so that a failing step hides no check of another scenario.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "checked_text.h"
#include "console_app.h"
#include "console_text.h"
#include "hostproto/spi_host.h"
#include "hostproto/config_msg.h"
#include "group_config.h"
#include "net_support.h"
#include "serial_line.h"
#include "vuzo_master.h"
#include "zivov_peer.h"

using namespace std::chrono_literals;
using nettest::Loopback;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The bound of every wait for the gateway: generous, for a loaded machine and for qemu-user; a
// passing test waits only as long as the gateway takes.
constexpr std::chrono::milliseconds kWait = 30s;
constexpr int kWaitMs = (int)kWait.count();
using nettest::HostIp;

// A host on one link socket: clocks the bus all the time (filler, or the frames queued), sends a
// keepalive after 0.5 s with nothing queued, collects every message the gateway sends and counts
// the messages it sent.
class Host {
public:
    bool Start(const std::string& path) {
        if (!link_.Connect(path)) return false;
        link_.Start();
        return true;
    }
    void Send(const dured::Message& m) {
        link_.Send(m);
        ++sent_;
    }
    void Send(uint16_t destPort, uint32_t destAddr, const Bytes& text) {
        dured::Message m;
        m.destPort = destPort;
        m.destAddr = destAddr;
        m.sourcePort = destPort;
        m.text = text;
        Send(m);
    }
    void SendConfig(const Bytes& msg) { Send(vexcfg::kPortConfig, 0, msg); }
    // Waits until `n` messages have arrived in all; returns them.
    std::vector<dured::Message> WaitMessages(size_t n, std::chrono::milliseconds timeout = kWait) {
        link_.WaitMessages(n, timeout);
        return link_.Messages();
    }
    size_t Count() { return link_.MessageCount(); }
    size_t Sent() { return sent_; }
    // Bytes queued and not yet clocked.
    size_t Pending() { return link_.Pending(); }

private:
    dured::SpiHost link_{dured::SpiHostOptions{500ms, 256, 2ms, 16384, 0xFF}};
    std::atomic<size_t> sent_{0};
};

// 42 + k bytes: the configuration with the gateway's MAC address and version and a fresh checksum.
Bytes StatusOf(Bytes msg, const Bytes& mac, size_t k) {
    msg.resize(42 + k);
    msg[0] = vexcfg::kBc;
    msg[1] = vexcfg::kBm;
    std::copy(mac.begin(), mac.end(), msg.begin() + 2);
    msg[39 + k] = 0x10;  // version 1.0.00
    msg[40 + k] = 0x00;
    vexcfg::Seal(msg);
    return msg;
}

// The counter of the statistics row `label` in `out` (the row's label stands at a line's start or
// after the left row of its line); -1 when there is no such row.
long long Counter(const std::string& out, const std::string& label) {
    const std::string key = label + ":";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        if (at != 0 && out[at - 1] != '\n' && out[at - 1] != ' ') continue;
        size_t p = at + key.size();
        while (p < out.size() && out[p] == ' ') ++p;
        if (p == out.size() || !std::isdigit((unsigned char)out[p])) return -1;
        return std::stoll(out.substr(p, 12));
    }
    return -1;
}

// The text of a line that starts with `label`, up to its line end ("" when there is none).
std::string LineAfter(const std::string& out, const std::string& label, size_t from = 0) {
    size_t at = out.find(label, from);
    if (at == std::string::npos) return "";
    at += label.size();
    return out.substr(at, out.find("\r\n", at) - at);
}

// The UDP endpoint table of the gate at `addr`: each listed port, in table order, with its six
// counter columns (received, receive errors, last receive error, sent, send errors, last send error).
using PortTable = std::vector<std::pair<int, std::array<long long, 6>>>;
PortTable Ports(const std::string& out, const std::string& addr) {
    const std::string head =
        OnLine("\n" + addr + ":\n Port  NumRxMsgs  NumRxErrs  LastRxErr  NumTxMsgs  NumTxErrs  LastTxErr\n");
    PortTable table;
    size_t at = out.find(head);
    if (at == std::string::npos) return table;
    for (at += head.size(); at < out.size();) {
        const size_t end = out.find("\r\n", at);
        if (end == std::string::npos) break;
        int port;
        std::array<long long, 6> c;
        int used = 0;
        const std::string row = out.substr(at, end - at);
        if (std::sscanf(row.c_str(), "%d %lld %lld %lld %lld %lld %lld%n", &port, &c[0], &c[1], &c[2], &c[3], &c[4],
                        &c[5], &used) != 7 ||
            used != (int)row.size() || row.size() != 5 + 6 * 11) {
            break;
        }
        table.emplace_back(port, c);
        at = end + 2;
    }
    return table;
}

// Waits until the gateway has answered the master: its side of the line is up from then on and
// takes the hosts' messages (while the link is down it refuses them).
bool Answered(vuzo::Master& master) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        const vuzo::Master::Counts c = master.GetCounts();
        if (c.acksReceived + c.infosReceived > 0) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
}

const Bytes kMac0 = {0x02, 0, 0, 0, 0, 0x0A};
const Bytes kMac1 = {0x02, 0, 0, 0, 0, 0x0B};

// The groups as the routing scenarios configure them: group 0 with ports 2000, 2001 and 1024, line 1
// VUZ-O (address 0x21) and line 2 ZIVoV, both at 115200 without parity; group 1 with the default
// ports and line 3 VUZ-O RS-485 (address 0x23) at 115200.
vexcfg::ConfigMessage RoutingForm(int group) {
    vexcfg::ConfigMessage m = nettest::GroupForm(group);
    if (group == 0) {
        m.ports = {2000, 2001, 1024};
        m.slots[0] = {vexcfg::kRs232, 0, vexcfg::kVuzO, 8, 0, vexcfg::kParityNone, {}, 0x21};
        m.slots[1] = {vexcfg::kRs232, 0, vexcfg::kZivov, 8, 2, vexcfg::kParityNone, {}, 0};
    } else {
        m.slots[0] = {vexcfg::kRs485, 0, vexcfg::kVuzO, 8, 0, vexcfg::kParityNone, {}, 0x23};
    }
    return m;
}
const auto kRoutingCharTime = std::chrono::microseconds(87);  // 8N1 at 115200

// The groups as the page scenarios configure them, different in every field the pages show: group
// 0 with two multicast groups, ports 2000 to 2002, line 1 VUZ-O with even parity and line 2 ZIVoV
// at 57600 with odd parity; group 1 with ports 2005 and 2006 and line 3 VUZ-O RS-485.
vexcfg::ConfigMessage PagesForm(int group) {
    vexcfg::ConfigMessage m = nettest::GroupForm(group);
    if (group == 0) {
        m.multicast = {HostIp("239.1.2.3"), HostIp("224.0.1.20")};
        m.ports = {2000, 2001, 2002};
        m.slots[0] = {vexcfg::kRs232, 0, vexcfg::kVuzO, 8, 0, vexcfg::kParityEven, {}, 0x21};
        m.slots[1] = {vexcfg::kRs232, 0, vexcfg::kZivov, 5, 3, vexcfg::kParityOdd, {}, 0};
    } else {
        m.ports = {2005, 2006};
        m.slots[0] = {vexcfg::kRs485, 0, vexcfg::kVuzO, 8, 0, vexcfg::kParityNone, {}, 0x23};
    }
    return m;
}
const auto kPagesCharTime = std::chrono::microseconds(95);  // 8E1 at 115200

const std::string kEscape(1, '\x1b');

// The router's statistics block as the console shows it.
std::string RouterBlock(bool steady, size_t msgs, unsigned formatErrors, unsigned unknownPorts) {
    char rows[200];
    std::snprintf(rows, sizeof(rows),
                  "MsgsToRoute:          %10zu\nMsgFormatErrors:      %10u\nUnknownUdpPortErrors: %10u\n", msgs,
                  formatErrors, unknownPorts);
    return OnLine(std::string("\nRouter Statistics:\n") +
                  (steady ? "State:                    Steady\n" : "State:             Configuration\n") + rows);
}

// The datagrams of the known traffic: into the gateway and out of it.
constexpr int kUdpIn = 6, kUdpOut = 3;

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A network namespace of the test's own (vex2_app inherits it) keeps the gateway's ports
        // apart from everything else on this machine; without one the per-process loopback
        // addresses do.
        if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0) {
            std::fprintf(stderr, "note: in a network namespace of the test's own\n");
            ownNet = true;
        } else {
            std::fprintf(stderr, "note: may not create a network namespace; on the shared lo\n");
        }
        char tmpl[] = "/tmp/vex2gwXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runDir = tmpl;
    }
    void TearDown() override {
        if (master1) master1->Stop();
        if (master3) master3->Stop();
        master1.reset();
        master3.reset();
        device2.reset();
        for (int& fd : lineFds) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        console.reset();
        std::system(("rm -rf " + runDir).c_str());
    }

    std::string Addr(int n) { return Loopback(n); }

    // Starts vex2_app and connects a host on each link; each host's first message is its group's
    // status before any configuration, byte for byte.
    void StartGateway() {
        console = std::make_unique<ConsoleApp>(
            VEX2_APP_PATH, std::vector<std::string>{"--on-reset=exit", "--run-dir=" + runDir,
                                                    "--mac0=02:00:00:00:00:0a", "--mac1=02:00:00:00:00:0b"});
        ASSERT_TRUE(console->Started());
        ASSERT_TRUE(console->WaitFor("Waiting for configuration...\r\n", 2 * kWaitMs))
            << console->Output() << console->Stderr();
        ASSERT_TRUE(host1.Start(runDir + "/spi1"));
        ASSERT_TRUE(host2.Start(runDir + "/spi2"));
        const Bytes empty0 = StatusOf(Bytes(42, 0), kMac0, 0), empty1 = StatusOf(Bytes(42, 0), kMac1, 0);
        for (auto* h : {&host1, &host2}) {
            auto got = h->WaitMessages(1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].destPort, 1024);
            EXPECT_EQ(got[0].sourcePort, 1024);
            EXPECT_EQ(got[0].destAddr, 0u);
            EXPECT_EQ(got[0].sourceAddr, 0u);
            EXPECT_EQ(got[0].text, h == &host1 ? empty0 : empty1);
        }
    }
    // Configures the host's group with `config` and checks the status that answers it: the
    // configuration with the gateway's MAC address and version.
    void Configure(Host& host, const Bytes& config) {
        const size_t n = host.Count() + 1;
        host.SendConfig(config);
        auto got = host.WaitMessages(n);
        ASSERT_EQ(got.size(), n);
        EXPECT_EQ(got.back().text, StatusOf(config, &host == &host1 ? kMac0 : kMac1, config.size() - 42));
        EXPECT_EQ(got.back().destPort, 1024);
    }
    // Starts the gateway and configures both groups: the router routes from then on.
    void StartConfigured(const vexcfg::ConfigMessage& m0, const vexcfg::ConfigMessage& m1) {
        ASSERT_NO_FATAL_FAILURE(StartGateway());
        ASSERT_NO_FATAL_FAILURE(Configure(host1, vexcfg::Encode(m0)));
        ASSERT_NO_FATAL_FAILURE(Configure(host2, vexcfg::Encode(m1)));
        ASSERT_TRUE(console->WaitFor("Configuration complete.\r\n", kWaitMs)) << console->Output();
    }
    // Opens the far ends of the three lines: line 2's ZIVoV device.
    void OpenLines() {
        for (int i = 0; i < 3; ++i) {
            lineFds[i] = serialline::OpenFarEnd(runDir + "/sci" + std::to_string(i + 1));
            ASSERT_GE(lineFds[i], 0) << "line " << i + 1;
        }
        device2 = std::make_unique<zivov::Peer>(lineFds[1]);
    }
    // Starts the VUZ-O masters of lines 1 and 3 and waits until the gateway has answered both.
    void StartMasters(std::chrono::microseconds charTime) {
        master1 = std::make_unique<vuzo::Master>(lineFds[0], 0x21, charTime);
        master3 = std::make_unique<vuzo::Master>(lineFds[2], 0x23, charTime);
        master1->Start();
        master3->Start();
        ASSERT_TRUE(Answered(*master1));
        ASSERT_TRUE(Answered(*master3));
    }

    // A host's configuration message that is rejected: exactly its line on the console.
    void ExpectRejected(Host& host, const Bytes& msg, const std::string& line) {
        console->Mark();
        host.SendConfig(msg);
        EXPECT_TRUE(console->WaitFor(line, kWaitMs)) << console->Output();
        EXPECT_EQ(console->Output(), line);
    }

    // Types `keys` on the console and returns what it printed for them, read until `last` has
    // come with the rest of its line: each block is waited for before the next key, so that the
    // console's transmit ring never overflows, and whatever a block prints beyond `last` would
    // land in the next one.
    std::string Show(const std::string& keys, const std::string& last) {
        console->Mark();
        console->Type(keys);
        EXPECT_TRUE(console->WaitForLine(last, kWaitMs)) << "keys " << keys << ": no whole line " << last << " in\n"
                                                         << console->Output();
        return console->Output();
    }

    // Shows the block of `keys` again until `done` holds for it (work in flight that the gateway
    // has still to finish); returns the last one.
    std::string ShowUntil(const std::string& keys, const std::string& last,
                          const std::function<bool(const std::string&)>& done) {
        const auto end = std::chrono::steady_clock::now() + kWait;
        std::string out = Show(keys, last);
        while (!done(out) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(50ms);
            out = Show(keys, last);
        }
        return out;
    }

    // The gateway configured with the page forms, after traffic of known amounts, different in
    // each direction so that a counter shown in another's place shows. Every message has arrived
    // and every VUZ-O message has been acknowledged when it returns.
    void KnownTraffic() {
        ASSERT_NO_FATAL_FAILURE(StartConfigured(PagesForm(0), PagesForm(1)));
        ASSERT_NO_FATAL_FAILURE(OpenLines());
        ASSERT_NO_FATAL_FAILURE(StartMasters(kPagesCharTime));

        // First two messages to ports that no group opened, 3999 nowhere and 2002 only on group
        // 0: each host's later messages, whose arrival the test sees, show that these have been
        // routed.
        host1.Send(3999, HostIp(Addr(50)), B("lost"));
        host2.Send(2002, HostIp(Addr(150)), B("lost too"));

        // UDP: group 0's port 2000 sends 2 and receives 1, 2001 receives 3, 2002 stays idle; group
        // 1's 2005 receives 2 and 2006 sends 1.
        nettest::Peer udp0(Addr(50).c_str(), 2000), udp1(Addr(150).c_str(), 2006);
        ASSERT_TRUE(udp0.Ok() && udp1.Ok());
        host1.Send(2000, HostIp(Addr(50)), B("to udp 0 #1"));
        host1.Send(2000, HostIp(Addr(50)), B("to udp 0 #2"));
        host2.Send(2006, HostIp(Addr(150)), B("to udp 1"));
        for (int i = 0; i < 3; ++i) {
            std::string text;
            uint32_t from;
            uint16_t port;
            ASSERT_TRUE((i < 2 ? udp0 : udp1).Recv(text, from, port, kWaitMs)) << i;
        }
        const uint32_t gw0 = nettest::Ip(Addr(10).c_str()), gw1 = nettest::Ip(Addr(200).c_str());
        udp0.SendTo(gw0, nettest::Port(2000), "from udp 0 to 2000");
        for (int i = 0; i < 3; ++i) udp0.SendTo(gw0, nettest::Port(2001), "from udp 0 to 2001");
        for (int i = 0; i < 2; ++i) udp1.SendTo(gw1, nettest::Port(2005), "from udp 1 to 2005");

        // Serial lines: line 1 takes 2 messages and gives 1, line 2 takes 1 and gives 2, line 3
        // takes 1 and gives 2.
        host1.Send(2010, HostIp("10.80.0.1"), B("to line 1 #1"));
        host1.Send(2010, HostIp("10.80.0.1"), B("to line 1 #2"));
        host1.Send(2011, HostIp("10.80.0.1"), B("to line 2"));
        host2.Send(2010, HostIp("10.80.0.1"), B("to line 3"));
        master1->Queue(B("from line 1"));
        master3->Queue(B("from line 3 #1"));
        master3->Queue(B("from line 3 #2"));
        ASSERT_TRUE(master1->WaitReceived(2, kWait));
        ASSERT_TRUE(master3->WaitReceived(1, kWait));
        ASSERT_TRUE(device2->WaitReceived(9, kWait));
        ASSERT_TRUE(master1->WaitAcknowledged(kWait));
        ASSERT_TRUE(master3->WaitAcknowledged(kWait));
        // Each INFO a master wrote reaches the host, a repetition too (a master repeats when the
        // gateway's answer comes later than its time-out, which a loaded machine can make happen).
        const size_t infos1 = (size_t)master1->GetCounts().infosSent;
        const size_t infos3 = (size_t)master3->GetCounts().infosSent;
        ASSERT_EQ(host1.WaitMessages(6 + infos1).size(), 6 + infos1);
        device2->Write(B("from line 2 #1"));
        ASSERT_EQ(host1.WaitMessages(7 + infos1).size(), 7 + infos1);
        device2->Write(B("from line 2 #2"));
        ASSERT_EQ(host1.WaitMessages(8 + infos1).size(), 8 + infos1);
        ASSERT_EQ(host2.WaitMessages(4 + infos3).size(), 4 + infos3);
    }

    bool ownNet = false;  // in a network namespace of the test's own
    std::string runDir;
    std::unique_ptr<ConsoleApp> console;
    Host host1, host2;
    int lineFds[3] = {-1, -1, -1};
    std::unique_ptr<vuzo::Master> master1, master3;
    std::unique_ptr<zivov::Peer> device2;
};

// Every rejection prints its line and sends no status; the router counts its own three and is still
// configuring, which its page shows, and its reset key zeroes the counters and keeps the state.
TEST_F(GatewayTest, EachRejectionPrintsItsLineAndSendsNoStatus) {
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    const vexcfg::ConfigMessage m0 = RoutingForm(0);
    const Bytes config0 = vexcfg::Encode(m0);
    auto changed = [&](auto change) {
        vexcfg::ConfigMessage m = m0;
        change(m);
        return vexcfg::Encode(m);
    };
    Bytes shortMsg = config0;
    shortMsg.resize(42);
    vexcfg::Seal(shortMsg);
    Bytes badSum = config0;
    badSum.back() ^= 0x40;
    const struct {
        Bytes msg;
        std::string line;
    } rejections[] = {
        {{0x96}, "ERROR: Invalid VEX message format (length).\r\n"},
        {{0x69, 0xE1, 0}, "ERROR: Invalid VEX message format (BC).\r\n"},
        {{0x96, 0x00}, "ERROR: Invalid VEX message format (BM) .\r\n"},
        {Bytes(config0.begin(), config0.begin() + 41), "ERROR: Invalid message length on group 0.\r\n"},
        {shortMsg, "ERROR: Invalid message length on group 0.\r\n"},
        {badSum, "ERROR: Checksum error on group 0.\r\n"},
        {changed([](auto& m) { m.gateway ^= 0x80; }), "ERROR: Invalid IP addresses on group 0.\r\n"},
        {changed([](auto& m) { m.multicast.assign(9, 0xE0000001); }),
         "ERROR: Invalid number of multicast addresses on group 0.\r\n"},
        {changed([](auto& m) { m.multicast = {0xF0000001}; }), "ERROR: Invalid multicast address on group 0.\r\n"},
        {changed([](auto& m) { m.ports.assign(19, 3000); }), "ERROR: Invalid number of ports on group 0.\r\n"},
        {changed([](auto& m) {
             m.ports = {2000, 2000};
         }),
         "ERROR: Invalid UDP ports on group 0.\r\n"},
        {changed([](auto& m) { m.slots[1].standard = vexcfg::kRs422; }),
         "ERROR: Invalid serial line standard on group 0.\r\n"},
    };
    for (const auto& r : rejections) {
        SCOPED_TRACE(r.line);
        ExpectRejected(host1, r.msg, r.line);
    }
    EXPECT_EQ(host1.Count(), 1u) << "no status after a rejection";
    EXPECT_EQ(host2.Count(), 1u);

    // Every BD the router took came from a host or went to one.
    EXPECT_EQ(Show("6", "[ESC] Main page"), kRouter);
    const size_t msgs = host1.Sent() + host2.Sent() + host1.Count() + host2.Count();
    EXPECT_EQ(Show("1", "UnknownUdpPortErrors:"), RouterBlock(false, msgs, 3, 0));
    EXPECT_EQ(Show("r", "[ESC] Main page"), kRouter) << "the reset answers with the page";
    EXPECT_EQ(Show("1", "UnknownUdpPortErrors:"), RouterBlock(false, 0, 0, 0));
}

// The most a group may hold: 8 multicast groups and 18 UDP ports, a message of 110 bytes. One group
// more, or one port more, is refused with its line (with 8 groups and 19 ports the message is
// too long); the maximum is accepted, every port is open and every port has joined every group: a
// datagram to each port and one to each group reach the host.
TEST_F(GatewayTest, TheMostAGroupMayHoldIsOpenedAndOneMoreIsRefused) {
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    // Groups of this test process's own (239.A.B.n beside its loopback block 127.A.B.n), so that
    // tests on a shared lo do not meet.
    auto group = [this](int i) { return HostIp("239" + Addr(i).substr(3)); };
    auto form = [&](size_t groups, size_t ports) {
        vexcfg::ConfigMessage m = RoutingForm(0);
        m.multicast.clear();
        for (size_t i = 0; i < groups; ++i) m.multicast.push_back(group((int)i + 1));
        m.ports.clear();
        for (size_t i = 0; i < ports; ++i) m.ports.push_back((uint16_t)(3000 + i));
        return m;
    };
    const struct {
        size_t groups, ports;
        std::string line;
    } rejections[] = {
        {9, 16, "ERROR: Invalid number of multicast addresses on group 0.\r\n"},
        {7, 19, "ERROR: Invalid number of ports on group 0.\r\n"},
        {8, 19, "ERROR: Invalid message length on group 0.\r\n"},
    };
    for (const auto& r : rejections) {
        SCOPED_TRACE(r.line);
        ExpectRejected(host1, vexcfg::Encode(form(r.groups, r.ports)), r.line);
    }
    EXPECT_EQ(host1.Count(), 1u) << "no status after a rejection";

    const vexcfg::ConfigMessage most = form(8, 18);
    const Bytes config0 = vexcfg::Encode(most);
    ASSERT_EQ(config0.size(), 110u);
    console->Mark();
    ASSERT_NO_FATAL_FAILURE(Configure(host1, config0));
    ASSERT_NO_FATAL_FAILURE(Configure(host2, vexcfg::Encode(RoutingForm(1))));
    ASSERT_TRUE(console->WaitFor("Configuration complete.\r\n", kWaitMs)) << console->Output();
    EXPECT_EQ(console->Output().find("ERROR"), std::string::npos) << console->Output();

    // One datagram to each port, and one to each group at a port of its own.
    nettest::Peer udp(Addr(50).c_str());
    ASSERT_TRUE(udp.Ok());
    udp.MulticastFrom(Addr(50).c_str());
    const uint32_t gw0 = nettest::Ip(Addr(10).c_str());
    std::vector<std::tuple<uint16_t, std::string>> want;
    for (uint16_t p : most.ports) {
        const std::string text = "to port " + std::to_string(p);
        udp.SendTo(gw0, nettest::Port(p), text);
        want.emplace_back(p, text);
    }
    for (size_t i = 0; i < most.multicast.size(); ++i) {
        const std::string text = "to group " + std::to_string(i + 1);
        udp.SendTo(htonl(most.multicast[i]), nettest::Port(most.ports[i]), text);
        want.emplace_back(most.ports[i], text);
    }
    // After the host's two statuses.
    const auto got = host1.WaitMessages(2 + want.size());
    ASSERT_EQ(got.size(), 2 + want.size());
    std::vector<std::tuple<uint16_t, std::string>> arrived;
    for (size_t i = 2; i < got.size(); ++i) {
        EXPECT_EQ(got[i].sourceAddr, HostIp(Addr(50)));
        EXPECT_EQ(got[i].destAddr, HostIp(Addr(10)));
        arrived.emplace_back(got[i].destPort, std::string(got[i].text.begin(), got[i].text.end()));
    }
    std::sort(want.begin(), want.end());
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, want);

    // The gate's table lists the 18 ports in their order; each group's port has counted two.
    PortTable table;
    for (size_t i = 0; i < most.ports.size(); ++i) {
        table.push_back({most.ports[i], {i < most.multicast.size() ? 2 : 1, 0, 0, 0, 0, 0}});
    }
    Show("3", "[ESC] Main page");
    const std::string ports = Show("5", "\n 3017 ");
    EXPECT_EQ(Ports(ports, Addr(10)), table) << ports;
}

// While the router still configures, a datagram for a configured group and bytes from its line
// are dropped, and a second configuration of that group is answered with the re-configure line
// and the stored status; configuring the other group ends the phase once.
TEST_F(GatewayTest, WhileConfiguringDropsTrafficAndAnswersAReconfiguration) {
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    const Bytes config0 = vexcfg::Encode(RoutingForm(0)), config1 = vexcfg::Encode(RoutingForm(1));
    ASSERT_NO_FATAL_FAILURE(Configure(host1, config0));
    const Bytes status0 = StatusOf(config0, kMac0, 6);

    nettest::Peer udp0(Addr(50).c_str(), 2000);
    ASSERT_TRUE(udp0.Ok());
    ASSERT_NO_FATAL_FAILURE(OpenLines());
    udp0.SendTo(nettest::Ip(Addr(10).c_str()), nettest::Port(2000), "early");
    device2->Write(B("early bytes"));
    // Both have reached their gates, which hand them to the router at once.
    Show("4", "[ESC] Main page");
    const std::string sci = ShowUntil(
        "2", "RecvdMsgLengthErrors:", [](const std::string& out) { return Counter(out, "RecvdMessages") == 1; });
    EXPECT_EQ(Counter(sci, "RecvdMessages"), 1) << sci;
    Show(kEscape + "3", "[ESC] Main page");
    const std::string ports = ShowUntil("5", "\n 1024 ", [this](const std::string& out) {
        const PortTable t = Ports(out, Addr(10));
        return !t.empty() && t[0].second[0] == 1;
    });
    EXPECT_EQ(Ports(ports, Addr(10)), (PortTable{{2000, {1, 0, 0, 0, 0, 0}}, {2001, {}}, {1024, {}}})) << ports;
    Show(kEscape, "[7] Other");

    // A repeated configuration: the re-configure line and the stored status again.
    console->Mark();
    host1.SendConfig(config0);
    EXPECT_TRUE(console->WaitFor("ERROR: Attempt to re-configure group 0.\r\n", kWaitMs)) << console->Output();
    auto got1 = host1.WaitMessages(3);
    ASSERT_EQ(got1.size(), 3u) << "nothing but the repeated status";
    EXPECT_EQ(got1[2].text, status0);

    console->Mark();
    ASSERT_NO_FATAL_FAILURE(Configure(host2, config1));
    ASSERT_TRUE(console->WaitFor("Configuration complete.\r\n", kWaitMs)) << console->Output();
    const std::string out = console->Output();
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("Configuration complete."), out.rfind("Configuration complete.")) << out;

    // Routing now: the next messages host 1 gets are these, not the early ones.
    udp0.SendTo(nettest::Ip(Addr(10).c_str()), nettest::Port(2000), "from udp 0");
    got1 = host1.WaitMessages(4);
    ASSERT_EQ(got1.size(), 4u);
    EXPECT_EQ(got1[3].text, B("from udp 0"));
    device2->Write(B("from line 2"));
    got1 = host1.WaitMessages(5);
    ASSERT_EQ(got1.size(), 5u);
    EXPECT_EQ(got1[4].text, B("from line 2"));
    EXPECT_EQ(host2.Count(), 2u);
}

// Host to UDP and back: the gateway sends from its port to the host's address and port; the
// datagram back reaches the host with the peer as source and the gateway's port as destination.
TEST_F(GatewayTest, RoutesBetweenHostsAndUdpPeers) {
    ASSERT_NO_FATAL_FAILURE(StartConfigured(RoutingForm(0), RoutingForm(1)));
    nettest::Peer udp0(Addr(50).c_str(), 2000), udp1(Addr(150).c_str(), 2005);
    ASSERT_TRUE(udp0.Ok() && udp1.Ok());
    host1.Send(2000, HostIp(Addr(50)), B("to udp 0"));
    host2.Send(2005, HostIp(Addr(150)), B("to udp 1"));
    for (auto* p : {&udp0, &udp1}) {
        std::string text;
        uint32_t from;
        uint16_t port;
        ASSERT_TRUE(p->Recv(text, from, port, kWaitMs));
        EXPECT_EQ(text, p == &udp0 ? "to udp 0" : "to udp 1");
        EXPECT_EQ(from, nettest::Ip(Addr(p == &udp0 ? 10 : 200).c_str()));
        EXPECT_EQ(nettest::Number(port), p == &udp0 ? 2000 : 2005);
    }
    udp0.SendTo(nettest::Ip(Addr(10).c_str()), nettest::Port(2000), "from udp 0");
    udp1.SendTo(nettest::Ip(Addr(200).c_str()), nettest::Port(2005), "from udp 1");
    auto got1 = host1.WaitMessages(3);
    auto got2 = host2.WaitMessages(3);
    ASSERT_EQ(got1.size(), 3u);
    ASSERT_EQ(got2.size(), 3u);
    for (const auto& [m, peer, gate, port, text] :
         {std::tuple{got1[2], 50, 10, 2000, "from udp 0"}, std::tuple{got2[2], 150, 200, 2005, "from udp 1"}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(m.text, B(text));
        EXPECT_EQ(m.sourceAddr, HostIp(Addr(peer)));
        EXPECT_EQ(m.sourcePort, port);
        EXPECT_EQ(m.destAddr, HostIp(Addr(gate)));
        EXPECT_EQ(m.destPort, port);
    }
}

// The texts of a group's stream carry their own check, with the group as their stream: 188 bytes,
// so that with the header a frame's body is 200 bytes, the bytes after their head following from
// their number (0x10 among them in many, so that their frames carry stuffing).
constexpr size_t kNumberedText = 188;

// The number of `text` when it is a whole text of group `group`'s stream, else -1.
long long NumberOf(const std::string& text, int group) {
    checkedtext::TextHead head;
    const bool whole = checkedtext::Intact(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &head);
    return whole && head.stream == group ? (long long)head.seq : -1;
}

// Both hosts send 200-byte frames back to back, more than a receive ring of 8 KB that the "dured"
// task drains every 10 ms can hold: where the machine runs the links that fast, bytes are lost at
// the full rings, and the frames they belonged to are dropped whole, never routed with a part of
// another frame. Every datagram that reaches the UDP peers is one the hosts sent; no frame is seen
// with a bad CRC or length, since the links themselves lose nothing; the links stay up all along
// (each link-up would bring the host a status), and both route the next message after the flood.
TEST_F(GatewayTest, DenseStreamsOnBothLinksRouteNothingCorrupted) {
    ASSERT_NO_FATAL_FAILURE(StartConfigured(RoutingForm(0), RoutingForm(1)));
    struct Sink {
        int peer;
        uint16_t port;
        std::unique_ptr<nettest::Peer> udp;
        std::atomic<size_t> good{0};
        std::atomic<long long> last{-1};  // the number of the last good text
        std::vector<std::string> bad;     // the reader's until it has ended
        std::thread reader;
    } sinks[2];
    for (int g = 0; g < 2; ++g) {
        Sink& k = sinks[g];
        k.peer = g == 0 ? 50 : 150;
        k.port = g == 0 ? 2000 : 2005;
        k.udp = std::make_unique<nettest::Peer>(Addr(k.peer).c_str(), k.port);
        ASSERT_TRUE(k.udp->Ok());
    }
    std::atomic<bool> stop{false};
    for (int g = 0; g < 2; ++g) {
        Sink& k = sinks[g];
        k.reader = std::thread([&k, &stop, g] {
            std::string text;
            uint32_t from;
            uint16_t port;
            while (!stop) {
                if (!k.udp->Recv(text, from, port, 50)) continue;
                const long long n = NumberOf(text, g);
                if (n < 0) {
                    k.bad.push_back(text);
                } else {
                    if (n > k.last) k.last = n;
                    ++k.good;
                }
            }
        });
    }
    Host* hosts[2] = {&host1, &host2};
    uint32_t next[2] = {0, 0};
    auto send = [&](int g) {
        hosts[g]->Send(sinks[g].port, HostIp(Addr(sinks[g].peer)),
                       checkedtext::CheckedText((uint16_t)g, next[g]++, kNumberedText));
    };
    // More than a pass of each host's clocking stays queued, so that its frames follow each other
    // without filler.
    const auto floodEnd = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < floodEnd) {
        for (int g = 0; g < 2; ++g) {
            while (hosts[g]->Pending() < 32768) send(g);
        }
        std::this_thread::sleep_for(1ms);
    }
    const auto drainEnd = std::chrono::steady_clock::now() + kWait;
    while ((host1.Pending() > 0 || host2.Pending() > 0) && std::chrono::steady_clock::now() < drainEnd) {
        std::this_thread::sleep_for(1ms);
    }
    // Then one more message on each link, whole on an idle link; sent again, in case the peer's
    // socket was full, until it has come.
    for (int g = 0; g < 2; ++g) {
        const long long marker = next[g];
        const auto end = std::chrono::steady_clock::now() + kWait;
        send(g);
        auto again = std::chrono::steady_clock::now() + 1s;
        while (sinks[g].last < marker && std::chrono::steady_clock::now() < end) {
            if (std::chrono::steady_clock::now() > again) {
                send(g);
                again = std::chrono::steady_clock::now() + 1s;
            }
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GE(sinks[g].last, marker) << "group " << g << ": nothing routed after the flood";
    }
    stop = true;
    for (Sink& k : sinks) k.reader.join();

    Show("5", "[ESC] Main page");
    for (int g = 0; g < 2; ++g) {
        SCOPED_TRACE(g == 0 ? "link 1" : "link 2");
        const Sink& k = sinks[g];
        EXPECT_TRUE(k.bad.empty()) << k.bad.size() << " datagrams that no host sent; the first, of " << k.bad[0].size()
                                   << " bytes, begins " << k.bad[0].substr(0, 8);
        const std::string spi = Show(g == 0 ? "1" : "2", "CrcErrors:");
        EXPECT_EQ(Counter(spi, "CrcErrors"), 0) << spi;
        EXPECT_EQ(Counter(spi, "RecvdMsgLengthErrors"), 0) << spi;
        EXPECT_EQ(hosts[g]->Count(), 2u) << "the link went down and up again";
        // The configuration message is the link's one received frame outside the stream.
        std::fprintf(stderr,
                     "note: link %d: %u frames sent, %lld received whole, %zu reached the peer; %lld bytes lost at "
                     "the full receive ring, %lld frames abandoned for it\n",
                     g + 1, next[g], Counter(spi, "RecvdMessages") - 1, k.good.load(),
                     Counter(spi, "RecvDataQueueFullErrors"), Counter(spi, "PacketFormatErrors"));
    }
}

// Serial lines both ways: out on port 2010 (lines 1 and 3) and 2011 (line 2); back from 10.80.0.1
// with the line's port as source and destination.
TEST_F(GatewayTest, RoutesBetweenHostsAndSerialLines) {
    ASSERT_NO_FATAL_FAILURE(StartConfigured(RoutingForm(0), RoutingForm(1)));
    ASSERT_NO_FATAL_FAILURE(OpenLines());
    ASSERT_NO_FATAL_FAILURE(StartMasters(kRoutingCharTime));
    host1.Send(2010, HostIp("10.80.0.1"), B("to line 1"));
    host1.Send(2011, HostIp("10.80.0.1"), B("to line 2"));
    host2.Send(2010, HostIp("10.80.0.1"), B("to line 3"));
    EXPECT_TRUE(master1->WaitReceived(1, kWait));
    EXPECT_TRUE(master3->WaitReceived(1, kWait));
    EXPECT_TRUE(device2->WaitReceived(9, kWait));
    EXPECT_EQ(master1->Received(), std::vector<Bytes>{B("to line 1")});
    EXPECT_EQ(master3->Received(), std::vector<Bytes>{B("to line 3")});
    EXPECT_EQ(device2->Received(), B("to line 2"));

    master1->Queue(B("from line 1"));
    master3->Queue(B("from line 3"));
    ASSERT_TRUE(master1->WaitAcknowledged(kWait));
    ASSERT_TRUE(master3->WaitAcknowledged(kWait));
    // Each INFO a master wrote reaches the host, a repetition too (a master repeats when the
    // gateway's answer comes later than its time-out, which a loaded machine can make happen).
    const size_t infos1 = (size_t)master1->GetCounts().infosSent;
    const size_t infos3 = (size_t)master3->GetCounts().infosSent;
    auto got1 = host1.WaitMessages(2 + infos1);
    ASSERT_EQ(got1.size(), 2 + infos1);
    device2->Write(B("from line 2"));
    got1 = host1.WaitMessages(3 + infos1);
    auto got2 = host2.WaitMessages(2 + infos3);
    ASSERT_EQ(got1.size(), 3 + infos1);
    ASSERT_EQ(got2.size(), 2 + infos3);
    std::vector<std::tuple<dured::Message, const char*, int>> serial;
    for (size_t i = 2; i < 2 + infos1; ++i) serial.emplace_back(got1[i], "from line 1", 2010);
    serial.emplace_back(got1.back(), "from line 2", 2011);
    for (size_t i = 2; i < got2.size(); ++i) serial.emplace_back(got2[i], "from line 3", 2010);
    for (const auto& [m, text, port] : serial) {
        SCOPED_TRACE(text);
        EXPECT_EQ(m.text, B(text));
        EXPECT_EQ(m.sourcePort, port);
        EXPECT_EQ(m.destPort, port);
        EXPECT_EQ(m.sourceAddr, HostIp("10.80.0.1"));
        EXPECT_EQ(m.destAddr, HostIp("10.80.0.1"));
    }
}

// Unknown ports are counted: 3999 is open nowhere, and 1024 is only a UDP port now (open on group
// 0, where it is sent, not on group 1); group 1's port 2011 goes nowhere and is not counted. No
// status and no line follow.
TEST_F(GatewayTest, CountsHostMessagesForPortsNotOpen) {
    ASSERT_NO_FATAL_FAILURE(StartConfigured(RoutingForm(0), RoutingForm(1)));
    nettest::Peer udp1024(Addr(50).c_str(), 1024);
    ASSERT_TRUE(udp1024.Ok());
    console->Mark();
    host1.Send(3999, HostIp(Addr(50)), B("lost"));
    host1.Send(1024, HostIp(Addr(50)), B("to udp 1024"));
    host2.Send(1024, HostIp(Addr(150)), B("lost too"));
    host2.Send(2011, HostIp("10.80.0.1"), B("no line"));
    std::string text;
    uint32_t from;
    uint16_t port;
    ASSERT_TRUE(udp1024.Recv(text, from, port, kWaitMs));
    EXPECT_EQ(text, "to udp 1024");
    EXPECT_EQ(console->Output(), "") << "no line";

    // The statistics are shown again until the router has taken every message.
    const long long msgs = (long long)(host1.Sent() + host2.Sent() + host1.Count() + host2.Count());
    Show("6", "[ESC] Main page");
    const std::string router = ShowUntil(
        "1", "UnknownUdpPortErrors:", [msgs](const std::string& out) { return Counter(out, "MsgsToRoute") >= msgs; });
    EXPECT_EQ(router, RouterBlock(true, (size_t)msgs, 0, 2));
    EXPECT_EQ(host1.Count(), 2u);
    EXPECT_EQ(host2.Count(), 2u);
}

// Configuration page: each line's settings as configured, the protocols' times as the
// configuration module sets them, and each interface as the command line and its group's
// configuration gave it.
TEST_F(GatewayTest, ConfigurationPageShowsEachLineAndInterface) {
    ASSERT_NO_FATAL_FAILURE(StartConfigured(PagesForm(0), PagesForm(1)));
    Show("2", "[ESC] Main page");
    const struct {
        const char* key;
        std::string block;
    } lines[] = {
        {"1", "\nUART index:        1\nInterface:         RS232\nBaud rate:         115200\nWord length:       8\n"
              "Stop bits:         1\nParity:            EVEN\nProtocol type:     VUZ-O\nRole:              SLAVE\n"
              "Physical address:  33\nACK Tx window:     200\nReception timeout: 1000\n"},
        {"2", "\nUART index:        2\nInterface:         RS232\nBaud rate:         57600\nWord length:       8\n"
              "Stop bits:         1\nParity:            ODD\nProtocol type:     ZIVoV\nInterchar timeout: 24\n"
              "Reception timeout: 60000\n"},
        {"3", "\nUART index:        3\nInterface:         RS485\nBaud rate:         115200\nWord length:       8\n"
              "Stop bits:         1\nParity:            NONE\nProtocol type:     VUZ-O\nRole:              SLAVE\n"
              "Physical address:  35\nACK Tx window:     200\nReception timeout: 1000\n"},
    };
    for (const auto& line : lines) {
        EXPECT_EQ(Show(line.key, "Reception timeout:"), OnLine(line.block)) << "key " << line.key;
    }
    const std::string eth = Show("4", "Gateway:     " + Addr(129));
    // The link state is whatever lo reports: up, at a rate and duplex that may be unknown (under
    // qemu-user the rate query does not reach the kernel).
    const std::string links[] = {"Unknown",
                                 "Half Duplex 10Mbps",
                                 "Full Duplex 10Mbps",
                                 "Half Duplex 100Mbps",
                                 "Full Duplex 100Mbps",
                                 "Full Duplex 1000Mbps"};
    std::string expected;
    for (int i = 0; i < 2; ++i) {
        const std::string link = LineAfter(eth, "Link Status: ", eth.find(i == 0 ? "eth0" : "eth1"));
        EXPECT_NE(std::find(std::begin(links), std::end(links), link), std::end(links)) << link;
        expected +=
            OnLine("\nInterface:   eth" + std::to_string(i) + "\nMAC address: 2:0:0:0:0:" + (i == 0 ? "A" : "B") +
                   "\nMTU:         1500 bytes\nSpeed Mode:  Auto-negotiation\n" + "Link Status: " + link +
                   "\nIP address:  " + Addr(i == 0 ? 10 : 200) + "\nNetMask:     255.255.255.128\nGateway:     " +
                   Addr(i == 0 ? 1 : 129) + "\n" + (i == 0 ? "Multicast:   239.1.2.3 224.0.1.20\n" : ""));
    }
    EXPECT_EQ(eth, expected);
}

// The SPI and SCI pages after the known traffic, and the SCI page's reset.
TEST_F(GatewayTest, LinkPagesCountTheKnownTraffic) {
    ASSERT_NO_FATAL_FAILURE(KnownTraffic());

    // SPI page: every message each host sent was received, every message it received was sent.
    Show("5", "[ESC] Main page");
    for (Host* h : {&host1, &host2}) {
        const std::string spi = Show(h == &host1 ? "1" : "2", "CrcErrors:");
        EXPECT_NE(spi.find(OnLine("\nDUReD Statistics:\nLink: UP\n")), std::string::npos) << spi;
        EXPECT_EQ(Counter(spi, "RecvdMessages"), (long long)h->Sent()) << spi;
        EXPECT_EQ(Counter(spi, "SentMessages"), (long long)h->Count()) << spi;
        for (const char* error : {"RecvDataQueueFullErrors", "SendDataQueueFullErrors", "RecvdMsgLengthErrors",
                                  "SendMsgLengthErrors", "PacketFormatErrors", "CrcErrors"}) {
            EXPECT_EQ(Counter(spi, error), 0) << error << spi;
        }
    }

    // SCI page. The UART's error counters stay 0 on every line.
    Show("x4", "[ESC] Main page");
    auto uartErrorsZero = [](const std::string& sci) {
        for (const char* error :
             {"BreakDetectedErrors", "FramingErrors", "ParityErrors", "OverrunErrors", "RecvTimeoutErrors"}) {
            EXPECT_EQ(Counter(sci, error), 0) << error << sci;
        }
    };
    // A ZIVoV line moves only with its messages, so its byte counts are exact.
    std::string sci = Show("2", "RecvdMsgLengthErrors:");
    EXPECT_EQ(sci.find(OnLine("\nUART Statistics:\n")), 0u) << sci;
    EXPECT_EQ(Counter(sci, "BytesSent"), 9) << sci;
    EXPECT_EQ(Counter(sci, "BytesRecvd"), 28) << sci;
    uartErrorsZero(sci);
    EXPECT_NE(sci.find(OnLine("\nZIVoV Statistics:\nLink: UP\n")), std::string::npos) << sci;
    EXPECT_EQ(Counter(sci, "RecvdMessages"), 2) << sci;
    EXPECT_EQ(Counter(sci, "SentMessages"), 1) << sci;
    EXPECT_EQ(Counter(sci, "InterCharTimeout"), 2) << sci;
    for (const char* c : {"SendMsgLengthErrors", "MaxFrameLength", "RecvDataQueueFullErrors", "RecvdMsgLengthErrors"}) {
        EXPECT_EQ(Counter(sci, c), 0) << c << sci;
    }
    // A VUZ-O line also carries the polling of its master, so its byte counts are at least its
    // messages' frames; each INFO frame the master sent was received, and each that it received
    // was sent, repetitions included.
    for (vuzo::Master* master : {master1.get(), master3.get()}) {
        const bool one = master == master1.get();
        // A message leaves the send queue once the master's answer to it has been decoded.
        sci = ShowUntil(one ? "1" : "3", "LoadSendMsgQueue:", [](const std::string& out) {
            return Counter(out, "LoadSendMsgQueue") == 0;
        });
        const uint8_t addr = one ? 0x21 : 0x23;
        const std::vector<Bytes> sent =
            one ? std::vector<Bytes>{B("from line 1")} : std::vector<Bytes>{B("from line 3 #1"), B("from line 3 #2")};
        size_t framesIn = 0, framesOut = 0;
        for (const Bytes& text : sent) framesIn += vuzo::Info(addr, text).size();
        for (const Bytes& text : master->Received()) framesOut += vuzo::Info(addr | vuzo::kSlaveBit, text).size();
        EXPECT_GE(Counter(sci, "BytesSent"), (long long)framesOut) << sci;
        EXPECT_GE(Counter(sci, "BytesRecvd"), (long long)framesIn) << sci;
        uartErrorsZero(sci);
        EXPECT_NE(sci.find(OnLine("\nVUZ-O Statistics:\nLink: UP\n")), std::string::npos) << sci;
        EXPECT_EQ(Counter(sci, "RecvdMessages"), master->GetCounts().infosSent) << sci;
        EXPECT_EQ(Counter(sci, "SentMessages"), (long long)master->Received().size()) << sci;
        EXPECT_EQ(Counter(sci, "TotalReTxMsg"), (long long)master->Received().size() - (one ? 2 : 1)) << sci;
        for (const char* c : {"RecvDataQueueFullErrors", "RecvdMsgLengthErrors", "SendMsgLengthErrors",
                              "PacketFormatErrors", "SendMsgQueueFullErrors", "CrcErrors", "LoadSendMsgQueue"}) {
            EXPECT_EQ(Counter(sci, c), 0) << c << sci;
        }
    }
    // The reset zeroes every counter of every line, not the link states.
    EXPECT_EQ(Show("r", "[ESC] Main page"), kSci);
    sci = Show("2", "RecvdMsgLengthErrors:");
    EXPECT_EQ(sci, OnLine("\nUART Statistics:\n"
                          "BytesSent:                    0  BytesRecvd:                   0\n"
                          "BreakDetectedErrors:          0  FramingErrors:                0\n"
                          "ParityErrors:                 0  OverrunErrors:                0\n"
                          "RecvTimeoutErrors:            0\n"
                          "\nZIVoV Statistics:\nLink: UP\n"
                          "RecvdMessages:                    0  SentMessages:                     0\n"
                          "InterCharTimeout:                 0  SendMsgLengthErrors:              0\n"
                          "MaxFrameLength:                   0\n"
                          "RecvDataQueueFullErrors:          0\n"
                          "RecvdMsgLengthErrors:             0\n"));
    for (const char* key : {"1", "3"}) {
        sci = Show(key, "LoadSendMsgQueue:");
        EXPECT_NE(sci.find(OnLine("\nVUZ-O Statistics:\nLink: UP\n")), std::string::npos) << sci;
        EXPECT_EQ(Counter(sci, "RecvdMessages"), 0) << sci;
        EXPECT_EQ(Counter(sci, "SentMessages"), Counter(sci, "TotalReTxMsg")) << sci;
    }
}

// The Ethernet pages after the known traffic, and the reset of the port counters.
TEST_F(GatewayTest, NetworkPagesCountTheKnownTraffic) {
    ASSERT_NO_FATAL_FAILURE(KnownTraffic());

    // The driver's counters are lo's, moved by these datagrams among others.
    Show("3", "[ESC] Main page");
    const std::string emac = Show("1", "NetOctets:");
    for (const char* row :
         {"RxGoodFrames",      "TxGoodFrames",    "RxOctets",      "TxOctets",      "RxBCastFrames", "TxBCastFrames",
          "RxMCastFrames",     "TxMCastFrames",   "RxPauseFrames", "TxPauseFrames", "RxCRCErrors",   "TxDeferred",
          "RxAlignCodeErrors", "TxCollision",     "RxOversized",   "TxSingleColl",  "RxJabber",      "TxMultiColl",
          "RxUndersized",      "TxExcessiveColl", "RxSOFOverruns", "TxLateColl",    "RxMOFOverruns", "TxUnderrun",
          "RxDMAOverruns",     "TxCarrierSLoss",  "RxFragments",   "RxFiltered",    "RxQOSFiltered", "NetOctets"}) {
        EXPECT_GE(Counter(emac, row), 0) << row << emac;
    }
    EXPECT_EQ((uint32_t)Counter(emac, "NetOctets"), (uint32_t)(Counter(emac, "RxOctets") + Counter(emac, "TxOctets")));
    if (ownNet) {
        EXPECT_GE(Counter(emac, "RxGoodFrames"), kUdpIn + kUdpOut) << emac;
        EXPECT_GE(Counter(emac, "RxOctets"), 18 * (kUdpIn + kUdpOut)) << emac;
    }
    // The stack counts the gateway's own datagrams: exactly these in a namespace of the test's own,
    // at least these on the shared lo.
    const std::string ip = Show("2", "Cantfrag:"), udp = Show("4", "RecvNoPortB:");
    const struct {
        const std::string& out;
        const char* label;
        long long n;
    } own[] = {{ip, "TotalRecvd", kUdpIn},
               {ip, "Delivered", kUdpIn},
               {ip, "Localout", kUdpOut},
               {udp, "RecvTotal", kUdpIn},
               {udp, "SendTotal", kUdpOut}};
    for (const auto& c : own) {
        if (ownNet) {
            EXPECT_EQ(Counter(c.out, c.label), c.n) << c.label << c.out;
        } else {
            EXPECT_GE(Counter(c.out, c.label), c.n) << c.label << c.out;
        }
    }
    EXPECT_EQ(Counter(ip, "Odropped"), 0) << ip;
    EXPECT_EQ(Counter(Show("3", "RxParamProb:"), "RxICMPErrors"), 0);
    // Each gate's table lists its configured ports in their order with their own counts.
    const std::string ports = Show("5", "\n 2006 ");
    EXPECT_EQ(Ports(ports, Addr(10)),
              (PortTable{{2000, {1, 0, 0, 2, 0, 0}}, {2001, {3, 0, 0, 0, 0, 0}}, {2002, {0, 0, 0, 0, 0, 0}}}))
        << ports;
    EXPECT_EQ(Ports(ports, Addr(200)), (PortTable{{2005, {2, 0, 0, 0, 0, 0}}, {2006, {0, 0, 0, 1, 0, 0}}})) << ports;
    EXPECT_LT(ports.find(Addr(10) + ":"), ports.find(Addr(200) + ":"));
    EXPECT_EQ(Show("r", "[ESC] Main page"), kEth);
    const std::string zeroed = Show("5", "\n 2006 ");
    EXPECT_EQ(Ports(zeroed, Addr(10)), (PortTable{{2000, {}}, {2001, {}}, {2002, {}}})) << zeroed;
    EXPECT_EQ(Ports(zeroed, Addr(200)), (PortTable{{2005, {}}, {2006, {}}})) << zeroed;
}

// The router and system pages after the known traffic.
TEST_F(GatewayTest, RouterAndSystemPagesAfterTheKnownTraffic) {
    ASSERT_NO_FATAL_FAILURE(KnownTraffic());

    // Router page: every BD either came from a host or went to one; the two unknown ports.
    Show("6", "[ESC] Main page");
    const std::string router = Show("1", "UnknownUdpPortErrors:");
    EXPECT_NE(router.find(OnLine("State:                    Steady\n")), std::string::npos) << router;
    EXPECT_EQ(Counter(router, "MsgsToRoute"), (long long)(host1.Sent() + host2.Sent() + host1.Count() + host2.Count()))
        << router;
    EXPECT_EQ(Counter(router, "MsgFormatErrors"), 0) << router;
    EXPECT_EQ(Counter(router, "UnknownUdpPortErrors"), 2) << router;

    // Other page: every BD back in the pool once the gateway is idle, the heap, the stack's memory
    // report, the running time and the CPU load.
    Show("x7", "[ESC] Main page");
    std::string other = ShowUntil(
        "1", "BD capacity:", [](const std::string& out) { return Counter(out, "Number of free BDs") == 128; });
    EXPECT_EQ(other, OnLine("\nBD Pool Statistics:\nTotal number of BDs: 128\nNumber of free BDs:  128\n"
                            "BD capacity:         1468\n"));
    other = Show("2", "Largest free size:");
    EXPECT_EQ(Counter(other, "Total size"), 655360) << other;
    EXPECT_GT(Counter(other, "Total free size"), 0) << other;
    EXPECT_LT(Counter(other, "Total free size"), 655360) << other;
    EXPECT_LE(Counter(other, "Largest free size"), Counter(other, "Total free size")) << other;
    other = Show("3", "requests refused");
    EXPECT_EQ(other.find(OnLine("\nNDK Memory Report:\n")), 0u) << other;
    EXPECT_NE(other.find(" pages in use ("), std::string::npos) << other;
    // The running time counts: shown again until its first second has passed.
    unsigned years = 9, months = 9, days = 9, hours = 9, minutes = 9, seconds = 0;
    other = ShowUntil("4", " seconds", [&](const std::string& out) {
        return std::sscanf(out.c_str(), "%u years, %u months, %u days, %u hours, %u minutes and %u seconds", &years,
                           &months, &days, &hours, &minutes, &seconds) == 6 &&
               minutes * 60 + seconds >= 1;
    });
    EXPECT_EQ(years + months + days + hours, 0u) << other;
    EXPECT_GE(minutes * 60 + seconds, 1u) << other;
    other = Show("5", "CPU load:");
    int load = -1;
    EXPECT_EQ(std::sscanf(other.c_str(), "CPU load: %d%%\r\n", &load), 1) << other;
    EXPECT_TRUE(load >= 0 && load <= 100) << other;
    EXPECT_EQ(other.back(), '\n') << other;
}

}  // namespace
