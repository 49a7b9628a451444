// A ZIVoV device for tests: raw bytes on a serial line (a pseudo-terminal or a device), written
// in bursts with pauses between them, and every byte the gateway sends collected.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace zivov {

using Bytes = std::vector<uint8_t>;

class Peer {
public:
    explicit Peer(int fd);  // the descriptor stays the caller's
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Write(const Bytes& bytes);
    // Writes each burst whole, then waits `pause` before the next one.
    void WriteBursts(const std::vector<Bytes>& bursts, std::chrono::milliseconds pause);

    // What arrived so far.
    Bytes Received();
    size_t ReceivedCount();
    bool WaitReceived(size_t n, std::chrono::milliseconds timeout);

private:
    void Run();
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    Bytes received_;
    std::thread thread_;
};

}  // namespace zivov
