// DUReD frames as a host writes and reads them: information frames (a 12-byte address header and
// a text, byte-stuffed, with a CRC-8) and keepalives, from the frame format alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dured {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kDle = 0x10;
constexpr uint8_t kSyn = 0x16;
constexpr size_t kHeader = 12;
constexpr size_t kMaxText = 1468;
constexpr size_t kMaxBody = kHeader + kMaxText;

// Ports and addresses as numbers; on the wire each field goes most significant byte first.
struct Message {
    uint16_t destPort = 0;
    uint32_t destAddr = 0;
    uint16_t sourcePort = 0;
    uint32_t sourceAddr = 0;
    std::vector<uint8_t> text;
    bool operator==(const Message&) const = default;
};

// CRC-8, polynomial x^8 + x^5 + x^4 + 1 taken least significant bit first, computed bit by bit.
uint8_t Crc8(const uint8_t* data, size_t n, uint8_t crc);

std::vector<uint8_t> Body(const Message& m);
// DLE STX, the stuffed body, DLE ETX, CRC over the stuffed body and DLE ETX (start 0xFF).
std::vector<uint8_t> Frame(const std::vector<uint8_t>& body);
std::vector<uint8_t> Frame(const Message& m);
std::vector<uint8_t> Keepalive();

// Receives a byte stream by the acceptance rules of the frame format, taking the bytes a gateway
// takes: a receiver follows each frame from its DLE STX to the byte after its DLE ETX, whatever the
// body holds (a DLE STX, or more bytes than a body may have), and between frames looks only at a
// DLE and the byte after it. So the rest of a frame abandoned for its length is passed over up to
// its end, and its CRC byte, a 0x10 too, opens nothing.
class Decoder {
public:
    void Feed(const uint8_t* data, size_t n);
    void Feed(const std::vector<uint8_t>& data) { Feed(data.data(), data.size()); }

    std::vector<Message> messages;
    int keepalives = 0;
    int crcErrors = 0;
    int formatErrors = 0;
    int lengthErrors = 0;

private:
    enum class State { Outside, AfterDle, Body, BodyDle, Crc };
    State state_ = State::Outside;  // of the frame being decoded
    State frame_ = State::Outside;  // of the frame followed, also an abandoned one
    std::vector<uint8_t> body_;
    uint8_t crc_ = 0xFF;
    void Open();
    // Follows the frame structure by one byte; false for a byte the receiver does not look at.
    bool Follow(uint8_t x);
};

}  // namespace dured
