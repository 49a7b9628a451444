// The Ethernet interfaces of vex2_app: each on the Linux network device its option names, with
// the MAC address the control module's registers hold. Addresses the stack adds to a device are
// taken away when the program ends.
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/app.h"
#include "host/board.h"
#include "host/net.h"
#include "stack/seam.h"

namespace host::app {

namespace {

// The registers hold bytes 1 to 4 in the high word (byte 1 lowest), bytes 5 and 6 in the low word.
void WriteMac(int ethIndex, const unsigned char m[6]) {
    uint32_t hi = (uint32_t)m[0] | (uint32_t)m[1] << 8 | (uint32_t)m[2] << 16 | (uint32_t)m[3] << 24;
    uint32_t lo = (uint32_t)m[4] | (uint32_t)m[5] << 8;
    ctrl::Write(ethIndex == 0 ? 0x634 : 0x63C, hi);
    ctrl::Write(ethIndex == 0 ? 0x630 : 0x638, lo);
}

}  // namespace

bool ParseMac(const char* text, unsigned char mac[6]) {
    unsigned b[6];
    char end;
    if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) mac[i] = (unsigned char)b[i];
    return true;
}

namespace {

// Both devices must exist before anything is bound.
void CheckEthernet() {
    Settings& cfg = Config();
    for (int i = 0; i < 2; ++i) {
        const std::string& dev = cfg.eth[i];
        if (if_nametoindex(dev.c_str()) == 0) FailStart("--eth" + std::to_string(i), "no network device " + dev);
    }
}

void BindEthernet() {
    Settings& cfg = Config();
    for (int i = 0; i < 2; ++i) {
        const std::string& dev = cfg.eth[i];
        net::SetDevice(i, dev);
        unsigned char mac[6];
        if (!cfg.mac[i].empty()) {
            ParseMac(cfg.mac[i].c_str(), mac);
        } else if (!stack::os::HardwareAddress(dev.c_str(), mac)) {
            const unsigned char fallback[6] = {0x02, 0, 0, 0, 0, (unsigned char)(i + 1)};
            std::memcpy(mac, fallback, 6);
        }
        WriteMac(i, mac);
        std::fprintf(stderr, "vex2_app: Ethernet interface %d (eth%d) on %s, MAC %02x:%02x:%02x:%02x:%02x:%02x\n", i, i,
                     dev.c_str(), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    }
    AtRunEnd(net::RemoveAddedAddresses);
}

const Binding kEthernet = {"Ethernet interfaces", 50, CheckEthernet, BindEthernet};
VEX2_BINDING_REGISTRAR RegisterBinding gRegisterEthernet(kEthernet);

}  // namespace

}  // namespace host::app
