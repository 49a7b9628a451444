// The IP gate on the host's network stack (interfaces on lo): its endpoints, its task's poll and
// the road of received datagrams into the router mailbox.
static const char _MODULE_[] = "../ipgatetest";

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ti/ndk/netmain.h>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/net.h"
#include "ipgateapl.h"
#include "net_support.h"

using namespace nettest;

namespace {

IPGATE_CONFIG_T GateConfig(uint32_t groups = 0) {
    IPGATE_CONFIG_T c = {};
    c.source = SOURCE_ETH0;
    c.ethIndex = 0;
    c.netMask = Ip("255.0.0.0");
    c.ipAddr = Ip(Loopback(2).c_str());
    c.gatewayIpAddr = Ip("127.0.0.254");
    c.numOfMultiAddrs = groups;
    for (uint32_t i = 0; i < MAX_NUM_MULTI_ADDR; ++i) c.listOfMultiAddrs[i] = Ip("239.20.0.1") + (i << 24);
    return c;
}

class IpGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartBoard();
        ClearConsole();
    }
    // The gate as the router task would make it, with ports from `first` on.
    static IpGate* Gate(int ports, uint16_t first = 3000, uint32_t groups = 0) {
        IpGate* gate = nullptr;
        EXPECT_TRUE(InTask([&] {
            gate = new IpGate(GateConfig(groups));
            for (int i = 0; i < ports; ++i) gate->OpenUdpPort(Port((uint16_t)(first + i)));
        }));
        return gate;
    }
    // Takes `n` BDs out of the router mailbox, in their order, and gives them back to the pool.
    static std::vector<uint16_t> TakeMail(int n) {
        std::vector<uint16_t> ports;
        InTask(
            [&] {
                for (int i = 0; i < n; ++i) {
                    BD* bd;
                    BdMail::Pend(&bd);
                    ports.push_back(Number(bd->DestPort()));
                    BdPool::Put(bd);
                }
            },
            1);
        return ports;
    }
};

TEST_F(IpGateTest, EighteenPortsEachJoinedToEightGroups) {
    IpGate* gate = Gate(18, 3000, 8);
    EXPECT_EQ(gate->GetNumOfUdpPorts(), 18);
    std::string out = Console();
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("Opening UDP port 3017 for " + Loopback(2) + "...\n"), std::string::npos) << out;
    uint32_t index = 99;
    EXPECT_EQ(gate->GetUdpPortIndex(Port(3017), index), EC_SUCCESS);
    EXPECT_EQ(index, 17u);
    EXPECT_EQ(gate->GetUdpPortIndex(Port(4000), index), EC_FAIL);
    EXPECT_EQ(index, 18u);
}

TEST_F(IpGateTest, OnePassTakesTheEndpointsFromTheLastToTheFirst) {
    Gate(6);
    Peer peer;
    peer.SendTo(Ip(Loopback(2).c_str()), Port(3000), "first sent");
    peer.SendTo(Ip(Loopback(2).c_str()), Port(3005), "second sent");
    Settle();
    EXPECT_EQ(TakeMail(2), (std::vector<uint16_t>{3005, 3000}));
}

TEST_F(IpGateTest, AFloodIntoAFullMailboxKeepsThePoolWhole) {
    IpGate* gate = Gate(1);
    Peer peer;
    UDP_STATS_T st = {};
    for (uint32_t burst = 1; burst <= 5; ++burst) {
        for (int i = 0; i < 20; ++i) peer.SendTo(Ip(Loopback(2).c_str()), Port(3000), "flood");
        // The burst is in the stack's queue; the gate takes one datagram a pass.
        Settle();
        host::RunUntil(
            [&] {
                gate->GetStatsUdpPort(0, st);
                return st.numOfRecvdMessages >= 20 * burst;
            },
            1000);
    }
    EXPECT_EQ(st.numOfRecvdMessages, 100u);
    EXPECT_EQ(FreeBds(), BdPool::NUM_BDS - BdMail::NUM_MAILBOX_ITENS) << "the refused BDs went back to the pool";
}

TEST_F(IpGateTest, SendsGoOnlyThroughTheEndpointOfTheirPort) {
    IpGate* gate = Gate(2);
    Peer peer("127.0.0.1", 0);
    BD* bd = BdPool::Get();
    uint8_t text[] = "to peer";
    bd->Copy(7, text);
    bd->DestIpAddr(Ip("127.0.0.1"));
    bd->DestPort(peer.LocalPort());
    InTask([&] { EXPECT_EQ(gate->SendUdpPort(1, bd), EC_FAIL); });
    UDP_STATS_T st;
    gate->GetStatsUdpPort(1, st);
    EXPECT_EQ(st.numOfSentMessages + st.numOfSendErrors, 0u) << "nothing sent or counted";
    bd->DestPort(Port(3001));
    InTask([&] { EXPECT_EQ(gate->SendUdpPort(1, bd), EC_SUCCESS); });
    // The datagram leaves from the gate's address and port 3001, to the same port number.
    gate->GetStatsUdpPort(1, st);
    EXPECT_EQ(st.numOfSentMessages, 1u);

    IPGATE_CONFIG_T cfg = {};
    cfg.source = SOURCE_SCI3;
    cfg.ethIndex = 7;
    gate->GetConfig(cfg);
    EXPECT_EQ(cfg.source, SOURCE_SCI3);
    EXPECT_EQ(cfg.ethIndex, 7u);
    EXPECT_EQ(cfg.ipAddr, Ip(Loopback(2).c_str()));
    EXPECT_EQ(cfg.gatewayIpAddr, Ip("127.0.0.254"));
}

// On lo the program does not route: a datagram for outside the gate's subnet has no way out and
// fails as the stack fails a send without a route, counted as an error, never as sent.
TEST_F(IpGateTest, ASendOutsideTheSubnetWithoutARouteIsACountedError) {
    IpGate* gate = nullptr;
    InTask([&] {
        IPGATE_CONFIG_T c = GateConfig();
        c.netMask = Ip("255.255.255.0");
        gate = new IpGate(c);
        gate->OpenUdpPort(Port(3000));
    });
    struct Case {
        std::string dest;
        ERROR_CODES_E result;
        uint32_t sent, errors, lastError;
    };
    const Case cases[] = {
        {"127.0.0.1", EC_FAIL, 0, 1, 65},  // another /24 of lo
        {Loopback(1), EC_SUCCESS, 1, 1, 65},
    };
    BD* bd = BdPool::Get();
    uint8_t text[] = "out";
    bd->Copy(3, text);
    bd->DestPort(Port(3000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        const uint32_t total = udps.SndTotal;
        bd->DestIpAddr(Ip(c.dest.c_str()));
        InTask([&] { EXPECT_EQ(gate->SendUdpPort(0, bd), c.result); });
        UDP_STATS_T st;
        gate->GetStatsUdpPort(0, st);
        EXPECT_EQ(st.numOfSentMessages, c.sent);
        EXPECT_EQ(st.numOfSendErrors, c.errors);
        EXPECT_EQ(st.lastSendError, c.lastError);
        EXPECT_EQ(udps.SndTotal - total, c.result == EC_SUCCESS ? 1u : 0u);
    }
    BdPool::Put(bd);
}

class IpGateDeathTest : public IpGateTest {
protected:
    void SetUp() override {
        IpGateTest::SetUp();
        host::uart::SetEcho(0, true);
    }
};

TEST_F(IpGateDeathTest, ANinthGroupANineteenthPortAndAFailedAddressAreFatal) {
    EXPECT_EXIT(InTask([] { new IpGate(GateConfig(9)); }), ::testing::ExitedWithCode(host::kResetExitStatus),
                "code= -20 module= \\.\\./ipgateapl file= \\.\\./ipgateapl line= 79");
    EXPECT_EXIT(
        {
            IpGate* gate = Gate(18);
            InTask([&] { gate->OpenUdpPort(Port(4000)); });
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "code= -20 module= \\.\\./ipgateapl file= \\.\\./ipgateapl line= 149");
    // Added, but the stack could not put the address on the interface.
    EXPECT_EXIT(
        {
            host::net::InjectAddressResult(-100);
            Gate(0);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "code= -41 module= \\.\\./ipgateapl file= \\.\\./ipgateapl line= 93");
}

}  // namespace
