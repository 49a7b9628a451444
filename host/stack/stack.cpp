// The host's network stack: system start, configuration with its running entries, interfaces,
// the memory manager, address texts and counters. Sockets are in sockets.cpp, the Linux side in
// seam_linux.cpp.
#include <cstdio>
#include <cstring>
#include <vector>

#include <ti/drv/emac/emac_drv.h>
#include <ti/ndk/netmain.h>
#include <ti/sysbios/knl/Semaphore.h>
#include <ti/sysbios/knl/Task.h>

#include "host/kernel.h"
#include "host/net.h"
#include "seam.h"
#include "stack_internal.h"

// Entries with tag CFGTAG_OS overwrite these words: item n replaces the nth 32-bit word of the
// structure.
OSENVCFG _oscfg = {1, 3, 3, 5, 7, 9, 3072, 4096, 5120, 2048};
IPSTATS ips;
UDPSTATS udps;
uint32_t _ICMPIn[ICMP_MAXTYPE + 1];
uint32_t _ICMPOut[ICMP_MAXTYPE + 1];
uint32_t _ICMPInErrors;
uint32_t _ICMPOutErrors;

namespace host::stack {

namespace {

// The stack's configurations and their entries. An entry holds one reference for its configuration
// and one for each handle given out, and is deleted when the count reaches zero.
struct Entry;
struct Cfg {
    std::vector<Entry*> entries;
};
struct Entry {
    Cfg* cfg;
    unsigned tag, item;
    std::vector<uint8_t> data;
    int refs;
    bool applied;
    bool addedToLinux;
};

// The one state of the stack. ifs holds at most two interfaces, in registration order. devs names
// the Linux device for eth0 and eth1 and starts as "lo" for both.
struct Stack {
    bool open = false;
    int schedPri = 8;
    bool running = false;
    Cfg* cfg = nullptr;  // the running configuration
    NC_IPADDR_HOOK ipHook = nullptr;
    Interface ifs[2];
    int numIfs = 0;
    ti_sysbios_knl_Semaphore_Handle stop = nullptr;
    int stopResult = 0;
    // Tests.
    bool injectAdd = false;
    int injectAddResult = 0;
    int injectRemoveCount = 0;
    int injectRemoveResult = 0;
    std::string devs[2] = {"lo", "lo"};
};

// The state is made on first use and never deleted, so it is still there for any code that runs
// late, at exit.
Stack& S() {
    static Stack* s = new Stack;
    return *s;
}

// Addresses and routes the stack put into Linux, taken away at exit: fixed tables, so that a
// signal handler may walk them.
struct Added {
    char dev[32];
    uint32_t addr, mask;
    volatile bool used;
};
// Eight slots. When all are in use, RecordAdded keeps no record, and RemoveAddedAddresses will not
// take that address away.
Added gAdded[8];
struct Routed {
    char dev[32];
    uint32_t addr, mask, gateway, table;
    volatile bool used;
};
// Slot n-1 belongs to the interface with index n, so the interface indexes 1 and 2 use slots 0 and
// 1.
Routed gRouted[2];  // by interface

void ForgetAdded(const std::string& dev, uint32_t addr) {
    for (Added& a : gAdded) {
        // Clears every matching slot, so a record that appears twice is dropped as well.
        if (a.used && a.addr == addr && dev == a.dev) a.used = false;
    }
}

void RecordAdded(const std::string& dev, uint32_t addr, uint32_t mask) {
    // Forgetting first keeps one record per device and address when the same address is put on the
    // device again.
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

// Puts an address entry's address on its interface's device; true when the program is the one
// to take it away again (it added it now, or a run before that did not live to take it away).
bool PutAddress(const Interface& itf, uint32_t addr, uint32_t mask, bool* failed) {
    *failed = false;
    // Added and PresentOwn are recorded for removal at exit. Present and NotPermitted leave the
    // address alone. Failed is reported through *failed.
    switch (os::AddAddress(itf.dev.c_str(), addr, mask)) {
        case os::AddrResult::Added:
        case os::AddrResult::PresentOwn: RecordAdded(itf.dev, addr, mask); return true;
        case os::AddrResult::Present:
        case os::AddrResult::NotPermitted: return false;  // the address must be on the device already
        case os::AddrResult::Failed: *failed = true; return false;
    }
    return false;
}

void DropRoutes(Interface* itf) {
    // The routed flag guards this, so calling it twice removes the routes only once.
    if (!itf->routed) return;
    itf->routed = false;
    Routed& r = gRouted[itf->index - 1];
    if (!r.used) return;
    r.used = false;
    os::RemoveRoutes(r.dev, r.addr, r.mask, r.gateway, r.table);
}

// Where the program administers the device, what leaves the interface's address for another
// subnet goes through its gateway; elsewhere such a send fails (HasRoute).
void InstallRoutes(Interface* itf) {
    // Dropping first lets a new gateway or address replace the old routes. When nothing is
    // installed, the interface is left with routed false.
    DropRoutes(itf);
    if (itf->addr == 0 || itf->gateway == 0 || os::IsLoopback(itf->dev.c_str())) return;
    const uint32_t table = os::RouteTable(itf->index);
    // If Linux refuses the routes, routed stays false, and HasRoute then refuses destinations
    // outside the subnet.
    if (!os::AddRoutes(itf->dev.c_str(), itf->addr, itf->mask, itf->gateway, table)) return;
    Routed& r = gRouted[itf->index - 1];
    std::snprintf(r.dev, sizeof(r.dev), "%s", itf->dev.c_str());
    r.addr = itf->addr;
    r.mask = itf->mask;
    r.gateway = itf->gateway;
    r.table = table;
    r.used = true;
    itf->routed = true;
}

int ApplyEntry(Entry* e) {
    Stack& s = S();
    switch (e->tag) {
        case CFGTAG_OS: {
            uint32_t v = 0;
            // The item must lie from 1 to sizeof(OSENVCFG)/4 and the data must hold at least four
            // bytes. For example, item 3 copies the first four data bytes into word index 2. Other
            // input returns -101 and leaves the entry unapplied.
            if (e->item < 1 || e->item > sizeof(OSENVCFG) / 4 || e->data.size() < 4) return -101;
            std::memcpy(&v, e->data.data(), 4);
            reinterpret_cast<uint32_t*>(&_oscfg)[e->item - 1] = v;
            break;
        }
        case CFGTAG_IPNET: {
            Interface* itf = InterfaceByIndex(e->item);
            if (!itf || e->data.size() < sizeof(CI_IPNET)) return -101;
            CI_IPNET net;
            std::memcpy(&net, e->data.data(), sizeof(net));
            // A loopback device gets no address in Linux, but the interface still takes the
            // address below, so routing checks and InterfaceForAddress work on it.
            if (net.IPAddr != 0 && !os::IsLoopback(itf->dev.c_str())) {
                bool failed;
                e->addedToLinux = PutAddress(*itf, net.IPAddr, net.IPMask, &failed);
                // A failed add returns -102 before the entry is marked applied, so UndoEntry will
                // skip it.
                if (failed) return -102;
                itf->devIndex = os::DeviceIndex(itf->dev.c_str());
            }
            e->applied = true;
            if (net.IPAddr != 0) {
                itf->addr = net.IPAddr;
                itf->mask = net.IPMask;
                InstallRoutes(itf);
            }
            // The hook's third argument is 1 when the address is added and 0 when it is removed
            // (see UndoEntry).
            if (s.ipHook) s.ipHook(net.IPAddr, e->item, 1);
            return 0;
        }
        case CFGTAG_ROUTE: {
            Interface* itf = InterfaceByIndex(e->item);
            CI_ROUTE rt;
            if (itf && e->data.size() >= sizeof(rt)) {
                std::memcpy(&rt, e->data.data(), sizeof(rt));
                // Only the default route, with destination and mask both zero, becomes the
                // interface's gateway. Any other route is kept and marked applied, but does
                // nothing.
                if (rt.IPDestAddr == 0 && rt.IPDestMask == 0) {  // the default route
                    itf->gateway = rt.IPGateAddr;
                    InstallRoutes(itf);
                }
            }
            break;
        }
        default:  // system information is kept, not acted on
            break;
    }
    e->applied = true;
    return 0;
}

void UndoEntry(Entry* e) {
    Stack& s = S();
    // Only entries that were applied are undone, so undoing twice, or undoing an entry that failed
    // to apply, does nothing.
    if (!e->applied) return;
    e->applied = false;
    Interface* itf = InterfaceByIndex(e->item);
    if (e->tag == CFGTAG_ROUTE) {
        CI_ROUTE rt;
        if (!itf || e->data.size() < sizeof(rt)) return;
        std::memcpy(&rt, e->data.data(), sizeof(rt));
        // The routes are dropped only while the gateway is still this entry's. If a later route
        // entry has replaced it, that entry's gateway stays.
        if (rt.IPDestAddr == 0 && rt.IPDestMask == 0 && itf->gateway == rt.IPGateAddr) {
            DropRoutes(itf);
            itf->gateway = 0;
        }
        return;
    }
    if (e->tag != CFGTAG_IPNET) return;
    CI_IPNET net;
    std::memcpy(&net, e->data.data(), sizeof(net));
    // The interface is cleared only if it still holds this entry's address. The Linux address is
    // still removed below when this entry put it there.
    if (itf && net.IPAddr != 0 && itf->addr == net.IPAddr) {
        DropRoutes(itf);
        itf->addr = itf->mask = 0;
        itf->devIndex = 0;
    }
    if (e->addedToLinux) {
        std::string dev = itf ? itf->dev : "";
        os::RemoveAddress(dev.c_str(), net.IPAddr, net.IPMask);
        e->addedToLinux = false;
        ForgetAdded(dev, net.IPAddr);
    }
    if (s.ipHook) s.ipHook(net.IPAddr, e->item, 0);
}

// The delete runs inside a HostScope, like every new and delete of a configuration or entry in
// this file.
void Release(Entry* e) {
    if (--e->refs <= 0) {
        host::HostScope hs;
        delete e;
    }
}

void Detach(Entry* e) {
    auto& v = e->cfg->entries;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == e) {
            host::HostScope hs;
            // The entry leaves its configuration's list. A handle a caller still holds keeps the
            // entry alive, now with cfg null.
            v.erase(v.begin() + (long)i);
            break;
        }
    }
    e->cfg = nullptr;
    Release(e);  // the configuration's own reference
}

Cfg* Resolve(HANDLE h) {
    // A null handle stands for the running configuration. With none running, the result is null
    // and callers return -1.
    return h ? static_cast<Cfg*>(h) : S().cfg;
}

bool Live(Cfg* c) {
    return c != nullptr;
}

}  // namespace

Interface* AddInterface(int ethIndex) {
    Stack& s = S();
    // At most two interfaces can be added, and only for eth0 or eth1. Any other request returns
    // null.
    if (s.numIfs >= 2 || ethIndex < 0 || ethIndex > 1) return nullptr;
    Interface& itf = s.ifs[s.numIfs];
    // Indexes count from 1 in the order of adding. NC_NetStart resets numIfs to zero, so each
    // start numbers the interfaces anew.
    itf.index = (uint32_t)s.numIfs + 1;
    std::snprintf(itf.name, sizeof(itf.name), "eth%d", ethIndex);
    {
        host::HostScope hs;
        // The device named by SetDevice at this moment is copied. Later changes to it affect only
        // interfaces added after.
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
    // The broadcast address and the multicast range 224 to 239, tested on the low byte as the
    // first octet, always have a way out.
    if (dest == 0xFFFFFFFFu || (first >= 224 && first <= 239)) return true;
    return ((dest ^ itf->addr) & itf->mask) == 0 || itf->routed;
}

const Interface* InterfaceForAddress(IPN addr) {
    Stack& s = S();
    if (!s.cfg || addr == 0) return nullptr;
    for (Entry* e : s.cfg->entries) {
        // Only applied address entries of the running configuration count. The first entry that
        // matches decides the interface.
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

void SetDevice(int ethIndex, const std::string& dev) {
    // Indexes other than 0 and 1 are ignored.
    if (ethIndex >= 0 && ethIndex <= 1) S().devs[ethIndex] = dev;
}

std::string Device(int ethIndex) {
    return ethIndex >= 0 && ethIndex <= 1 ? S().devs[ethIndex] : "";
}

// Each slot is marked unused before its removal, so running this again, or alongside other code,
// removes nothing twice. Routes are removed before addresses.
void RemoveAddedAddresses() {
    for (Routed& r : gRouted) {
        if (!r.used) continue;
        r.used = false;
        os::RemoveRoutes(r.dev, r.addr, r.mask, r.gateway, r.table);
    }
    for (Added& a : gAdded) {
        if (!a.used) continue;
        a.used = false;
        os::RemoveAddress(a.dev, a.addr, a.mask);
    }
}

void InjectAddressResult(int result) {
    // This is one-shot. The next CfgAddEntry of an address entry into the running configuration
    // uses this result in place of the real outcome.
    S().injectAdd = true;
    S().injectAddResult = result;
}

void InjectRemoveResult(int result, int count) {
    // The next `count` calls to CfgRemoveEntry return `result` without removing anything.
    S().injectRemoveResult = result;
    S().injectRemoveCount = count;
}

void StopStack(int result) {
    Stack& s = S();
    s.stopResult = result;
    // Before the first NC_NetStart there is no semaphore, and the call only records the result.
    if (s.stop) ti_sysbios_knl_Semaphore_post__E(s.stop);
}

int NumInterfaces() {
    return S().numIfs;
}

bool ArrivalsNoticed() {
    return os::ArrivalsTaken();
}

}  // namespace host::net

// ---- system ----

int NC_SystemOpen(int Priority, int OpMode) {
    Stack& s = S();
    // The system opens only once until NC_SystemClose. The priority must lie from 1 to 15, and the
    // only mode allowed is NC_PRIORITY_INTERRUPT.
    if (s.open || Priority < 1 || Priority > 15 || OpMode != NC_PRIORITY_INTERRUPT) return -1;
    s.open = true;
    s.schedPri = Priority;
    return 0;
}

void NC_SystemClose() {
    S().open = false;
}

namespace {

void RefreshIcmp(const os::IcmpCounters& base) {
    os::IcmpCounters now;
    if (!os::Icmp(&now)) return;
    // Each counter is the difference from the value at start, cast to 32 bits, so a counter that
    // wraps still gives the right difference.
    _ICMPInErrors = (uint32_t)(now.inErrors - base.inErrors);
    _ICMPOutErrors = (uint32_t)(now.outErrors - base.outErrors);
    for (int t = 0; t <= ICMP_MAXTYPE; ++t) {
        _ICMPIn[t] = (uint32_t)(now.in[t] - base.in[t]);
        _ICMPOut[t] = (uint32_t)(now.out[t] - base.out[t]);
    }
}

// The interface keeps its address across a loss of its device: a device deleted and made again
// under the same name gets the address and the routes back, and the sockets on it are bound to it
// again.
void KeepAddress(Interface* itf) {
    if (itf->addr == 0 || os::IsLoopback(itf->dev.c_str())) return;
    const unsigned now = os::DeviceIndex(itf->dev.c_str());
    // An unchanged device index means the device is still the same one.
    if (now == itf->devIndex) return;
    itf->devIndex = now;
    // Index 0 means the device is gone. Recording 0 makes the device's return show up as a change
    // on a later tick.
    if (now == 0) return;  // gone: wait for it
    // This reads the running configuration, so it must only run while NC_NetStart's loop holds
    // one.
    for (Entry* e : S().cfg->entries) {
        if (e->tag != CFGTAG_IPNET || !e->applied || e->item != itf->index) continue;
        CI_IPNET net;
        std::memcpy(&net, e->data.data(), sizeof(net));
        if (net.IPAddr != itf->addr) continue;
        bool failed;
        if (PutAddress(*itf, net.IPAddr, net.IPMask, &failed)) e->addedToLinux = true;
    }
    InstallRoutes(itf);
    RebindSockets(itf->dev);
}

}  // namespace

// The stack's heartbeat; the host's stack keeps no timers of its own.
void llTimerTick(uintptr_t) {}

int NC_NetStart(HANDLE hCfg, NC_HOOK NetStart, NC_HOOK NetStop, NC_IPADDR_HOOK NetIP) {
    Stack& s = S();
    ti_sysbios_knl_Task_Handle self = ti_sysbios_knl_Task_self__E();
    // Starting requires an open system, a configuration and a calling task, and no start already
    // running. Otherwise it returns -1.
    if (!s.open || !hCfg || !self || s.running) return -1;
    // The task runs at the priority given to NC_SystemOpen until the stack stops, and its own
    // priority is then restored.
    int own = ti_sysbios_knl_Task_setPri__E(self, s.schedPri);
    // The stop semaphore is made once and reused by later starts.
    if (!s.stop) s.stop = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    s.cfg = static_cast<Cfg*>(hCfg);
    s.ipHook = NetIP;
    s.numIfs = 0;
    // The device table ends at the first entry with no init function.
    for (NIMU_DEVICE_TABLE_ENTRY* d = NIMUDeviceTable; d->init != nullptr; ++d) d->init(nullptr);
    s.running = true;
    // The boot: the operating-system entries first, then system information, addresses and routes.
    for (unsigned tag : {CFGTAG_OS, CFGTAG_SYSINFO, CFGTAG_IPNET, CFGTAG_ROUTE}) {
        std::vector<Entry*> list;
        {
            host::HostScope hs;
            // Each pass walks a copy, so entries added or removed while applying do not disturb
            // the walk. Since running is already true, CfgAddEntry applies new entries itself.
            list = s.cfg->entries;
        }
        for (Entry* e : list) {
            // Entries that fail to apply stay unapplied. The start continues without them.
            if (e->tag == tag && !e->applied) ApplyEntry(e);
        }
    }
    if (NetStart) NetStart();
    // Linux answers ICMP for the stack's addresses; its counters, from the start on, are the
    // stack's, brought up to date every 100 ms while the stack runs.
    os::IcmpCounters base;
    const bool icmp = os::Icmp(&base);
    // The pend waits up to 100 ticks. It returns false on timeout, which runs one refresh, and
    // true once StopStack posts.
    while (!ti_sysbios_knl_Semaphore_pend__E(s.stop, 100)) {
        if (icmp) RefreshIcmp(base);
        for (int i = 0; i < s.numIfs; ++i) KeepAddress(&s.ifs[i]);
    }
    if (NetStop) NetStop();
    std::vector<Entry*> list;
    {
        host::HostScope hs;
        list = s.cfg->entries;
    }
    // Every entry is undone from a copy of the list, which takes the stack's addresses and routes
    // out of Linux before the configuration is let go.
    for (Entry* e : list) UndoEntry(e);
    s.running = false;
    s.cfg = nullptr;
    s.ipHook = nullptr;
    s.numIfs = 0;
    ti_sysbios_knl_Task_setPri__E(self, own);
    // The result is the one passed to StopStack.
    return s.stopResult;
}

// ---- configuration ----

HANDLE CfgNew() {
    host::HostScope hs;
    return new Cfg;
}

void CfgFree(HANDLE hCfg) {
    Cfg* c = static_cast<Cfg*>(hCfg);
    if (!c) return;
    // Entries are undone and detached from the back. Entries still held by a handle outlive the
    // configuration until CfgEntryRelease.
    while (!c->entries.empty()) {
        Entry* e = c->entries.back();
        UndoEntry(e);
        Detach(e);
    }
    host::HostScope hs;
    delete c;
}

int CfgAddEntry(HANDLE hCfg, unsigned int Tag, unsigned int Item, unsigned int Mode, int Size, const void* pData,
                HANDLE* phCfgEntry) {
    Stack& s = S();
    Cfg* c = Resolve(hCfg);
    if (!Live(c)) return -1;
    // A negative size, or a positive size with no data, returns -2.
    if (Size < 0 || (Size > 0 && !pData)) return -2;
    bool running = c == s.cfg && s.running;
    int injected = 0;
    bool inject = running && Tag == CFGTAG_IPNET && s.injectAdd;
    if (inject) {
        s.injectAdd = false;
        injected = s.injectAddResult;
        // An injected result from -1 to -99 refuses the add. Any other injected result still adds
        // the entry, but it is returned in place of applying, so the entry stays unapplied.
        if (injected < 0 && injected > -100) return injected;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(pData);
    if (Mode == 0) {
        for (Entry* e : c->entries) {
            if (e->tag == Tag && e->item == Item && e->data.size() == (size_t)Size &&
                (Size == 0 || std::memcmp(e->data.data(), bytes, (size_t)Size) == 0)) {
                // Mode 0 adds nothing when an entry with the same tag, item and bytes exists,
                // returns 0 and gives out no handle.
                return 0;  // an identical entry is already there
            }
        }
    } else if (Mode == CFG_ADDMODE_UNIQUE) {
        // Walking backwards keeps the indexes still to be visited valid as Detach erases entries.
        for (size_t i = c->entries.size(); i-- > 0;) {
            Entry* e = c->entries[i];
            if (e->tag == Tag && e->item == Item) {
                UndoEntry(e);
                Detach(e);
            }
        }
    }
    Entry* e;
    {
        host::HostScope hs;
        e = new Entry{c, Tag, Item, std::vector<uint8_t>(bytes, bytes + Size), 1, false, false};
        c->entries.push_back(e);
    }
    if (phCfgEntry) {
        // The handle's reference is in addition to the configuration's. The caller frees it with
        // CfgEntryRelease or CfgRemoveEntry.
        e->refs++;
        *phCfgEntry = e;
    }
    if (inject) return injected;
    // Entries are applied at once only in the running configuration. Otherwise NC_NetStart applies
    // them at the boot.
    return running ? ApplyEntry(e) : 0;
}

int CfgGetEntry(HANDLE hCfg, unsigned int Tag, unsigned int Item, unsigned int Index, HANDLE* phCfgEntry) {
    Cfg* c = Resolve(hCfg);
    if (!Live(c) || Index < 1) return -1;
    unsigned n = 0;
    for (Entry* e : c->entries) {
        // Index counts from 1 among the entries with this tag and item, in the order they were
        // added. For example, Index 2 is the second such entry.
        if (e->tag == Tag && e->item == Item && ++n == Index) {
            if (phCfgEntry) {
                e->refs++;
                *phCfgEntry = e;
            }
            return 1;
        }
    }
    return 0;
}

int CfgRemoveEntry(HANDLE hCfg, HANDLE hCfgEntry) {
    Stack& s = S();
    Cfg* c = Resolve(hCfg);
    Entry* e = static_cast<Entry*>(hCfgEntry);
    if (!Live(c) || !e) return -1;
    if (s.injectRemoveCount > 0) {
        s.injectRemoveCount--;
        Release(e);
        return s.injectRemoveResult;
    }
    // Each path after the checks releases the caller's handle reference. An entry of another
    // configuration, or one already detached, returns -2.
    if (e->cfg != c) {
        Release(e);
        return -2;
    }
    UndoEntry(e);
    Detach(e);
    Release(e);
    return 0;
}

int CfgEntryRelease(HANDLE hCfgEntry) {
    if (!hCfgEntry) return -1;
    Release(static_cast<Entry*>(hCfgEntry));
    return 0;
}

// ---- interfaces ----

int NIMUIoctl(unsigned int cmd, NIMU_IF_REQ* ifreq, void* pBuf, unsigned int size) {
    // For the call's lifetime, the calling task runs at the stack's kernel priority.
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
            // Two bytes are written for each interface, as 16-bit indexes in interface order.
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
                    // The loop does not stop at a match, so when several names match, the last one
                    // wins.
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
            // The buffer must hold at least MAX_INTERFACE_NAME_LEN bytes, whatever the name's
            // length.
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
    // A buffer smaller than the text and its terminator gets nothing and returns null.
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
            // The check runs after each digit, so "256" fails at its last digit, while leading
            // zeros as in "010" are accepted.
            if (v > 255) return 0xFFFFFFFFu;
        }
        b[i] = (uint8_t)v;
        if (i < 3 && *p++ != '.') return 0xFFFFFFFFu;
    }
    // Any text after the fourth number, such as a trailing space, makes the whole address invalid.
    if (*p != '\0') return 0xFFFFFFFFu;
    IPN a;
    std::memcpy(&a, b, 4);
    return a;
}
