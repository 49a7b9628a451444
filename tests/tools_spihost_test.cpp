// The host-side SPI host against the gateway's end of a link socket played by the test: what it
// clocks (frames whole, keepalives between them and after a silence, filler), what it reads out
// of the answers, and how it tells why a link is gone.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "hostproto/dured_codec.h"
#include "hostproto/spi_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous, for a loaded machine and qemu-user; a passing test waits only as long as it needs.
constexpr milliseconds kWait(30000);

// The gateway's end of one link socket: it answers each byte the host clocks with the next byte
// it has to send, or filler, and decodes what the host clocked.
class GatewayEnd {
public:
    GatewayEnd() {
        const char* tmp = getenv("TMPDIR");
        std::string base = std::string(tmp ? tmp : "/tmp") + "/spihost_XXXXXX";
        if (mkdtemp(base.data())) dir_ = base;
        path = dir_ + "/spi1";
        listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        ok = !dir_.empty() && bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
             listen(listen_, 1) == 0;
    }
    ~GatewayEnd() {
        if (fd_ >= 0) close(fd_);
        close(listen_);
        unlink(path.c_str());
        rmdir(dir_.c_str());
    }
    bool Accept() {
        fd_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd_ >= 0;
    }
    void Close() {
        close(fd_);
        fd_ = -1;
    }
    // Serves the host until `done` holds or the bound passes; false on the bound.
    template <typename Done>
    bool ServeUntil(Done done) {
        const auto end = Clock::now() + kWait;
        while (!done()) {
            if (Clock::now() >= end) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            uint8_t in[4096];
            ssize_t n = read(fd_, in, sizeof(in));
            if (n <= 0) return false;
            clocked.insert(clocked.end(), in, in + n);
            decoder.Feed(in, (size_t)n);
            Bytes answers;
            for (ssize_t i = 0; i < n; ++i) {
                answers.push_back(out.empty() ? dured::kSyn : out.front());
                if (!out.empty()) out.pop_front();
            }
            if (write(fd_, answers.data(), answers.size()) != (ssize_t)answers.size()) return false;
        }
        return true;
    }
    int fd() const { return fd_; }

    bool ok = false;
    std::string path;
    std::deque<uint8_t> out;  // what the gateway sends next
    Bytes clocked;            // every byte the host clocked
    dured::Decoder decoder;   // the host's frames and keepalives

private:
    std::string dir_;
    int listen_ = -1;
    int fd_ = -1;
};

dured::Message Numbered(int i) {
    // Texts full of 0x10, so that the stuffed frames straddle the host's chunks at any byte.
    return dured::Message{5000, 0x0A000002, (uint16_t)i, 0x0A500001, Bytes((size_t)(20 + i), 0x10)};
}

// Frames go out whole and in order, even across chunks of 64 transfers; the keepalives fall
// between frames: once at the start, then after each silence of the set length, and none while
// they are off.
TEST(SpiHost, ClocksFramesWholeAndKeepalivesBetweenThem) {
    GatewayEnd gw;
    ASSERT_TRUE(gw.ok);
    dured::SpiHost host(dured::SpiHostOptions{milliseconds(20), 32, std::chrono::microseconds(1000), 64, 0xFF});
    ASSERT_TRUE(host.Connect(gw.path));
    ASSERT_TRUE(gw.Accept());
    host.Start();
    ASSERT_TRUE(gw.ServeUntil([&] { return gw.decoder.keepalives >= 1; }));
    EXPECT_EQ(Bytes(gw.clocked.begin(), gw.clocked.begin() + 2), dured::Keepalive());

    for (int i = 0; i < 20; ++i) host.Send(Numbered(i));
    ASSERT_TRUE(gw.ServeUntil([&] { return gw.decoder.messages.size() >= 20; }));
    const int before = gw.decoder.keepalives;
    ASSERT_TRUE(gw.ServeUntil([&] { return gw.decoder.keepalives > before; }));  // the silence after them
    for (int i = 20; i < 40; ++i) host.Send(Numbered(i));
    ASSERT_TRUE(gw.ServeUntil([&] { return gw.decoder.messages.size() >= 40; }));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(gw.decoder.messages[(size_t)i], Numbered(i)) << i;
    EXPECT_EQ(gw.decoder.formatErrors + gw.decoder.crcErrors + gw.decoder.lengthErrors, 0);

    // Off: once what was in flight is clocked, a stretch five times the silence brings none.
    host.SetKeepalives(false);
    auto from = Clock::now();
    ASSERT_TRUE(gw.ServeUntil([&] { return Clock::now() - from > milliseconds(50); }));
    const int off = gw.decoder.keepalives;
    from = Clock::now();
    ASSERT_TRUE(gw.ServeUntil([&] { return Clock::now() - from > milliseconds(100); }));
    EXPECT_EQ(gw.decoder.keepalives, off);
    host.SetKeepalives(true);
    ASSERT_TRUE(gw.ServeUntil([&] { return gw.decoder.keepalives > off; }));
    EXPECT_EQ(host.Pending(), 0u);
}

// What the gateway sends in its answers: keepalives counted, messages kept until taken, or handed
// to the callback and not kept; a damaged frame the host queued as bytes arrives as it was.
TEST(SpiHost, ReadsTheGatewaysFramesOutOfTheAnswers) {
    GatewayEnd gw;
    ASSERT_TRUE(gw.ok);
    dured::SpiHost host;
    ASSERT_TRUE(host.Connect(gw.path));
    ASSERT_TRUE(gw.Accept());
    const dured::Message status{1024, 0, 1024, 0, Bytes(42, 0x10)};
    const dured::Message datagram{2010, 0x0A500001, 5000, 0x7F000001, {0x41, 0x42}};
    for (const Bytes& b : {dured::Keepalive(), dured::Frame(status), Bytes(5, 0x16), dured::Frame(datagram)}) {
        gw.out.insert(gw.out.end(), b.begin(), b.end());
    }
    Bytes damaged = dured::Frame(datagram);
    damaged.back() ^= 1;
    host.SendBytes(damaged);
    host.Start();
    ASSERT_TRUE(gw.ServeUntil([&] { return host.MessageCount() >= 2 && gw.decoder.crcErrors == 1; }));
    EXPECT_EQ(host.Keepalives(), 1);
    EXPECT_EQ(host.TakeMessages(), (std::vector<dured::Message>{status, datagram}));
    EXPECT_TRUE(host.Messages().empty());
    host.Stop();

    std::vector<dured::Message> handed;
    std::atomic<int> handedCount{0}, keepalives{0};
    host.onMessage = [&](const dured::Message& m) {
        handed.push_back(m);
        ++handedCount;
    };
    host.onKeepalive = [&] { ++keepalives; };
    for (const Bytes& b : {dured::Keepalive(), dured::Frame(datagram)}) gw.out.insert(gw.out.end(), b.begin(), b.end());
    host.Start();
    // Served until the host has read them: the answers may still wait on its socket once written.
    ASSERT_TRUE(gw.ServeUntil([&] { return handedCount.load() >= 1 && keepalives.load() >= 1; }));
    host.Stop();  // the callbacks have run once the thread is gone
    EXPECT_EQ(handed, std::vector<dured::Message>{datagram});
    EXPECT_EQ(keepalives, 1);
    EXPECT_EQ(host.MessageCount(), 0u);
}

// Driven by the caller's own loop: a gateway that stops answering leaves answers owed for longer
// and longer; one that closes the socket, or answers what was not clocked, ends the clocking with
// the reason.
TEST(SpiHost, TellsWhyTheLinkIsGone) {
    enum How { kSilent, kCloses, kAnswersMore };
    for (How how : {kSilent, kCloses, kAnswersMore}) {
        SCOPED_TRACE((int)how);
        GatewayEnd gw;
        ASSERT_TRUE(gw.ok);
        dured::SpiHost host;
        ASSERT_TRUE(host.Connect(gw.path));
        ASSERT_TRUE(gw.Accept());
        EXPECT_TRUE(host.Step(milliseconds(10)));  // the first chunk: written, not answered
        const auto end = Clock::now() + kWait;
        if (how == kSilent) {
            while (host.Owed() < milliseconds(50) && Clock::now() < end) ASSERT_TRUE(host.Step(milliseconds(10)));
            EXPECT_GE(host.Owed(), milliseconds(50));
            EXPECT_FALSE(host.Drained());
            continue;
        }
        if (how == kCloses) gw.Close();
        if (how == kAnswersMore) {
            // Everything clocked, and one byte more.
            size_t got = 0;
            uint8_t in[4096];
            while (got < 256 && Clock::now() < end) {
                ssize_t n = read(gw.fd(), in, sizeof(in));
                ASSERT_GT(n, 0);
                got += (size_t)n;
            }
            Bytes answers(got + 1, dured::kSyn);
            ASSERT_EQ(write(gw.fd(), answers.data(), answers.size()), (ssize_t)answers.size());
        }
        bool going = true;
        while (going && Clock::now() < end) going = host.Step(milliseconds(10));
        ASSERT_FALSE(going);
        EXPECT_EQ(host.gone(), how == kCloses ? dured::SpiHost::Gone::kClosed : dured::SpiHost::Gone::kOverAnswered);
    }
}

}  // namespace
