// A host of the benchmarks on one of vex2_app's SPI link sockets.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "hostproto/spi_host.h"
#include "text_tally.h"

namespace gwbench {

// A host on a link socket, clocking all the time: the frames it is given, a keepalive after 0.5 s
// with nothing queued, else passes of filler (`idleChunk` bytes, 256 by default), `idlePauseUs`
// apart while the gateway has nothing to send either; passes of 16384 bytes with no pause keep the
// link near its line rate all the time. Messages it receives go to the function SetOnMessage gave;
// the moments at which the gateway gives signs of life (keepalives and frames) are kept.
class Host {
public:
    explicit Host(int idlePauseUs = 500);
    ~Host() { Stop(); }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool Connect(const std::string& path) { return link_.Connect(path); }
    void Start();
    void Stop();
    // Stops clocking and closes the socket, so that another host may take the link.
    void Close() { link_.Close(); }
    // Queues a frame of `text` to `port` (as destination and source) at `addr`; returns its size.
    size_t Send(uint16_t port, uint32_t addr, const Bytes& text);
    size_t Pending() { return link_.Pending(); }
    // Drops what was not clocked yet; returns how many bytes.
    size_t DropPending() { return link_.DropPending(); }
    void SetClocking(int idlePauseUs, size_t idleChunk = 256);
    // The longest silence, in seconds, between the gateway's signs of life on the link (keepalives
    // and frames, a burst within 1 ms counting once) from moment `since` (Now()) on, counting from
    // `since` to the first and from the last to now.
    double LongestSilence(double since);
    // How many signs of life (keepalives and frames, a burst within 1 ms counting once) the gateway
    // has given so far.
    size_t SignsOfLife();

    // Where the messages received from now on go (none: nullptr). Safe while the host clocks: the
    // function in use is never swapped under a call of it, and once this returns the old one is
    // not called again.
    void SetOnMessage(std::function<void(const dured::Message&)> fn);

    std::atomic<uint64_t> received{0};

private:
    void Heard();

    dured::SpiHost link_;
    std::mutex messageMutex_;  // held while onMessage_ is called or swapped
    std::function<void(const dured::Message&)> onMessage_;
    std::mutex mutex_;
    std::vector<double> heardAt_;  // under mutex_
};

}  // namespace gwbench
