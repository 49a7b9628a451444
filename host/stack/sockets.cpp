// The host stack's descriptor layer and UDP sockets. A socket is a Linux socket bound to its
// interface's device and address, plus one Linux socket per multicast group it joined; a host
// thread takes the datagrams off all of them into the socket's one queue, in the order they
// arrived, so a poll with nothing waiting costs no system call.
//
// A call runs its task at the stack's kernel priority (KernelCall) when it reaches Linux or may
// wait. The calls of a poll (share, no-wait receive, free, close of a shared reference) only read
// and change the stack's own memory: nothing else can run inside them, so the priority they would
// run at is never seen, and raising and lowering it (two interruption points, each a clock read)
// is left out; a gate's pass over its endpoints costs the host no more than the loop itself.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <ti/ndk/netmain.h>
#include <ti/sysbios/knl/Task.h>

#include "host/kernel.h"
#include "host/net.h"
#include "seam.h"
#include "stack_internal.h"

namespace host::stack {

namespace {

void (*gObserver)() = nullptr;

// A failure a test asked for: the call named `call` fails with `error` after `skip` successes.
struct Injection {
    const char* call = nullptr;
    int skip = 0;
    int error = 0;
};
Injection gInjection;

bool Injected(const char* call, int* error) {
    if (!gInjection.call || std::strcmp(gInjection.call, call) != 0) return false;
    if (gInjection.skip-- > 0) return false;
    *error = gInjection.error;
    gInjection.call = nullptr;
    return true;
}

struct Session {
    int error = 0;
};

struct Fd {
    int fd;
    uint32_t group;  // 0 for the socket itself
    uint32_t local;  // the interface address a group was joined on
};

struct Socket {
    int refs = 1;
    bool blocking = true;
    bool bound = false;
    uint32_t addr = 0;
    uint16_t port = 0;
    std::string dev;
    std::vector<Fd> fds;  // [0]: the socket itself; then one per joined group
    os::RxQueue queue;
};

constexpr size_t kPacketBytes = 65536;
constexpr int kNumPackets = 192;
struct Packet {
    std::vector<uint8_t> data;
    bool inUse = false;
};

// Sessions (a few: one per task that uses sockets) and sockets (sorted) are looked up on every
// call: flat tables, searched without chasing nodes.
struct Layer {
    std::vector<std::pair<HANDLE, Session>> sessions;
    std::vector<Socket*> sockets;
    Packet packets[kNumPackets];
    int packetsInUse = 0;
};

Layer& L() {
    static Layer* l = new Layer;
    return *l;
}

Session* FindSession(HANDLE task) {
    for (auto& s : L().sessions) {
        if (s.first == task) return &s.second;
    }
    return nullptr;
}

Session* MySession() {
    HANDLE self = TaskSelf();
    return self ? FindSession(self) : nullptr;
}

// Records the error in the caller's session and gives the call's failure result.
int Err(Session* s, int error) {
    if (s) s->error = error;
    return -1;
}

Socket* Live(SOCKET h) {
    Socket* s = static_cast<Socket*>(h);
    const std::vector<Socket*>& all = L().sockets;
    return std::binary_search(all.begin(), all.end(), s) ? s : nullptr;
}

void Destroy(Socket* s) {
    HostScope hs;
    for (Fd& f : s->fds) {
        os::Unwatch(f.fd);
        os::Close(f.fd);
    }
    std::vector<Socket*>& all = L().sockets;
    all.erase(std::lower_bound(all.begin(), all.end(), s));
    delete s;
}

}  // namespace

KernelCall::KernelCall() : task(ti_sysbios_knl_Task_self__E()), own(0) {
    if (task) {
        own = ti_sysbios_knl_Task_getPri__E(task);
        int kern = (int)_oscfg.TaskPriKern;
        if (kern > 15) kern = 15;
        if (kern != own) ti_sysbios_knl_Task_setPri__E(task, kern);
    }
    if (gObserver) gObserver();
}

KernelCall::~KernelCall() {
    if (task && ti_sysbios_knl_Task_getPri__E(task) != own) ti_sysbios_knl_Task_setPri__E(task, own);
}

void KernelCall::SleepTick() {
    if (!task) return;
    int kern = ti_sysbios_knl_Task_setPri__E(task, own);
    ti_sysbios_knl_Task_sleep__E(1);
    ti_sysbios_knl_Task_setPri__E(task, kern);
}

void RebindSockets(const std::string& dev) {
    for (Socket* s : L().sockets) {
        if (s->dev != dev) continue;
        for (const Fd& f : s->fds) os::Rebind(f.fd, dev.c_str(), f.group, f.local);
    }
}

}  // namespace host::stack

using namespace host::stack;

namespace host::net {

int PacketsInUse() {
    return L().packetsInUse;
}

void SetCallObserver(void (*fn)()) {
    gObserver = fn;
}

void InjectFailure(const char* call, int skip, int error) {
    gInjection.call = call;
    gInjection.skip = skip;
    gInjection.error = error;
}

}  // namespace host::net

HANDLE TaskSelf() {
    return ti_sysbios_knl_Task_self__E();
}

int fdOpenSession(HANDLE hTask) {
    KernelCall call;
    if (!hTask) return 0;
    host::HostScope hs;
    if (!FindSession(hTask)) L().sessions.emplace_back(hTask, Session{});
    return 1;
}

void fdCloseSession(HANDLE hTask) {
    KernelCall call;
    host::HostScope hs;
    auto& all = L().sessions;
    all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& s) { return s.first == hTask; }), all.end());
}

int fdError() {
    Session* s = MySession();
    return s ? s->error : 0;
}

int fdShare(SOCKET h) {
    Session* ses = MySession();
    Socket* s = Live(h);
    if (!ses || !s) return Err(ses, NDK_EBADF);
    s->refs++;
    return 0;
}

int fdClose(SOCKET h) {
    Session* ses = MySession();
    Socket* s = Live(h);
    if (!ses || !s) return Err(ses, NDK_EBADF);
    if (s->refs > 1) {
        s->refs--;
        return 0;
    }
    KernelCall call;  // the last reference: the Linux sockets are closed
    s->refs = 0;
    Destroy(s);
    return 0;
}

SOCKET NDK_socket(int domain, int type, int protocol) {
    KernelCall call;
    Session* ses = MySession();
    if (!ses) return INVALID_SOCKET;
    int injected;
    if (Injected("socket", &injected)) return Err(ses, injected), INVALID_SOCKET;
    if (domain != AF_INET_NDK) return Err(ses, NDK_EAFNOSUPPORT), INVALID_SOCKET;
    if (type != SOCK_DGRAM_NDK || (protocol != 0 && protocol != IPPROTO_UDP_NDK)) {
        return Err(ses, NDK_EPROTONOSUPPORT), INVALID_SOCKET;
    }
    int fd = os::UdpSocket();
    if (fd < 0) return Err(ses, -fd), INVALID_SOCKET;
    host::HostScope hs;
    Socket* s = new Socket;
    s->fds.push_back(Fd{fd, 0, 0});
    os::Watch(fd, &s->queue);
    std::vector<Socket*>& all = L().sockets;
    all.insert(std::upper_bound(all.begin(), all.end(), s), s);
    return s;
}

int NDK_bind(SOCKET h, ndk_sockaddr_in* addr, int len) {
    KernelCall call;
    Session* ses = MySession();
    Socket* s = Live(h);
    if (!ses || !s) return Err(ses, NDK_EBADF);
    int injected;
    if (Injected("bind", &injected)) return Err(ses, injected);
    if (!addr || len < (int)sizeof(ndk_sockaddr_in)) return Err(ses, NDK_EINVAL);
    if (addr->sin_family != AF_INET_NDK) return Err(ses, NDK_EAFNOSUPPORT);
    if (s->bound) return Err(ses, NDK_EINVAL);
    const Interface* itf = InterfaceForAddress(addr->sin_addr.s_addr);
    std::string dev = itf ? itf->dev : "";
    bool ours = false;
    for (const Socket* other : L().sockets) {
        ours |= other->bound && other->port == addr->sin_port &&
                (other->addr == addr->sin_addr.s_addr || other->addr == 0 || addr->sin_addr.s_addr == 0);
    }
    int r = os::Bind(s->fds[0].fd, dev.c_str(), addr->sin_addr.s_addr, addr->sin_port, ours);
    if (r < 0) return Err(ses, -r);
    host::HostScope hs;
    s->bound = true;
    s->addr = addr->sin_addr.s_addr;
    s->port = addr->sin_port;
    s->dev = dev;
    return 0;
}

int NDK_setsockopt(SOCKET h, int level, int op, void* value, int len) {
    KernelCall call;
    Session* ses = MySession();
    Socket* s = Live(h);
    if (!ses || !s) return Err(ses, NDK_EBADF);
    int injected;
    if (Injected("setsockopt", &injected)) return Err(ses, injected);
    os::Option opt = os::TranslateOption(level, op);
    if (opt == os::Option::AddMembership) {
        if (!value || len < (int)sizeof(ndk_ip_mreq)) return Err(ses, NDK_EINVAL);
        ndk_ip_mreq m;
        std::memcpy(&m, value, sizeof(m));
        const uint8_t first = (uint8_t)(m.imr_multiaddr.s_addr & 0xFF);
        if (first < 224 || first > 239) return Err(ses, NDK_EINVAL);
        for (size_t i = 1; i < s->fds.size(); ++i) {
            if (s->fds[i].group == m.imr_multiaddr.s_addr) return Err(ses, NDK_EADDRINUSE);
        }
        const Interface* itf = InterfaceForAddress(m.imr_interface.s_addr);
        std::string dev = itf ? itf->dev : s->dev;
        int fd = os::GroupSocket(dev.c_str(), m.imr_multiaddr.s_addr, m.imr_interface.s_addr, s->port);
        if (fd < 0) return Err(ses, -fd);
        host::HostScope hs;
        s->fds.push_back(Fd{fd, m.imr_multiaddr.s_addr, m.imr_interface.s_addr});
        os::Watch(fd, &s->queue);
        return 0;
    }
    if (opt == os::Option::Unknown) return Err(ses, NDK_ENOPROTOOPT);
    if (!value || len < 4) return Err(ses, NDK_EINVAL);
    int v;
    std::memcpy(&v, value, 4);
    if (opt == os::Option::Blocking) {
        s->blocking = v != 0;
        return 0;
    }
    int r = os::SetOption(s->fds[0].fd, opt, v);
    if (r < 0) return Err(ses, -r);
    if (opt == os::Option::RecvBuffer) {
        std::lock_guard<std::mutex> lock(s->queue.mu);
        s->queue.budget = (size_t)(v < 0 ? 0 : v);
    }
    return 0;
}

int NDK_sendto(SOCKET h, void* buf, int len, int flags, ndk_sockaddr_in* to, int tolen) {
    KernelCall call;
    (void)flags;
    Session* ses = MySession();
    Socket* s = Live(h);
    if (!ses || !s) return Err(ses, NDK_EBADF);
    if (!to || tolen < (int)sizeof(ndk_sockaddr_in) || len < 0 || (len > 0 && !buf)) return Err(ses, NDK_EINVAL);
    // Neither address nor port 0 is a destination.
    if (to->sin_addr.s_addr == 0 || to->sin_port == 0) return Err(ses, NDK_EINVAL);
    if (len > 65507) return Err(ses, NDK_EMSGSIZE);
    if (!HasRoute(InterfaceForAddress(s->addr), to->sin_addr.s_addr)) {
        ips.Localnoroute++;
        return Err(ses, NDK_EHOSTUNREACH);
    }
    int r = os::SendTo(s->fds[0].fd, buf, (size_t)len, to->sin_addr.s_addr, to->sin_port);
    if (r < 0) {
        udps.SndNoPacket += r == -NDK_ENOBUFS;
        return Err(ses, -r);
    }
    udps.SndTotal++;
    ips.Localout++;
    return r;
}

int NDK_recvncfrom(SOCKET h, void** ppBuf, int flags, ndk_sockaddr_in* from, int* fromlen, HANDLE* phBuf) {
    Session* ses = MySession();
    Socket* s = Live(h);
    if (!ses || !s) return Err(ses, NDK_EBADF);
    if (!ppBuf || !phBuf) return Err(ses, NDK_EINVAL);
    Layer& l = L();
    Packet* pkt = nullptr;
    for (Packet& p : l.packets) {
        if (!p.inUse) {
            pkt = &p;
            break;
        }
    }
    if (!pkt) return Err(ses, NDK_ENOBUFS);
    if (pkt->data.empty()) {
        host::HostScope hs;
        pkt->data.resize(kPacketBytes);
    }
    // Datagrams the socket's buffer had no room for, as the stack counts them.
    if (s->queue.dropped.load(std::memory_order_relaxed) != 0) {
        const uint32_t dropped = s->queue.dropped.exchange(0);
        ips.Total += dropped;
        ips.Delivered += dropped;
        udps.RcvTotal += dropped;
        udps.RcvFull += dropped;
    }
    // A blocking receive runs at the kernel priority from here on and lets others run while it
    // waits.
    std::optional<KernelCall> call;
    if (s->queue.count.load(std::memory_order_acquire) == 0) {
        if (!s->blocking || (flags & MSG_DONTWAIT_NDK)) return Err(ses, NDK_EWOULDBLOCK);
        call.emplace();
        while (s->queue.count.load(std::memory_order_acquire) == 0) call->SleepTick();
    }
    uint32_t addr = 0;
    uint16_t port = 0;
    int n = os::Take(&s->queue, pkt->data.data(), kPacketBytes, &addr, &port);
    if (n < 0) return Err(ses, -n);
    if (n > (int)kPacketBytes) n = (int)kPacketBytes;
    pkt->inUse = true;
    l.packetsInUse++;
    ips.Total++;
    ips.Delivered++;
    udps.RcvTotal++;
    if (from && fromlen && *fromlen >= (int)sizeof(ndk_sockaddr_in)) {
        std::memset(from, 0, sizeof(*from));
        from->sin_len = sizeof(ndk_sockaddr_in);
        from->sin_family = AF_INET_NDK;
        from->sin_port = port;
        from->sin_addr.s_addr = addr;
        *fromlen = sizeof(ndk_sockaddr_in);
    }
    *ppBuf = pkt->data.data();
    *phBuf = pkt;
    return n;
}

void NDK_recvncfree(HANDLE hBuf) {
    Packet* p = static_cast<Packet*>(hBuf);
    Layer& l = L();
    if (p < l.packets || p >= l.packets + kNumPackets || !p->inUse) return;
    p->inUse = false;
    l.packetsInUse--;
}
