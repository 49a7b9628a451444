// A VUZ-O master station for tests, over the host-side packet codec: it speaks first on a serial
// line (a pseudo-terminal or a device), answers every packet at once, sends queued texts as INFO,
// and can be told to answer with a NAK, to damage a frame or to stay silent.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostproto/vuzo_codec.h"

namespace vuzo {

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
