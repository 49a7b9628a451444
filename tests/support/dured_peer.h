// A host on a DUReD link, for tests: clocks the bus through a link socket, sends frames and
// keepalives and decodes what the gateway sends back with the host-side codec.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "hostproto/dured_codec.h"

namespace dured {

// The master of one link socket. Each byte written is one transfer; the gateway answers each.
class Peer {
public:
    Peer() = default;
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Tries until `timeout` for the socket to accept.
    bool Connect(const std::string& path, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    void Close();
    bool Connected() const { return fd_ >= 0; }

    // Clocks `out`, returns the gateway's answers (as many as bytes clocked) and feeds them to the
    // decoder. Empty on a broken connection or when the answers do not come within `timeout`.
    std::vector<uint8_t> Exchange(const std::vector<uint8_t>& out,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Clocks `n` filler bytes.
    std::vector<uint8_t> Idle(size_t n, uint8_t filler = 0xFF);

    Decoder decoder;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace dured
