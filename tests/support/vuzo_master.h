// A VUZ-O master station for tests, written from the frame format alone: packet builders, a
// receiver that follows the acceptance rules, and a station that speaks first on a serial line
// (a pseudo-terminal or a device), answers every packet at once, sends queued texts as INFO, and
// can be told to answer with a NAK, to damage a frame or to stay silent.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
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

// CRC-16 with polynomial 0x1021, most significant bit first, no final inversion, computed bit by bit.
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

// Receives packets addressed with `address` (all eight bits compared).
class Decoder {
public:
    explicit Decoder(uint8_t address) : address_(address) {}
    void Feed(const uint8_t* data, size_t n);
    void Feed(const Bytes& data) { Feed(data.data(), data.size()); }
    // The packets received since the last call.
    std::vector<Packet> Take();

    std::vector<Packet> packets;
    int crcErrors = 0;
    int formatErrors = 0;
    int emptyTexts = 0;

private:
    enum class State { Address, AfterAddress, AfterDle, Text, TextDle, CrcHigh, CrcLow };
    void Step(uint8_t b);
    uint8_t address_;
    State state_ = State::Address;
    Bytes text_;
    Bytes covered_;  // the stuffed text and DLE ETX, as the CRC covers them
    uint16_t crc_ = 0;
    size_t taken_ = 0;
};

// The master of one serial line, in real time on a file descriptor it does not own.
class Master {
public:
    struct Counts {
        int acksReceived = 0;
        int naksReceived = 0;
        int infosReceived = 0;
        int badFramesReceived = 0;
        int infosSent = 0;  // retransmissions included
        int repeats = 0;    // packets written again after a NAK or a time-out
    };

    // `physicalAddr` is the line's address: the master sends it unchanged and accepts the slave's
    // address byte (bit 7 set). `charTime` is one character's time on the line: the receive
    // time-out runs from the end of the master's packet on the wire, not from its write.
    Master(int fd, uint8_t physicalAddr, std::chrono::microseconds charTime = std::chrono::microseconds(0),
           std::chrono::milliseconds recvTimeout = std::chrono::milliseconds(1000));
    ~Master();
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    // Writes the first ACK and answers from then on, until Stop.
    void Start();
    void Stop();

    // A text to send as INFO in place of the next ACKs; it leaves the queue when the slave's next
    // ACK or INFO acknowledges it.
    void Queue(const Bytes& text);
    size_t Unacknowledged();
    // The next packet from the slave is answered with a NAK.
    void NakNext();
    // The next INFO leaves with a wrong CRC.
    void DamageNext();
    // While silent the master neither answers nor repeats.
    void Silent(bool on);

    // Texts received in good INFO frames, repetitions included.
    std::vector<Bytes> Received();
    bool WaitReceived(size_t n, std::chrono::milliseconds timeout);
    bool WaitAcknowledged(std::chrono::milliseconds timeout);
    Counts GetCounts();

private:
    void Run();
    void Write(const Bytes& packet);
    void Answer();

    int fd_;
    uint8_t address_;
    uint8_t slaveAddress_;
    std::chrono::microseconds charTime_;
    std::chrono::milliseconds recvTimeout_;
    std::chrono::steady_clock::time_point lastEnd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::deque<Bytes> outbox_;
    bool infoOutstanding_ = false;
    bool nakNext_ = false;
    bool damageNext_ = false;
    bool silent_ = false;
    Bytes last_;
    std::vector<Bytes> received_;
    Counts counts_;
};

}  // namespace vuzo
