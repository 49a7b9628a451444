// The UDP endpoint over the host's network stack, with plain Linux sockets as the far end.
static const char _MODULE_[] = "../udptest";

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <ti/ndk/netmain.h>

#include "bdpoolapl.h"
#include "ethapl.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/net.h"
#include "net_support.h"
#include "no_system_calls.h"
#include "udpapl.h"

using namespace nettest;

namespace {

// Holds the BDs handed to the receive callback; they stay out of the pool until a test puts them
// back, which the FreeBds checks depend on.
std::vector<BD*> gReceived;
void Collect(BD* bd) {
    gReceived.push_back(bd);
}

class UdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartBoard();
        gReceived.clear();
        ClearConsole();
    }
    // Builds an endpoint that is not yet opened. Its received BDs are tagged SOURCE_ETH1 and
    // passed to Collect.
    static UDP* Endpoint(uint16_t port = 2000) {
        return new UDP(UDP_CONFIG_T{SOURCE_ETH1, Collect, Port(port), Ip(Addr().c_str())});
    }
    static std::string Addr() { return Loopback(1); }
    static UDP* Opened(uint16_t port = 2000) {
        UDP* udp = Endpoint(port);
        // InTask's result shows whether the task finished; Open's own result is checked inside the
        // task.
        EXPECT_TRUE(InTask([&] { EXPECT_EQ(udp->Open(), EC_SUCCESS); }));
        return udp;
    }
    // Polls once, after the stack has noticed what was sent to it.
    static void PollOnce(UDP* udp) {
        Settle();
        InTask([&] { udp->Recv(); });
    }
    static UDP_STATS_T Stats(UDP* udp) {
        UDP_STATS_T st;
        udp->GetStats(st);
        return st;
    }
};

TEST_F(UdpTest, DatagramsUpToABdAreDeliveredWholeLongerOnesDroppedEmptyOnesIgnored) {
    UDP* udp = Opened();
    Peer peer;
    ASSERT_TRUE(peer.Ok());
    struct Case {
        size_t size;
        bool delivered;
        uint32_t recvErrors;
        uint32_t lastError;
    };
    // The counters add up across cases. 1468 bytes is delivered; 1469 is dropped as error 40; an
    // empty datagram is neither delivered nor counted, so errors stay at 1; one byte is delivered
    // again.
    const Case cases[] = {{1468, true, 0, 0}, {1469, false, 1, 40}, {0, false, 1, 40}, {1, true, 1, 40}};
    uint32_t received = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string payload(c.size, '\0');
        // Byte i is i × 7 cut to a char, so a payload that is shifted or truncated would not
        // compare equal.
        for (size_t i = 0; i < c.size; ++i) payload[i] = (char)(i * 7);
        peer.SendTo(Ip(Addr().c_str()), Port(2000), payload);
        PollOnce(udp);
        UDP_STATS_T st = Stats(udp);
        received += c.delivered;
        EXPECT_EQ(st.numOfRecvdMessages, received);
        EXPECT_EQ(st.numOfRecvErrors, c.recvErrors);
        EXPECT_EQ(st.lastRecvError, c.lastError);
        EXPECT_EQ(host::net::PacketsInUse(), 0) << "every packet goes back to the stack";
        ASSERT_EQ(gReceived.size(), received);
        if (c.delivered) {
            BD* bd = gReceived.back();
            EXPECT_EQ(std::string((const char*)bd->BufferPtr(), bd->Load()), payload);
        }
        // Each delivered BD stays in gReceived, so the pool is short by exactly that many.
        EXPECT_EQ(FreeBds(), BdPool::NUM_BDS - gReceived.size());
    }
}

TEST_F(UdpTest, APollWithNothingWaitingCountsNothing) {
    UDP* udp = Opened();
    for (int i = 0; i < 3; ++i) PollOnce(udp);
    UDP_STATS_T st = Stats(udp);
    EXPECT_EQ(st.numOfRecvdMessages + st.numOfRecvErrors + st.lastRecvError, 0u);
    EXPECT_TRUE(gReceived.empty());
}

// A gate polls each of its endpoints every millisecond: a poll with nothing waiting stays in the
// stack's own memory. It reaches no interruption point (in real time each reads the clock; in
// virtual time each moves it on) and makes no system call: the process may make none but read,
// write and exit meanwhile.
TEST_F(UdpTest, APollWithNothingWaitingReadsNoClockAndMakesNoSystemCall) {
#if defined(__arm__)
    GTEST_SKIP() << "under qemu-user the emulator makes system calls of its own";
#endif
    std::vector<UDP*> udps;
    // Eighteen opened endpoints on ports 2100 to 2117, each one polled on every pass.
    for (uint16_t p = 0; p < 18; ++p) udps.push_back(Opened((uint16_t)(2100 + p)));
    EXPECT_EXIT(InTask([&] {
                    // A pass before system calls are forbidden lets any work done by a first poll
                    // happen while it is still allowed.
                    for (UDP* udp : udps) udp->Recv();
                    const uint64_t before = host::NowNs();
                    ForbidSystemCalls();
                    for (int pass = 0; pass < 100; ++pass) {
                        for (UDP* udp : udps) udp->Recv();
                    }
                    UDP_STATS_T st;
                    udps[0]->GetStats(st);
                    // quiet needs the clock unchanged across the 100 passes and no receive error.
                    // The raw exit_group ends the child at once, with no library clean-up.
                    const bool quiet = host::NowNs() == before && st.numOfRecvErrors == 0;
                    syscall(SYS_exit_group, quiet ? 0 : 1);
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(UdpTest, AReceivedBdCarriesSourceAddressesAndPortsInNetworkOrder) {
    UDP* udp = Opened(2000);
    // Port 0 lets Linux choose the peer's port, which is read back with LocalPort.
    Peer peer("127.0.0.1", 0);
    peer.SendTo(Ip(Addr().c_str()), Port(2000), "hello");
    PollOnce(udp);
    ASSERT_EQ(gReceived.size(), 1u);
    BD* bd = gReceived[0];
    EXPECT_EQ(bd->Source(), SOURCE_ETH1);
    EXPECT_EQ(bd->SourceIpAddr(), Ip("127.0.0.1"));
    EXPECT_EQ(bd->SourcePort(), peer.LocalPort());
    EXPECT_EQ(bd->DestIpAddr(), Ip(Addr().c_str()));
    EXPECT_EQ(bd->DestPort(), Port(2000));
}

TEST_F(UdpTest, SendsLeaveFromTheBoundPortAndBadDestinationsAreCountedErrors) {
    UDP* udp = Opened(2000);
    Peer peer("127.0.0.1", 0);
    BD* bd = BdPool::Get();
    uint8_t text[] = "out";
    bd->Copy(3, text);
    struct Case {
        uint32_t addr;
        uint16_t port;
        ERROR_CODES_E result;
        uint32_t sent, errors, lastError;
    };
    // The counters add up across cases: the good send counts one sent, then port 0 and then
    // address 0 each add an error 22, while the sent count stays 1.
    const Case cases[] = {
        {Ip("127.0.0.1"), peer.LocalPort(), EC_SUCCESS, 1, 0, 0},
        {Ip("127.0.0.1"), 0, EC_FAIL, 1, 1, 22},
        {0, peer.LocalPort(), EC_FAIL, 1, 2, 22},
    };
    for (const Case& c : cases) {
        bd->DestIpAddr(c.addr);
        bd->DestPort(c.port);
        InTask([&] { EXPECT_EQ(udp->Send(bd), c.result); });
        UDP_STATS_T st = Stats(udp);
        EXPECT_EQ(st.numOfSentMessages, c.sent);
        EXPECT_EQ(st.numOfSendErrors, c.errors);
        EXPECT_EQ(st.lastSendError, c.lastError);
    }
    std::string got;
    uint32_t from;
    uint16_t fromPort;
    // Only the first case reached the peer, so it has a single datagram to read.
    ASSERT_TRUE(peer.Recv(got, from, fromPort));
    EXPECT_EQ(got, "out");
    EXPECT_EQ(from, Ip(Addr().c_str()));
    EXPECT_EQ(fromPort, Port(2000));
    EXPECT_EQ(bd->Load(), 3u) << "Send leaves the BD as it was";

    // ResetStats clears the send counters but leaves the bound port and the socket state.
    udp->ResetStats();
    UDP_STATS_T st = Stats(udp);
    EXPECT_EQ(st.localPort, Port(2000));
    EXPECT_EQ(st.socketState, SOCKET_OPENED);
    EXPECT_EQ(st.numOfSentMessages + st.numOfSendErrors + st.lastSendError, 0u);
}

// The endpoint's 16384-byte receive buffer holds as many datagrams as their payload fits, and at
// most 192 (the stack's packet buffers): a burst that the gate's task has not polled yet keeps
// that many, large or small, and the rest are counted as dropped for a full buffer.
TEST_F(UdpTest, ABurstKeepsWhatTheReceiveBufferHolds) {
    UDP* udp = Opened();
    Peer peer;
    ASSERT_TRUE(peer.Ok());
    struct Case {
        size_t size;
        uint32_t held;
    };
    // 16384 / 1468 = 11 and 16384 / 200 = 81. Sixteen-byte payloads would fit 1024, but the 192
    // packet buffers are the cap.
    const Case cases[] = {{1468, 16384 / 1468}, {200, 16384 / 200}, {16, 192}};
    uint32_t received = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // RcvFull is the stack's global counter, so each case takes a snapshot and checks only
        // that it grew.
        const uint32_t full = udps.RcvFull;
        for (int i = 0; i < 300; ++i) peer.SendTo(Ip(Addr().c_str()), Port(2000), std::string(c.size, 'b'));
        Settle();
        InTask([&] {
            for (int i = 0; i < 300; ++i) {
                udp->Recv();
                for (BD* bd : gReceived) BdPool::Put(bd);  // more than the pool holds may come
                gReceived.clear();
            }
        });
        // Stats are never reset, so the expected count adds up case by case: 11, 92, 284.
        received += c.held;
        EXPECT_EQ(Stats(udp).numOfRecvdMessages, received);
        EXPECT_GT(udps.RcvFull, full);
    }
}

TEST_F(UdpTest, EachFailingStepOfOpenPrintsItsLineAndLeavesTheEndpointOpening) {
    struct Case {
        const char* call;
        int skip;
        int error;
        const char* line;
    };
    // skip picks which setsockopt call fails, in the order Open makes them: broadcast,
    // non-blocking, send buffer, receive buffer. Each case uses the next port, 2010 to 2015, as
    // the expected lines show.
    const Case cases[] = {
        {"socket", 0, 24, "ERROR: UDP port 2010 socket creation failed, 24\n"},
        {"bind", 0, 49, "ERROR: UDP port 2011 bind failed, 49\n"},
        {"setsockopt", 0, 22, "ERROR: UDP port 2012 broadcast option failed, 22\n"},
        {"setsockopt", 1, 22, "ERROR: UDP port 2013 non-blocking option failed, 22\n"},
        {"setsockopt", 2, 55, "ERROR: UDP port 2014 send buffer option failed, 55\n"},
        {"setsockopt", 3, 55, "ERROR: UDP port 2015 recv buffer option failed, 55\n"},
    };
    uint16_t port = 2010;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ClearConsole();
        UDP* udp = Endpoint(port);
        host::net::InjectFailure(c.call, c.skip, c.error);
        InTask([&] { EXPECT_EQ(udp->Open(), EC_FAIL); });
        EXPECT_EQ(Console(), "Opening UDP port " + std::to_string(port++) + " for " + Addr() + "...\n" + c.line);
        EXPECT_EQ(udp->GetSocketState(), SOCKET_OPENING);
    }
}

// A refused bind prints the stack's error on the console and Linux's reason on stderr.
TEST_F(UdpTest, ARefusedBindPrintsItsErrorAndSaysWhyOnStderr) {
    // Port 2001 is held by this program and port 2002 by a Linux socket. Both give the stack error
    // 48, and only the stderr reason tells them apart.
    Opened(2001);
    Peer other(Addr().c_str(), 2002);
    ASSERT_TRUE(other.Ok());
    // An address of interface 0's configuration that lo does not hold.
    const std::string absent = "192.0.2.77";
    // The address is added to interface 0's configuration but is not one that lo holds, so a bind
    // to it fails with 49.
    InTask([&] { EXPECT_EQ(Ethernet::AddIpToDevice(0, Ip(absent.c_str()), Ip("255.255.255.0"), 0, "t"), EC_SUCCESS); });
    struct Case {
        std::string addr;
        uint16_t port;
        int error;
        std::string why;
    };
    const Case cases[] = {
        {Addr(), 2001, 48, "already open in this program"},
        {Addr(), 2002, 48, "in use by another program"},
        {absent, 2003, 49, "not an address of device lo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ClearConsole();
        UDP* udp = new UDP(UDP_CONFIG_T{SOURCE_ETH1, Collect, Port(c.port), Ip(c.addr.c_str())});
        ::testing::internal::CaptureStderr();
        InTask([&] { EXPECT_EQ(udp->Open(), EC_FAIL); });
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string port = std::to_string(c.port);
        EXPECT_EQ(Console(), "Opening UDP port " + port + " for " + c.addr + "...\nERROR: UDP port " + port +
                                 " bind failed, " + std::to_string(c.error) + "\n");
        EXPECT_NE(err.find(": cannot bind UDP port " + port + " on " + c.addr + ": " + c.why + "\n"), std::string::npos)
            << err;
    }
}

class UdpDeathTest : public UdpTest {
protected:
    void SetUp() override {
        UdpTest::SetUp();
        host::uart::SetEcho(0, true);  // the fatal line on stderr
    }
};

TEST_F(UdpDeathTest, ASecondOpenAndAJoinBeforeOpenAreFatal) {
    // Each EXPECT_EXIT runs in a child process, so the fatal error ends only the child and the
    // parent goes on to the next case.
    UDP* udp = Opened(2002);
    EXPECT_EXIT(InTask([&] { udp->Open(); }), ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -1 module= \\.\\./udpapl file= \\.\\./udpapl line= 108");
    UDP* closed = Endpoint(2003);
    EXPECT_EXIT(InTask([&] { closed->Join(Ip("239.1.1.1")); }), ::testing::ExitedWithCode(host::kResetExitStatus),
                "FATAL ERROR: code= -1 module= \\.\\./udpapl file= \\.\\./udpapl line= 194");
    // A configuration with a null receive callback is fatal when the endpoint is constructed; this
    // pattern matches only the line number.
    EXPECT_EXIT(new UDP(UDP_CONFIG_T{SOURCE_ETH0, nullptr, Port(1), Ip("127.0.0.1")}),
                ::testing::ExitedWithCode(host::kResetExitStatus), "line= 72");
}

}  // namespace
