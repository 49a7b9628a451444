#include "link_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "group_config.h"
#include "hostproto/config_msg.h"
#include "hostproto/dured_codec.h"

namespace benchhost {

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Host::Send(uint16_t port, uint32_t addr, const Bytes& text) {
    dured::Message m;
    m.destPort = port;
    m.destAddr = addr;
    m.sourcePort = port;
    m.text = text;
    Bytes f = dured::Frame(m);
    std::lock_guard<std::mutex> lock(mutex);
    pending.insert(pending.end(), f.begin(), f.end());
}

size_t Host::Pending() {
    std::lock_guard<std::mutex> lock(mutex);
    return pending.size();
}

void Host::Run() {
    double lastKeepalive = 0;
    Bytes in(1 << 16);
    const int fd = peer.fd();
    dured::Decoder& decoder = peer.decoder;
    while (!stop) {
        Bytes out;
        {
            std::lock_guard<std::mutex> lock(mutex);
            size_t n = std::min(pending.size(), (size_t)16384);
            out.assign(pending.begin(), pending.begin() + (long)n);
            pending.erase(pending.begin(), pending.begin() + (long)n);
        }
        if (Now() - lastKeepalive > 0.5) {
            Bytes k = dured::Keepalive();
            out.insert(out.begin(), k.begin(), k.end());
            lastKeepalive = Now();
        }
        bool idle = out.size() < 64;
        out.resize(out.size() + 256, 0xFF);
        size_t written = 0, got = 0;
        while (got < out.size() && !stop) {
            pollfd p{fd, (short)(POLLIN | (written < out.size() ? POLLOUT : 0)), 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (p.revents & POLLIN) {
                ssize_t n = read(fd, in.data(), std::min(in.size(), out.size() - got));
                if (n <= 0) return;
                got += (size_t)n;
                decoder.Feed(in.data(), (size_t)n);
                for (auto& m : decoder.messages) {
                    ++received;
                    if (onMessage) onMessage(m);
                }
                decoder.messages.clear();
            }
            if ((p.revents & POLLOUT) && written < out.size()) {
                ssize_t n = send(fd, out.data() + written, out.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) written += (size_t)n;
            }
        }
        if (idle) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

void Host::Start() {
    thread = std::thread([this] { Run(); });
}

Host::~Host() {
    stop = true;
    if (thread.joinable()) thread.join();
}

bool ConnectAndConfigure(Host (&hosts)[2], const std::string& runDir, const std::string (&address)[2],
                         const std::vector<uint16_t>& ports) {
    for (int g = 0; g < 2; ++g) {
        if (!hosts[g].Connect(runDir + (g == 0 ? "/spi1" : "/spi2"))) return false;
        hosts[g].Start();
        vexcfg::ConfigMessage m;
        m.netMask = nettest::HostIp("255.255.255.128");
        m.address = nettest::HostIp(address[g]);
        m.gateway = m.address;
        m.ports = ports;
        hosts[g].Send(vexcfg::kPortConfig, 0, vexcfg::Encode(m));
    }
    return true;
}

int UdpSocket(const std::string& addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    int big = 1 << 22;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        std::perror(("bind " + addr).c_str());
        std::exit(1);
    }
    return fd;
}

}  // namespace benchhost
