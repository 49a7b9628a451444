// End to end over real Linux interfaces. As root the test moves itself into a network namespace of
// its own, with one veth pair per interface whose far ends sit in a second namespace holding the
// peers; the stack puts the gates' addresses on the near ends. Without the right to create
// namespaces both interfaces stay on lo with 127.0.0.0/8 addresses, and what needs a second device
// is skipped.
static const char _MODULE_[] = "../e2etest";

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ti/drv/emac/emac_drv.h>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "console_app.h"
#include "group_config.h"
#include "host/kernel.h"
#include "host/net.h"
#include "hostproto/config_msg.h"
#include "hostproto/spi_host.h"
#include "ipgateapl.h"
#include "net_support.h"
#include "temp_dir.h"

using namespace nettest;

namespace {

const char* const kGroup = "239.1.1.1";
const char* const kFar = "10.99.0.7";

struct Net {
    bool namespaces = false;
    pid_t far = -1;  // holds the peers' namespace
    std::string gwAddr[2], peerAddr[2];
    std::string why;
};

bool Sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

Net MakeNet() {
    Net n;
    n.gwAddr[0] = Loopback(2);
    n.gwAddr[1] = Loopback(3);
    n.peerAddr[0] = n.peerAddr[1] = Loopback(1);
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        n.why = "may not create network namespaces";
        return n;
    }
    int ready[2];
    if (pipe(ready) != 0) return n;
    n.far = fork();
    if (n.far == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(1);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) pause();
    }
    char c;
    if (read(ready[0], &c, 1) != 1) return n;
    close(ready[0]);
    close(ready[1]);
    std::string in = "nsenter -t " + std::to_string(n.far) + " -n ";
    // The peers' namespace also holds 10.99.0.7, outside both subnets, reached only through the
    // peers' address as gateway: it answers no ARP request for an address its device does not hold.
    bool ok = Sh("ip link set lo up") && Sh(in + "ip link set lo up") &&
              Sh(in + "ip addr add " + kFar + "/32 dev lo") &&
              Sh(in + "sh -c 'echo 1 >/proc/sys/net/ipv4/conf/all/arp_ignore'");
    for (int i = 0; i < 2 && ok; ++i) {
        std::string gw = "gw" + std::to_string(i), pe = "pe" + std::to_string(i);
        std::string net = "10." + std::to_string(10 * (i + 1)) + ".0.";
        ok = Sh("ip link add " + gw + " type veth peer name " + pe + " netns " + std::to_string(n.far)) &&
             Sh("ip link set " + gw + " up") && Sh(in + "ip addr add " + net + "2/24 dev " + pe) &&
             Sh(in + "ip link set " + pe + " up");
        n.gwAddr[i] = net + "1";
        n.peerAddr[i] = net + "2";
    }
    if (!ok) {
        n.why = "could not make the veth pairs";
        return n;
    }
    host::net::SetDevice(0, "gw0");
    host::net::SetDevice(1, "gw1");
    n.namespaces = true;
    return n;
}

// Ends the process that holds the peers' namespace.
void EndFar(const Net& net) {
    if (net.far <= 0) return;
    kill(net.far, SIGKILL);
    waitpid(net.far, nullptr, 0);
}

// Ends it when the test ends, however it ends.
struct FarEnd {
    const Net& net;
    ~FarEnd() { EndFar(net); }
};

// What the shell command `cmd` prints (stdout and stderr).
std::string Output(const std::string& cmd) {
    FILE* p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[1024];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// The addresses Linux shows on `dev`.
std::string Addresses(const std::string& dev) {
    return Output("ip -o -4 addr show dev " + dev);
}

// Both gates on their interfaces (with the peers as gateways in the namespaces), port 5000 each.
void MakeGates(const Net& net, IpGate* gate[2]) {
    InTask([&] {
        for (int i = 0; i < 2; ++i) {
            IPGATE_CONFIG_T c = {};
            c.source = i == 0 ? SOURCE_ETH0 : SOURCE_ETH1;
            c.ethIndex = (uint32_t)i;
            c.netMask = Ip("255.255.255.0");
            c.ipAddr = Ip(net.gwAddr[i].c_str());
            if (net.namespaces) c.gatewayIpAddr = Ip(net.peerAddr[i].c_str());
            c.numOfMultiAddrs = 1;
            c.listOfMultiAddrs[0] = Ip(kGroup);
            gate[i] = new IpGate(c);
            gate[i]->OpenUdpPort(Port(5000));  // the same port on both interfaces
        }
    });
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        net = MakeNet();
        if (!net.namespaces) {
            std::fprintf(stderr, "note: %s; both interfaces on lo, 127.0.0.0/8\n", net.why.c_str());
        }
        StartBoard();
        MakeGates(net, gate);
        InFar([&] {
            for (int i = 0; i < 2; ++i) {
                peer[i] = std::make_unique<Peer>(net.peerAddr[i].c_str(), net.namespaces ? 5000 : 0);
                if (net.namespaces) peer[i]->MulticastFrom(net.peerAddr[i].c_str());
            }
        });
        ASSERT_TRUE(peer[0] && peer[0]->Ok() && peer[1] && peer[1]->Ok());
    }
    // Runs `fn` in the peers' namespace when there is one.
    void InFar(const std::function<void()>& fn) {
        std::thread([&] {
            if (net.namespaces) {
                int fd = open(("/proc/" + std::to_string(net.far) + "/ns/net").c_str(), O_RDONLY);
                if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
                close(fd);
            }
            fn();
        }).join();
    }
    // Gate `i` sends `text` to `addr`:5000; its result.
    ERROR_CODES_E Send(int i, const char* addr, const char* text) {
        BD* bd = BdPool::Get();
        bd->Copy((uint32_t)std::strlen(text), reinterpret_cast<uint8_t*>(const_cast<char*>(text)));
        bd->DestIpAddr(Ip(addr));
        bd->DestPort(Port(5000));
        ERROR_CODES_E r = EC_FAIL;
        InTask([&] { r = gate[i]->SendUdpPort(0, bd); });
        BdPool::Put(bd);
        return r;
    }
    void TearDown() override { EndFar(net); }
    // The BDs the gates have posted, taken out of the mailbox (in the order posted, or sorted).
    std::vector<std::string> Mail(int n, bool sorted = true) {
        std::vector<std::string> got;
        Settle();
        RunPaced(50, 200);
        // What is still on its way (a first datagram waits for its ARP answer) comes meanwhile.
        InTaskPaced(
            [&] {
                for (int i = 0; i < n; ++i) {
                    BD* bd;
                    BdMail::Pend(&bd);
                    char line[160];
                    char src[16], dst[16];
                    uint32_t s = bd->SourceIpAddr(), d = bd->DestIpAddr();
                    inet_ntop(AF_INET_NDK, &s, src, sizeof(src));
                    inet_ntop(AF_INET_NDK, &d, dst, sizeof(dst));
                    std::snprintf(line, sizeof(line), "%02X %s:%u -> %s:%u %.*s", bd->Source(), src,
                                  Number(bd->SourcePort()), dst, Number(bd->DestPort()), (int)bd->Load(),
                                  (const char*)bd->BufferPtr());
                    got.push_back(line);
                    BdPool::Put(bd);
                }
            },
            1, 200, 30000);
        if (sorted) std::sort(got.begin(), got.end());
        return got;
    }
    Net net;
    IpGate* gate[2] = {};
    std::unique_ptr<Peer> peer[2];
};

TEST_F(EndToEndTest, UnicastReachesTheSamePortOnEachInterfaceApart) {
    for (int i = 0; i < 2; ++i) peer[i]->SendTo(Ip(net.gwAddr[i].c_str()), Port(5000), "uni" + std::to_string(i));
    std::vector<std::string> got = Mail(2);
    std::vector<std::string> want;
    for (int i = 0; i < 2; ++i) {
        want.push_back(std::string(i == 0 ? "20 " : "21 ") + net.peerAddr[i] + ":" +
                       std::to_string(Number(peer[i]->LocalPort())) + " -> " + net.gwAddr[i] + ":5000 uni" +
                       std::to_string(i));
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(FreeBds(), (uint32_t)BdPool::NUM_BDS);
}

TEST_F(EndToEndTest, MulticastReachesTheJoinedPortOnlyOnItsInterface) {
    if (!net.namespaces) GTEST_SKIP() << "multicast needs the test's own network namespace: " << net.why;
    for (int i = 0; i < 2; ++i) peer[i]->SendTo(Ip(kGroup), Port(5000), "multi" + std::to_string(i));
    std::vector<std::string> got = Mail(2);
    std::vector<std::string> want = {
        "20 10.10.0.2:5000 -> 10.10.0.1:5000 multi0",
        "21 10.20.0.2:5000 -> 10.20.0.1:5000 multi1",
    };
    EXPECT_EQ(got, want);
    RunPaced(20, 200);
    UDP_STATS_T st;
    gate[0]->GetStatsUdpPort(0, st);
    EXPECT_EQ(st.numOfRecvdMessages, 1u) << "nothing from the other interface";
}

// A datagram a gate sends to a group it joined leaves (a member on the far side gets it) and does
// not come back to the gate's own port.
TEST_F(EndToEndTest, AGatesOwnMulticastDoesNotComeBackToIt) {
    if (!net.namespaces) GTEST_SKIP() << "multicast needs the test's own network namespace: " << net.why;
    std::unique_ptr<Peer> member;
    bool joined = false;
    InFar([&] {
        member = std::make_unique<Peer>(kGroup, 5000);
        joined = member->Ok() && member->Join(kGroup, net.peerAddr[0].c_str());
    });
    ASSERT_TRUE(joined);
    ASSERT_EQ(Send(0, kGroup, "own"), EC_SUCCESS);
    std::string got;
    uint32_t from;
    uint16_t fromPort;
    ASSERT_TRUE(member->Recv(got, from, fromPort)) << "it did not leave";
    EXPECT_EQ(got, "own");
    // A copy of its own would have reached the gate's queue before the peer's datagram sent now.
    peer[0]->SendTo(Ip(net.gwAddr[0].c_str()), Port(5000), "after");
    EXPECT_EQ(Mail(1), (std::vector<std::string>{"20 10.10.0.2:5000 -> 10.10.0.1:5000 after"}));
    for (int i = 0; i < 2; ++i) {
        UDP_STATS_T st;
        gate[i]->GetStatsUdpPort(0, st);
        EXPECT_EQ(st.numOfRecvdMessages, i == 0 ? 1u : 0u) << "gate " << i;
    }
}

TEST_F(EndToEndTest, ADatagramTheGatewaySendsLeavesFromItsInterfacesAddressAndPort) {
    for (int i = 0; i < 2; ++i) {
        BD* bd = BdPool::Get();
        uint8_t text[] = "reply";
        bd->Copy(5, text);
        bd->DestIpAddr(Ip(net.peerAddr[i].c_str()));
        bd->DestPort(Port(5000));
        if (!net.namespaces) {
            // On lo the peers' ports are Linux's choice; the gate's sends go to the same number as
            // their own port, so a peer there listens on 5000 of this test's loopback address.
            peer[i] = std::make_unique<Peer>(net.peerAddr[i].c_str(), i == 0 ? 5000 : 0);
            if (i == 1) GTEST_SKIP() << "a second peer on port 5000 needs a second device: " << net.why;
        }
        InTask([&] { EXPECT_EQ(gate[i]->SendUdpPort(0, bd), EC_SUCCESS); });
        BdPool::Put(bd);
        std::string got;
        uint32_t from;
        uint16_t fromPort;
        ASSERT_TRUE(peer[i]->Recv(got, from, fromPort));
        EXPECT_EQ(got, "reply");
        EXPECT_EQ(from, Ip(net.gwAddr[i].c_str()));
        EXPECT_EQ(Number(fromPort), 5000);
    }
}

TEST_F(EndToEndTest, TheDevicesCarryTheGatesAddressesTheirLinkStateAndCounters) {
    if (!net.namespaces) GTEST_SKIP() << "needs devices of the test's own: " << net.why;
    EXPECT_NE(Addresses("gw1").find("10.20.0.1/24"), std::string::npos) << Addresses("gw1");

    peer[0]->SendTo(Ip(net.gwAddr[0].c_str()), Port(5000), "count me");
    Mail(1);
    EMAC_STATISTICS_T st;
    ASSERT_EQ(emac_get_statistics(0, &st), (uint32_t)EMAC_DRV_RESULT_OK);
    EXPECT_GE(st.RxGoodFrames, 1u);
    EXPECT_GE(st.RxOctets, 8u);
    EXPECT_EQ(st.NetOctets, st.RxOctets + st.TxOctets);
    // Linux raises a device's running flag some time after it was set up (its link watch may wait
    // up to a second, longer on a loaded machine), and the driver's poll task looks every 100 ms:
    // wait for the state the check needs, and keep every change the driver reported meanwhile.
    EMAC_LINK_INFO_T link = {};
    bool changed = false;
    auto waitLink = [&](bool up) {
        uint32_t polled = EMAC_DRV_RESULT_OK;
        changed = false;
        RunPacedUntil(
            [&] {
                polled = emac_poll(1, &link);
                changed = changed || link.link_status_change != 0;
                return polled != EMAC_DRV_RESULT_OK || (link.link_status != 0) == up;
            },
            100, 30000);
        ASSERT_EQ(polled, (uint32_t)EMAC_DRV_RESULT_OK);
    };
    waitLink(true);
#if defined(__arm__)
    // Under qemu-user (the 32-bit ARM build) the ethtool request does not reach the host kernel, so
    // speed and duplex are unknown; the link is still up.
    EXPECT_NE(link.link_status, 0u);
#else
    EXPECT_EQ(link.link_status, 7u) << "a veth reports full duplex above 1000 Mbit/s";
#endif
    ASSERT_TRUE(Sh("ip link set gw1 down"));
    waitLink(false);
    EXPECT_EQ(link.link_status, 0u);
    EXPECT_TRUE(changed) << "the driver reports the change once";
    ASSERT_EQ(emac_poll(1, &link), (uint32_t)EMAC_DRV_RESULT_OK);
    EXPECT_EQ(link.link_status_change, 0u) << "and the read clears it";
}

// One port's unicast and multicast datagrams reach the mailbox in the order they arrived.
TEST_F(EndToEndTest, UnicastAndMulticastToOnePortArriveInTheirOrder) {
    if (!net.namespaces) GTEST_SKIP() << "multicast needs the test's own network namespace: " << net.why;
    std::vector<std::string> want;
    for (int i = 0; i < 24; ++i) {
        const bool multicast = i % 3 == 2;
        std::string text = (multicast ? "m" : "u") + std::to_string(100 + i);
        peer[0]->SendTo(Ip(multicast ? kGroup : net.gwAddr[0].c_str()), Port(5000), text);
        want.push_back(text);
    }
    std::vector<std::string> got;
    for (const std::string& line : Mail(24, false)) got.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(got, want);
}

// A datagram for outside the interface's subnet leaves through the gateway the gate was given;
// the routing goes again when the program ends.
TEST_F(EndToEndTest, ADatagramForAnotherSubnetLeavesThroughTheGateway) {
    if (!net.namespaces) GTEST_SKIP() << "needs devices of the test's own: " << net.why;
    std::unique_ptr<Peer> far;
    InFar([&] { far = std::make_unique<Peer>(kFar, 5000); });
    ASSERT_TRUE(far && far->Ok());
    const ERROR_CODES_E result = Send(0, kFar, "far");
    UDP_STATS_T st;
    gate[0]->GetStatsUdpPort(0, st);
#if defined(__arm__)
    // Under qemu-user a 32-bit program's routing rule does not reach the kernel: the interface has
    // no route to other subnets, and the send fails as one without a route.
    EXPECT_EQ(result, EC_FAIL);
    EXPECT_EQ(st.numOfSendErrors, 1u);
    EXPECT_EQ(st.lastSendError, 65u);
#else
    ASSERT_EQ(result, EC_SUCCESS);
    std::string got;
    uint32_t from;
    uint16_t fromPort;
    ASSERT_TRUE(far->Recv(got, from, fromPort)) << "lost on the way";
    EXPECT_EQ(got, "far");
    EXPECT_EQ(from, Ip(net.gwAddr[0].c_str()));
#endif
    host::net::RemoveAddedAddresses();
    const std::string tables = Output("ip rule; ip route show table all");
    EXPECT_EQ(tables.find("from 10.10.0.1"), std::string::npos) << tables;
    EXPECT_EQ(tables.find("via 10.10.0.2"), std::string::npos) << tables;
}

// A device deleted and made again under its name gets the interface's address back, and the
// gate's port carries unicast and multicast both ways again.
TEST_F(EndToEndTest, ADeviceMadeAgainGetsTheAddressBackAndCarriesTraffic) {
    if (!net.namespaces) GTEST_SKIP() << "needs devices of the test's own: " << net.why;
    const std::string in = "nsenter -t " + std::to_string(net.far) + " -n ";
    ASSERT_TRUE(Sh("ip link del gw1"));
    ASSERT_TRUE(Sh("ip link add gw1 type veth peer name pe1 netns " + std::to_string(net.far)) &&
                Sh("ip link set gw1 up") && Sh(in + "ip addr add 10.20.0.2/24 dev pe1") &&
                Sh(in + "ip link set pe1 up"));
    for (int i = 0; i < 100 && Addresses("gw1").find("10.20.0.1/24") == std::string::npos; ++i) RunPaced(50, 200);
    ASSERT_NE(Addresses("gw1").find("10.20.0.1/24"), std::string::npos) << Addresses("gw1");

    EXPECT_EQ(Send(1, net.peerAddr[1].c_str(), "back"), EC_SUCCESS);
    std::string got;
    uint32_t from;
    uint16_t fromPort;
    ASSERT_TRUE(peer[1]->Recv(got, from, fromPort));
    EXPECT_EQ(got, "back");
    peer[1]->MulticastFrom(net.peerAddr[1].c_str());  // the peer's side of the link is new too
    peer[1]->SendTo(Ip(net.gwAddr[1].c_str()), Port(5000), "uni");
    peer[1]->SendTo(Ip(kGroup), Port(5000), "multi");
    std::vector<std::string> want = {"21 10.20.0.2:5000 -> 10.20.0.1:5000 multi",
                                     "21 10.20.0.2:5000 -> 10.20.0.1:5000 uni"};
    EXPECT_EQ(Mail(2), want);
}

// A device made again that comes with the same address already on it, put there by someone else:
// the gate uses it, and it stays when the program takes its own addresses away.
TEST_F(EndToEndTest, ADeviceMadeAgainWithAnotherOnesAddressKeepsItAtTheEnd) {
    if (!net.namespaces) GTEST_SKIP() << "needs devices of the test's own: " << net.why;
    const std::string in = "nsenter -t " + std::to_string(net.far) + " -n ";
    ASSERT_TRUE(Sh("ip link del gw1"));
    // Made under another name with the address on it, then renamed: the gateway first sees it whole.
    ASSERT_TRUE(Sh("ip link add gwnew type veth peer name pe1 netns " + std::to_string(net.far)) &&
                Sh("ip addr add 10.20.0.1/24 dev gwnew") && Sh("ip link set gwnew name gw1") &&
                Sh("ip link set gw1 up") && Sh(in + "ip addr add 10.20.0.2/24 dev pe1") &&
                Sh(in + "ip link set pe1 up"));
    std::string got;
    uint32_t from;
    uint16_t fromPort;
    bool carried = false;
    for (int i = 0; i < 100 && !carried; ++i) {
        RunPaced(50, 200);
        carried = Send(1, net.peerAddr[1].c_str(), "back") == EC_SUCCESS && peer[1]->Recv(got, from, fromPort, 200);
    }
    ASSERT_TRUE(carried) << "the gate's port does not carry on the device made again";
    host::net::RemoveAddedAddresses();
    EXPECT_NE(Addresses("gw1").find("10.20.0.1/24"), std::string::npos) << Addresses("gw1");
}

// An address that a run killed before its end left on the device carries the program's mark: the
// next run takes it as its own and away at its end. An address put there by someone else stays.
TEST(EndToEndAddressTest, AnAddressAKilledRunLeftIsTakenAwayAtTheEndOthersStay) {
    Net net = MakeNet();
    const FarEnd farEnd{net};
    if (!net.namespaces) GTEST_SKIP() << "needs devices of the test's own: " << net.why;
    pid_t killed = fork();
    if (killed == 0) {
        StartBoard();
        IpGate* gate[2];
        MakeGates(net, gate);
        kill(getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_NE(Addresses("gw0").find("10.10.0.1/24"), std::string::npos) << "the killed run's address";
    ASSERT_TRUE(Sh("ip addr del 10.20.0.1/24 dev gw1") && Sh("ip addr add 10.20.0.1/24 dev gw1"));  // someone else's

    StartBoard();
    IpGate* gate[2];
    MakeGates(net, gate);
    host::net::RemoveAddedAddresses();
    EXPECT_EQ(Addresses("gw0").find("10.10.0.1"), std::string::npos) << Addresses("gw0");
    EXPECT_NE(Addresses("gw1").find("10.20.0.1/24"), std::string::npos) << Addresses("gw1");
}

#ifdef VEX2_APP_PATH
constexpr int kWaitMs = 30000;  // generous, for a loaded machine

// vex2_app with interface 0 on `dev` and its run files in `runDir`, group 0 configured with
// `address`/24, `gateway` and port 5000; returns once the gate has opened its port, or once the
// console has printed `expected` in its place.
std::unique_ptr<ConsoleApp> ConfiguredApp(const std::string& runDir, const std::string& dev, const std::string& address,
                                          const std::string& gateway, const std::string& expected = "") {
    auto app = std::make_unique<ConsoleApp>(
        VEX2_APP_PATH, std::vector<std::string>{"--on-reset=exit", "--run-dir=" + runDir, "--sci1=none", "--sci2=none",
                                                "--sci3=none", "--eth0=" + dev, "--eth1=lo"});
    dured::SpiHost host;
    if (!app->Started() || !app->WaitFor("Waiting for configuration...\r\n", kWaitMs) ||
        !host.Connect(runDir + "/spi1")) {
        ADD_FAILURE() << "not started: " << app->Output() << app->Stderr();
        return nullptr;
    }
    host.Start();
    vexcfg::ConfigMessage m;
    m.netMask = HostIp("255.255.255.0");
    m.address = HostIp(address);
    m.gateway = HostIp(gateway);
    m.ports = {5000};
    dured::Message config;
    config.destPort = config.sourcePort = vexcfg::kPortConfig;
    config.text = vexcfg::Encode(m);
    // The status of the link's coming up first, then the configuration.
    if (!host.WaitMessages(1, std::chrono::milliseconds(kWaitMs))) ADD_FAILURE() << "no status";
    host.Send(config);
    const std::string opened = "Opening UDP port 5000 for " + address + "...\r\n";
    const std::string& want = expected.empty() ? opened : expected;
    const auto either = [&](const std::string& out) {
        return out.find(want) != std::string::npos || out.find(opened) != std::string::npos;
    };
    if (!app->WaitUntil(either, kWaitMs) || app->Output().find(want) == std::string::npos) {
        ADD_FAILURE() << "not configured as expected: " << app->Output() << app->Stderr();
        return nullptr;
    }
    return app;
}

// Where Linux sends a datagram from `addr` to an address outside every subnet.
std::string Via(const std::string& addr) {
    return Output(std::string("ip route get ") + kFar + " from " + addr);
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A run killed (kill -9) leaves its address, routing table and rule behind. The next run on the
// device takes them away and its own gateway is the one that acts, ahead of a live instance's rule
// for the same address (on another device); what live instances made stays, on the same device in
// another subnet too. Once the runs have ended, nothing of any is left.
TEST(EndToEndAppTest, AfterAKilledRunTheNextRunsGatewayActsAndLiveInstancesKeepTheirs) {
#if defined(__arm__)
    GTEST_SKIP() << "under qemu-user Linux refuses a 32-bit program's routing rule";
#endif
    Net net = MakeNet();
    const FarEnd farEnd{net};
    if (!net.namespaces) GTEST_SKIP() << "needs devices of the test's own: " << net.why;
    TempDir dir;
    std::unique_ptr<ConsoleApp> beside = ConfiguredApp(dir.path + "/beside", "gw0", "10.30.0.1", "10.30.0.2");
    std::unique_ptr<ConsoleApp> same = ConfiguredApp(dir.path + "/same", "gw1", "10.10.0.1", "10.10.0.2");
    ASSERT_TRUE(beside && same);
    {
        std::unique_ptr<ConsoleApp> killed = ConfiguredApp(dir.path + "/killed", "gw0", "10.10.0.1", "10.10.0.2");
        ASSERT_TRUE(killed);
        EXPECT_NE(Via("10.10.0.1").find(" via 10.10.0.2 dev gw0 "), std::string::npos) << Via("10.10.0.1");
        kill(killed->Pid(), SIGKILL);
        ASSERT_EQ(killed->WaitExit(kWaitMs), 128 + SIGKILL);
    }
    ASSERT_EQ(Count(Output("ip rule"), "from 10.10.0.1 lookup"), 2u) << "the killed run's rule stays";

    std::unique_ptr<ConsoleApp> next = ConfiguredApp(dir.path + "/next", "gw0", "10.10.0.1", "10.10.0.254");
    ASSERT_TRUE(next);
    EXPECT_NE(Via("10.10.0.1").find(" via 10.10.0.254 dev gw0 "), std::string::npos) << Via("10.10.0.1");
    EXPECT_EQ(Count(Output("ip rule"), "from 10.10.0.1 lookup"), 2u) << Output("ip rule");
    EXPECT_EQ(Count(Output("ip route show table all proto 86"), "default via"), 3u) << "the killed run's table went";
    kill(next->Pid(), SIGTERM);
    EXPECT_NE(next->WaitExit(kWaitMs), -1);
    EXPECT_EQ(Addresses("gw0").find("10.10.0.1"), std::string::npos) << Addresses("gw0");
    // The live instances' addresses and routing, as they made them.
    EXPECT_NE(Addresses("gw0").find("10.30.0.1/24"), std::string::npos) << Addresses("gw0");
    EXPECT_NE(Addresses("gw1").find("10.10.0.1/24"), std::string::npos) << Addresses("gw1");
    EXPECT_NE(Via("10.30.0.1").find(" via 10.30.0.2 dev gw0 "), std::string::npos) << Via("10.30.0.1");
    EXPECT_NE(Via("10.10.0.1").find(" via 10.10.0.2 dev gw1 "), std::string::npos) << Via("10.10.0.1");

    for (auto* app : {&beside, &same}) {
        kill((*app)->Pid(), SIGTERM);
        EXPECT_NE((*app)->WaitExit(kWaitMs), -1);
    }
    const std::string left = "ip rule | grep ' proto 86'; ip route show table all proto 86;"
                             "ip -o addr | grep -E ' 10[.](10|30)[.]0[.]1/'";
    EXPECT_EQ(Output(left), "");
}

// An address of the user's that took the place of the gateway's, of the same value, stays when the
// run ends: the run takes away only an address that still carries its mark.
TEST(EndToEndAppTest, AnAddressTheUserPutInPlaceOfTheGatewaysStaysAtTheEnd) {
    Net net = MakeNet();
    const FarEnd farEnd{net};
    if (!net.namespaces) GTEST_SKIP() << "needs devices of the test's own: " << net.why;
    TempDir dir;
    std::unique_ptr<ConsoleApp> app = ConfiguredApp(dir.path + "/run", "gw0", "10.10.0.1", "10.10.0.2");
    ASSERT_TRUE(app);
    ASSERT_TRUE(Sh("ip addr del 10.10.0.1/24 dev gw0") && Sh("ip addr add 10.10.0.1/24 dev gw0 label gw0:user"));
    kill(app->Pid(), SIGTERM);
    EXPECT_NE(app->WaitExit(kWaitMs), -1);
    EXPECT_NE(Addresses("gw0").find("10.10.0.1/24 scope global gw0:user"), std::string::npos) << Addresses("gw0");
}

// The name by which a run holds its address is held by another process: the run adds no address
// (which the next run on the device would take for a dead run's), says why on stderr, and the
// configuration fails as one whose address Linux refuses.
TEST(EndToEndAppTest, AnAddressWhoseNameTheRunCannotHoldIsNotAdded) {
    Net net = MakeNet();
    const FarEnd farEnd{net};
    if (!net.namespaces) GTEST_SKIP() << "needs devices of the test's own: " << net.why;
    const std::string name = "vex2_app/address/gw0/10.10.0.1";
    const int holder = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path + 1, name.c_str(), name.size() + 1);
    ASSERT_EQ(bind(holder, (sockaddr*)&sa, (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size() + 2)), 0);
    TempDir dir;
    std::unique_ptr<ConsoleApp> app = ConfiguredApp(dir.path + "/run", "gw0", "10.10.0.1", "10.10.0.2",
                                                    "ERROR: Failed to add a static IP configuration entry, -102\r\n");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->WaitExit(kWaitMs), host::kResetExitStatus) << "the gate's fatal error resets the board";
    EXPECT_NE(app->Stderr().find("vex2_app: cannot add address 10.10.0.1/24 to gw0: another process holds its name " +
                                 name + "\n"),
              std::string::npos)
        << app->Stderr();
    EXPECT_EQ(Addresses("gw0").find("10.10.0.1"), std::string::npos) << Addresses("gw0");
    close(holder);
}

TEST(EndToEndAppTest, TheGatewayStartsWithBothInterfacesOnTheirDevices) {
    Net net = MakeNet();
    const FarEnd farEnd{net};
    if (!net.namespaces) GTEST_SKIP() << "needs devices of the test's own: " << net.why;
    char dir[] = "/tmp/vex2e2eXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    std::string cmd = std::string("timeout -s INT 4 ") + VEX2_APP_PATH + " --on-reset=exit --run-dir=" + d +
                      "/run --sci1=none --sci2=none --sci3=none --eth0=gw0 --eth1=gw1 --mac1=02:aa:bb:cc:dd:ee" +
                      " </dev/null >" + d + "/out 2>" + d + "/err";
    std::system(cmd.c_str());
    auto slurp = [](const std::string& f) {
        std::ifstream in(f);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    std::string out = slurp(d + "/out"), err = slurp(d + "/err");
    EXPECT_NE(out.find("2 Ethernet interfaces detected: eth0 eth1\r\n"), std::string::npos) << out;
    EXPECT_NE(err.find("Ethernet interface 0 (eth0) on gw0, MAC "), std::string::npos) << err;
    EXPECT_NE(err.find("Ethernet interface 1 (eth1) on gw1, MAC 02:aa:bb:cc:dd:ee"), std::string::npos) << err;
    Sh("rm -rf " + d);
}
#endif

}  // namespace
