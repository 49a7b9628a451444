/*
 * Encodes messages into byte-stuffed frames and keepalives, and decodes a received byte stream
 * back into messages while counting keepalives and errors. Body lays out the header and text,
 * Frame stuffs them and appends a CRC-8, and Decoder::Feed reverses this. The decoder runs two
 * state machines over the same bytes. Follow moves frame_ through the frame structure alone and
 * screens out bytes the receiver ignores. Feed moves state_ to build body_ and crc_, so after
 * state_ gives up on a frame, frame_ still tracks that frame to its end.
 */
#include "hostproto/dured_codec.h"

#include "hostproto/wire.h"

namespace dured {

using wire::Get16;
using wire::Get32;
using wire::Put16;
using wire::Put32;

// Shifts right and XORs 0x8C when the low bit falls out. Passing the previous result back as crc
// continues a running CRC, so feeding bytes one at a time, as Feed does, gives the same value as
// one call over all of them.
uint8_t Crc8(const uint8_t* data, size_t n, uint8_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (uint8_t)((crc >> 1) ^ 0x8C) : (uint8_t)(crc >> 1);
    }
    return crc;
}

// Fields go at offsets 0, 2, 6 and 8, which Feed reads back; the text follows unchanged, with no
// length field.
std::vector<uint8_t> Body(const Message& m) {
    std::vector<uint8_t> b;
    Put16(b, m.destPort);
    Put32(b, m.destAddr);
    Put16(b, m.sourcePort);
    Put32(b, m.sourceAddr);
    b.insert(b.end(), m.text.begin(), m.text.end());
    return b;
}

// Each 0x10 in the body is doubled so a lone DLE can only begin a control pair: body 41 10 becomes
// 10 02 41 10 10 10 03, then the CRC of 41 10 10 10 03.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f = {kDle, kStx};
    for (uint8_t x : body) {
        f.push_back(x);
        if (x == kDle) f.push_back(kDle);
    }
    f.push_back(kDle);
    f.push_back(kEtx);
    f.push_back(Crc8(f.data() + 2, f.size() - 2, 0xFF));
    return f;
}

std::vector<uint8_t> Frame(const Message& m) {
    return Frame(Body(m));
}

std::vector<uint8_t> Keepalive() {
    return {kDle, kAck};
}

// Uses the same 0xFF start as Frame, and drops any partial body left from an abandoned frame.
void Decoder::Open() {
    body_.clear();
    crc_ = 0xFF;
    state_ = State::Body;
}

bool Decoder::Follow(uint8_t x) {
    switch (frame_) {
        case State::Outside:
            if (x != kDle) return false;
            frame_ = State::AfterDle;
            return true;
        case State::AfterDle:
            if (x == kStx) {
                frame_ = State::Body;
                return true;
            }
            if (x == kAck) {
                frame_ = State::Outside;
                return true;
            }
            if (x != kDle) frame_ = State::Outside;
            return false;
        case State::Body:
            if (x == kDle) frame_ = State::BodyDle;
            return true;
        case State::BodyDle:
            // DLE STX inside a body goes on as a body, the frame it opens.
            frame_ = x == kDle || x == kStx ? State::Body : x == kEtx ? State::Crc : State::Outside;
            return true;
        case State::Crc: frame_ = State::Outside; return true;
    }
    return false;
}

void Decoder::Feed(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t x = data[i];
        // Bytes Follow rejects never reach state_, so a DLE DLE or an unknown pair between frames
        // changes nothing here.
        if (!Follow(x)) continue;
        switch (state_) {
            case State::Outside:
                if (x == kDle) state_ = State::AfterDle;
                break;
            case State::AfterDle:
                if (x == kStx) {
                    Open();
                } else if (x == kAck) {
                    ++keepalives;
                    state_ = State::Outside;
                } else if (x != kDle) {
                    state_ = State::Outside;
                }
                break;
            case State::Body:
                crc_ = Crc8(&x, 1, crc_);
                if (x == kDle) {
                    state_ = State::BodyDle;
                } else if (body_.size() == kMaxBody) {
                    ++formatErrors;
                    state_ = State::Outside;
                } else {
                    body_.push_back(x);
                }
                break;
            case State::BodyDle:
                if (x == kDle) {
                    crc_ = Crc8(&x, 1, crc_);
                    if (body_.size() == kMaxBody) {
                        ++formatErrors;
                        state_ = State::Outside;
                    } else {
                        body_.push_back(x);
                        state_ = State::Body;
                    }
                } else if (x == kEtx) {
                    crc_ = Crc8(&x, 1, crc_);
                    state_ = State::Crc;
                } else if (x == kStx) {
                    ++formatErrors;
                    Open();
                } else if (x == kAck) {
                    ++formatErrors;
                    ++keepalives;
                    state_ = State::Outside;
                } else {
                    ++formatErrors;
                    state_ = State::Outside;
                }
                break;
            case State::Crc:
                // The running CRC now covers the stuffed body and DLE ETX; a mismatch drops the
                // frame before its length is looked at.
                if (x != crc_) {
                    ++crcErrors;
                } else if (body_.size() < kHeader) {
                    ++lengthErrors;
                } else {
                    Message m;
                    m.destPort = Get16(&body_[0]);
                    m.destAddr = Get32(&body_[2]);
                    m.sourcePort = Get16(&body_[6]);
                    m.sourceAddr = Get32(&body_[8]);
                    m.text.assign(body_.begin() + kHeader, body_.end());
                    messages.push_back(std::move(m));
                }
                state_ = State::Outside;
                break;
        }
    }
}

}  // namespace dured
