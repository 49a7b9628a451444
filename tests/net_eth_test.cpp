// Ethernet interface control: port modes in the control module, MAC registers, PHY settings, and
// the interfaces as the running network stack reports them.
static const char _MODULE_[] = "../ethtest";

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <ethernet.h>
#include <ti/drv/emac/emac_drv.h>

#include "board_support.h"
#include "dcapl.h"
#include "ethapl.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/net.h"
#include "ndkhookapl.h"
#include "net_support.h"

using namespace nettest;

namespace {

const uint32_t kGmiiSel = 0x650;

// The address hook writes straight to UART 0, ahead of what the console still holds: lines are
// compared without their order.
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    // Each pass takes the text up to the next newline and restarts after it, so a final newline
    // adds no empty line and an empty string gives an empty vector.
    for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
        lines.push_back(text.substr(from, at - from));
    }
    // Keeps a last line that has no closing newline, so "a\nb" and "a\nb\n" split the same way.
    if (from < text.size()) lines.push_back(text.substr(from));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Eight cases in all. In the expected values, port 0's code sits in bits 0–1 and port 1's in bits
// 2–3. For example, port 1 RGMII turns 0xFF into 0x5B, and 0xF00 into 0xF08, so the bits above 7
// are kept.
TEST(EthernetModeTest, EachPortsModeCodeReplacesOnlyThatPortsBits) {
    host::KernelConfigure(host::TimeMode::Virtual);
    struct Case {
        uint32_t ethIndex, mode, before, after;
    };
    const Case cases[] = {
        {0, ETHERNET_MAC_TYPE_MII, 0xFF, 0xAC},   {0, ETHERNET_MAC_TYPE_RMII, 0xFF, 0xAD},
        {0, ETHERNET_MAC_TYPE_GMII, 0xFF, 0xAC},  {0, ETHERNET_MAC_TYPE_RGMII, 0xFF, 0xAE},
        {1, ETHERNET_MAC_TYPE_MII, 0xFF, 0x53},   {1, ETHERNET_MAC_TYPE_RMII, 0xFF, 0x57},
        {1, ETHERNET_MAC_TYPE_RGMII, 0xFF, 0x5B}, {1, ETHERNET_MAC_TYPE_RGMII, 0xF00, 0xF08},
    };
    for (const Case& c : cases) {
        // The register is preset on every case, so no case depends on what the previous one left
        // behind.
        host::ctrl::Write(kGmiiSel, c.before);
        Ethernet::CpswPortMacModeSelect(c.ethIndex, c.mode);
        EXPECT_EQ(host::ctrl::Read(kGmiiSel), c.after) << c.ethIndex << " " << c.mode;
    }
}

// Starting from 0, 0x0A is the RGMII code 2 in both ports' two-bit fields (2 | 2 << 2).
TEST(EthernetModeTest, InitSetsBothPortsToRgmiiTheirPhysAndTheInterfaceTable) {
    host::KernelConfigure(host::TimeMode::Virtual);
    host::ctrl::Write(kGmiiSel, 0);
    Ethernet::Init();
    EXPECT_EQ(host::ctrl::Read(kGmiiSel), 0x0Au);
    EMAC_HwAttrs_V4 cfg;
    EMAC_socGetInitCfg(0, &cfg);
    EXPECT_EQ(cfg.numPorts, 2u);
    // The ports map to PHYs crosswise: port 0 uses PHY 2 and port 1 uses PHY 1, which is why the
    // PHY test below drives PHY 1 for ethIndex 1.
    EXPECT_EQ(cfg.port[0].phy_addr, 2u);
    EXPECT_EQ(cfg.port[1].phy_addr, 1u);
    EXPECT_EQ(NIMUDeviceTable[0].init, CpswEmacInit);
    EXPECT_EQ(NIMUDeviceTable[1].init, CpswEmacInit);
    // A null init ends the table after the two CPSW entries.
    EXPECT_EQ(NIMUDeviceTable[2].init, nullptr);
}

TEST(EthernetModeTest, MacAddressFromTheControlModuleRegisters) {
    host::KernelConfigure(host::TimeMode::Virtual);
    // Port 1's address is read lowest byte first from 0x63C, then from 0x638, giving
    // 00:11:22:33:44:55.
    host::ctrl::Write(0x63C, 0x33221100);
    host::ctrl::Write(0x638, 0x5544);
    uint8_t mac[6];
    Ethernet::GetMacAddr(1, 6, mac);
    EXPECT_EQ(std::string((char*)mac, 6), std::string("\x00\x11\x22\x33\x44\x55", 6));
}

TEST(EthernetModeTest, PhySpeedSettingsFromTheControlRegister) {
    host::KernelConfigure(host::TimeMode::Virtual);
    Ethernet::Init();
    struct Case {
        uint16_t bmcr;
        uint32_t autoNeg, speed, duplex;
    };
    // The speed comes from two control bits. 0x2040 sets both and yields speed 0, and 0x3040 shows
    // the same while auto-negotiation is on. Duplex is 0 whenever 0x0100 is clear.
    const Case cases[] = {
        {0x1140, 1, 1000, 1}, {0x2100, 0, 100, 1}, {0x0000, 0, 10, 0}, {0x2040, 0, 0, 0}, {0x3040, 1, 0, 0},
    };
    for (const Case& c : cases) {
        host::net::SetPhyControl(1, c.bmcr);  // PHY 1 is the one of ethIndex 1
        // The 9s are sentinels that reveal which outputs the call wrote.
        uint32_t a = 9, s = 9, d = 9;
        ASSERT_EQ(Ethernet::GetDeviceSpeed(1, a, s, d), EC_SUCCESS);
        EXPECT_EQ(a, c.autoNeg) << std::hex << c.bmcr;
        EXPECT_EQ(s, c.speed) << std::hex << c.bmcr;
        EXPECT_EQ(d, c.duplex) << std::hex << c.bmcr;
    }
    // On a failed PHY read, GetDeviceSpeed returns EC_FAIL before writing any output, so the three
    // 9s still sum to 27.
    host::net::SetPhyReadFails(true);
    uint32_t a = 9, s = 9, d = 9;
    EXPECT_EQ(Ethernet::GetDeviceSpeed(0, a, s, d), EC_FAIL);
    EXPECT_EQ(a + s + d, 27u) << "outputs untouched";
}

TEST(EthernetModeDeathTest, BadModesPortsAndBuffersAreFatal) {
    host::KernelConfigure(host::TimeMode::Virtual);
    testboard::OpenFatalLineUart();
    struct Case {
        uint32_t ethIndex, mode, line;
    };
    // Mode 4 is outside the four known modes. Index 2 is fatal for every mode, and each mode is
    // caught at its own place, which shows up as a distinct line field in the fatal message.
    const Case cases[] = {{0, 4, 657},
                          {2, ETHERNET_MAC_TYPE_MII, 614},
                          {2, ETHERNET_MAC_TYPE_GMII, 614},
                          {2, ETHERNET_MAC_TYPE_RMII, 633},
                          {2, ETHERNET_MAC_TYPE_RGMII, 652}};
    for (const Case& c : cases) {
        EXPECT_EXIT(Ethernet::CpswPortMacModeSelect(c.ethIndex, c.mode),
                    ::testing::ExitedWithCode(host::kResetExitStatus),
                    "code= -20 module= \\.\\./ethapl file= \\.\\./ethapl line= " + std::to_string(c.line));
    }
    // The buffer is 20 bytes, so an exit here comes from the length check and not from the buffer
    // size: a 5-byte MAC length is fatal, and a 19-byte name length is fatal too.
    uint8_t buf[20];
    EXPECT_EXIT(Ethernet::GetMacAddr(0, 5, buf), ::testing::ExitedWithCode(host::kResetExitStatus), "line= 366");
    EXPECT_EXIT(Ethernet::GetMacAddr(2, 6, buf), ::testing::ExitedWithCode(host::kResetExitStatus), "line= 402");
    EXPECT_EXIT(Ethernet::GetDeviceName(0, 19, buf), ::testing::ExitedWithCode(host::kResetExitStatus), "line= 502");
}

class EthernetStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The console is cleared after start-up so that each test compares only its own output.
        StartBoard();
        ClearConsole();
    }
};

TEST_F(EthernetStackTest, DiscoveryFindsBothInterfacesAndPrintsTheirNames) {
    InTask([] { Ethernet::DiscoverDevices(); }, 1);
    EXPECT_EQ(Console(), "2 Ethernet interfaces detected: eth0 eth1\n");
    ClearConsole();
    InTask([] {
        uint32_t index = 0;
        EXPECT_EQ(Ethernet::GetConfigIndex(1, &index), EC_SUCCESS);
        // Ethernet index 1 is stack interface 2, matching "If-2" in the address messages.
        EXPECT_EQ(index, 2u);
        // An index the stack does not list returns EC_FAIL and prints nothing, which the empty
        // console check at the end confirms.
        EXPECT_EQ(Ethernet::GetConfigIndex(2, &index), EC_FAIL);
        for (uint32_t eth = 0; eth < 2; ++eth) {
            uint16_t mtu = 0;
            EXPECT_EQ(Ethernet::GetDeviceMtu(eth, mtu), EC_SUCCESS);
            EXPECT_EQ(mtu, 1500);
        }
    });
    EXPECT_EQ(Console(), "") << "an interface the stack does not list gives no message";
}

TEST_F(EthernetStackTest, AddingAnAddressFailsOnEveryErrorResultOfTheStack) {
    struct Case {
        // With 0 nothing is injected, so the stack decides the result itself.
        int stackResult;  // 0: the stack's own answer
        ERROR_CODES_E result;
        const char* addr;
        const char* console;
    };
    const Case cases[] = {
        {0, EC_SUCCESS, "10.1.2.3", "Adding IP configurations to ETH1.\nNetwork Added: If-2:10.1.2.3\n"},
        {-1, EC_FAIL, "10.1.2.4",
         "Adding IP configurations to ETH1.\nERROR: Failed to add a static IP configuration entry, -1\n"},
        {-99, EC_FAIL, "10.1.2.5",
         "Adding IP configurations to ETH1.\nERROR: Failed to add a static IP configuration entry, -99\n"},
        // Added, but the stack could not put it on the interface: the interface has no address.
        {-100, EC_FAIL, "10.1.2.6",
         "Adding IP configurations to ETH1.\nERROR: Failed to add a static IP configuration entry, -100\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stackResult);
        // An injected result is used for that call only; the next case starts with the stack's own
        // behaviour unless it injects again.
        if (c.stackResult) host::net::InjectAddressResult(c.stackResult);
        InTask([&] {
            EXPECT_EQ(Ethernet::AddIpToDevice(1, Ip(c.addr), Ip("255.255.255.0"), Ip("10.1.2.254"), "test"), c.result);
        });
        // Compared as sorted lines, because the hook's "Network Added" line can reach UART 0 ahead
        // of console text.
        EXPECT_EQ(SortedLines(Console()), SortedLines(c.console));
        ClearConsole();
    }
}

TEST_F(EthernetStackTest, RemovingAddressesPrintsEachRemovalAndStopsAtTheFirstFailure) {
    InTask([] {
        // With no address present, only the heading line is printed.
        Ethernet::RemoveIpsFromDevice(1);  // no address on interface 2
        Ethernet::RemoveIpsFromDevice(0);  // the start-up entry of interface 1
    });
    EXPECT_EQ(SortedLines(Console()), SortedLines("Removing all current static IP configuration entries from eth1.\n"
                                                  "Removing all current static IP configuration entries from eth0.\n"
                                                  "Network Removed: If-1:0.0.0.0\n"));
    ClearConsole();
    InTask([] { Ethernet::AddIpToDevice(0, Ip("10.9.0.1"), Ip("255.255.0.0"), 0, "test"); });
    ClearConsole();
    // After this injection, the first removal returns -5. The loop then stops, so neither a second
    // attempt nor a "Network Removed" line follows the error.
    host::net::InjectRemoveResult(-5, 1000);
    InTask([] { Ethernet::RemoveIpsFromDevice(0); });
    EXPECT_EQ(Console(), "Removing all current static IP configuration entries from eth0.\n"
                         "ERROR: Failed to remove a static IP configuration, -5\n");
}

TEST_F(EthernetStackTest, TheAddressHookPrintsOneLinePerChange) {
    // The hook is called directly with interface 2. Its last argument picks the message: 1 prints
    // "Added" and 0 prints "Removed".
    ti_ndk_config_Global_NetworkIPAddr(Ip("192.168.7.9"), 2, 1);
    ti_ndk_config_Global_NetworkIPAddr(Ip("192.168.7.9"), 2, 0);
    EXPECT_EQ(Console(), "Network Added: If-2:192.168.7.9\nNetwork Removed: If-2:192.168.7.9\n");
}

uint32_t gDiscoveryStart;
// Runs at reset and prints the elapsed ticks on stderr, so the death test's pattern can check how
// long discovery waited before failing.
void PrintTicksAtReset(const char*) {
    std::fprintf(stderr, "\nafter %u ticks\n", host::TickCount() - gDiscoveryStart);
}

TEST(EthernetDiscoveryDeathTest, OneInterfaceAfterASecondIsFatal) {
    // The fatal code -40 must come 1000 to 1009 ticks after discovery starts. UART 0 echo is
    // turned on so the FATAL line appears in the output that the pattern is matched against.
    EXPECT_EXIT(
        {
            StartBoard(1);
            host::uart::SetEcho(0, true);
            host::SetResetHandler(PrintTicksAtReset);
            gDiscoveryStart = host::TickCount();
            InTask([] { Ethernet::DiscoverDevices(); }, 1, 5000);
        },
        ::testing::ExitedWithCode(host::kResetExitStatus),
        "FATAL ERROR: code= -40 module= \\.\\./ethapl file= \\.\\./ethapl line= 144(.|\n)*after 100[0-9] ticks");
}

}  // namespace
