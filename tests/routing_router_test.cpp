// The router on the board in virtual time, with both groups configured through it: the routes of
// the steady phase in one table, each checked where the message leaves (a host link, a UDP peer on
// lo, a serial line), and the counters and drops of both phases.
static const char _MODULE_[] = "../routertest";

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "configapl.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/mcspi.h"
#include "hostproto/config_msg.h"
#include "hostproto/dured_codec.h"
#include "group_config.h"
#include "net_support.h"
#include "routerapl.h"

using namespace nettest;

namespace {

using Bytes = std::vector<uint8_t>;

using nettest::HostIp;

class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartBoard();
        Config::Init();
        // Both links up (a keepalive each), before the router exists: their status messages wait.
        for (int link = 0; link < 2; ++link) Clock(link, dured::Keepalive());
        Router::Init();
        host::RunFor(20);
    }
    // The host clocks `out` and the filler after it on link `index`; its decoder sees the answers.
    void Clock(int index, Bytes out, size_t filler = 0) {
        out.resize(out.size() + filler, 0xFF);
        ASSERT_EQ(host::mcspi::Clock(index, out.data(), out.size()), out.size());
        ASSERT_TRUE(host::RunUntil([&] { return host::mcspi::AnswersReady(index) == out.size(); }, 1000));
        Bytes in(out.size());
        host::mcspi::TakeAnswers(index, in.data(), in.size());
        hosts[index].Feed(in.data(), in.size());
    }
    // A BD posted as its receiver would post it.
    static void Post(SOURCES_E source, uint16_t destPort, const Bytes& text, uint32_t destAddr = 0) {
        ASSERT_TRUE(InTask(
            [&] {
                BD* bd = BdPool::Get();
                bd->Source(source);
                bd->DestPort(destPort);
                bd->DestIpAddr(destAddr);
                bd->SourcePort(Port(7777));
                bd->SourceIpAddr(Ip("192.0.2.7"));
                if (!text.empty()) bd->Copy((uint32_t)text.size(), const_cast<uint8_t*>(text.data()));
                BdMail::Post(bd);
            },
            1));
        host::RunFor(5);
    }
    std::vector<dured::Message> Drain(int link) {
        hosts[link].messages.clear();
        Clock(link, {}, 2000);
        return hosts[link].messages;
    }
    void Configure() {
        for (int g = 0; g < 2; ++g) {
            vexcfg::ConfigMessage m;
            m.netMask = HostIp("255.255.255.128");
            m.address = HostIp(Loopback(g == 0 ? 10 : 200));
            m.gateway = m.address;
            m.ports = {(uint16_t)(5000 + g), 1024};
            m.slots[0].protocol = m.slots[1].protocol = vexcfg::kZivov;  // raw bytes on the lines
            Post(g == 0 ? SOURCE_SPI1 : SOURCE_SPI2, PORT_CONFIG, vexcfg::Encode(m));
        }
        host::RunFor(50);
    }
    // The pulses of test point `pin` (GPIO4) in the GPIO trace from its event `from` on: each a
    // change to high and one back to low, the pin low at the end; -1 for any other pattern. (The
    // trace's first event of a pin is its first level as an output.)
    static int Pulses(int pin, size_t from = 0) {
        const std::vector<host::gpio::Event> trace = host::gpio::Trace();
        int pulses = 0, level = from == 0 ? -1 : 0;
        for (size_t i = from; i < trace.size(); ++i) {
            if (trace[i].bank != 4 || trace[i].pin != pin) continue;
            if (trace[i].level == level) return -1;
            if (level == 1) ++pulses;
            level = trace[i].level;
        }
        return level == 0 ? pulses : -1;
    }
    static ROUTER_STATS_T Stats() {
        ROUTER_STATS_T s;
        Router::GetStats(s);
        return s;
    }
    dured::Decoder hosts[2];
};

TEST_F(RouterTest, ConfigurationPhaseForwardsStatusesAndDropsTheRest) {
    EXPECT_NE(Console().find("Waiting for configuration...\n"), std::string::npos);
    auto got = Drain(0);
    ASSERT_EQ(got.size(), 1u) << "the link-up status waited for the router";
    EXPECT_EQ(got[0].text.size(), 42u);
    EXPECT_EQ(Drain(1).size(), 1u);

    ClearConsole();
    Post(SOURCE_SPI1, PORT_CONFIG, {});
    Post(SOURCE_SPI1, PORT_CONFIG, {0x96});
    Post(SOURCE_SPI2, PORT_CONFIG, {0x95, 0xE1});
    Post(SOURCE_SPI1, PORT_CONFIG, {0x96, 0x00});
    Post(SOURCE_SPI1, Port(5000), {1, 2, 3});  // not configuration
    Post(SOURCE_ETH0, PORT_CONFIG, {1});       // no host message
    Post(SOURCE_SCI3, Port(2010), {1});
    EXPECT_EQ(Console(), "ERROR: Invalid VEX message format (length).\nERROR: Invalid VEX message format (length).\n"
                         "ERROR: Invalid VEX message format (BC).\nERROR: Invalid VEX message format (BM) .\n");
    ROUTER_STATS_T s = Stats();
    EXPECT_EQ(s.routerState, 0u);
    EXPECT_EQ(s.numOfMsgsToRoute, 2u + 7u);
    EXPECT_EQ(s.numOfMsgFormatErrors, 4u);
    EXPECT_EQ(FreeBds(), 128u);
    EXPECT_TRUE(Drain(0).empty());
    // Test point 4 pulses once for each BD of the configuration phase; test point 5 stays low.
    EXPECT_EQ(Pulses(28), 9);
    EXPECT_EQ(Pulses(29), 0);

    ClearConsole();
    Configure();
    std::string out = Console();
    EXPECT_NE(out.find("Configuration complete.\n"), std::string::npos) << out;
    EXPECT_EQ(Stats().routerState, 1u);
    // Three more in the configuration phase, the two messages and group 0's status; group 1's
    // status is the first BD of the steady phase, which test point 5 shows.
    EXPECT_EQ(Stats().numOfMsgsToRoute, 13u);
    EXPECT_EQ(Pulses(28), 12);
    EXPECT_EQ(Pulses(29), 1);
    // The last group's status leaves in the steady phase.
    got = Drain(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text.size(), 46u);
    EXPECT_EQ(Drain(0).size(), 1u);
    Router::ResetStats();
    s = Stats();
    EXPECT_EQ(s.routerState, 1u);
    EXPECT_EQ(s.numOfMsgsToRoute + s.numOfMsgFormatErrors + s.numOfUnknownUdpPortErrors, 0u);
}

TEST_F(RouterTest, SteadyRoutesByTheTable) {
    Configure();
    Drain(0);
    Drain(1);
    Peer udp0(Loopback(50).c_str(), 5000), udp1(Loopback(150).c_str(), 5001), udp1024(Loopback(50).c_str(), 1024);
    ASSERT_TRUE(udp0.Ok() && udp1.Ok() && udp1024.Ok());
    for (int u = 1; u <= 3; ++u) host::uart::ClearSent(u);
    const uint32_t sci = IPADDR_SCI;
    const size_t traceFrom = host::gpio::Trace().size();

    enum Where { HOST1, HOST2, UDP0, UDP1, UDP1024, SCI1, SCI2, SCI3, NOWHERE };
    struct Route {
        const char* name;
        SOURCES_E source;
        uint16_t destPort;
        uint32_t destAddr;
        Where where;
        uint16_t hostPort;  // the ports the host sees, 0 for "as posted"
        uint32_t unknown;   // unknown-port count after this message
    };
    const Route routes[] = {
        {"host 1 to line 1", SOURCE_SPI1, PORT_SCI1, sci, SCI1, 0, 0},
        {"host 1 to line 2", SOURCE_SPI1, PORT_SCI2, sci, SCI2, 0, 0},
        {"host 1 to UDP 5000", SOURCE_SPI1, Port(5000), Ip(Loopback(50).c_str()), UDP0, 0, 0},
        {"host 1 to UDP 1024", SOURCE_SPI1, PORT_CONFIG, Ip(Loopback(50).c_str()), UDP1024, 0, 0},
        {"host 1 to a port not open", SOURCE_SPI1, Port(5001), Ip(Loopback(50).c_str()), NOWHERE, 0, 1},
        {"host 2 to line 3", SOURCE_SPI2, PORT_SCI1, sci, SCI3, 0, 1},
        {"host 2 to 2011", SOURCE_SPI2, PORT_SCI2, sci, NOWHERE, 0, 1},
        {"host 2 to UDP 5001", SOURCE_SPI2, Port(5001), Ip(Loopback(150).c_str()), UDP1, 0, 1},
        {"host 2 to a port not open", SOURCE_SPI2, Port(5000), Ip(Loopback(150).c_str()), NOWHERE, 0, 2},
        {"interface 0", SOURCE_ETH0, Port(5000), 0x01020304, HOST1, 0, 2},
        {"status 1", SOURCE_VEX1, PORT_CONFIG, 0, HOST1, 0, 2},
        {"interface 1", SOURCE_ETH1, Port(5001), 0x01020304, HOST2, 0, 2},
        {"status 2", SOURCE_VEX2, PORT_CONFIG, 0, HOST2, 0, 2},
        {"line 1", SOURCE_SCI1, Port(9), 0, HOST1, 2010, 2},
        {"line 2", SOURCE_SCI2, Port(9), 0, HOST1, 2011, 2},
        {"line 3", SOURCE_SCI3, Port(9), 0, HOST2, 2010, 2},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        Bytes text(r.name, r.name + strlen(r.name));
        Post(r.source, r.destPort, text, r.destAddr);
        host::RunFor(30);
        if (r.where == HOST1 || r.where == HOST2) {
            auto got = Drain(r.where == HOST1 ? 0 : 1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].text, text);
            if (r.hostPort) {
                EXPECT_EQ(got[0].sourcePort, r.hostPort);
                EXPECT_EQ(got[0].destPort, r.hostPort);
                EXPECT_EQ(got[0].sourceAddr, HostIp("10.80.0.1"));
                EXPECT_EQ(got[0].destAddr, HostIp("10.80.0.1"));
            } else {
                EXPECT_EQ(got[0].destPort, Number(r.destPort));
                EXPECT_EQ(got[0].sourcePort, 7777);
                EXPECT_EQ(got[0].sourceAddr, HostIp("192.0.2.7"));
            }
        } else if (r.where >= UDP0 && r.where <= UDP1024) {
            Peer& p = r.where == UDP0 ? udp0 : r.where == UDP1 ? udp1 : udp1024;
            std::string got;
            uint32_t from;
            uint16_t port;
            ASSERT_TRUE(p.Recv(got, from, port));
            EXPECT_EQ(got, r.name);
            EXPECT_EQ(port, r.destPort) << "sent from the local port of the same number";
        } else if (r.where >= SCI1 && r.where <= SCI3) {
            int uart = r.where - SCI1 + 1;
            host::RunFor(50);
            EXPECT_EQ(host::uart::Sent(uart), std::string(r.name));
            host::uart::ClearSent(uart);
        }
        EXPECT_EQ(Stats().numOfUnknownUdpPortErrors, r.unknown);
        EXPECT_EQ(FreeBds(), 128u);
    }
    // Nothing went where it should not.
    EXPECT_TRUE(Drain(0).empty());
    EXPECT_TRUE(Drain(1).empty());
    for (int u = 1; u <= 3; ++u) EXPECT_EQ(host::uart::Sent(u), "");
    std::string stray;
    uint32_t a;
    uint16_t p;
    EXPECT_FALSE(udp0.Recv(stray, a, p, 100));
    EXPECT_FALSE(udp1.Recv(stray, a, p, 100));
    // Test point 5 pulses once for each steady-phase BD; test point 4 stays low.
    EXPECT_EQ(Pulses(29, traceFrom), (int)(sizeof(routes) / sizeof(routes[0])));
    EXPECT_EQ(Pulses(28, traceFrom), 0);
}

TEST_F(RouterTest, ASourceOfNoGateIsFatal) {
    Configure();
    EXPECT_EXIT(
        {
            host::uart::SetEcho(0, true);  // the fatal line on stderr
            Post(SOURCE_NONE, Port(5000), {1});
            host::RunFor(100);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "code= -23 module= \\.\\./routerapl file= \\.\\./routerapl line= 422");
}

}  // namespace
