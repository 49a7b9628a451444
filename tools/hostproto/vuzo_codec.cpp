/*
 * Builds and parses frames that begin with an address byte followed by a DLE control pair: DLE
 * ACK, DLE NAK, or DLE STX opening a byte-stuffed text closed by DLE ETX and a CRC-16 sent high
 * byte first. Decoder::Step consumes one byte at a time, keeps only frames carrying its own
 * address_, and appends Packets that Take hands out in pieces. Describe renders packets as short
 * text.
 */
#include "hostproto/vuzo_codec.h"

namespace vuzo {

// Most significant bit first with polynomial 0x1021 and no final XOR, so running it over a text
// and then its two CRC bytes, high first, leaves 0, the test CrcLow makes.
uint16_t Crc16(const uint8_t* data, size_t n, uint16_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= (uint16_t)(data[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

Bytes Ack(uint8_t address) {
    return {address, kDle, kAck};
}

Bytes Nak(uint8_t address) {
    return {address, kDle, kNak};
}

// For address 5 and text 10 the frame is 05 10 02 10 10 10 03 and two CRC bytes.
Bytes Info(uint8_t address, const Bytes& text) {
    Bytes frame = {address, kDle, kStx};
    for (uint8_t b : text) {
        frame.push_back(b);
        if (b == kDle) frame.push_back(b);
    }
    frame.push_back(kDle);
    frame.push_back(kEtx);
    // The CRC covers what follows DLE STX.
    uint16_t crc = Crc16(frame.data() + 3, frame.size() - 3);
    frame.push_back((uint8_t)(crc >> 8));
    frame.push_back((uint8_t)crc);
    return frame;
}

Bytes DamagedInfo(uint8_t address, const Bytes& text) {
    Bytes frame = Info(address, text);
    // Flipping the low CRC bit leaves a nonzero remainder, so a decoder counts a CRC error.
    frame.back() ^= 0x01;
    return frame;
}

// An ACK and a text of hi give "A I:hi".
std::string Describe(const std::vector<Packet>& packets) {
    std::string out;
    for (const Packet& p : packets) {
        if (!out.empty()) out += ' ';
        switch (p.kind) {
            case Packet::kAckPacket: out += 'A'; break;
            case Packet::kNakPacket: out += 'N'; break;
            case Packet::kInfoPacket: out += "I:" + std::string(p.text.begin(), p.text.end()); break;
        }
    }
    return out;
}

void Decoder::Feed(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) Step(data[i]);
}

// packets keeps everything; taken_ marks how far earlier Take calls got.
std::vector<Packet> Decoder::Take() {
    std::vector<Packet> out(packets.begin() + (long)taken_, packets.end());
    taken_ = packets.size();
    return out;
}

// The byte after a DLE, outside a text or as the end of an abandoned one: STX opens a text, ACK
// and NAK are packets, anything else is dropped.
void Decoder::Control(uint8_t b) {
    state_ = State::Address;
    if (b == kStx) {
        text_.clear();
        crc_ = 0;
        state_ = State::Text;
    }
    if (b == kAck) packets.push_back({Packet::kAckPacket, {}});
    if (b == kNak) packets.push_back({Packet::kNakPacket, {}});
}

void Decoder::Step(uint8_t b) {
    switch (state_) {
        case State::Address:
            // Bytes are skipped until this decoder's address appears; a repeated address keeps
            // waiting for the DLE.
            if (b == address_) state_ = State::AfterAddress;
            break;
        case State::AfterAddress:
            if (b == kDle) {
                state_ = State::AfterDle;
            } else if (b != address_) {
                state_ = State::Address;
            }
            break;
        case State::AfterDle:
            if (b != kDle) Control(b);
            break;
        case State::Text:
            // Every byte as received, stuffing DLEs included, enters the CRC, matching Info's CRC
            // over the stuffed text.
            crc_ = Crc16(&b, 1, crc_);
            if (b == kDle) {
                state_ = State::TextDle;
            } else if (text_.size() == kMaxText) {
                formatErrors++;
                state_ = State::Address;
            } else {
                text_.push_back(b);
            }
            break;
        case State::TextDle:
            if (b == kDle) {
                crc_ = Crc16(&b, 1, crc_);
                if (text_.size() == kMaxText) {
                    formatErrors++;
                    state_ = State::Address;
                } else {
                    text_.push_back(b);
                    state_ = State::Text;
                }
            } else if (b == kEtx) {
                crc_ = Crc16(&b, 1, crc_);
                state_ = State::CrcHigh;
            } else {
                formatErrors++;
                Control(b);
            }
            break;
        case State::CrcHigh:
            crc_ = Crc16(&b, 1, crc_);
            state_ = State::CrcLow;
            break;
        case State::CrcLow:
            crc_ = Crc16(&b, 1, crc_);
            state_ = State::Address;
            if (crc_ != 0) {
                crcErrors++;
            } else if (text_.empty()) {
                // A frame with a good CRC but no text is counted, not delivered.
                emptyTexts++;
            } else {
                packets.push_back({Packet::kInfoPacket, text_});
            }
            break;
    }
}

}  // namespace vuzo
