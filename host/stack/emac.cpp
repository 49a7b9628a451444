// The switch's Ethernet driver on Linux: its port configuration, the interface initialiser the
// stack calls for each table entry, the driver's poll task, link state and port counters of each
// interface's Linux device, and the PHYs' control registers.
#include <cstring>

#include <ti/board/enetphy.h>
#include <ti/drv/emac/emac_drv.h>
#include <ti/sysbios/knl/Task.h>

#include "host/net.h"
#include "seam.h"
#include "stack_internal.h"

namespace {

// EMAC_socGetInitCfg hands out this driver configuration and EMAC_socSetInitCfg replaces it. Its
// numPorts limits how many interfaces CpswEmacInit will register.
EMAC_HwAttrs_V4 gCfg = {1, 0x4A101000, {{0}, {1}}};
// The poll task is created by the first CpswEmacInit. Until then, emac_poll refreshes the link
// itself.
bool gPollTaskCreated = false;
// The PHYs' basic mode control registers, at their power-on value: auto-negotiation, 1000 Mbit/s,
// full duplex.
struct PhyControl {
    uint16_t reg[32];
    PhyControl() {
        for (uint16_t& v : reg) v = 0x1140;
    }
} gPhyControl;
bool gPhyFails = false;
// Holds each port's last link code and a change flag, which stays set until emac_poll has reported
// it.
EMAC_LINK_INFO_T gLink[EMAC_MAX_PORTS];
// -1 follows the Linux device's state; a value of 0 or more is reported as the link code instead.
int gLinkOverride[EMAC_MAX_PORTS] = {-1, -1};
bool gPollFails = false;
bool gStatsFail = false;
// When set, emac_get_statistics returns the stored counters instead of the device's.
bool gStatsSet[EMAC_MAX_PORTS];
EMAC_STATISTICS_T gStats[EMAC_MAX_PORTS];

// Down gives 0, and up at an unknown speed gives 1. Known speeds start at 6 for 1000 Mbit/s and
// above, 4 for 100 and above, and 2 below that, with 1 added for full duplex: 100 Mbit/s full
// duplex gives 5, and 1000 half gives 6.
uint32_t LinkCode(const host::stack::os::LinkState& st) {
    if (!st.up) return 0;
    if (!st.known) return 1;
    uint32_t base = st.speedMbps >= 1000 ? 6 : st.speedMbps >= 100 ? 4 : 2;
    return base + (st.fullDuplex ? 1 : 0);
}

void RefreshLink(uint32_t port) {
    std::string dev = host::net::Device((int)port);
    uint32_t code =
        gLinkOverride[port] >= 0 ? (uint32_t)gLinkOverride[port] : LinkCode(host::stack::os::Link(dev.c_str()));
    // The change flag is only ever set here. A code that changes and changes back before a poll is
    // still reported once as a change.
    if (code != gLink[port].link_status) gLink[port].link_status_change = 1;
    gLink[port].link_status = code;
}

// The driver's poll task: follows the link state of both ports.
void EmacPollPkt(UArg, UArg) {
    // This loop never returns. It refreshes both ports every 100 ticks, sleeping in between so
    // that other tasks run.
    for (;;) {
        for (uint32_t p = 0; p < EMAC_MAX_PORTS; ++p) RefreshLink(p);
        ti_sysbios_knl_Task_sleep__E(100);
    }
}

}  // namespace

namespace host::net {

void SetPhyControl(uint32_t phyAddr, uint16_t value) {
    if (phyAddr < 32) gPhyControl.reg[phyAddr] = value;
}

void SetPhyReadFails(bool fail) {
    gPhyFails = fail;
}

void SetLinkStatus(uint32_t port, int code) {
    if (port >= EMAC_MAX_PORTS) return;
    // Passing -1 returns the port to the device's state. The refresh happens at once so that the
    // next poll sees the new code even without the poll task.
    gLinkOverride[port] = code;
    RefreshLink(port);
}

void SetEmacFails(bool poll, bool statistics) {
    gPollFails = poll;
    gStatsFail = statistics;
}

void SetEmacStatistics(uint32_t port, const EMAC_STATISTICS_T* st) {
    if (port >= EMAC_MAX_PORTS) return;
    // A null pointer drops the stored counters and returns the port to its device's counters.
    gStatsSet[port] = st != nullptr;
    if (st) gStats[port] = *st;
}

}  // namespace host::net

int32_t EMAC_socGetInitCfg(uint32_t index, EMAC_HwAttrs_V4* cfg) {
    // Only index 0 exists.
    if (index != 0 || !cfg) return -1;
    *cfg = gCfg;
    return 0;
}

int32_t EMAC_socSetInitCfg(uint32_t index, const EMAC_HwAttrs_V4* cfg) {
    // A configuration naming more ports than EMAC_MAX_PORTS is refused and the old one is kept.
    if (index != 0 || !cfg || cfg->numPorts > EMAC_MAX_PORTS) return -1;
    gCfg = *cfg;
    return 0;
}

int CpswEmacInit(STKEVENT_Handle) {
    // The count of interfaces registered so far becomes this interface's Ethernet index. With
    // numPorts 1, the first call registers eth0 and the second, seeing n=1, returns -1.
    int n = host::net::NumInterfaces();
    if (n >= (int)gCfg.numPorts) return -1;
    if (!gPollTaskCreated) {
        gPollTaskCreated = true;
        Osal_TaskCreate((void*)EmacPollPkt);
    }
    return host::stack::AddInterface(n) ? 0 : -1;
}

uint32_t emac_poll(uint32_t port_num, EMAC_LINK_INFO_T* p_info) {
    // This returns 1 on failure and EMAC_DRV_RESULT_OK on success.
    if (port_num >= EMAC_MAX_PORTS || !p_info || gPollFails) return 1;
    if (!gPollTaskCreated) RefreshLink(port_num);
    *p_info = gLink[port_num];
    // Clearing the flag after the copy makes each change reach exactly one caller.
    gLink[port_num].link_status_change = 0;
    return EMAC_DRV_RESULT_OK;
}

uint32_t emac_get_statistics(uint32_t port_num, EMAC_STATISTICS_T* st) {
    if (port_num >= EMAC_MAX_PORTS || !st || gStatsFail) return 1;
    if (gStatsSet[port_num]) {
        *st = gStats[port_num];
        return EMAC_DRV_RESULT_OK;
    }
    std::string dev = host::net::Device((int)port_num);
    host::stack::os::DeviceCounters c;
    if (!host::stack::os::Counters(dev.c_str(), &c)) return 1;
    std::memset(st, 0, sizeof(*st));
    // Each 64-bit device counter is truncated to 32 bits, so it wraps. NetOctets adds the byte
    // counts before truncating.
    auto w = [](uint64_t v) { return (uint32_t)v; };
    st->RxGoodFrames = w(c.rxPackets);
    st->TxGoodFrames = w(c.txPackets);
    st->RxOctets = w(c.rxBytes);
    st->TxOctets = w(c.txBytes);
    st->RxMCastFrames = w(c.multicast);
    st->RxAlignCodeErrors = w(c.rxFrameErrors);
    st->RxDMAOverruns = w(c.rxFifoErrors);
    st->RxFiltered = w(c.rxDropped);
    st->TxCollision = w(c.collisions);
    st->TxUnderrun = w(c.txFifoErrors);
    st->TxCarrierSLoss = w(c.txCarrierErrors);
    st->NetOctets = w(c.rxBytes + c.txBytes);
    return EMAC_DRV_RESULT_OK;
}

uint32_t ENETPHY_UserAccessRead(ENETPHY_DEVICE*, uint32_t regadr, uint32_t phyadr, uint16_t* pData) {
    // This returns 1 when a value was read and 0 when the read fails or the PHY address is 32 or
    // above. Register 0 returns the stored control value, which SetPhyControl can change.
    if (gPhyFails || phyadr >= 32 || !pData) return 0;
    switch (regadr) {
        case 0: *pData = gPhyControl.reg[phyadr]; break;  // basic mode control
        case 1: *pData = 0x796D; break;                   // basic mode status: link up, negotiated
        default: *pData = 0; break;
    }
    return 1;
}
