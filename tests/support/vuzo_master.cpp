/*
 * Runs a VUZ-O master on its own thread: Start launches Run, which writes an opening ACK, then
 * polls the descriptor every 5 ms, feeds the decoder and answers each decoded packet with mu_
 * held. The test thread's calls (Queue, NakNext, DamageNext, Silent and the readers) take the same
 * mutex, so outbox_, the one-shot flags, counts_ and received_ change only under it. last_ is the
 * packet repeated after a NAK or a time-out, and infoOutstanding_ marks that outbox_'s front has
 * gone out and awaits acknowledgement. Stop sets stop_, which also ends a WriteAll in progress,
 * and then joins.
 */
#include "vuzo_master.h"

#include "serial_line.h"

#include <poll.h>
#include <unistd.h>

namespace vuzo {

Master::Master(int fd, uint8_t physicalAddr, std::chrono::microseconds charTime, std::chrono::milliseconds recvTimeout)
    : fd_(fd),
      address_(physicalAddr),
      slaveAddress_((uint8_t)(physicalAddr | kSlaveBit)),
      charTime_(charTime),
      recvTimeout_(recvTimeout) {}

Master::~Master() {
    Stop();
}

void Master::Start() {
    stop_ = false;
    // stop_ is cleared before the thread exists, so a Start after Stop runs again. The earlier
    // thread must already have been joined by Stop, since assigning over a joinable std::thread
    // terminates the process.
    thread_ = std::thread([this] { Run(); });
}

void Master::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void Master::Queue(const Bytes& text) {
    std::lock_guard<std::mutex> lock(mu_);
    outbox_.push_back(text);
}

size_t Master::Unacknowledged() {
    std::lock_guard<std::mutex> lock(mu_);
    return outbox_.size();
}

void Master::NakNext() {
    std::lock_guard<std::mutex> lock(mu_);
    nakNext_ = true;
}

void Master::DamageNext() {
    std::lock_guard<std::mutex> lock(mu_);
    damageNext_ = true;
}

void Master::Silent(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    silent_ = on;
}

std::vector<Bytes> Master::Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

Master::Counts Master::GetCounts() {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
}

bool Master::WaitReceived(size_t n, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (Received().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Received().size() >= n;
}

bool Master::WaitAcknowledged(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (Unacknowledged() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Unacknowledged() == 0;
}

// Called with mu_ held.
void Master::Write(const Bytes& packet) {
    // Example: charTime_ 1 ms, and a 3-byte ACK written while an earlier packet still has 2 ms on
    // the wire, gives lastEnd_ 5 ms from now; Run's receive time-out counts from there.
    auto now = std::chrono::steady_clock::now();
    // Behind what is still on the wire.
    lastEnd_ = (lastEnd_ > now ? lastEnd_ : now) + charTime_ * (long)packet.size();
    // Passing stop_ lets Stop end a write that is waiting on a full terminal.
    serialline::WriteAll(fd_, packet.data(), packet.size(), &stop_);
}

// Called with mu_ held: the one answer to a received ACK or INFO.
void Master::Answer() {
    // The NAK asked for by NakNext replaces the answer once. It becomes last_, so a NAK from the
    // slave gets this NAK again.
    if (nakNext_) {
        nakNext_ = false;
        last_ = Nak(address_);
        Write(last_);
        return;
    }
    if (!outbox_.empty()) {
        // last_ keeps the intact INFO even when DamageNext sends a damaged copy, so the repeat
        // after the slave's NAK goes out good. The text stays at outbox_'s front until an ACK or
        // INFO arrives.
        last_ = Info(address_, outbox_.front());
        infoOutstanding_ = true;
        counts_.infosSent++;
        Write(damageNext_ ? DamagedInfo(address_, outbox_.front()) : last_);
        damageNext_ = false;
        return;
    }
    last_ = Ack(address_);
    Write(last_);
}

void Master::Run() {
    Decoder decoder(slaveAddress_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        last_ = Ack(address_);
        if (!silent_) Write(last_);
    }
    int badSeen = 0;
    uint8_t buf[512];
    while (!stop_) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(fd_, buf, sizeof(buf));
            if (n > 0) decoder.Feed(buf, (size_t)n);
        }
        std::lock_guard<std::mutex> lock(mu_);
        bool wrote = false;
        for (const Packet& packet : decoder.Take()) {
            if (packet.kind == Packet::kNakPacket) {
                counts_.naksReceived++;
                if (silent_) continue;
                counts_.repeats++;
                if (infoOutstanding_) counts_.infosSent++;
                Write(last_);
                wrote = true;
                continue;
            }
            if (packet.kind == Packet::kAckPacket) counts_.acksReceived++;
            if (packet.kind == Packet::kInfoPacket) {
                counts_.infosReceived++;
                received_.push_back(packet.text);
            }
            // Any ACK or INFO acknowledges the master's last packet.
            if (infoOutstanding_) {
                outbox_.pop_front();
                infoOutstanding_ = false;
            }
            if (silent_) continue;
            Answer();
            wrote = true;
        }
        // The decoder's counters only grow, so only the growth since badSeen is added. One NAK
        // answers all the bad frames found in this pass.
        int bad = decoder.crcErrors + decoder.emptyTexts;
        if (bad != badSeen) {
            counts_.badFramesReceived += bad - badSeen;
            badSeen = bad;
            if (!silent_) {
                last_ = Nak(address_);
                Write(last_);
                wrote = true;
            }
        }
        // Repeats only in a pass that wrote nothing. Each Write pushes lastEnd_ forward, so with
        // recvTimeout_ 1000 ms, charTime_ 1 ms and a 3-byte ACK, repeats come about every 1003 ms
        // while the slave stays quiet.
        if (!wrote && !silent_ && std::chrono::steady_clock::now() - lastEnd_ > recvTimeout_) {
            counts_.repeats++;
            if (infoOutstanding_) counts_.infosSent++;
            Write(last_);
        }
    }
}

}  // namespace vuzo
