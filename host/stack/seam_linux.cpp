// The bottom of the host's network stack: Linux sockets, netlink and sysfs. The only file of the
// stack that sees Linux's constants; it answers in the stack's own numbers.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <ti/ndk/socket_numbers.h>

#include "host/kernel.h"
#include "seam.h"

namespace host::stack::os {

namespace {

constexpr int kBufferFactor = 16;

// Linux's error numbers in the stack's numbering.
int StackError(int e) {
    switch (e) {
        case EAGAIN: return NDK_EWOULDBLOCK;
        case EMSGSIZE: return NDK_EMSGSIZE;
        case EINVAL: return NDK_EINVAL;
        case EADDRINUSE: return NDK_EADDRINUSE;
        case EADDRNOTAVAIL: return NDK_EADDRNOTAVAIL;
        case EBADF: return NDK_EBADF;
        case ENOMEM: return NDK_ENOMEM;
        case ENOBUFS: return NDK_ENOBUFS;
        case EACCES:
        case EPERM: return NDK_EACCES;
        case EFAULT: return NDK_EFAULT;
        case EMFILE:
        case ENFILE: return NDK_EMFILE;
        case ENOTSOCK: return NDK_ENOTSOCK;
        case EDESTADDRREQ: return NDK_EDESTADDRREQ;
        case ENOPROTOOPT: return NDK_ENOPROTOOPT;
        case EPROTONOSUPPORT: return NDK_EPROTONOSUPPORT;
        case EOPNOTSUPP: return NDK_EOPNOTSUPP;
        case EAFNOSUPPORT: return NDK_EAFNOSUPPORT;
        case ENODEV:
        case ENETDOWN: return NDK_ENETDOWN;
        case ENETUNREACH: return NDK_ENETUNREACH;
        case ECONNREFUSED: return NDK_ECONNREFUSED;
        case EHOSTDOWN: return NDK_EHOSTDOWN;
        case EHOSTUNREACH: return NDK_EHOSTUNREACH;
        default: return 5;  // I/O error
    }
}

int Fail() {
    return -StackError(errno);
}

sockaddr_in Sin(uint32_t addr, uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = addr;
    return sa;
}

// Binding to a device needs CAP_NET_RAW on older kernels; without it the address alone decides.
void BindDevice(int fd, const char* dev) {
    if (dev && *dev) setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, (socklen_t)std::strlen(dev));
}

struct Watcher {
    std::mutex mu;
    int ep = -1;
    std::map<int, std::atomic<bool>*> flags;
    Watcher() {
        HostScope hs;
        ep = epoll_create1(EPOLL_CLOEXEC);
        std::thread([this] {
            NameHostThread("net-watch");
            epoll_event ev[32];
            for (;;) {
                int n = epoll_wait(ep, ev, 32, -1);
                {
                    std::lock_guard<std::mutex> lock(mu);
                    for (int i = 0; i < n; ++i) {
                        auto it = flags.find(ev[i].data.fd);
                        if (it != flags.end()) it->second->store(true, std::memory_order_release);
                    }
                }
                // The stack's users poll each socket once a millisecond: arrivals within a quarter
                // of that are taken in one wake-up instead of one each.
                if (n > 0) std::this_thread::sleep_for(std::chrono::microseconds(250));
            }
        }).detach();
    }
};

Watcher& W() {
    static Watcher* w = new Watcher;
    return *w;
}

int Netlink(int type, int flags, const char* dev, uint32_t addr, uint32_t mask) {
    unsigned idx = if_nametoindex(dev);
    if (idx == 0) return ENODEV;
    int prefix = __builtin_popcount(mask);
    struct {
        nlmsghdr nh;
        ifaddrmsg ifa;
        char attrs[64];
    } req;
    std::memset(&req, 0, sizeof(req));
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.nh.nlmsg_type = (uint16_t)type;
    req.nh.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | NLM_F_ACK | flags);
    req.ifa.ifa_family = AF_INET;
    req.ifa.ifa_prefixlen = (uint8_t)prefix;
    req.ifa.ifa_index = idx;
    for (int t : {IFA_LOCAL, IFA_ADDRESS}) {
        rtattr* rta = (rtattr*)((char*)&req + NLMSG_ALIGN(req.nh.nlmsg_len));
        rta->rta_type = (uint16_t)t;
        rta->rta_len = RTA_LENGTH(4);
        std::memcpy(RTA_DATA(rta), &addr, 4);
        req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_LENGTH(4);
    }
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    sockaddr_nl nl;
    std::memset(&nl, 0, sizeof(nl));
    nl.nl_family = AF_NETLINK;
    int err = EIO;
    if (sendto(fd, &req, req.nh.nlmsg_len, 0, (sockaddr*)&nl, sizeof(nl)) >= 0) {
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n >= (ssize_t)NLMSG_LENGTH(sizeof(nlmsgerr))) {
            nlmsghdr* h = (nlmsghdr*)buf;
            if (h->nlmsg_type == NLMSG_ERROR) err = -((nlmsgerr*)NLMSG_DATA(h))->error;
        }
    } else {
        err = errno;
    }
    close(fd);
    return err;
}

// Device queries go through ioctl and /proc/net, which answer for the caller's network namespace
// (sysfs answers for the namespace that mounted it).
bool IfReq(const char* dev, unsigned long req, ifreq* ifr, void* data = nullptr) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::memset(ifr, 0, sizeof(*ifr));
    std::snprintf(ifr->ifr_name, IFNAMSIZ, "%s", dev);
    if (data) ifr->ifr_data = (char*)data;
    bool ok = ioctl(fd, req, ifr) == 0;
    close(fd);
    return ok;
}

}  // namespace

Option TranslateOption(int level, int option) {
    if (level == SOL_SOCKET_NDK) {
        switch (option) {
            case SO_BROADCAST_NDK: return Option::Broadcast;
            case SO_SNDBUF_NDK: return Option::SendBuffer;
            case SO_RCVBUF_NDK: return Option::RecvBuffer;
            case SO_BLOCKING_NDK: return Option::Blocking;
        }
    } else if (level == IPPROTO_IP_NDK && option == IP_ADD_MEMBERSHIP_NDK) {
        return Option::AddMembership;
    }
    return Option::Unknown;
}

int UdpSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return Fail();
    // The gateway's own multicast sends do not come back to it.
    int off = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof(off));
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
    return fd;
}

void Close(int fd) {
    if (fd >= 0) close(fd);
}

int Bind(int fd, const char* dev, uint32_t addr, uint16_t port) {
    BindDevice(fd, dev);
    sockaddr_in sa = Sin(addr, port);
    if (bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0) return Fail();
    // Multicast leaves from the bound address's interface.
    if (addr != 0) {
        in_addr a;
        a.s_addr = addr;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof(a));
    }
    return 0;
}

int SetOption(int fd, Option opt, int value) {
    int r = 0;
    switch (opt) {
        case Option::Broadcast: r = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value)); break;
        // The stack counts a datagram's payload against a socket buffer, Linux its whole buffer
        // (a 64-byte datagram takes about 800 bytes): the stack's bytes are given Linux room for
        // about as many datagrams.
        case Option::SendBuffer:
        case Option::RecvBuffer: {
            int linuxBytes = value > (1 << 26) ? value : value * kBufferFactor;
            r = setsockopt(fd, SOL_SOCKET, opt == Option::SendBuffer ? SO_SNDBUF : SO_RCVBUF, &linuxBytes,
                           sizeof(linuxBytes));
            break;
        }
        default: return -NDK_ENOPROTOOPT;
    }
    return r == 0 ? 0 : Fail();
}

int SendTo(int fd, const void* buf, size_t len, uint32_t addr, uint16_t port) {
    sockaddr_in sa = Sin(addr, port);
    ssize_t n = sendto(fd, buf, len, 0, (sockaddr*)&sa, sizeof(sa));
    return n < 0 ? Fail() : (int)n;
}

int RecvFrom(int fd, void* buf, size_t cap, uint32_t* addr, uint16_t* port) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    std::memset(&sa, 0, sizeof(sa));
    ssize_t n = recvfrom(fd, buf, cap, MSG_TRUNC | MSG_DONTWAIT, (sockaddr*)&sa, &len);
    if (n < 0) return Fail();
    *addr = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    return (int)n;
}

int GroupSocket(const char* dev, uint32_t group, uint32_t local, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return Fail();
    int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off));
    BindDevice(fd, dev);
    ip_mreqn mreq;
    std::memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr.s_addr = group;
    mreq.imr_address.s_addr = local;
    mreq.imr_ifindex = dev && *dev ? (int)if_nametoindex(dev) : 0;
    sockaddr_in sa = Sin(group, port);
    if (bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
        int e = Fail();
        close(fd);
        return e;
    }
    return fd;
}

void Watch(int fd, std::atomic<bool>* ready) {
    Watcher& w = W();
    {
        std::lock_guard<std::mutex> lock(w.mu);
        w.flags[fd] = ready;
    }
    epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = fd;
    epoll_ctl(w.ep, EPOLL_CTL_ADD, fd, &ev);
    ready->store(true);
}

void Unwatch(int fd) {
    Watcher& w = W();
    epoll_ctl(w.ep, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard<std::mutex> lock(w.mu);
    w.flags.erase(fd);
}

bool ArrivalsMarked() {
    Watcher& w = W();
    std::lock_guard<std::mutex> lock(w.mu);
    for (const auto& [fd, ready] : w.flags) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) && !ready->load(std::memory_order_acquire)) return false;
    }
    return true;
}

bool IsLoopback(const char* dev) {
    ifreq ifr;
    return IfReq(dev, SIOCGIFFLAGS, &ifr) ? (ifr.ifr_flags & IFF_LOOPBACK) != 0 : std::strcmp(dev, "lo") == 0;
}

AddrResult AddAddress(const char* dev, uint32_t addr, uint32_t mask) {
    int e = Netlink(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, dev, addr, mask);
    if (e == 0) return AddrResult::Added;
    if (e == EEXIST) return AddrResult::Present;
    if (e == EPERM || e == EACCES) return AddrResult::NotPermitted;
    return AddrResult::Failed;
}

bool RemoveAddress(const char* dev, uint32_t addr, uint32_t mask) {
    return Netlink(RTM_DELADDR, 0, dev, addr, mask) == 0;
}

bool HardwareAddress(const char* dev, uint8_t mac[6]) {
    ifreq ifr;
    if (!IfReq(dev, SIOCGIFHWADDR, &ifr)) return false;
    bool any = false;
    for (int i = 0; i < 6; ++i) {
        mac[i] = (uint8_t)ifr.ifr_hwaddr.sa_data[i];
        any |= mac[i] != 0;
    }
    return any;
}

LinkState Link(const char* dev) {
    LinkState st = {false, false, 0, false};
    ifreq ifr;
    if (!IfReq(dev, SIOCGIFFLAGS, &ifr)) return st;
    st.up = (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
    ethtool_cmd cmd;
    std::memset(&cmd, 0, sizeof(cmd));
    cmd.cmd = ETHTOOL_GSET;
    if (st.up && IfReq(dev, SIOCETHTOOL, &ifr, &cmd)) {
        uint32_t speed = ethtool_cmd_speed(&cmd);
        if (speed != 0 && speed != (uint32_t)SPEED_UNKNOWN && cmd.duplex != DUPLEX_UNKNOWN) {
            st.known = true;
            st.speedMbps = (int)speed;
            st.fullDuplex = cmd.duplex == DUPLEX_FULL;
        }
    }
    return st;
}

bool Counters(const char* dev, DeviceCounters* out) {
    FILE* f = std::fopen("/proc/net/dev", "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), f)) {
        char* colon = std::strchr(line, ':');
        if (!colon) continue;
        *colon = '\0';
        const char* name = line;
        while (*name == ' ') ++name;
        if (std::strcmp(name, dev) != 0) continue;
        unsigned long long v[16] = {};
        if (std::sscanf(colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu",
                        &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                        &v[13], &v[14], &v[15]) != 16) {
            break;
        }
        std::memset(out, 0, sizeof(*out));
        out->rxBytes = v[0];
        out->rxPackets = v[1];
        out->rxFrameErrors = v[5];
        out->rxFifoErrors = v[4];
        out->rxDropped = v[3];
        out->multicast = v[7];
        out->txBytes = v[8];
        out->txPackets = v[9];
        out->txFifoErrors = v[12];
        out->collisions = v[13];
        out->txCarrierErrors = v[14];
        found = true;
    }
    std::fclose(f);
    return found;
}

// /proc/net/snmp holds each protocol as a line of names and a line of values, both starting with
// the protocol's tag.
bool Icmp(IcmpCounters* out) {
    FILE* f = std::fopen("/proc/net/snmp", "r");
    if (!f) return false;
    std::memset(out, 0, sizeof(*out));
    char names[1024], values[1024];
    bool found = false;
    while (std::fgets(names, sizeof(names), f) && std::fgets(values, sizeof(values), f)) {
        const bool icmp = std::strncmp(names, "Icmp: ", 6) == 0, msg = std::strncmp(names, "IcmpMsg: ", 9) == 0;
        if (!icmp && !msg) continue;
        found = found || icmp;
        char* nameSave = nullptr;
        char* valueSave = nullptr;
        char* name = strtok_r(names, " \n", &nameSave);
        char* value = strtok_r(values, " \n", &valueSave);
        // The tags.
        name = strtok_r(nullptr, " \n", &nameSave);
        value = strtok_r(nullptr, " \n", &valueSave);
        for (; name && value; name = strtok_r(nullptr, " \n", &nameSave), value = strtok_r(nullptr, " \n", &valueSave)) {
            const unsigned long long v = std::strtoull(value, nullptr, 10);
            unsigned type;
            if (icmp && std::strcmp(name, "InErrors") == 0) {
                out->inErrors = v;
            } else if (icmp && std::strcmp(name, "OutErrors") == 0) {
                out->outErrors = v;
            } else if (msg && std::sscanf(name, "InType%u", &type) == 1 && type <= 18) {
                out->in[type] = v;
            } else if (msg && std::sscanf(name, "OutType%u", &type) == 1 && type <= 18) {
                out->out[type] = v;
            }
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace host::stack::os
