// The configuration message with which a host configures its group of the gateway, and the
// configuration status message the gateway answers with. Both travel as the text of a DUReD
// information frame whose ports are the configuration port and whose addresses are 0.0.0.0.
//
// Layout (n multicast groups, m UDP ports, k = 4n + 2m, s = 30 + k, the first serial slot):
//   0 0x96, 1 0xE1, 2 MAC field (6), 8 net mask, 12 gateway, 16 address, 20 n, 21 n addresses,
//   21+4n 8 spare bytes, 29+4n m, 30+4n m ports, s slot 0, s+4 slot 1, s+8 VUZ-O address of
//   slot 0, s+9 two version bytes, s+11 checksum: 42 + k bytes.
// A message that gives slot 1 a VUZ-O address is two bytes longer: s+11 is then a spare 0, the
// address is at s+12 and the checksum at s+13. The checksum is always the last byte.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexcfg {

constexpr uint8_t kBc = 0x96;
constexpr uint8_t kBm = 0xE1;
constexpr uint16_t kPortConfig = 1024;  // 04 00 in the frame header, both ports
constexpr uint32_t kAddrConfig = 0;     // both addresses
constexpr size_t kMinLength = 42;
constexpr size_t kMaxLength = 110;
constexpr size_t kMaxMulticast = 8;
constexpr size_t kMaxPorts = 18;
constexpr uint32_t kInterCharUnitMs = 8;

// The codes of a serial slot's fields.
enum Standard : uint8_t { kRs232 = 0, kRs422 = 1, kRs485 = 2 };  // 3 is RS-485 too
enum Protocol : uint8_t { kVuzO = 0, kZivov = 1 };
enum Parity : uint8_t { kParityNone = 0, kParityOdd = 1, kParityEven = 2 };  // 3 is none too

// One serial slot, four bytes, and the line's VUZ-O address, which travels apart from it.
struct SerialSlot {
    uint8_t standard = kRs232;       // byte 0 bits 7-6
    uint8_t spareBit = 0;            // byte 0 bit 5, not read by the gateway
    uint8_t protocol = kVuzO;        // byte 0 bit 4
    uint8_t baudCode = 0;            // byte 0 bits 3-0
    uint8_t interChar = 0;           // byte 1 bits 7-2: ZIVoV inter-character time-out in 8 ms units
    uint8_t parity = kParityNone;    // byte 1 bits 1-0
    std::array<uint8_t, 2> spare{};  // bytes 2 and 3, not read
    uint8_t address = 0;             // VUZ-O physical address
    bool operator==(const SerialSlot&) const = default;
};

struct ConfigMessage {
    std::array<uint8_t, 6> macField{};  // not read; the status carries the gateway's MAC here
    uint32_t netMask = 0;
    uint32_t gateway = 0;
    uint32_t address = 0;
    std::vector<uint32_t> multicast;
    std::array<uint8_t, 8> spare{};         // after the multicast list; echoed in the status
    std::vector<uint16_t> ports;            // none: the gateway opens its default list
    std::array<SerialSlot, 2> slots{};      // slot 1 is read on group 0 only
    std::array<uint8_t, 2> versionField{};  // not read; the status carries the gateway's version here
};

// Add each byte modulo 256, then rotate the 8-bit sum left by one.
uint8_t Checksum(const uint8_t* data, size_t n);
// Writes the checksum of all bytes before the last into the last byte.
void Seal(std::vector<uint8_t>& msg);

// Why the gateway would refuse the message by its form or the fields could not be coded (too
// many groups or ports, a field out of its range, too long); empty when there is no such reason.
std::string Problem(const ConfigMessage& m);
// The message's bytes. Fields are cut to their widths; n and m are the lists' sizes.
std::vector<uint8_t> Encode(const ConfigMessage& m);

std::array<uint8_t, 4> EncodeSlot(const SerialSlot& s);
SerialSlot DecodeSlot(const uint8_t* p);

// Field codes in words, and the rate of a baud code.
const char* StandardName(uint8_t code);
const char* ProtocolName(uint8_t code);
const char* ParityName(uint8_t code);
uint32_t BaudRate(uint8_t code);
// The code that selects `rate`, or -1 when no code does.
int BaudCode(uint32_t rate);

struct Status {
    std::array<uint8_t, 6> mac{};
    uint32_t netMask = 0;
    uint32_t gateway = 0;
    uint32_t address = 0;
    std::vector<uint32_t> multicast;
    std::array<uint8_t, 8> spare{};
    std::vector<uint16_t> ports;
    std::array<SerialSlot, 2> slots{};  // slot 1's address is not carried and reads 0
    std::array<uint8_t, 2> version{};   // major, minor digit; the two revision digits
    uint8_t checksum = 0;
    // Offsets 8 to 38 + k all zero: the group holds no configuration yet.
    bool unconfigured = true;
    // "1.0.00"
    std::string VersionText() const;
};

// Decodes a configuration status message; false with `error` saying what is wrong.
bool DecodeStatus(const uint8_t* data, size_t n, Status& out, std::string& error);
inline bool DecodeStatus(const std::vector<uint8_t>& msg, Status& out, std::string& error) {
    return DecodeStatus(msg.data(), msg.size(), out, error);
}

// True when `status` echoes `config` (offsets 8 to 38 + k equal): the gateway holds it.
bool Echoes(const std::vector<uint8_t>& status, const std::vector<uint8_t>& config);

}  // namespace vexcfg
