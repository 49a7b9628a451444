// The Ethernet interfaces of vex2_app: each on the Linux network device its option names, with
// the MAC address the control module's registers hold. Addresses the stack adds to a device are
// taken away when the program ends.
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bind/binding.h"
#include "host/board.h"
#include "host/net.h"

namespace host::app {

namespace {

HOST_BINDING_STATE std::string gDevice[2] = {"lo", "lo"};  // Linux network device of each interface
HOST_BINDING_STATE std::string gMac[2];                    // MAC address in the control module; empty: the device's

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text "aa:bb:cc:dd:ee:ff" (six bytes of two hexadecimal digits each, apart by colons) into six
// bytes; false when it is not such a text.
bool ParseMac(const char* text, unsigned char mac[6]) {
    if (std::strlen(text) != 17) return false;
    for (int i = 0; i < 6; ++i) {
        const char* byte = text + 3 * i;
        const int hi = HexDigit(byte[0]), lo = HexDigit(byte[1]);
        if (hi < 0 || lo < 0 || (i < 5 && byte[2] != ':')) return false;
        mac[i] = (unsigned char)(hi << 4 | lo);
    }
    return true;
}

const char* SetDevice(int i, const char* v) {
    if (!*v || std::strlen(v) >= 16 || std::strchr(v, '/')) return "expected a network device name";
    gDevice[i] = v;
    return nullptr;
}

const char* SetMac(int i, const char* v) {
    unsigned char mac[6];
    if (!ParseMac(v, mac)) return "expected six two-digit hexadecimal bytes, as 02:00:00:00:00:01";
    // The group bit (the lowest bit of the first byte) marks a multicast address, which no
    // interface has as its own.
    if (mac[0] & 1) {
        static char why[96];
        std::snprintf(why, sizeof(why), "%s is a group address, no interface's (its first byte must be even)", v);
        return why;
    }
    gMac[i] = v;
    return nullptr;
}

const Option kOptions[] = {
    {"--eth0", "DEV", "Linux network device of Ethernet interface 0 (default: lo)",
     [](const char* v) { return SetDevice(0, v); }},
    {"--eth1", "DEV", "Linux network device of Ethernet interface 1 (default: lo)",
     [](const char* v) { return SetDevice(1, v); }},
    {"--mac0", "MAC", "MAC address of interface 0 in the control module (default: the device's, or 02:00:00:00:00:01)",
     [](const char* v) { return SetMac(0, v); }},
    {"--mac1", "MAC", "MAC address of interface 1 in the control module (default: the device's, or 02:00:00:00:00:02)",
     [](const char* v) { return SetMac(1, v); }},
};

void AddEthernetOptions() {
    AddOptions(kOptions);
}

// Both devices must exist before anything is bound.
void CheckEthernet() {
    for (int i = 0; i < 2; ++i) {
        const std::string& dev = gDevice[i];
        if (if_nametoindex(dev.c_str()) == 0) FailStart("--eth" + std::to_string(i), "no network device " + dev);
    }
}

void BindEthernet() {
    for (int i = 0; i < 2; ++i) {
        const std::string& dev = gDevice[i];
        net::SetDevice(i, dev);
        unsigned char mac[6];
        if (!gMac[i].empty()) {
            ParseMac(gMac[i].c_str(), mac);
        } else if (!net::HardwareAddress(dev, mac)) {
            const unsigned char fallback[6] = {0x02, 0, 0, 0, 0, (unsigned char)(i + 1)};
            std::memcpy(mac, fallback, 6);
        }
        ctrl::SetMacAddress(i, mac);
        std::fprintf(stderr, "vex2_app: Ethernet interface %d (eth%d) on %s, MAC %02x:%02x:%02x:%02x:%02x:%02x\n", i, i,
                     dev.c_str(), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    }
}

}  // namespace

HOST_BINDING(ethernet_options, kOptions, 50, AddEthernetOptions);
HOST_BINDING(ethernet_check, kCheck, 50, CheckEthernet);
HOST_BINDING(ethernet, kPreBoot, 50, BindEthernet);
// The board comes up without the addresses its last run added, and the host keeps none of them.
HOST_BINDING(ethernet_reset, kReset, 50, net::RemoveAddedAddresses);
HOST_BINDING(ethernet_exit, kExit, 50, net::RemoveAddedAddresses);

}  // namespace host::app
