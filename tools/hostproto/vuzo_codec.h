// VUZ-O packets as a station of a serial line writes and reads them: ACK, NAK and INFO (a text of
// 1 to 248 bytes, byte-stuffed, with a CRC-16), each behind the sender's address byte, from the
// frame format alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vuzo {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kDle = 0x10;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kSlaveBit = 0x80;  // set in every address byte a slave sends
constexpr size_t kMaxText = 248;

// CRC-16 with polynomial 0x1021, most significant bit first, no final inversion, computed bit by
// bit (start 0).
uint16_t Crc16(const uint8_t* data, size_t n, uint16_t crc = 0);

// Packets as a station with address byte `address` sends them.
Bytes Ack(uint8_t address);
Bytes Nak(uint8_t address);
// Address, DLE STX, the text with each 0x10 doubled, DLE ETX, the CRC over the stuffed text and
// DLE ETX, high byte first. The text may be of any length, also empty or longer than 248.
Bytes Info(uint8_t address, const Bytes& text);
// The same frame with its CRC wrong.
Bytes DamagedInfo(uint8_t address, const Bytes& text);

struct Packet {
    enum Kind { kAckPacket, kNakPacket, kInfoPacket } kind;
    Bytes text;
};

// "A", "N" or "I:" with the text's characters, one per packet, joined by spaces: what a scenario
// expects to see.
std::string Describe(const std::vector<Packet>& packets);

// Receives the packets addressed with `address` (all eight bits compared) by the acceptance rules
// of the frame format. A frame it rejects (a text too long, a CRC that does not check, an empty
// text) is counted; a station answers each of them with a NAK.
class Decoder {
public:
    explicit Decoder(uint8_t address) : address_(address) {}
    void Feed(const uint8_t* data, size_t n);
    void Feed(const Bytes& data) { Feed(data.data(), data.size()); }
    // The packets received since the last call.
    std::vector<Packet> Take();

    std::vector<Packet> packets;
    int crcErrors = 0;
    int formatErrors = 0;  // a text too long, or DLE and a byte that has no meaning in a text
    int emptyTexts = 0;

private:
    enum class State { Address, AfterAddress, AfterDle, Text, TextDle, CrcHigh, CrcLow };
    void Step(uint8_t b);
    void Control(uint8_t b);
    uint8_t address_;
    State state_ = State::Address;
    Bytes text_;
    uint16_t crc_ = 0;  // over the stuffed text, DLE ETX and the two CRC bytes: 0 when good
    size_t taken_ = 0;
};

}  // namespace vuzo
