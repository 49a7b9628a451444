/*
 * Builds the configuration message a host sends to the gateway and reads back the status message
 * the gateway answers with. Encode lays the fields out in wire order and Seal writes the closing
 * checksum. Encode checks nothing itself, so Problem reports the limits that Encode relies on.
 * DecodeStatus checks the length in stages, because where the port count sits depends on the
 * multicast count. Echoes then compares the configured span of a raw status against the raw config
 * that was sent.
 */
#include "hostproto/config_msg.h"

#include <cstdio>

#include "hostproto/wire.h"

namespace vexcfg {

namespace {

constexpr size_t kAtMask = 8;
constexpr size_t kAtGateway = 12;
constexpr size_t kAtAddress = 16;
constexpr size_t kAtMulticastCount = 20;
constexpr size_t kFixedPart = 42;  // the length with no multicast group and no port

// Indexed by the 4-bit baud code; every code other than 1, 3, 4, 5 and 8 reads 19200.
constexpr uint32_t kRates[16] = {19200,  9600,  19200, 28800, 38400, 57600, 19200, 19200,
                                 115200, 19200, 19200, 19200, 19200, 19200, 19200, 19200};

// Offsets that follow from n and m.
struct Layout {
    size_t n, m;
    size_t Spare() const { return 21 + 4 * n; }
    size_t PortCount() const { return 29 + 4 * n; }
    size_t Ports() const { return 30 + 4 * n; }
    size_t Slots() const { return 30 + 4 * n + 2 * m; }
    size_t Nominal() const { return kFixedPart + 4 * n + 2 * m; }
};

}  // namespace

// Example: bytes {1, 2} give 1, rotated to 2, then 2+2=4, rotated to 8.
uint8_t Checksum(const uint8_t* data, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum = (uint8_t)(sum + data[i]);
        sum = (uint8_t)((sum << 1) | (sum >> 7));
    }
    return sum;
}

void Seal(std::vector<uint8_t>& msg) {
    // An empty vector is left alone; the last byte's old value never enters the sum.
    if (!msg.empty()) msg.back() = Checksum(msg.data(), msg.size() - 1);
}

// Each field is masked to its width, so an out-of-range value loses its high bits; the address is
// not part of the four bytes.
std::array<uint8_t, 4> EncodeSlot(const SerialSlot& s) {
    return {
        (uint8_t)(((s.standard & 3) << 6) | ((s.spareBit & 1) << 5) | ((s.protocol & 1) << 4) | (s.baudCode & 0x0F)),
        (uint8_t)(((s.interChar & 0x3F) << 2) | (s.parity & 3)), s.spare[0], s.spare[1]};
}

SerialSlot DecodeSlot(const uint8_t* p) {
    SerialSlot s;
    s.standard = (uint8_t)(p[0] >> 6);
    s.spareBit = (uint8_t)((p[0] >> 5) & 1);
    s.protocol = (uint8_t)((p[0] >> 4) & 1);
    s.baudCode = (uint8_t)(p[0] & 0x0F);
    s.interChar = (uint8_t)(p[1] >> 2);
    s.parity = (uint8_t)(p[1] & 3);
    s.spare = {p[2], p[3]};
    return s;
}

// Checks run in order and the first failure is returned.
std::string Problem(const ConfigMessage& m) {
    if (m.multicast.size() > kMaxMulticast) return "more than 8 multicast groups";
    for (uint32_t a : m.multicast) {
        if ((a >> 28) != 0xE) return "a multicast group outside 224.0.0.0 to 239.255.255.255";
    }
    if (m.ports.size() > kMaxPorts) return "more than 18 UDP ports";
    // The gateway and the address must agree on every bit the mask sets.
    if (((m.gateway ^ m.address) & m.netMask) != 0) return "the gateway is outside the address's subnet";
    for (size_t k = 0; k < m.slots.size(); ++k) {
        const SerialSlot& s = m.slots[k];
        if (s.standard > 3 || s.spareBit > 1 || s.protocol > 1 || s.baudCode > 15 || s.interChar > 63 || s.parity > 3) {
            return "a field of serial slot " + std::to_string(k) + " out of its range";
        }
    }
    Layout l{m.multicast.size(), m.ports.size()};
    // Without the slot-1 address the longest message is 110 bytes (n=8, m=18: 42+32+36), which
    // already equals kMaxLength. The two extra bytes only overflow here.
    if (m.slots[1].address != 0 && l.Nominal() + 2 > kMaxLength) {
        return "no room for slot 1's VUZ-O address with this many multicast groups and ports";
    }
    return "";
}

std::vector<uint8_t> Encode(const ConfigMessage& m) {
    std::vector<uint8_t> b = {kBc, kBm};
    b.insert(b.end(), m.macField.begin(), m.macField.end());
    wire::Put32(b, m.netMask);
    wire::Put32(b, m.gateway);
    wire::Put32(b, m.address);
    b.push_back((uint8_t)m.multicast.size());
    for (uint32_t a : m.multicast) wire::Put32(b, a);
    b.insert(b.end(), m.spare.begin(), m.spare.end());
    b.push_back((uint8_t)m.ports.size());
    for (uint16_t p : m.ports) wire::Put16(b, p);
    for (const SerialSlot& s : m.slots) {
        auto bytes = EncodeSlot(s);
        b.insert(b.end(), bytes.begin(), bytes.end());
    }
    // Slot 0's address follows both slots, at s+8.
    b.push_back(m.slots[0].address);
    b.insert(b.end(), m.versionField.begin(), m.versionField.end());
    // Only a nonzero slot-1 address adds the spare 0 and the address, which moves the checksum to
    // s+13.
    if (m.slots[1].address != 0) {
        b.push_back(0);
        b.push_back(m.slots[1].address);
    }
    // A placeholder that Seal overwrites with the checksum.
    b.push_back(0);
    Seal(b);
    return b;
}

const char* StandardName(uint8_t code) {
    switch (code & 3) {
        case kRs232: return "RS-232";
        case kRs422: return "RS-422";
        default: return "RS-485";
    }
}

const char* ProtocolName(uint8_t code) {
    return (code & 1) == kZivov ? "ZIVoV" : "VUZ-O";
}

const char* ParityName(uint8_t code) {
    switch (code & 3) {
        case kParityOdd: return "odd";
        case kParityEven: return "even";
        default: return "none";
    }
}

uint32_t BaudRate(uint8_t code) {
    return kRates[code & 0x0F];
}

int BaudCode(uint32_t rate) {
    // 19200 has several codes; 2 is the one that names it.
    if (rate == 19200) return 2;
    // Every rate other than 19200 appears at a single code.
    for (int c = 0; c < 16; ++c) {
        if (kRates[c] == rate) return c;
    }
    return -1;
}

std::string Status::VersionText() const {
    char text[16];
    // Each nibble prints as a number; bytes 0x21 and 0x35 give "2.1.35", and the longest possible
    // text, "15.15.1515", fits the buffer.
    std::snprintf(text, sizeof(text), "%u.%u.%u%u", version[0] >> 4, version[0] & 0x0F, version[1] >> 4,
                  version[1] & 0x0F);
    return text;
}

bool DecodeStatus(const uint8_t* data, size_t n, Status& out, std::string& error) {
    if (n < kFixedPart) {
        error = "shorter than 42 bytes (" + std::to_string(n) + ")";
        return false;
    }
    if (data[0] != kBc || data[1] != kBm) {
        error = "does not start with 96 E1";
        return false;
    }
    // The port count is still unknown, so m=0 makes Nominal a lower bound.
    Layout l{data[kAtMulticastCount], 0};
    if (l.n > kMaxMulticast) {
        error = "counts " + std::to_string(l.n) + " multicast groups";
        return false;
    }
    // The port count lies after the groups: a message too short to hold them ends before it.
    if (n < l.Nominal()) {
        error = std::to_string(n) + " bytes where its " + std::to_string(l.n) + " multicast groups need " +
                std::to_string(l.Nominal());
        return false;
    }
    // This is in range, because n is at least 42+4n, which exceeds 29+4n.
    l.m = data[l.PortCount()];
    if (l.m > kMaxPorts) {
        error = "counts " + std::to_string(l.m) + " UDP ports";
        return false;
    }
    // The length must match exactly, so the two-byte slot-1 extension is refused in a status.
    if (n != l.Nominal()) {
        error = std::to_string(n) + " bytes where its counts give " + std::to_string(l.Nominal());
        return false;
    }
    if (data[n - 1] != Checksum(data, n - 1)) {
        error = "checksum error";
        return false;
    }
    Status s;
    for (size_t i = 0; i < s.mac.size(); ++i) s.mac[i] = data[2 + i];
    s.netMask = wire::Get32(data + kAtMask);
    s.gateway = wire::Get32(data + kAtGateway);
    s.address = wire::Get32(data + kAtAddress);
    for (size_t i = 0; i < l.n; ++i) s.multicast.push_back(wire::Get32(data + 21 + 4 * i));
    for (size_t i = 0; i < s.spare.size(); ++i) s.spare[i] = data[l.Spare() + i];
    for (size_t i = 0; i < l.m; ++i) s.ports.push_back(wire::Get16(data + l.Ports() + 2 * i));
    s.slots[0] = DecodeSlot(data + l.Slots());
    s.slots[1] = DecodeSlot(data + l.Slots() + 4);
    // Slot 1's address is not carried and stays 0.
    s.slots[0].address = data[l.Slots() + 8];
    s.version = {data[l.Slots() + 9], data[l.Slots() + 10]};
    s.checksum = data[n - 1];
    s.unconfigured = true;
    // The span runs from offset 8 through s+8, which leaves out the MAC, the version and the
    // checksum.
    for (size_t i = kAtMask; i <= l.Slots() + 8; ++i) {
        if (data[i] != 0) s.unconfigured = false;
    }
    out = std::move(s);
    return true;
}

bool Echoes(const std::vector<uint8_t>& status, const std::vector<uint8_t>& config) {
    if (status.size() < kFixedPart || config.size() < kFixedPart) return false;
    // For a status of 42+k bytes this is s+9, so offsets 8 through s+8 are compared. Equal count
    // bytes there imply equal n and m.
    size_t end = status.size() - 3;  // offsets 8 to 38 + k
    // A config carrying the slot-1 address is longer, but its compared prefix is laid out the
    // same.
    if (config.size() < end) return false;
    for (size_t i = kAtMask; i < end; ++i) {
        if (status[i] != config[i]) return false;
    }
    return true;
}

}  // namespace vexcfg
