// A host on one DUReD link socket, the SPI master of the link. Every byte written to the socket is
// one transfer and the gateway answers each with one byte, so the host clocks all the time: the
// frames it is given, a keepalive after a set silence, and filler when it has nothing to send; it
// reads the gateway's frames and keepalives out of the answers.
//
// It clocks in passes: a pass writes what is queued (at most `maxChunk` bytes, padded with filler
// to `idleChunk`) and reads its answers; the next pass starts at once while something is queued or
// the gateway's answers hold more than filler, else `idlePause` after the last answer. A program
// drives the passes from its own loop (Step), or the host runs them on a thread of its own (Start).
#pragma once
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostproto/dured_codec.h"

namespace dured {

struct SpiHostOptions {
    // A keepalive is queued once nothing has been queued for this long. The gateway takes its link
    // down 2 s after it last heard the host.
    std::chrono::milliseconds keepaliveAfter{500};
    // Transfers of a pass with nothing to send.
    size_t idleChunk = 256;
    // The pause after a pass that sent nothing and heard nothing but filler.
    std::chrono::microseconds idlePause{10000};
    // The most transfers written ahead of their answers.
    size_t maxChunk = 4096;
    uint8_t filler = kSyn;
};

class SpiHost {
public:
    using Clock = std::chrono::steady_clock;
    // Why the clocking ended: the gateway closed the socket, it answered more transfers than were
    // clocked, or a call on the socket failed (error() says which).
    enum class Gone { kNo, kClosed, kOverAnswered, kFailed };

    explicit SpiHost(const SpiHostOptions& options = {});
    ~SpiHost();
    SpiHost(const SpiHost&) = delete;
    SpiHost& operator=(const SpiHost&) = delete;

    // Tries until `timeout` for the socket to accept. False with `error` (when given) saying why,
    // for the caller to put after the path: "cannot connect: REASON", "path too long for a socket"
    // or "socket: REASON".
    bool Connect(const std::string& path, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                 std::string* error = nullptr);
    // Stops the thread, if it runs, and closes the socket.
    void Close();
    bool Connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Only while nothing clocks.
    void SetOptions(const SpiHostOptions& options) { options_ = options; }

    // What to send, from any thread: a message framed, or any bytes as they are (a damaged frame,
    // a frame cut short); both count as queued for the keepalive's silence.
    void Send(const Message& m);
    void SendBytes(const std::vector<uint8_t>& bytes);
    // Off: no keepalives, so that the gateway takes its link down after its receive time-out.
    void SetKeepalives(bool on);
    // Bytes queued and not yet clocked; DropPending discards them and says how many.
    size_t Pending();
    size_t DropPending();

    // One pass of the clocking for a program's own loop: starts the next chunk when it is due,
    // waits up to `maxWait` for the socket and for `extra` (when given, its revents filled in),
    // writes and reads what it can. False once the link is gone (gone() says why).
    bool Step(std::chrono::milliseconds maxWait = std::chrono::milliseconds(100), pollfd* extra = nullptr);
    // The same passes on a thread of the host's own, until Stop or the link is gone.
    void Start();
    void Stop();
    Gone gone() const { return gone_; }
    const std::string& error() const { return error_; }
    // From the thread that clocks: nothing queued and every transfer answered; and how long
    // answers have been owed with none coming (zero when none is owed).
    bool Drained();
    Clock::duration Owed() const;

    // For tests, while nothing else clocks: writes `out` and waits until `timeout` for as many
    // answers, which it returns (empty on a broken connection or a time-out) and decodes.
    std::vector<uint8_t> Exchange(const std::vector<uint8_t>& out,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    std::vector<uint8_t> Idle(size_t n, uint8_t filler = 0xFF);

    // Called on the thread that clocks, for each message and each keepalive the gateway sends. Set
    // them before the clocking starts; with onMessage set, messages are not kept.
    std::function<void(const Message&)> onMessage;
    std::function<void()> onKeepalive;
    // The messages kept so far; TakeMessages hands them over and forgets them.
    std::vector<Message> Messages();
    std::vector<Message> TakeMessages();
    size_t MessageCount();
    bool WaitMessages(size_t n, std::chrono::milliseconds timeout);
    // Keepalives heard so far.
    int Keepalives();

private:
    void Run();
    void Deliver(const uint8_t* in, size_t n);
    void Queue(const std::vector<uint8_t>& bytes);
    bool Fail(Gone why, const std::string& error);

    SpiHostOptions options_;
    int fd_ = -1;
    Gone gone_ = Gone::kNo;
    std::string error_;
    Decoder decoder_;  // the clocking thread's

    std::mutex mu_;  // guards what follows up to the clocking thread's own state
    std::deque<uint8_t> tx_;
    bool keepalives_ = true;
    bool queuedYet_ = false;
    Clock::time_point lastQueued_;
    std::vector<Message> messages_;
    int heardKeepalives_ = 0;

    // The clocking thread's own: the chunk in flight.
    std::vector<uint8_t> chunk_;
    std::vector<uint8_t> in_;
    size_t written_ = 0;
    size_t answered_ = 0;
    bool busy_ = false;  // the last answers held more than filler
    Clock::time_point nextPass_;
    Clock::time_point lastAnswer_;  // the last answer, or the start of the chunk

    std::thread thread_;
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};  // a pipe that ends the thread's wait when something is queued
};

}  // namespace dured
