// The whole gateway end to end: vex2_app as a separate process, a host on each SPI link socket,
// UDP peers on lo (inside a network namespace of the test's own when it may make one), and serial
// devices on the lines' pseudo-terminals: a VUZ-O master station on lines 1 and 3 and a ZIVoV
// device on line 2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_app.h"
#include "dured_peer.h"
#include "hostproto/config_msg.h"
#include "net_support.h"
#include "serial_line.h"
#include "vuzo_master.h"
#include "zivov_peer.h"

using namespace std::chrono_literals;
using nettest::Loopback;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
uint32_t HostIp(const std::string& text) { return ntohl(nettest::Ip(text.c_str())); }

// A host on one link socket: clocks the bus all the time (filler, or the frames queued), sends a
// keepalive twice a second and collects every message the gateway sends.
class Host {
public:
    bool Start(const std::string& path) {
        if (!peer_.Connect(path)) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    ~Host() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void Send(const dured::Message& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        Bytes f = dured::Frame(m);
        out_.insert(out_.end(), f.begin(), f.end());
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
    std::vector<dured::Message> WaitMessages(size_t n, std::chrono::milliseconds timeout = 5000ms) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (peer_.decoder.messages.size() >= n) return peer_.decoder.messages;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return peer_.decoder.messages;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peer_.decoder.messages.size();
    }

private:
    void Run() {
        auto lastKeepalive = std::chrono::steady_clock::now() - 1s;
        while (!stop_) {
            Bytes out;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                out.swap(out_);
            }
            if (std::chrono::steady_clock::now() - lastKeepalive > 500ms) {
                Bytes k = dured::Keepalive();
                out.insert(out.begin(), k.begin(), k.end());
                lastKeepalive = std::chrono::steady_clock::now();
            }
            out.resize(out.size() + 256, 0xFF);
            bool ok;
            {
                // Exchange feeds the decoder, whose messages are read under the lock.
                std::lock_guard<std::mutex> lock(mutex_);
                ok = !peer_.Exchange(out).empty();
            }
            if (!ok) return;
            std::this_thread::sleep_for(2ms);
        }
    }
    dured::Peer peer_;
    std::thread thread_;
    std::mutex mutex_;
    Bytes out_;
    std::atomic<bool> stop_{false};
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

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A network namespace of the test's own (vex2_app inherits it) keeps the gateway's ports
        // apart from everything else on this machine; without one the per-process loopback
        // addresses do.
        if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0) {
            std::fprintf(stderr, "note: in a network namespace of the test's own\n");
        } else {
            std::fprintf(stderr, "note: may not create a network namespace; on the shared lo\n");
        }
        char tmpl[] = "/tmp/vex2gwXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runDir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + runDir).c_str()); }

    std::string Addr(int n) { return Loopback(n); }
    // Group 0: .10/25 (gateway .1); group 1: .200/25 (gateway .129).
    vexcfg::ConfigMessage Form(int group) {
        vexcfg::ConfigMessage m;
        m.netMask = HostIp("255.255.255.128");
        m.address = HostIp(Addr(group == 0 ? 10 : 200));
        m.gateway = HostIp(Addr(group == 0 ? 1 : 129));
        return m;
    }
    std::string runDir;
};

const Bytes kMac0 = {0x02, 0, 0, 0, 0, 0x0A};
const Bytes kMac1 = {0x02, 0, 0, 0, 0, 0x0B};

TEST_F(GatewayTest, ConfiguresBothGroupsAndRoutesEveryWay) {
    ConsoleApp app(VEX2_APP_PATH, {"--on-reset=exit", "--run-dir=" + runDir, "--mac0=02:00:00:00:00:0a",
                                   "--mac1=02:00:00:00:00:0b"});
    ASSERT_TRUE(app.Started());
    ASSERT_TRUE(app.WaitFor("Waiting for configuration...\r\n", 10000)) << app.Output() << app.Stderr();

    // Link-up: the first status of each group, before any configuration, byte for byte.
    Host host1, host2;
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

    // Every rejection prints its line and sends no status.
    vexcfg::ConfigMessage m0 = Form(0);
    m0.ports = {2000, 2001, 1024};
    m0.slots[0] = {vexcfg::kRs232, 0, vexcfg::kVuzO, 8, 0, vexcfg::kParityNone, {}, 0x21};
    m0.slots[1] = {vexcfg::kRs232, 0, vexcfg::kZivov, 8, 2, vexcfg::kParityNone, {}, 0};
    const Bytes config0 = vexcfg::Encode(m0);
    struct Rejection {
        Bytes msg;
        std::string line;
    };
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
    const Rejection rejections[] = {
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
        {changed([](auto& m) { m.ports = {2000, 2000}; }), "ERROR: Invalid UDP ports on group 0.\r\n"},
        {changed([](auto& m) { m.slots[1].standard = vexcfg::kRs422; }),
         "ERROR: Invalid serial line standard on group 0.\r\n"},
    };
    for (const Rejection& r : rejections) {
        SCOPED_TRACE(r.line);
        app.Mark();
        host1.SendConfig(r.msg);
        EXPECT_TRUE(app.WaitFor(r.line, 5000)) << app.Output();
        app.ReadFor(50);
        EXPECT_EQ(app.Output(), r.line);
    }
    EXPECT_EQ(host1.Count(), 1u) << "no status after a rejection";

    // Group 0 configured: its status, byte for byte.
    host1.SendConfig(config0);
    auto got1 = host1.WaitMessages(2);
    ASSERT_EQ(got1.size(), 2u);
    const Bytes status0 = StatusOf(config0, kMac0, 6);
    EXPECT_EQ(got1[1].text, status0);
    EXPECT_EQ(got1[1].destPort, 1024);

    // Still configuring: a datagram for group 0 and bytes from line 2 go nowhere.
    nettest::Peer udp0(Addr(50).c_str(), 2000), udp1(Addr(150).c_str(), 2005);
    ASSERT_TRUE(udp0.Ok() && udp1.Ok());
    int fd1 = serialline::OpenFarEnd(runDir + "/sci1"), fd2 = serialline::OpenFarEnd(runDir + "/sci2"),
        fd3 = serialline::OpenFarEnd(runDir + "/sci3");
    ASSERT_TRUE(fd1 >= 0 && fd2 >= 0 && fd3 >= 0);
    zivov::Peer device2(fd2);
    udp0.SendTo(nettest::Ip(Addr(10).c_str()), nettest::Port(2000), "early");
    device2.Write(B("early bytes"));
    std::this_thread::sleep_for(300ms);
    // A repeated configuration: the re-configure line and the stored status again.
    app.Mark();
    host1.SendConfig(config0);
    EXPECT_TRUE(app.WaitFor("ERROR: Attempt to re-configure group 0.\r\n", 5000)) << app.Output();
    got1 = host1.WaitMessages(3);
    ASSERT_EQ(got1.size(), 3u) << "nothing but the repeated status";
    EXPECT_EQ(got1[2].text, status0);

    // Group 1 with the default ports; line 3 VUZ-O RS-485 at 115200.
    vexcfg::ConfigMessage m1 = Form(1);
    m1.slots[0] = {vexcfg::kRs485, 0, vexcfg::kVuzO, 8, 0, vexcfg::kParityNone, {}, 0x23};
    const Bytes config1 = vexcfg::Encode(m1);
    app.Mark();
    host2.SendConfig(config1);
    auto got2 = host2.WaitMessages(2);
    ASSERT_EQ(got2.size(), 2u);
    EXPECT_EQ(got2[1].text, StatusOf(config1, kMac1, 0));
    ASSERT_TRUE(app.WaitFor("Configuration complete.\r\n", 5000)) << app.Output();
    app.ReadFor(300);
    EXPECT_EQ(app.Output().find("ERROR"), std::string::npos) << app.Output();
    size_t at = app.Output().find("Configuration complete.");
    EXPECT_EQ(app.Output().find("Configuration complete.", at + 1), std::string::npos);

    // The VUZ-O masters start now, so that their links are up when the hosts' messages come.
    const auto charTime = std::chrono::microseconds(87);
    vuzo::Master master1(fd1, 0x21, charTime), master3(fd3, 0x23, charTime);
    master1.Start();
    master3.Start();

    // Host to UDP and back: the gateway sends from its port to the host's address and port; the
    // datagram back reaches the host with the peer as source and the gateway's port as destination.
    host1.Send(2000, HostIp(Addr(50)), B("to udp 0"));
    host2.Send(2005, HostIp(Addr(150)), B("to udp 1"));
    for (auto* p : {&udp0, &udp1}) {
        std::string text;
        uint32_t from;
        uint16_t port;
        ASSERT_TRUE(p->Recv(text, from, port, 3000));
        EXPECT_EQ(text, p == &udp0 ? "to udp 0" : "to udp 1");
        EXPECT_EQ(from, nettest::Ip(Addr(p == &udp0 ? 10 : 200).c_str()));
        EXPECT_EQ(nettest::Number(port), p == &udp0 ? 2000 : 2005);
    }
    udp0.SendTo(nettest::Ip(Addr(10).c_str()), nettest::Port(2000), "from udp 0");
    udp1.SendTo(nettest::Ip(Addr(200).c_str()), nettest::Port(2005), "from udp 1");
    got1 = host1.WaitMessages(4);
    got2 = host2.WaitMessages(3);
    ASSERT_EQ(got1.size(), 4u) << "the early datagram and bytes were dropped";
    ASSERT_EQ(got2.size(), 3u);
    EXPECT_EQ(got1[3].text, B("from udp 0"));
    EXPECT_EQ(got1[3].sourceAddr, HostIp(Addr(50)));
    EXPECT_EQ(got1[3].sourcePort, 2000);
    EXPECT_EQ(got1[3].destAddr, HostIp(Addr(10)));
    EXPECT_EQ(got1[3].destPort, 2000);
    EXPECT_EQ(got2[2].text, B("from udp 1"));
    EXPECT_EQ(got2[2].sourceAddr, HostIp(Addr(150)));
    EXPECT_EQ(got2[2].destPort, 2005);

    // Serial lines both ways: out on port 2010 (lines 1 and 3) and 2011 (line 2); back from
    // 10.80.0.1 with the line's port as source and destination.
    host1.Send(2010, HostIp("10.80.0.1"), B("to line 1"));
    host1.Send(2011, HostIp("10.80.0.1"), B("to line 2"));
    host2.Send(2010, HostIp("10.80.0.1"), B("to line 3"));
    EXPECT_TRUE(master1.WaitReceived(1, 5000ms));
    EXPECT_TRUE(master3.WaitReceived(1, 5000ms));
    EXPECT_TRUE(device2.WaitReceived(9, 5000ms));
    EXPECT_EQ(master1.Received(), std::vector<Bytes>{B("to line 1")});
    EXPECT_EQ(master3.Received(), std::vector<Bytes>{B("to line 3")});
    EXPECT_EQ(device2.Received(), B("to line 2"));
    master1.Queue(B("from line 1"));
    master3.Queue(B("from line 3"));
    std::this_thread::sleep_for(200ms);
    device2.Write(B("from line 2"));
    got1 = host1.WaitMessages(6);
    got2 = host2.WaitMessages(4);
    ASSERT_EQ(got1.size(), 6u);
    ASSERT_EQ(got2.size(), 4u);
    auto expectSerial = [](const dured::Message& m, const std::string& text, uint16_t port) {
        EXPECT_EQ(m.text, B(text));
        EXPECT_EQ(m.sourcePort, port);
        EXPECT_EQ(m.destPort, port);
        EXPECT_EQ(m.sourceAddr, HostIp("10.80.0.1"));
        EXPECT_EQ(m.destAddr, HostIp("10.80.0.1"));
    };
    for (size_t i = 4; i < 6; ++i) {
        if (got1[i].text == B("from line 1")) {
            expectSerial(got1[i], "from line 1", 2010);
        } else {
            expectSerial(got1[i], "from line 2", 2011);
        }
    }
    expectSerial(got2[3], "from line 3", 2010);

    // Unknown ports are counted: 3999 is open nowhere, and 1024 is only a UDP port now (open on
    // group 0, not on group 1); group 1's port 2011 goes nowhere and is not counted.
    host1.Send(3999, HostIp(Addr(50)), B("lost"));
    host2.Send(1024, HostIp(Addr(150)), B("lost too"));
    host2.Send(2011, HostIp("10.80.0.1"), B("no line"));
    std::this_thread::sleep_for(300ms);
    app.Mark();
    app.Type("61");
    ASSERT_TRUE(app.WaitFor("UnknownUdpPortErrors:", 3000)) << app.Output();
    app.ReadFor(100);
    EXPECT_NE(app.Output().find("State:                    Steady\r\n"), std::string::npos) << app.Output();
    EXPECT_NE(app.Output().find("MsgFormatErrors:               3\r\n"), std::string::npos) << app.Output();
    EXPECT_NE(app.Output().find("UnknownUdpPortErrors:          2\r\n"), std::string::npos) << app.Output();
    EXPECT_EQ(host1.Count(), 6u);
    EXPECT_EQ(host2.Count(), 4u);
    master1.Stop();
    master3.Stop();
}

}  // namespace
