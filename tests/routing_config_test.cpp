// The configuration module on the board's network stack (interfaces on lo): the tests of a
// configuration message with their lines, the gates an accepted message creates, and the status
// messages.
static const char _MODULE_[] = "../configtest";

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "configapl.h"
#include "ethapl.h"
#include "host/kernel.h"
#include "hostproto/config_msg.h"
#include "group_config.h"
#include "net_support.h"
#include "sci_records.h"
#include "versionapl.h"

using namespace nettest;

namespace {

using Bytes = std::vector<uint8_t>;

using nettest::HostIp;
vexcfg::ConfigMessage Form(int group) {
    return nettest::GroupForm(group);
}

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartBoard();
        Config::Init();
        ClearConsole();
    }
    // The message as the router hands it over, from the host of `group`.
    static void Process(int group, const Bytes& msg) {
        ASSERT_TRUE(InTask([&] {
            BD* bd = BdPool::Get();
            bd->Source(group == 0 ? SOURCE_SPI1 : SOURCE_SPI2);
            bd->DestPort(PORT_CONFIG);
            bd->Copy((uint32_t)msg.size(), const_cast<uint8_t*>(msg.data()));
            Config::ProcessConfigMessage(bd);
            BdPool::Put(bd);
        }));
    }
    // The next BD in the router mailbox as bytes, with its header checked as a status message's.
    static Bytes TakeStatus(SOURCES_E source) {
        Bytes text;
        InTask([&] {
            BD* bd;
            BdMail::Pend(&bd);
            EXPECT_EQ(bd->Source(), source);
            EXPECT_EQ(bd->SourcePort(), PORT_CONFIG);
            EXPECT_EQ(bd->DestPort(), PORT_CONFIG);
            EXPECT_EQ(bd->SourceIpAddr(), IPADDR_CONFIG);
            EXPECT_EQ(bd->DestIpAddr(), IPADDR_CONFIG);
            text.assign(bd->BufferPtr(), bd->BufferPtr() + bd->Load());
            BdPool::Put(bd);
        });
        return text;
    }
    static void ExpectRecord(SCIGATE_CONFIG_T got, SCIGATE_CONFIG_T want) {
        EXPECT_EQ(got.uartIndex, want.uartIndex);
        EXPECT_EQ(got.uartStandard, want.uartStandard);
        EXPECT_EQ(got.uartBaudRate, want.uartBaudRate);
        EXPECT_EQ(got.uartWordLength, want.uartWordLength);
        EXPECT_EQ(got.uartStopBits, want.uartStopBits);
        EXPECT_EQ(got.uartParity, want.uartParity);
        EXPECT_EQ(got.protType, want.protType);
        EXPECT_EQ(got.bacmMaster, want.bacmMaster);
        EXPECT_EQ(got.protTicksRecvTimeout, want.protTicksRecvTimeout);
        EXPECT_EQ(got.bacmTicksAckWindow, want.bacmTicksAckWindow);
        EXPECT_EQ(got.bacmPhysicalAddr, want.bacmPhysicalAddr);
        EXPECT_EQ(got.zivovInterCharTimeout, want.zivovInterCharTimeout);
    }
    static Bytes Mac(int ethIndex) {
        Bytes mac(6);
        Ethernet::GetMacAddr(ethIndex, 6, mac.data());
        return mac;
    }
};

// Every rejection prints its one line, creates nothing, stores nothing and sends no status.
TEST_F(ConfigTest, EachRejectionPrintsItsLineAndLeavesTheGroupAsItWas) {
    auto sealed = [](Bytes b) {
        vexcfg::Seal(b);
        return b;
    };
    auto with = [](int group, auto change) {
        vexcfg::ConfigMessage m = Form(group);
        change(m);
        return vexcfg::Encode(m);
    };
    Bytes good0 = vexcfg::Encode(Form(0));
    Bytes shortMsg = good0;
    shortMsg.pop_back();
    shortMsg = sealed(shortMsg);
    Bytes longMsg = good0;
    longMsg.insert(longMsg.end() - 1, 69, 0);
    longMsg = sealed(longMsg);
    Bytes badSum = good0;
    badSum.back() ^= 1;
    // Counts that say more than the message holds: two multicast groups, or three ports, in a
    // 42-byte message; the fields past its end would come from an earlier message.
    Bytes fewGroups = good0;
    fewGroups[20] = 2;
    fewGroups = sealed(fewGroups);
    Bytes fewPorts = with(1, [](auto& m) { m.ports = {3000}; });
    fewPorts[29] = 3;
    fewPorts = sealed(fewPorts);
    Bytes beyondMulti = with(0, [](auto& m) { m.multicast = {0xE0000001}; });
    beyondMulti[20] = 8;  // the port count would lie at 61, past the 46 bytes
    beyondMulti = sealed(beyondMulti);

    struct Case {
        const char* name;
        int group;
        Bytes msg;
        const char* line;
    };
    const char* length = "ERROR: Invalid message length on group %d.\n";
    const char* addresses = "ERROR: Invalid IP addresses on group %d.\n";
    const Case cases[] = {
        {"41 bytes", 0, shortMsg, length},
        {"111 bytes", 1, longMsg, length},
        {"checksum", 1, badSum, "ERROR: Checksum error on group %d.\n"},
        {"gateway outside the subnet", 0, with(0, [](auto& m) { m.gateway ^= 0x80; }), addresses},
        {"nine groups", 0, with(0, [](auto& m) { m.multicast.assign(9, 0xE0000001); }),
         "ERROR: Invalid number of multicast addresses on group %d.\n"},
        {"223.255.255.255", 1,
         with(1,
              [](auto& m) {
                  m.multicast = {0xE0000001, 0xDFFFFFFF};
              }),
         "ERROR: Invalid multicast address on group %d.\n"},
        {"240.0.0.1", 0, with(0, [](auto& m) { m.multicast = {0xF0000001}; }),
         "ERROR: Invalid multicast address on group %d.\n"},
        {"19 ports", 0, with(0, [](auto& m) { m.ports.assign(19, 3000); }),
         "ERROR: Invalid number of ports on group %d.\n"},
        {"n beyond the end", 0, fewGroups, length},
        {"m beyond the end", 1, fewPorts, length},
        {"port count beyond the end", 0, beyondMulti, length},
        {"a port twice", 0,
         with(0,
              [](auto& m) {
                  m.ports = {3000, 3001, 3000};
              }),
         "ERROR: Invalid UDP ports on group %d.\n"},
        // Addresses no interface can hold pass the address tests (with a mask that lets them)
        // and are refused before anything is created.
        {"address 0.0.0.0", 0, with(0, [](auto& m) { m.address = m.gateway = 0; }), addresses},
        {"mask and address 0.0.0.0", 1, with(1, [](auto& m) { m.netMask = m.address = 0; }), addresses},
        {"multicast address", 0,
         with(0,
              [](auto& m) {
                  m.netMask = 0;
                  m.address = 0xE0000005;
              }),
         addresses},
        {"255.255.255.255", 1,
         with(1,
              [](auto& m) {
                  m.netMask = 0;
                  m.address = 0xFFFFFFFF;
              }),
         addresses},
        {"RS-422 on line 1", 0, with(0, [](auto& m) { m.slots[0].standard = vexcfg::kRs422; }),
         "ERROR: Invalid serial line standard on group %d.\n"},
        {"RS-485 on line 2", 0, with(0, [](auto& m) { m.slots[1].standard = 3; }),
         "ERROR: Invalid serial line standard on group %d.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearConsole();
        Process(c.group, c.msg);
        std::string line = c.line;
        line.replace(line.find("%d"), 2, std::to_string(c.group));
        EXPECT_EQ(Console(), line);
        EXPECT_EQ(FreeBds(), 128u) << "no status message";
        EXPECT_EQ(hIpGate[0], nullptr);
        EXPECT_EQ(hIpGate[1], nullptr);
        for (SciGate* g : hSciGate) EXPECT_EQ(g, nullptr);
        EXPECT_EQ(Config::IsConfigured(), 0);
    }
    // Both groups still take a good message; group 1's line 3 has every standard.
    ClearConsole();
    Process(0, good0);
    Process(1, with(1, [](auto& m) { m.slots[0].standard = vexcfg::kRs485; }));
    EXPECT_EQ(Console().find("ERROR"), std::string::npos);
    EXPECT_EQ(Config::IsConfigured(), 1);
    SCIGATE_CONFIG_T c;
    hSciGate[2]->GetConfig(c);
    EXPECT_EQ(c.uartStandard, UART_STANDARD_RS485);
}

// Two faults in one message: the line is the one of the test that comes first, so that each pair of
// neighbouring tests shows their order; on a configured group the re-configure test comes before
// every test of the message.
TEST_F(ConfigTest, TwoFaultsInOneMessageGetTheLineOfTheEarlierTest) {
    auto sealed = [](Bytes b) {
        vexcfg::Seal(b);
        return b;
    };
    auto badSum = [](Bytes b) {
        b.back() ^= 1;
        return b;
    };
    auto with = [](auto change) {
        vexcfg::ConfigMessage m = Form(0);
        change(m);
        return vexcfg::Encode(m);
    };
    const Bytes good0 = vexcfg::Encode(Form(0));
    Bytes len41 = good0;
    len41.pop_back();
    len41 = badSum(sealed(len41));
    Bytes len111 = good0;
    len111.insert(len111.end() - 1, 69, 0);
    len111 = badSum(sealed(len111));
    auto nineNotMulticast = [](auto& m) { m.multicast.assign(9, 0x01000001); };

    struct Case {
        const char* name;
        Bytes msg;
        const char* line;
    };
    const Case unconfigured[] = {
        {"41 bytes, wrong checksum", len41, "ERROR: Invalid message length on group 0.\n"},
        {"111 bytes, wrong checksum", len111, "ERROR: Invalid message length on group 0.\n"},
        {"wrong checksum, gateway outside the subnet", badSum(with([](auto& m) { m.gateway ^= 0x80; })),
         "ERROR: Checksum error on group 0.\n"},
        {"gateway outside the subnet, nine groups", with([&](auto& m) {
             m.gateway ^= 0x80;
             nineNotMulticast(m);
         }),
         "ERROR: Invalid IP addresses on group 0.\n"},
        {"nine groups, none of them multicast", with(nineNotMulticast),
         "ERROR: Invalid number of multicast addresses on group 0.\n"},
        {"a group not multicast, 19 ports", with([](auto& m) {
             m.multicast = {0xE0000001, 0xF0000001};
             for (uint16_t p = 0; p < 19; ++p) m.ports.push_back((uint16_t)(3000 + p));
         }),
         "ERROR: Invalid multicast address on group 0.\n"},
        {"19 ports, one of them twice", with([](auto& m) { m.ports.assign(19, 3000); }),
         "ERROR: Invalid number of ports on group 0.\n"},
        {"a port twice, RS-422 on line 1", with([](auto& m) {
             m.ports = {3000, 3000};
             m.slots[0].standard = vexcfg::kRs422;
         }),
         "ERROR: Invalid UDP ports on group 0.\n"},
    };
    for (const Case& c : unconfigured) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.msg.size(), 111u);
        ClearConsole();
        Process(0, c.msg);
        EXPECT_EQ(Console(), c.line);
        EXPECT_EQ(FreeBds(), 128u) << "no status message";
        EXPECT_EQ(hIpGate[0], nullptr);
    }

    ClearConsole();
    Process(0, good0);
    ASSERT_EQ(Console().find("ERROR"), std::string::npos);
    const Bytes status = TakeStatus(SOURCE_VEX1);
    const Case configured[] = {
        {"41 bytes, wrong checksum", len41, "ERROR: Attempt to re-configure group 0.\n"},
        {"wrong checksum", badSum(good0), "ERROR: Attempt to re-configure group 0.\n"},
        {"gateway outside the subnet", with([](auto& m) { m.gateway ^= 0x80; }),
         "ERROR: Attempt to re-configure group 0.\n"},
    };
    for (const Case& c : configured) {
        SCOPED_TRACE(std::string("configured, ") + c.name);
        ClearConsole();
        Process(0, c.msg);
        EXPECT_EQ(Console(), c.line);
        EXPECT_EQ(TakeStatus(SOURCE_VEX1), status) << "the stored status again";
    }
}

// The address tests against the group configured first.
TEST_F(ConfigTest, AddressesAreTestedAgainstTheOtherGroup) {
    Process(0, vexcfg::Encode(Form(0)));
    ASSERT_NE(hIpGate[0], nullptr);
    struct Case {
        const char* address;
        const char* mask;
        bool accepted;
    } cases[] = {
        {"10", "255.255.255.128", false},   // the same address
        {"20", "255.255.255.0", false},     // same subnet address
        {"100", "255.255.255.128", false},  // .0/25 again
        {"200", "255.255.255.0", false},    // .0/24 holds group 0, though .200 is .128 under its /25
        {"200", "255.255.255.128", true},   // .128/25
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        ClearConsole();
        vexcfg::ConfigMessage m = Form(1);
        m.address = HostIp(Loopback(std::stoi(c.address)));
        m.netMask = HostIp(c.mask);
        m.gateway = m.address;
        Process(1, vexcfg::Encode(m));
        std::string out = Console();
        if (c.accepted) {
            EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
            EXPECT_NE(hIpGate[1], nullptr);
        } else {
            EXPECT_EQ(out, "ERROR: Invalid IP addresses on group 1.\n");
        }
    }
}

// A 42-byte message opens the 15 default ports; the status is the message with the MAC address,
// the version and a fresh checksum; a second message prints the re-configure line and is
// answered with the same status.
TEST_F(ConfigTest, AcceptedMessageCreatesTheGatesAndIsAnsweredWithItsStatus) {
    vexcfg::ConfigMessage m = Form(0);
    m.spare = {1, 2, 3, 4, 5, 6, 7, 8};
    m.slots[0] = {vexcfg::kRs232, 0, vexcfg::kVuzO, 8, 0xFF >> 2, 2, {0xAA, 0xBB}, 0x21};
    m.slots[1] = {vexcfg::kRs232, 1, vexcfg::kZivov, 15, 63, 3, {0, 0}, 0};
    Bytes msg = vexcfg::Encode(m);
    ASSERT_EQ(msg.size(), 42u);
    ASSERT_EQ(FreeBds(), 128u);
    Process(0, msg);
    EXPECT_EQ(Console().find("ERROR"), std::string::npos);
    ASSERT_NE(hIpGate[0], nullptr);
    EXPECT_EQ(hIpGate[1], nullptr);
    EXPECT_EQ(hIpGate[0]->GetNumOfUdpPorts(), 15);
    const uint16_t defaults[] = {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007,
                                 2008, 2009, 2012, 2013, 2014, 2015, 53300};
    for (uint32_t i = 0; i < 15; ++i) {
        uint32_t index = 99;
        EXPECT_EQ(hIpGate[0]->GetUdpPortIndex(Port(defaults[i]), index), EC_SUCCESS);
        EXPECT_EQ(index, i);
    }
    uint32_t index;
    EXPECT_EQ(hIpGate[0]->GetUdpPortIndex(Port(2010), index), EC_FAIL);
    IPGATE_CONFIG_T ip;
    hIpGate[0]->GetConfig(ip);
    EXPECT_EQ(ip.ipAddr, Ip(Loopback(10).c_str()));
    EXPECT_EQ(ip.netMask, Ip("255.255.255.128"));
    EXPECT_EQ(ip.gatewayIpAddr, Ip(Loopback(1).c_str()));
    EXPECT_EQ(hIpGate[0]->GetEthIndex(), 0u);

    // Slot 0: VUZ-O at 115200, even parity, its address at s + 8. Slot 1: ZIVoV, baud code 15,
    // no parity, 504 ms; its record zeroes what ZIVoV does not use.
    SCIGATE_CONFIG_T got, want = scirecord::Vuzo(1, 115200, scirecord::kParityEven, 0x21, UART_STANDARD_RS232, 63);
    ASSERT_NE(hSciGate[0], nullptr);
    hSciGate[0]->GetConfig(got);
    ExpectRecord(got, want);
    want = scirecord::Zivov(2, 19200, scirecord::kParityNone, 63);
    ASSERT_NE(hSciGate[1], nullptr);
    hSciGate[1]->GetConfig(got);
    EXPECT_EQ(got.zivovInterCharTimeout, 504u);
    ExpectRecord(got, want);
    EXPECT_EQ(hSciGate[2], nullptr);

    Bytes expected = msg;
    Bytes mac = Mac(0);
    std::copy(mac.begin(), mac.end(), expected.begin() + 2);
    expected[39] = 0x10;
    expected[40] = 0x00;
    vexcfg::Seal(expected);
    EXPECT_EQ(TakeStatus(SOURCE_VEX1), expected);

    ClearConsole();
    Bytes other = msg;
    other[16] ^= 1;
    vexcfg::Seal(other);
    Process(0, other);
    EXPECT_EQ(Console(), "ERROR: Attempt to re-configure group 0.\n");
    EXPECT_EQ(TakeStatus(SOURCE_VEX1), expected);
    EXPECT_EQ(FreeBds(), 128u);
    EXPECT_EQ(Config::IsConfigured(), 0);
}

// Slot 1's VUZ-O address is read at s + 12 only when the message reaches s + 13 (its checksum
// then lies beyond), else it is 0; a longer message is echoed only up to its nominal length.
struct SecondSlot {
    size_t length;    // of a message whose nominal length is 44
    uint8_t address;  // serial line 2's
};
// A case's name in the test's name.
void PrintTo(const SecondSlot& c, std::ostream* os) {
    *os << c.length << "_bytes";
}
class SecondSlotTest : public ConfigTest, public ::testing::WithParamInterface<SecondSlot> {};

TEST_P(SecondSlotTest, AddressOnlyInALongerMessage) {
    const SecondSlot c = GetParam();
    vexcfg::ConfigMessage m = Form(0);
    m.ports = {4000};
    m.slots[0].address = 0x33;
    m.slots[1].address = 0x5A;
    // 46 bytes: s + 11 spare, s + 12 the address, s + 13 the checksum; cut to the case's length
    // and sealed again. A checksum that is not 0 shows when it is read as the address.
    ASSERT_EQ(vexcfg::Encode(m).size(), 46u);
    Bytes msg;
    for (;; ++m.spare[0]) {
        msg = vexcfg::Encode(m);
        msg.resize(c.length);
        vexcfg::Seal(msg);
        if (msg.back() != 0) break;
    }
    Process(0, msg);
    ASSERT_NE(hSciGate[1], nullptr);
    SCIGATE_CONFIG_T got;
    hSciGate[1]->GetConfig(got);
    EXPECT_EQ(got.bacmPhysicalAddr, c.address);
    hSciGate[0]->GetConfig(got);
    EXPECT_EQ(got.bacmPhysicalAddr, 0x33);
    Bytes status = TakeStatus(SOURCE_VEX1);
    EXPECT_EQ(status.size(), 44u);
    EXPECT_TRUE(vexcfg::Echoes(status, msg));
}

// Nominal; one byte longer, whose last byte at s + 12 is its checksum; two bytes longer.
INSTANTIATE_TEST_SUITE_P(NominalAndLonger, SecondSlotTest,
                         ::testing::Values(SecondSlot{44, 0}, SecondSlot{45, 0}, SecondSlot{46, 0x5A}));

// Before configuration the status is 42 bytes: codes, MAC address, 31 zeros, version, checksum.
// A status that the full mailbox refuses goes back to the pool.
TEST_F(ConfigTest, UnconfiguredStatusAndAFullMailbox) {
    ASSERT_TRUE(InTask([] { Config::SendConfigStatusMessage(1); }));
    Bytes expected = {0x96, 0xE1};
    Bytes mac = Mac(1);
    expected.insert(expected.end(), mac.begin(), mac.end());
    expected.resize(39, 0);
    expected.push_back(0x10);
    expected.push_back(0x00);
    expected.push_back(0);
    vexcfg::Seal(expected);
    EXPECT_EQ(TakeStatus(SOURCE_VEX2), expected);

    ASSERT_TRUE(InTask([] {
        for (int i = 0; i < BdMail::NUM_MAILBOX_ITENS; ++i) BdMail::Post(BdPool::Get());
        Config::SendConfigStatusMessage(0);
    }));
    EXPECT_EQ(FreeBds(), 128u - BdMail::NUM_MAILBOX_ITENS);
}

}  // namespace
