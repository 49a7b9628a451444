#include "link_host.h"

#include <algorithm>
#include <chrono>

#include "hostproto/dured_codec.h"
#include "timing.h"

namespace gwbench {

// Up to 16 KB written ahead of the answers, so that the link runs at its rate rather than at the
// pace of one exchange after another.
static dured::SpiHostOptions HostOptions(int idlePauseUs, size_t idleChunk) {
    return dured::SpiHostOptions{std::chrono::milliseconds(500), idleChunk, std::chrono::microseconds(idlePauseUs),
                                 16384, 0xFF};
}

Host::Host(int idlePauseUs) : link_(HostOptions(idlePauseUs, 256)) {}

void Host::SetClocking(int idlePauseUs, size_t idleChunk) {
    link_.SetOptions(HostOptions(idlePauseUs, idleChunk));
}

void Host::Start() {
    link_.onKeepalive = [this] { Heard(); };
    // A frame is a sign of life too: the gateway sends keepalives only while it has nothing else
    // to send.
    link_.onMessage = [this](const dured::Message& m) {
        Heard();
        ++received;
        std::lock_guard<std::mutex> lock(messageMutex_);
        if (onMessage_) onMessage_(m);
    };
    link_.Start();
}

void Host::SetOnMessage(std::function<void(const dured::Message&)> fn) {
    std::lock_guard<std::mutex> lock(messageMutex_);
    onMessage_.swap(fn);
}

void Host::Stop() {
    link_.Stop();
}

size_t Host::Send(uint16_t port, uint32_t addr, const Bytes& text) {
    dured::Message m;
    m.destPort = port;
    m.destAddr = addr;
    m.sourcePort = port;
    m.text = text;
    const Bytes frame = dured::Frame(m);
    link_.SendBytes(frame);
    return frame.size();
}

// Moments closer than a millisecond are one: a burst of frames is one sign of life.
void Host::Heard() {
    const double now = Now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (heardAt_.empty() || now - heardAt_.back() > 0.001) heardAt_.push_back(now);
}

double Host::LongestSilence(double since) {
    std::lock_guard<std::mutex> lock(mutex_);
    double longest = 0, last = since;
    for (double at : heardAt_) {
        if (at < since) continue;
        longest = std::max(longest, at - last);
        last = at;
    }
    return std::max(longest, Now() - last);
}

size_t Host::SignsOfLife() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heardAt_.size();
}

}  // namespace gwbench
