// The host stack's interfaces: the ones the driver registered, the addresses and routes the stack
// put on their Linux devices (and takes away at exit), the interface queries and address texts.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <ti/ndk/netmain.h>

#include "host/kernel.h"
#include "host/net.h"
#include "seam.h"
#include "stack_internal.h"

namespace host::stack {

namespace {

// Addresses and routes the stack put into Linux, taken away at exit: fixed tables, so that a
// signal handler or the program's signal thread may walk them. A record is complete before its
// `used` is set, and another thread that sees `used` set sees the record whole. Made at compile
// time (every member has its initial value), as that thread may start before the program's
// static initialisers run.
struct Added {
    char dev[32] = {};
    uint32_t addr = 0, mask = 0;
    std::atomic<bool> used{false};
};
Added gAdded[8];
struct Routed {
    char dev[32] = {};
    uint32_t addr = 0, mask = 0, gateway = 0;
    os::Routes routes = {};
    std::atomic<bool> used{false};
};
Routed gRouted[2];  // by interface

}  // namespace

void ForgetAdded(const std::string& dev, uint32_t addr) {
    for (Added& a : gAdded) {
        if (a.used && a.addr == addr && dev == a.dev) a.used = false;
    }
}

namespace {

void RecordAdded(const std::string& dev, uint32_t addr, uint32_t mask) {
    ForgetAdded(dev, addr);
    for (Added& a : gAdded) {
        if (!a.used) {
            std::snprintf(a.dev, sizeof(a.dev), "%s", dev.c_str());
            a.addr = addr;
            a.mask = mask;
            a.used = true;
            return;
        }
    }
}

}  // namespace

// Puts an address entry's address on its interface's device; true when the program is the one
// to take it away again (it added it now, or a run before that did not live to take it away).
bool PutAddress(const Interface& itf, uint32_t addr, uint32_t mask, bool* failed) {
    *failed = false;
    switch (os::AddAddress(itf.dev.c_str(), addr, mask)) {
        case os::AddrResult::Added:
        case os::AddrResult::PresentOwn: RecordAdded(itf.dev, addr, mask); return true;
        case os::AddrResult::Present:
        case os::AddrResult::NotPermitted: break;  // the address must be on the device already
        case os::AddrResult::Failed: *failed = true; break;
    }
    // Not the program's (any more): a device made again may come with another's address on it,
    // which stays at the end.
    ForgetAdded(itf.dev, addr);
    return false;
}

void DropRoutes(Interface* itf) {
    if (!itf->routed) return;
    itf->routed = false;
    Routed& r = gRouted[itf->index - 1];
    if (!r.used.exchange(false)) return;  // taken by the end of the run meanwhile
    os::RemoveRoutes(r.dev, r.addr, r.mask, r.gateway, r.routes);
}

// Where the program administers the device, what leaves the interface's address for another
// subnet goes through its gateway; elsewhere such a send fails (HasRoute).
void InstallRoutes(Interface* itf) {
    DropRoutes(itf);
    if (itf->addr == 0 || itf->gateway == 0 || os::IsLoopback(itf->dev.c_str())) return;
    os::Routes routes;
    if (!os::AddRoutes(itf->dev.c_str(), itf->addr, itf->mask, itf->gateway, itf->index, &routes)) return;
    Routed& r = gRouted[itf->index - 1];
    std::snprintf(r.dev, sizeof(r.dev), "%s", itf->dev.c_str());
    r.addr = itf->addr;
    r.mask = itf->mask;
    r.gateway = itf->gateway;
    r.routes = routes;
    r.used = true;
    itf->routed = true;
}

Interface* AddInterface(int ethIndex) {
    Stack& s = S();
    if (s.numIfs >= 2 || ethIndex < 0 || ethIndex > 1) return nullptr;
    Interface& itf = s.ifs[s.numIfs];
    itf.index = (uint32_t)s.numIfs + 1;
    std::snprintf(itf.name, sizeof(itf.name), "eth%d", ethIndex);
    {
        host::HostScope hs;
        itf.dev = s.devs[ethIndex];
    }
    itf.mtu = 1500;
    itf.addr = itf.mask = itf.gateway = 0;
    itf.routed = false;
    itf.devIndex = 0;
    s.numIfs++;
    return &itf;
}

Interface* InterfaceByIndex(uint32_t index) {
    Stack& s = S();
    for (int i = 0; i < s.numIfs; ++i) {
        if (s.ifs[i].index == index) return &s.ifs[i];
    }
    return nullptr;
}

bool HasRoute(const Interface* itf, IPN dest) {
    if (!itf || itf->addr == 0) return true;  // no interface of the stack's: Linux decides
    const uint8_t first = (uint8_t)(dest & 0xFF);
    if (dest == 0xFFFFFFFFu || (first >= 224 && first <= 239)) return true;
    return ((dest ^ itf->addr) & itf->mask) == 0 || itf->routed;
}

const Interface* InterfaceForAddress(IPN addr) {
    Stack& s = S();
    if (!s.cfg || addr == 0) return nullptr;
    for (Entry* e : s.cfg->entries) {
        if (e->tag != CFGTAG_IPNET || !e->applied) continue;
        CI_IPNET net;
        std::memcpy(&net, e->data.data(), sizeof(net));
        if (net.IPAddr == addr) return InterfaceByIndex(e->item);
    }
    return nullptr;
}

}  // namespace host::stack

using namespace host::stack;

namespace host::net {

void RemoveAddedAddresses() {
    // Each record is taken by exactly one of this and the board thread's own removal.
    for (Routed& r : gRouted) {
        if (!r.used.exchange(false)) continue;
        os::RemoveRoutes(r.dev, r.addr, r.mask, r.gateway, r.routes);
    }
    for (Added& a : gAdded) {
        if (!a.used.exchange(false)) continue;
        os::RemoveAddress(a.dev, a.addr, a.mask);
    }
}

}  // namespace host::net

// ---- interfaces ----

int NIMUIoctl(unsigned int cmd, NIMU_IF_REQ* ifreq, void* pBuf, unsigned int size) {
    KernelCall call;
    Stack& s = S();
    if (!pBuf) return -1;
    switch (cmd) {
        case NIMU_GET_NUM_NIMU_OBJ: {
            if (size < 2) return -1;
            uint16_t n = (uint16_t)s.numIfs;
            std::memcpy(pBuf, &n, 2);
            return 0;
        }
        case NIMU_GET_ALL_INDEX: {
            if (size < 2u * (unsigned)s.numIfs) return -1;
            for (int i = 0; i < s.numIfs; ++i) {
                uint16_t idx = (uint16_t)s.ifs[i].index;
                std::memcpy(static_cast<uint8_t*>(pBuf) + 2 * i, &idx, 2);
            }
            return 0;
        }
        case NIMU_GET_DEVICE_MTU:
        case NIMU_GET_DEVICE_NAME: {
            if (!ifreq) return -1;
            Interface* itf = nullptr;
            if (ifreq->name[0] != '\0') {
                for (int i = 0; i < s.numIfs; ++i) {
                    if (std::strncmp(s.ifs[i].name, ifreq->name, MAX_INTERFACE_NAME_LEN) == 0) itf = &s.ifs[i];
                }
            } else {
                itf = InterfaceByIndex(ifreq->index);
            }
            if (!itf) return -1;
            if (cmd == NIMU_GET_DEVICE_MTU) {
                if (size < 2) return -1;
                std::memcpy(pBuf, &itf->mtu, 2);
                return 0;
            }
            size_t len = std::strlen(itf->name);
            if (size < MAX_INTERFACE_NAME_LEN || size < len + 1) return -1;
            std::memcpy(pBuf, itf->name, len + 1);
            return 0;
        }
        default: return -1;
    }
}

// ---- addresses ----

const char* inet_ntop(int af, const void* src, char* dst, int size) {
    if (af != AF_INET_NDK || !src || !dst) return nullptr;
    const uint8_t* b = static_cast<const uint8_t*>(src);
    char text[16];
    int n = std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    if (n + 1 > size) return nullptr;
    std::memcpy(dst, text, (size_t)n + 1);
    return dst;
}

IPN inet_addr(const char* text) {
    uint8_t b[4];
    const char* p = text;
    if (!p) return 0xFFFFFFFFu;
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9') return 0xFFFFFFFFu;
        unsigned v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (unsigned)(*p++ - '0');
            if (v > 255) return 0xFFFFFFFFu;
        }
        b[i] = (uint8_t)v;
        if (i < 3 && *p++ != '.') return 0xFFFFFFFFu;
    }
    if (*p != '\0') return 0xFFFFFFFFu;
    IPN a;
    std::memcpy(&a, b, 4);
    return a;
}
