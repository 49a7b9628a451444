#include "dured_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace dured {

uint8_t Crc8(const uint8_t* data, size_t n, uint8_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (uint8_t)((crc >> 1) ^ 0x8C) : (uint8_t)(crc >> 1);
    }
    return crc;
}

namespace {
void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back((uint8_t)(x >> 8));
    v.push_back((uint8_t)x);
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back((uint8_t)(x >> s));
}
uint16_t Get16(const uint8_t* p) {
    return (uint16_t)((p[0] << 8) | p[1]);
}
uint32_t Get32(const uint8_t* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
}  // namespace

std::vector<uint8_t> Body(const Message& m) {
    std::vector<uint8_t> b;
    Put16(b, m.destPort);
    Put32(b, m.destAddr);
    Put16(b, m.sourcePort);
    Put32(b, m.sourceAddr);
    b.insert(b.end(), m.text.begin(), m.text.end());
    return b;
}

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

void Decoder::Open() {
    body_.clear();
    crc_ = 0xFF;
    state_ = State::Body;
}

void Decoder::Feed(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t x = data[i];
        ++fed_;
        switch (state_) {
        case State::Outside:
            if (x == kDle) state_ = State::AfterDle;
            break;
        case State::AfterDle:
            if (x == kStx) {
                Open();
            } else if (x == kAck) {
                ++keepalives;
                keepaliveAt.push_back(fed_);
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
                keepaliveAt.push_back(fed_);
                state_ = State::Outside;
            } else {
                ++formatErrors;
                state_ = State::Outside;
            }
            break;
        case State::Crc:
            if (x != crc_) {
                ++crcErrors;
            } else if (body_.size() < 12) {
                ++lengthErrors;
            } else {
                Message m;
                m.destPort = Get16(&body_[0]);
                m.destAddr = Get32(&body_[2]);
                m.sourcePort = Get16(&body_[6]);
                m.sourceAddr = Get32(&body_[8]);
                m.text.assign(body_.begin() + 12, body_.end());
                messages.push_back(std::move(m));
            }
            state_ = State::Outside;
            break;
        }
    }
}

Peer::~Peer() {
    Close();
}

bool Peer::Connect(const std::string& path, std::chrono::milliseconds timeout) {
    Close();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            fd_ = fd;
            return true;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Peer::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::vector<uint8_t> Peer::Exchange(const std::vector<uint8_t>& out, std::chrono::milliseconds timeout) {
    std::vector<uint8_t> in(out.size());
    if (fd_ < 0) return {};
    size_t written = 0, got = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Write and read at once, so neither side's socket buffer can fill up and stop the other.
    while (got < out.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd_, (short)(POLLIN | (written < out.size() ? POLLOUT : 0)), 0};
        int r = ::poll(&p, 1, (int)left.count());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return {};
        if (p.revents & POLLIN) {
            ssize_t n = ::read(fd_, in.data() + got, in.size() - got);
            if (n <= 0) return {};
            got += (size_t)n;
        } else if (p.revents & (POLLHUP | POLLERR)) {
            return {};
        }
        if ((p.revents & POLLOUT) && written < out.size()) {
            ssize_t n = ::send(fd_, out.data() + written, out.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return {};
            if (n > 0) written += (size_t)n;
        }
    }
    decoder.Feed(in);
    return in;
}

std::vector<uint8_t> Peer::Idle(size_t n, uint8_t filler) {
    return Exchange(std::vector<uint8_t>(n, filler));
}

}  // namespace dured
