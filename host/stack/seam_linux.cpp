// The bottom of the host's network stack: Linux sockets, netlink and /proc. The only file of the
// stack that sees Linux's constants; it answers in the stack's own numbers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <ti/ndk/socket_numbers.h>

#include "host/kernel.h"
#include "seam.h"

namespace host::stack::os {

namespace {

// Linux counts a datagram's whole buffer against a socket buffer (a 64-byte datagram takes about
// 800 bytes), the stack its payload. A Linux socket is only the way in to the stack's queue, which
// holds what the stack's buffer holds; it is given room for a burst meanwhile.
constexpr int kBufferFactor = 16;
// What the program puts into Linux's address and routing tables carries this protocol number
// (rtnetlink's protocol field of addresses, routes and rules).
constexpr uint8_t kOwnProtocol = 0x56;
// Rules of the program's tables: before Linux's main table (32766).
constexpr uint32_t kRulePriority = 32000;
// The program's routing tables: kTableBase + 4 * instance + interface index (1 or 2).
constexpr uint32_t kTableBase = 0x56000000;
constexpr uint32_t kInstances = 0x400000;
constexpr size_t kMaxDatagram = 65536;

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

int64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void Push(RxQueue* q, const uint8_t* data, size_t len, const sockaddr_in& from, int64_t stamp) {
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->held.size() >= RxQueue::kMaxHeld || q->bytes + len > q->budget) {
        q->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    RxQueue::Datagram d;
    if (!q->spare.empty()) {
        d.data.swap(q->spare.back());
        q->spare.pop_back();
    }
    d.data.assign(data, data + len);
    d.addr = from.sin_addr.s_addr;
    d.port = from.sin_port;
    d.stamp = stamp;
    // The Linux sockets of one queue are read one after another: a datagram read later may have
    // arrived earlier.
    auto at = q->held.end();
    while (at != q->held.begin() && std::prev(at)->stamp > stamp) --at;
    q->held.insert(at, std::move(d));
    q->bytes += len;
    q->count.store((uint32_t)q->held.size(), std::memory_order_release);
}

// The device table's work on net-watch (below).
void DevicesNotified();
void DevicesUpkeep();

struct Watcher {
    std::mutex mu;  // held while datagrams are taken off Linux
    int ep = -1;
    int wake = -1;       // an eventfd: the device table's socket changed
    int devices = -1;    // the device table's subscription, while a thread watches the devices
    std::map<int, RxQueue*> queues;
    std::vector<uint8_t> buf;
    Watcher() {
        HostScope hs;
        buf.resize(kMaxDatagram);
        ep = epoll_create1(EPOLL_CLOEXEC);
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event wakeEv;
        std::memset(&wakeEv, 0, sizeof(wakeEv));
        wakeEv.events = EPOLLIN;
        wakeEv.data.fd = wake;
        epoll_ctl(ep, EPOLL_CTL_ADD, wake, &wakeEv);
        std::thread([this] {
            NameHostThread("net-watch");
            epoll_event ev[32];
            auto upkeep = std::chrono::steady_clock::now();
            for (;;) {
                int timeout = -1;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    if (devices >= 0) {
                        const auto left = upkeep - std::chrono::steady_clock::now();
                        timeout = (int)std::max<int64_t>(
                            0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
                    }
                }
                int n = epoll_wait(ep, ev, 32, timeout);
                bool notified = false, watched = false;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    for (int i = 0; i < n; ++i) {
                        const int fd = ev[i].data.fd;
                        if (fd == wake) {
                            uint64_t v;
                            ssize_t r = read(wake, &v, sizeof(v));
                            (void)r;
                            continue;
                        }
                        if (fd == devices) {
                            notified = true;
                            continue;
                        }
                        auto it = queues.find(fd);
                        if (it != queues.end()) Drain(it->first, it->second);
                    }
                    watched = devices >= 0;
                }
                if (notified) DevicesNotified();
                const auto now = std::chrono::steady_clock::now();
                if (watched && now >= upkeep) {
                    DevicesUpkeep();
                    upkeep = now + std::chrono::milliseconds(100);
                }
                // The stack's users poll each socket once a millisecond: arrivals within a quarter
                // of that are taken in one wake-up instead of one each.
                if (n > 0) std::this_thread::sleep_for(std::chrono::microseconds(250));
            }
        }).detach();
    }
    // Everything waiting on `fd`, with the time Linux received each datagram.
    void Drain(int fd, RxQueue* q) {
        for (;;) {
            sockaddr_in sa;
            socklen_t len = sizeof(sa);
            std::memset(&sa, 0, sizeof(sa));
            ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, (sockaddr*)&sa, &len);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            timespec ts;
            int64_t stamp = ioctl(fd, SIOCGSTAMPNS, &ts) == 0 ? (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec : Now();
            Push(q, buf.data(), (size_t)n, sa, stamp);
        }
    }
};

Watcher& W() {
    static Watcher* w = new Watcher;
    return *w;
}

// The device table's subscription `fd` (-1: none) for net-watch to take notifications from.
void WatchDeviceSocket(int fd) {
    Watcher& w = W();
    std::lock_guard<std::mutex> lock(w.mu);
    if (w.devices == fd) return;
    if (w.devices >= 0) epoll_ctl(w.ep, EPOLL_CTL_DEL, w.devices, nullptr);
    w.devices = fd;
    if (fd >= 0) {
        epoll_event ev;
        std::memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(w.ep, EPOLL_CTL_ADD, fd, &ev);
    }
    const uint64_t one = 1;
    ssize_t r = write(w.wake, &one, sizeof(one));
    (void)r;
}

// One rtnetlink request and its answer.
class NlRequest {
public:
    NlRequest(int type, int flags, size_t header) {
        std::memset(&msg, 0, sizeof(msg));
        msg.nh.nlmsg_len = (uint32_t)NLMSG_LENGTH(header);
        msg.nh.nlmsg_type = (uint16_t)type;
        msg.nh.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
    }
    // The object that a dump's message `h` describes, with the request `type` (its deletion): a
    // dumped message names its object by every attribute it has. False when it does not fit.
    bool Echo(const nlmsghdr* h, int type) {
        if (h->nlmsg_len > sizeof(msg)) return false;
        std::memcpy(&msg, h, h->nlmsg_len);
        msg.nh.nlmsg_type = (uint16_t)type;
        msg.nh.nlmsg_flags = NLM_F_REQUEST;
        return true;
    }
    template <typename T>
    T& Header() {
        return *reinterpret_cast<T*>(NLMSG_DATA(&msg.nh));
    }
    void Attr(int type, const void* data, size_t len) {
        rtattr* rta = (rtattr*)((char*)&msg + NLMSG_ALIGN(msg.nh.nlmsg_len));
        rta->rta_type = (uint16_t)type;
        rta->rta_len = (uint16_t)RTA_LENGTH(len);
        std::memcpy(RTA_DATA(rta), data, len);
        msg.nh.nlmsg_len = NLMSG_ALIGN(msg.nh.nlmsg_len) + (uint32_t)RTA_LENGTH(len);
    }
    void Attr32(int type, uint32_t v) { Attr(type, &v, 4); }
    // Sends the request and hands each message of the answer to `each` until the end of a dump
    // or the acknowledgement; returns Linux's error number, 0 for success.
    template <typename Each>
    int Talk(Each each) {
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return errno;
        timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_nl nl;
        std::memset(&nl, 0, sizeof(nl));
        nl.nl_family = AF_NETLINK;
        int err = EIO;
        if (sendto(fd, &msg, msg.nh.nlmsg_len, 0, (sockaddr*)&nl, sizeof(nl)) < 0) {
            err = errno;
        } else {
            alignas(nlmsghdr) static thread_local char buf[32768];
            bool done = false;
            while (!done) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) break;
                for (nlmsghdr* h = (nlmsghdr*)buf; NLMSG_OK(h, (unsigned)n); h = NLMSG_NEXT(h, n)) {
                    if (h->nlmsg_type == NLMSG_ERROR) {
                        err = -((nlmsgerr*)NLMSG_DATA(h))->error;
                        done = true;
                        break;
                    }
                    if (h->nlmsg_type == NLMSG_DONE) {
                        err = 0;
                        done = true;
                        break;
                    }
                    each(h);
                }
            }
        }
        close(fd);
        return err;
    }
    int Talk() {
        msg.nh.nlmsg_flags |= NLM_F_ACK;
        return Talk([](nlmsghdr*) {});
    }

private:
    struct {
        nlmsghdr nh;
        char body[512];
    } msg;
};

int Prefix(uint32_t mask) {
    return __builtin_popcount(mask);
}

NlRequest AddressRequest(int type, int flags, unsigned idx, uint32_t addr, uint32_t mask) {
    NlRequest req(type, flags, sizeof(ifaddrmsg));
    ifaddrmsg& ifa = req.Header<ifaddrmsg>();
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = (uint8_t)Prefix(mask);
    ifa.ifa_index = idx;
    req.Attr(IFA_LOCAL, &addr, 4);
    req.Attr(IFA_ADDRESS, &addr, 4);
    return req;
}

// Each IPv4 address of device `idx` that a dump holds: `each(h, address, prefix, marked)`,
// `marked` when it carries the program's mark. Linux before 5.18 keeps no mark on an address:
// there no address is ever taken for the program's.
template <typename Each>
void EachAddress(unsigned idx, Each each) {
    NlRequest req(RTM_GETADDR, NLM_F_DUMP, sizeof(ifaddrmsg));
    req.Header<ifaddrmsg>().ifa_family = AF_INET;
    req.Talk([&](nlmsghdr* h) {
        const ifaddrmsg* ifa = (const ifaddrmsg*)NLMSG_DATA(h);
        if (h->nlmsg_type != RTM_NEWADDR || ifa->ifa_index != idx) return;
        uint32_t local = 0;
        bool marked = false;
        int len = (int)IFA_PAYLOAD(h);
        for (const rtattr* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            if (rta->rta_type == IFA_LOCAL && RTA_PAYLOAD(rta) == 4) std::memcpy(&local, RTA_DATA(rta), 4);
            if (rta->rta_type == IFA_PROTO && RTA_PAYLOAD(rta) >= 1) {
                marked = *(const uint8_t*)RTA_DATA(rta) == kOwnProtocol;
            }
        }
        each(h, local, (int)ifa->ifa_prefixlen, marked);
    });
}

// True when device `idx` holds `addr`/`prefix` with the program's mark, and then `del` (when
// given) is the request that deletes that one: the dumped address itself, which names it by its
// label too. Linux deletes an address by its value, never by its mark, so the mark is looked at
// here, right before. Safe in a signal handler.
bool OwnAddress(unsigned idx, uint32_t addr, int prefix, NlRequest* del) {
    bool own = false;
    EachAddress(idx, [&](const nlmsghdr* h, uint32_t local, int length, bool marked) {
        if (own || local != addr || length != prefix || !marked) return;
        own = !del || del->Echo(h, RTM_DELADDR);
    });
    return own;
}

// True when device `idx` holds `addr`/`prefix`, whoever put it there.
bool AddressPresent(unsigned idx, uint32_t addr, int prefix) {
    bool present = false;
    EachAddress(idx, [&](const nlmsghdr*, uint32_t local, int length, bool) {
        present = present || (local == addr && length == prefix);
    });
    return present;
}

// A route of table `table` on device `idx`: the subnet (`gateway` 0) or the default through
// `gateway`.
NlRequest RouteRequest(int type, int flags, unsigned idx, uint32_t addr, uint32_t mask, uint32_t gateway,
                       uint32_t table) {
    NlRequest req(type, flags, sizeof(rtmsg));
    rtmsg& rt = req.Header<rtmsg>();
    rt.rtm_family = AF_INET;
    rt.rtm_table = RT_TABLE_UNSPEC;
    rt.rtm_protocol = kOwnProtocol;
    rt.rtm_type = RTN_UNICAST;
    req.Attr32(RTA_TABLE, table);
    req.Attr32(RTA_OIF, idx);
    if (gateway == 0) {
        const uint32_t net = addr & mask;
        rt.rtm_dst_len = (uint8_t)Prefix(mask);
        rt.rtm_scope = RT_SCOPE_LINK;
        req.Attr(RTA_DST, &net, 4);
        req.Attr(RTA_PREFSRC, &addr, 4);
    } else {
        rt.rtm_scope = RT_SCOPE_UNIVERSE;
        req.Attr(RTA_GATEWAY, &gateway, 4);
    }
    return req;
}

NlRequest RuleRequest(int type, int flags, uint32_t addr, uint32_t table, uint32_t priority) {
    NlRequest req(type, flags, sizeof(fib_rule_hdr));
    fib_rule_hdr& fr = req.Header<fib_rule_hdr>();
    fr.family = AF_INET;
    fr.src_len = 32;
    fr.table = RT_TABLE_UNSPEC;
    fr.action = FR_ACT_TO_TBL;
    req.Attr(FRA_SRC, &addr, 4);
    req.Attr32(FRA_TABLE, table);
    req.Attr32(FRA_PRIORITY, priority);
    req.Attr(FRA_PROTOCOL, &kOwnProtocol, 1);
    return req;
}

// ---- what a live instance holds ----
// An instance of the program holds a name among the abstract socket names of its network
// namespace for its routing tables (their instance part) and one for each address it put on a
// device. Linux gives a process's sockets up however it ends, kill -9 included: a name that no one
// holds marks what a dead run left behind, a name held what a live instance made. The names belong
// to the network namespace, as the tables, rules and addresses do; no process id, which another
// pid namespace or a later process may share, takes part.
constexpr int kHeld = -1;    // a live socket holds the name
constexpr int kNoHold = -2;  // no socket could be made (errno says why)

// A socket that holds the abstract name `name`, or kHeld or kNoHold.
int Hold(const char* name) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoHold;
    sockaddr_un sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    // A leading NUL makes the name abstract; its closing NUL is part of it.
    const size_t n = std::min(std::strlen(name), sizeof(sa.sun_path) - 2);
    std::memcpy(sa.sun_path + 1, name, n);
    if (bind(fd, (sockaddr*)&sa, (socklen_t)(offsetof(sockaddr_un, sun_path) + n + 2)) == 0) return fd;
    const int e = errno;
    close(fd);
    errno = e;
    return e == EADDRINUSE ? kHeld : kNoHold;
}

void TablesName(char* name, size_t cap, uint32_t instance) {
    std::snprintf(name, cap, "vex2_app/tables/%u", instance);
}

void AddressName(char* name, size_t cap, const char* dev, uint32_t addr) {
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&addr);
    std::snprintf(name, cap, "vex2_app/address/%s/%u.%u.%u.%u", dev, a[0], a[1], a[2], a[3]);
}

// The instance number this process holds (fd -1: none could be held).
struct Instance {
    pid_t pid = 0;
    int fd = -1;
    uint32_t number = 0;
};
Instance gInstance;

// The addresses this process put on a device, each with the socket that holds its name: fixed,
// so that a signal handler, or the signal thread while the board thread goes on, may give one up.
struct AddressHold {
    char dev[IFNAMSIZ] = {};
    uint32_t addr = 0;
    std::atomic<int> fd{-1};  // -1: a free entry; taken whole by the one that closes it
};
AddressHold gAddressHolds[8];

AddressHold* HeldAddress(const char* dev, uint32_t addr) {
    for (AddressHold& h : gAddressHolds) {
        if (h.fd >= 0 && h.addr == addr && std::strncmp(h.dev, dev, IFNAMSIZ) == 0) return &h;
    }
    return nullptr;
}

// Takes the name of `addr` on `dev`, unless this process holds it already; false, with one line on
// stderr that says why, when it cannot.
bool HoldAddress(const char* dev, uint32_t addr, uint32_t mask) {
    if (HeldAddress(dev, addr)) return true;
    char name[80];
    AddressName(name, sizeof(name), dev, addr);
    AddressHold* entry = nullptr;
    for (AddressHold& h : gAddressHolds) {
        if (!entry && h.fd < 0) entry = &h;
    }
    const int fd = entry ? Hold(name) : kNoHold;
    if (fd >= 0) {
        std::snprintf(entry->dev, sizeof(entry->dev), "%s", dev);
        entry->addr = addr;
        entry->fd = fd;
        return true;
    }
    host::HostScope hs;
    std::string why;
    if (!entry) {
        why = "this run holds " + std::to_string(std::size(gAddressHolds)) + " addresses already";
    } else if (fd == kHeld) {
        why = std::string("another process holds its name ") + name;
    } else {
        why = std::string("no socket can hold its name ") + name + ": " + std::strerror(errno);
    }
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&addr);
    std::fprintf(stderr, "%s: cannot add address %u.%u.%u.%u/%d to %s: %s\n", program_invocation_short_name, a[0], a[1],
                 a[2], a[3], Prefix(mask), dev, why.c_str());
    return false;
}

// Safe in a signal handler.
void ReleaseAddress(const char* dev, uint32_t addr) {
    AddressHold* h = HeldAddress(dev, addr);
    if (!h) return;
    const int fd = h->fd.exchange(-1);
    if (fd >= 0) close(fd);
}

// What a dumped rule says (0 for what it does not give).
struct Rule {
    uint8_t protocol = 0, srcLen = 0;
    uint32_t src = 0, table = 0, priority = 0;
};
Rule ParseRule(const nlmsghdr* h) {
    Rule r;
    const fib_rule_hdr* fr = (const fib_rule_hdr*)NLMSG_DATA(h);
    r.srcLen = fr->src_len;
    r.table = fr->table;
    const rtattr* rta = (const rtattr*)((const char*)fr + NLMSG_ALIGN(sizeof(*fr)));
    int len = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(*fr));
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        if (rta->rta_type == FRA_PROTOCOL && RTA_PAYLOAD(rta) >= 1) r.protocol = *(const uint8_t*)RTA_DATA(rta);
        if (rta->rta_type == FRA_SRC && RTA_PAYLOAD(rta) == 4) std::memcpy(&r.src, RTA_DATA(rta), 4);
        if (rta->rta_type == FRA_TABLE && RTA_PAYLOAD(rta) == 4) std::memcpy(&r.table, RTA_DATA(rta), 4);
        if (rta->rta_type == FRA_PRIORITY && RTA_PAYLOAD(rta) == 4) std::memcpy(&r.priority, RTA_DATA(rta), 4);
    }
    return r;
}

// The table that the program's rule or route `h` belongs to, or 0 when it is none of the
// program's.
uint32_t OwnTable(const nlmsghdr* h) {
    uint8_t protocol = 0;
    uint32_t table = 0;
    if (h->nlmsg_type == RTM_NEWRULE) {
        const Rule r = ParseRule(h);
        protocol = r.protocol;
        table = r.table;
    } else if (h->nlmsg_type == RTM_NEWROUTE) {
        const rtmsg* rt = (const rtmsg*)NLMSG_DATA(h);
        protocol = rt->rtm_protocol;
        table = rt->rtm_table;
        int len = (int)RTM_PAYLOAD(h);
        for (const rtattr* rta = RTM_RTA(rt); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            if (rta->rta_type == RTA_TABLE && RTA_PAYLOAD(rta) == 4) std::memcpy(&table, RTA_DATA(rta), 4);
        }
    }
    const bool own = protocol == kOwnProtocol && table >= kTableBase && table - kTableBase < 4 * kInstances;
    return own ? table : 0;
}

// Takes away every rule and route of a table of the program's whose instance no one holds (a
// dead run's), and those of this instance's own number, which a dead run that held it before
// left: each sent back to Linux as the request that deletes it, rules first.
void SweepTables() {
    struct Left {
        uint32_t instance;
        NlRequest del;
    };
    std::vector<Left> left;
    for (int type : {RTM_GETRULE, RTM_GETROUTE}) {
        const bool rules = type == RTM_GETRULE;
        NlRequest dump(type, NLM_F_DUMP, rules ? sizeof(fib_rule_hdr) : sizeof(rtmsg));
        if (rules) {
            dump.Header<fib_rule_hdr>().family = AF_INET;
        } else {
            dump.Header<rtmsg>().rtm_family = AF_INET;
        }
        dump.Talk([&](nlmsghdr* h) {
            const uint32_t table = OwnTable(h);
            NlRequest del(0, 0, 0);
            if (table != 0 && del.Echo(h, rules ? RTM_DELRULE : RTM_DELROUTE)) {
                left.push_back(Left{(table - kTableBase) / 4, del});
            }
        });
    }
    std::stable_sort(left.begin(), left.end(), [](const Left& a, const Left& b) { return a.instance < b.instance; });
    for (size_t i = 0; i < left.size();) {
        const uint32_t instance = left[i].instance;
        const bool mine = gInstance.fd >= 0 && instance == gInstance.number;
        int hold = kHeld;
        if (!mine) {
            char name[64];
            TablesName(name, sizeof(name), instance);
            hold = Hold(name);  // held while its leftovers go, so that no new run takes the number meanwhile
        }
        for (; i < left.size() && left[i].instance == instance; ++i) {
            if (mine || hold >= 0) left[i].del.Talk();
        }
        if (hold >= 0) close(hold);
    }
}

// The number of this instance's routing tables into `number`, held from the first call on (in
// each process: a forked child takes one of its own); false when none could be held, and then the
// instance makes no tables, which another run would take for a dead one's. The first call takes
// away what dead runs left in Linux's routing.
bool Claim(uint32_t* number) {
    const pid_t self = getpid();
    if (gInstance.pid != self) {
        if (gInstance.fd >= 0) close(gInstance.fd);  // the parent's: it holds the name still
        gInstance.pid = self;
        gInstance.fd = -1;
        // The first number that no live instance holds, looking from the process id on (which only
        // spreads the instances' numbers).
        for (uint32_t i = 0; i < 4096 && gInstance.fd < 0; ++i) {
            const uint32_t n = ((uint32_t)self + i) % kInstances;
            char name[64];
            TablesName(name, sizeof(name), n);
            const int fd = Hold(name);
            if (fd == kNoHold) break;
            if (fd == kHeld) continue;
            gInstance.fd = fd;
            gInstance.number = n;
        }
        host::HostScope hs;
        SweepTables();
    }
    *number = gInstance.number;
    return gInstance.fd >= 0;
}

// Takes away the program's addresses on device `idx` (`dev`) whose names no one holds (a dead
// run's), other than `addr`, which the caller is about to take as it finds it.
void SweepAddresses(unsigned idx, const char* dev, uint32_t addr) {
    host::HostScope hs;
    std::vector<std::pair<uint32_t, int>> left;
    EachAddress(idx, [&](const nlmsghdr*, uint32_t local, int prefix, bool marked) {
        if (marked && local != addr && !HeldAddress(dev, local)) left.emplace_back(local, prefix);
    });
    for (const auto& l : left) {
        char name[80];
        AddressName(name, sizeof(name), dev, l.first);
        const int hold = Hold(name);
        if (hold < 0) continue;  // a live instance's
        // Still the marked one: someone may have put an address of the same value in its place.
        NlRequest del(0, 0, 0);
        if (OwnAddress(idx, l.first, l.second, &del)) del.Talk();
        close(hold);
    }
}

// /proc/net/snmp holds each protocol as a line of names and a line of values, both starting with
// the protocol's tag.
bool ParseIcmp(char* text, size_t n, IcmpCounters* out) {
    FILE* f = fmemopen(text, n, "r");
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
        for (; name && value;
             name = strtok_r(nullptr, " \n", &nameSave), value = strtok_r(nullptr, " \n", &valueSave)) {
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

// Device queries answer for the caller's network namespace (sysfs would answer for the namespace
// that mounted it), and the stack asks for its devices' state every 100 ms. The devices (name,
// index, flags, hardware address) are kept in a table that an rtnetlink subscription keeps up to
// date: a query reads what arrived since the last one (nothing: one call that finds nothing) and
// answers from the table; speed and duplex are asked of the driver only when a device's flags or
// index change. The table belongs to the network namespace its sockets were made in: a caller in
// another one (a thread may change its namespace) gets a table made anew, and so does a child
// after fork. The namespace's ICMP counters are read through a descriptor of the table's too.
//
// The thread that watches the devices (the board's, from the stack's start on) asks without a
// system call: the net-watch thread takes the subscription's notifications as they come, and every
// 100 ms looks whether that thread is still in the table's namespace and reads the ICMP counters
// for it. A query from that thread reads the table and the counters as net-watch left them; after
// a change of its namespace (or a fork) it is answered as any other caller until it watches again.
class Devices {
public:
    Devices() {
        pthread_atfork(nullptr, nullptr, [] {
            forked = true;
            inChild = true;
        });
    }

    struct Device {
        char name[IFNAMSIZ];
        unsigned index;
        unsigned flags;
        uint8_t mac[6];
        bool ethtoolRead;  // `link` holds speed and duplex for these flags
        LinkState link;
    };

    // Runs `fn` on the caller's device `dev` (NULL when there is none), under the table's lock.
    template <typename Fn>
    auto With(const char* dev, Fn fn) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!Watched()) Sync();
        if (nl_ < 0) {
            // No subscription to be had: the device is asked directly.
            Device once;
            return fn(Ask(dev, &once) ? &once : nullptr);
        }
        Device* d = nullptr;
        for (Device& e : table_) {
            if (std::strncmp(e.name, dev, IFNAMSIZ) == 0) d = &e;
        }
        return fn(d);
    }

    // Speed and duplex of `d`, from the driver (an ioctl on the table's own socket).
    void ReadEthtool(Device* d) {
        d->ethtoolRead = true;
        d->link.known = false;
        ethtool_cmd cmd;
        std::memset(&cmd, 0, sizeof(cmd));
        cmd.cmd = ETHTOOL_GSET;
        ifreq ifr;
        std::memset(&ifr, 0, sizeof(ifr));
        // The table's names are terminated within IFNAMSIZ, as the request's must be.
        static_assert(sizeof(ifr.ifr_name) == sizeof(d->name), "device names fit the request");
        std::memcpy(ifr.ifr_name, d->name, sizeof(ifr.ifr_name));
        ifr.ifr_name[sizeof(ifr.ifr_name) - 1] = '\0';
        ifr.ifr_data = (char*)&cmd;
        if (ioctl(inet_, SIOCETHTOOL, &ifr) != 0) return;
        uint32_t speed = ethtool_cmd_speed(&cmd);
        if (speed != 0 && speed != (uint32_t)SPEED_UNKNOWN && cmd.duplex != DUPLEX_UNKNOWN) {
            d->link.known = true;
            d->link.speedMbps = (int)speed;
            d->link.fullDuplex = cmd.duplex == DUPLEX_FULL;
        }
    }

    // The caller's namespace's ICMP counters: for the watching thread as net-watch last read them,
    // for any other read now.
    bool Icmp(IcmpCounters* out) {
        std::lock_guard<std::mutex> lock(mu_);
        if (Watched()) {
            *out = icmp_;
            return icmpRead_;
        }
        Sync();
        return ReadIcmp(out);
    }

    // The caller becomes the thread that watches the devices: its table and counters are made
    // ready for it now, and net-watch keeps them so.
    void Watch() {
        std::lock_guard<std::mutex> lock(mu_);
        watching_ = false;
        Sync();
        if (inChild || nl_ < 0) return;  // a child after fork has no net-watch thread
        watcher_ = pthread_self();
        std::snprintf(watcherNs_, sizeof(watcherNs_), "/proc/self/task/%ld/ns/net", (long)syscall(SYS_gettid));
        icmpRead_ = ReadIcmp(&icmp_);
        watching_ = true;
        WatchDeviceSocket(nl_);
    }

    // On net-watch: the subscription has something to read.
    void Notified() {
        std::lock_guard<std::mutex> lock(mu_);
        if (nl_ >= 0 && !Read(false)) Dump();
    }

    // On net-watch, every 100 ms while a thread watches: is it still in the table's namespace, and
    // its ICMP counters.
    // The reads happen outside the table's lock, which the watching thread takes at every query:
    // their results count only if the table was not made anew meanwhile.
    void Upkeep() {
        char path[sizeof(watcherNs_)];
        int snmp;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!watching_) return;
            if (snmp_ < 0) snmp_ = open("/proc/thread-self/net/snmp", O_RDONLY | O_CLOEXEC);
            std::memcpy(path, watcherNs_, sizeof(path));
            snmp = snmp_;
            generation = generation_;
        }
        struct stat st;
        const bool there = stat(path, &st) == 0;
        IcmpCounters icmp;
        char text[8192];
        const ssize_t n = snmp < 0 ? -1 : pread(snmp, text, sizeof(text), 0);
        const bool read = n > 0 && ParseIcmp(text, (size_t)n, &icmp);
        std::lock_guard<std::mutex> lock(mu_);
        if (!watching_ || generation != generation_) return;
        if (!there || st.st_dev != nsDev_ || st.st_ino != nsIno_) {
            watching_ = false;  // it left, or ended: it is answered as any caller from now on
            return;
        }
        icmpRead_ = read;
        if (read) icmp_ = icmp;
    }

private:
    static inline std::atomic<bool> forked{false};
    static inline std::atomic<bool> inChild{false};

    bool Watched() const { return watching_ && !forked.load() && pthread_equal(watcher_, pthread_self()); }

    // The table's namespace's /proc/net/snmp, from a descriptor kept open, parsed.
    bool ReadIcmp(IcmpCounters* out) {
        if (snmp_ < 0) snmp_ = open("/proc/thread-self/net/snmp", O_RDONLY | O_CLOEXEC);
        if (snmp_ < 0) return false;
        char text[8192];
        const ssize_t n = pread(snmp_, text, sizeof(text), 0);
        return n > 0 && ParseIcmp(text, (size_t)n, out);
    }

    bool Ask(const char* dev, Device* d) {
        std::memset(d, 0, sizeof(*d));
        std::snprintf(d->name, IFNAMSIZ, "%s", dev);
        ifreq ifr;
        std::memset(&ifr, 0, sizeof(ifr));
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev);
        if (ioctl(inet_, SIOCGIFINDEX, &ifr) != 0) return false;
        d->index = (unsigned)ifr.ifr_ifindex;
        if (ioctl(inet_, SIOCGIFFLAGS, &ifr) != 0) return false;
        d->flags = (unsigned)(uint16_t)ifr.ifr_flags;
        if (ioctl(inet_, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(d->mac, ifr.ifr_hwaddr.sa_data, 6);
        return true;
    }

    // The caller's network namespace.
    static bool Namespace(dev_t* dev, ino_t* ino) {
        struct stat st;
        if (stat("/proc/thread-self/ns/net", &st) != 0) return false;
        *dev = st.st_dev;
        *ino = st.st_ino;
        return true;
    }

    void Sync() {
        dev_t dev = 0;
        ino_t ino = 0;
        const bool known = Namespace(&dev, &ino);
        if (forked.exchange(false) || inet_ < 0 || (known && (dev != nsDev_ || ino != nsIno_))) {
            watching_ = false;
            Open();
            nsDev_ = dev;
            nsIno_ = ino;
            return;
        }
        if (nl_ >= 0 && !Read(false)) Dump();
    }

    void Open() {
        ++generation_;
        if (nl_ >= 0) WatchDeviceSocket(-1);
        for (int* fd : {&nl_, &inet_, &snmp_}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
        table_.clear();
        inet_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        nl_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (nl_ < 0) return;
        sockaddr_nl nl;
        std::memset(&nl, 0, sizeof(nl));
        nl.nl_family = AF_NETLINK;
        nl.nl_groups = RTMGRP_LINK;
        if (bind(nl_, (sockaddr*)&nl, sizeof(nl)) != 0) {
            close(nl_);
            nl_ = -1;
            return;
        }
        Dump();
    }

    // The whole table anew: on opening, and when Linux dropped notifications (the socket's buffer
    // ran over).
    void Dump() {
        table_.clear();
        struct {
            nlmsghdr nh;
            ifinfomsg ifi;
        } req;
        std::memset(&req, 0, sizeof(req));
        req.nh.nlmsg_len = sizeof(req);
        req.nh.nlmsg_type = RTM_GETLINK;
        req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.ifi.ifi_family = AF_UNSPEC;
        sockaddr_nl nl;
        std::memset(&nl, 0, sizeof(nl));
        nl.nl_family = AF_NETLINK;
        if (sendto(nl_, &req, sizeof(req), 0, (sockaddr*)&nl, sizeof(nl)) < 0) return;
        Read(true);
    }

    // Takes what arrived; with `dump`, until the dump's end (waiting up to 2 s for each part).
    // False when notifications were lost.
    bool Read(bool dump) {
        for (;;) {
            ssize_t n = recv(nl_, buf_, sizeof(buf_), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN && dump) {
                pollfd p = {nl_, POLLIN, 0};
                if (poll(&p, 1, 2000) == 1) continue;
                return true;
            }
            if (n < 0) return errno != ENOBUFS;
            for (nlmsghdr* h = (nlmsghdr*)buf_; NLMSG_OK(h, (unsigned)n); h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) dump = false;
                if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) Update(h);
            }
        }
    }

    void Update(nlmsghdr* h) {
        const ifinfomsg* ifi = (const ifinfomsg*)NLMSG_DATA(h);
        const unsigned index = (unsigned)ifi->ifi_index;
        char name[IFNAMSIZ] = {};
        uint8_t mac[6] = {};
        bool haveMac = false;
        int len = (int)IFLA_PAYLOAD(h);
        for (rtattr* rta = IFLA_RTA(ifi); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            if (rta->rta_type == IFLA_IFNAME) {
                std::snprintf(name, sizeof(name), "%.*s", (int)RTA_PAYLOAD(rta), (const char*)RTA_DATA(rta));
            } else if (rta->rta_type == IFLA_ADDRESS && RTA_PAYLOAD(rta) == 6) {
                std::memcpy(mac, RTA_DATA(rta), 6);
                haveMac = true;
            }
        }
        // One entry per index, and per name: a device made again under its name has a new index.
        if (name[0]) {
            table_.erase(std::remove_if(table_.begin(), table_.end(),
                                        [&](const Device& e) {
                                            return e.index != index && std::strncmp(e.name, name, IFNAMSIZ) == 0;
                                        }),
                         table_.end());
        }
        Device* d = nullptr;
        for (Device& e : table_) {
            if (e.index == index) d = &e;
        }
        if (h->nlmsg_type == RTM_DELLINK) {
            if (d) table_.erase(table_.begin() + (d - table_.data()));
            return;
        }
        if (!d) {
            table_.push_back(Device{});
            d = &table_.back();
            d->index = index;
            d->flags = ~(unsigned)ifi->ifi_flags;
        }
        if (name[0]) std::memcpy(d->name, name, sizeof(name));
        if (haveMac) std::memcpy(d->mac, mac, 6);
        if (d->flags != ifi->ifi_flags) {
            d->flags = ifi->ifi_flags;
            d->ethtoolRead = false;
        }
    }

    std::mutex mu_;
    int nl_ = -1, inet_ = -1, snmp_ = -1;
    dev_t nsDev_ = 0;
    ino_t nsIno_ = 0;
    std::vector<Device> table_;
    bool watching_ = false;
    pthread_t watcher_{};
    char watcherNs_[64] = {};
    IcmpCounters icmp_{};
    bool icmpRead_ = false;
    uint64_t generation_ = 0;  // counts the tables made anew
    alignas(nlmsghdr) char buf_[32768];
};

Devices& D() {
    static Devices* d = new Devices;
    return *d;
}

void DevicesNotified() {
    D().Notified();
}

void DevicesUpkeep() {
    D().Upkeep();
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

int Bind(int fd, const char* dev, uint32_t addr, uint16_t port, bool ours) {
    BindDevice(fd, dev);
    sockaddr_in sa = Sin(addr, port);
    if (bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0) {
        const int e = errno;
        std::string why;
        if (e == EADDRINUSE) {
            why = ours ? "already open in this program" : "in use by another program";
        } else if (e == EADDRNOTAVAIL) {
            why = dev && *dev ? std::string("not an address of device ") + dev : "not an address of any device";
        } else {
            why = std::strerror(e);
        }
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&addr);
        std::fprintf(stderr, "%s: cannot bind UDP port %u on %u.%u.%u.%u: %s\n", program_invocation_short_name,
                     (unsigned)ntohs(port), a[0], a[1], a[2], a[3], why.c_str());
        errno = e;
        return Fail();
    }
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
        case Option::SendBuffer:
        case Option::RecvBuffer: {
            int linuxBytes = value > (1 << 26) ? value : value * kBufferFactor;
            const bool send = opt == Option::SendBuffer;
            // Beyond the machine's limit where the program may.
            r = setsockopt(fd, SOL_SOCKET, send ? SO_SNDBUFFORCE : SO_RCVBUFFORCE, &linuxBytes, sizeof(linuxBytes));
            if (r != 0) r = setsockopt(fd, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, &linuxBytes, sizeof(linuxBytes));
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

void Watch(int fd, RxQueue* queue) {
    Watcher& w = W();
    // Linux keeps the time each datagram arrived from the first request on.
    timespec ts;
    ioctl(fd, SIOCGSTAMPNS, &ts);
    {
        std::lock_guard<std::mutex> lock(w.mu);
        w.queues[fd] = queue;
    }
    epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN | EPOLLET;
    ev.data.fd = fd;
    epoll_ctl(w.ep, EPOLL_CTL_ADD, fd, &ev);
}

void Unwatch(int fd) {
    Watcher& w = W();
    epoll_ctl(w.ep, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard<std::mutex> lock(w.mu);
    w.queues.erase(fd);
}

int Take(RxQueue* q, void* buf, size_t cap, uint32_t* addr, uint16_t* port) {
    HostScope hs;
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->held.empty()) return -NDK_EWOULDBLOCK;
    RxQueue::Datagram& d = q->held.front();
    const size_t n = d.data.size();
    std::memcpy(buf, d.data.data(), n < cap ? n : cap);
    *addr = d.addr;
    *port = d.port;
    q->bytes -= n;
    if (q->spare.size() < 16) q->spare.push_back(std::move(d.data));
    q->held.pop_front();
    q->count.store((uint32_t)q->held.size(), std::memory_order_release);
    return (int)n;
}

bool ArrivalsTaken() {
    Watcher& w = W();
    std::lock_guard<std::mutex> lock(w.mu);
    for (const auto& entry : w.queues) {
        pollfd p = {entry.first, POLLIN, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) return false;
    }
    return true;
}

void Rebind(int fd, const char* dev, uint32_t group, uint32_t local) {
    BindDevice(fd, dev);
    if (group == 0) return;
    ip_mreqn mreq;
    std::memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr.s_addr = group;
    mreq.imr_address.s_addr = local;
    mreq.imr_ifindex = (int)if_nametoindex(dev);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
}

bool IsLoopback(const char* dev) {
    return D().With(
        dev, [&](Devices::Device* d) { return d ? (d->flags & IFF_LOOPBACK) != 0 : std::strcmp(dev, "lo") == 0; });
}

unsigned DeviceIndex(const char* dev) {
    return D().With(dev, [](Devices::Device* d) { return d ? d->index : 0u; });
}

AddrResult AddAddress(const char* dev, uint32_t addr, uint32_t mask) {
    unsigned idx = if_nametoindex(dev);
    if (idx == 0) return AddrResult::Failed;
    uint32_t instance;
    Claim(&instance);  // the first time: what dead runs left in Linux's routing goes
    SweepAddresses(idx, dev, addr);
    // Held before it is added, so that no other run ever sees it unheld. One that cannot be held is
    // not added: the next run on the device would take it for a dead run's. Already there, it is
    // someone else's, as one found where the name could be held.
    if (!HoldAddress(dev, addr, mask)) {
        return AddressPresent(idx, addr, Prefix(mask)) ? AddrResult::Present : AddrResult::Failed;
    }
    NlRequest req = AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, idx, addr, mask);
    req.Attr(IFA_PROTO, &kOwnProtocol, 1);
    int e = req.Talk();
    if (e == 0) return AddrResult::Added;
    // A marked address whose name this process could hold: a dead run's, now this one's.
    if (e == EEXIST && OwnAddress(idx, addr, Prefix(mask), nullptr)) return AddrResult::PresentOwn;
    ReleaseAddress(dev, addr);  // also a name held since an earlier add: the address is not this run's
    if (e == EEXIST) return AddrResult::Present;
    if (e == EPERM || e == EACCES) return AddrResult::NotPermitted;
    return AddrResult::Failed;
}

bool RemoveAddress(const char* dev, uint32_t addr, uint32_t mask) {
    unsigned idx = if_nametoindex(dev);
    NlRequest del(0, 0, 0);
    const bool removed = idx != 0 && OwnAddress(idx, addr, Prefix(mask), &del) && del.Talk() == 0;
    ReleaseAddress(dev, addr);
    return removed;
}

bool AddRoutes(const char* dev, uint32_t addr, uint32_t mask, uint32_t gateway, unsigned interfaceIndex, Routes* made) {
    unsigned idx = if_nametoindex(dev);
    uint32_t instance;
    if (idx == 0 || gateway == 0 || !Claim(&instance)) return false;
    made->table = kTableBase + 4 * instance + (interfaceIndex & 3u);
    // Ahead of every other rule of the program's for the address: one that could not be taken away
    // (or a live instance's that holds the same address) must not decide where this one's traffic
    // goes.
    made->priority = kRulePriority;
    NlRequest dump(RTM_GETRULE, NLM_F_DUMP, sizeof(fib_rule_hdr));
    dump.Header<fib_rule_hdr>().family = AF_INET;
    dump.Talk([&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWRULE) return;
        const Rule r = ParseRule(h);
        if (r.protocol == kOwnProtocol && r.srcLen == 32 && r.src == addr && r.table != made->table &&
            r.priority <= made->priority) {
            made->priority = r.priority > 1 ? r.priority - 1 : 1;
        }
    });
    const int flags = NLM_F_CREATE | NLM_F_REPLACE;
    int e = RouteRequest(RTM_NEWROUTE, flags, idx, addr, mask, 0, made->table).Talk();
    if (e == 0) e = RouteRequest(RTM_NEWROUTE, flags, idx, addr, mask, gateway, made->table).Talk();
    if (e == 0) {
        e = RuleRequest(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, addr, made->table, made->priority).Talk();
        if (e == EEXIST) e = 0;  // the device came back; the rule stayed
    }
    if (e != 0) RemoveRoutes(dev, addr, mask, gateway, *made);
    return e == 0;
}

void RemoveRoutes(const char* dev, uint32_t addr, uint32_t mask, uint32_t gateway, const Routes& made) {
    RuleRequest(RTM_DELRULE, 0, addr, made.table, made.priority).Talk();
    unsigned idx = if_nametoindex(dev);
    if (idx == 0) return;  // the routes went with the device
    RouteRequest(RTM_DELROUTE, 0, idx, addr, mask, gateway, made.table).Talk();
    RouteRequest(RTM_DELROUTE, 0, idx, addr, mask, 0, made.table).Talk();
}

bool HardwareAddress(const char* dev, uint8_t mac[6]) {
    return D().With(dev, [&](Devices::Device* d) {
        bool any = false;
        for (int i = 0; d && i < 6; ++i) {
            mac[i] = d->mac[i];
            any |= mac[i] != 0;
        }
        return any;
    });
}

LinkState Link(const char* dev) {
    return D().With(dev, [](Devices::Device* d) {
        LinkState st = {false, false, 0, false};
        if (!d) return st;
        st.up = (d->flags & IFF_UP) && (d->flags & IFF_RUNNING);
        if (!st.up) return st;
        if (!d->ethtoolRead) D().ReadEthtool(d);
        st.known = d->link.known;
        st.speedMbps = d->link.speedMbps;
        st.fullDuplex = d->link.fullDuplex;
        return st;
    });
}

bool Counters(const char* dev, DeviceCounters* out) {
    FILE* f = std::fopen("/proc/net/dev", "re");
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

bool Icmp(IcmpCounters* out) {
    return D().Icmp(out);
}

void WatchDevices() {
    D().Watch();
}

}  // namespace host::stack::os
