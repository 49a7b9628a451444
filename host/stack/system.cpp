// The host's network stack as a system: opening it, running it in the calling task (the boot of
// the configuration, the 100 ms upkeep of counters and addresses, the stop) and its counters.

#include <cstring>
#include <vector>

#include <ti/drv/emac/emac_drv.h>
#include <ti/ndk/netmain.h>
#include <ti/sysbios/knl/Semaphore.h>
#include <ti/sysbios/knl/Task.h>

#include "host/kernel.h"
#include "seam.h"
#include "stack_internal.h"

OSENVCFG _oscfg = {1, 3, 3, 5, 7, 9, 3072, 4096, 5120, 2048};
IPSTATS ips;
UDPSTATS udps;
uint32_t _ICMPIn[ICMP_MAXTYPE + 1];
uint32_t _ICMPOut[ICMP_MAXTYPE + 1];
uint32_t _ICMPInErrors;
uint32_t _ICMPOutErrors;

namespace host::stack {

Stack& S() {
    static Stack* s = new Stack;
    return *s;
}

}  // namespace host::stack

using namespace host::stack;

// ---- system ----

int NC_SystemOpen(int Priority, int OpMode) {
    Stack& s = S();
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
    if (now == itf->devIndex) return;
    itf->devIndex = now;
    if (now == 0) return;  // gone: wait for it
    for (Entry* e : S().cfg->entries) {
        if (e->tag != CFGTAG_IPNET || !e->applied || e->item != itf->index) continue;
        CI_IPNET net;
        std::memcpy(&net, e->data.data(), sizeof(net));
        if (net.IPAddr != itf->addr) continue;
        bool failed;
        e->addedToLinux = PutAddress(*itf, net.IPAddr, net.IPMask, &failed);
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
    if (!s.open || !hCfg || !self || s.running) return -1;
    int own = ti_sysbios_knl_Task_setPri__E(self, s.schedPri);
    if (!s.stop) s.stop = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    s.cfg = static_cast<Cfg*>(hCfg);
    s.ipHook = NetIP;
    s.numIfs = 0;
    for (NIMU_DEVICE_TABLE_ENTRY* d = NIMUDeviceTable; d->init != nullptr; ++d) d->init(nullptr);
    s.running = true;
    // The boot: the operating-system entries first, then system information, addresses and routes.
    for (unsigned tag : {CFGTAG_OS, CFGTAG_SYSINFO, CFGTAG_IPNET, CFGTAG_ROUTE}) {
        std::vector<Entry*> list;
        {
            host::HostScope hs;
            list = s.cfg->entries;
        }
        for (Entry* e : list) {
            if (e->tag == tag && !e->applied) ApplyEntry(e);
        }
    }
    if (NetStart) NetStart();
    // Linux answers ICMP for the stack's addresses; its counters, from the start on, are the
    // stack's, brought up to date every 100 ms while the stack runs. The devices' state and the
    // counters the upkeep reads are kept for the board by a host thread.
    os::WatchDevices();
    os::IcmpCounters base;
    const bool icmp = os::Icmp(&base);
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
    for (Entry* e : list) UndoEntry(e);
    s.running = false;
    s.cfg = nullptr;
    s.ipHook = nullptr;
    s.numIfs = 0;
    ti_sysbios_knl_Task_setPri__E(self, own);
    return s.stopResult;
}
