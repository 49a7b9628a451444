// The Ethernet driver of the chip's switch and its network-interface adapter, as the firmware
// calls them: port configuration, the interface table the stack reads at start, link state and
// port counters. Start-up or task code; none of the calls blocks.
#pragma once
#include <stdint.h>

#include <ti/ndk/netmain.h>

#define EMAC_DRV_RESULT_OK 0
#define EMAC_MAX_PORTS 2

struct EMAC_PORT_CFG {
    uint32_t phy_addr;
};
struct EMAC_HwAttrs_V4 {
    uint32_t numPorts;
    uint32_t mdio_base;
    EMAC_PORT_CFG port[EMAC_MAX_PORTS];
};
// The switch's port configuration (only index 0): 0, or -1 for another index, no record or (set)
// more than EMAC_MAX_PORTS ports. Set it before the stack starts: the interfaces register from it.
int32_t EMAC_socGetInitCfg(uint32_t index, EMAC_HwAttrs_V4* cfg);
int32_t EMAC_socSetInitCfg(uint32_t index, const EMAC_HwAttrs_V4* cfg);

// One entry of the interface table: the initialiser that registers one interface with the stack.
typedef void* STKEVENT_Handle;
struct NIMU_DEVICE_TABLE_ENTRY {
    int (*init)(STKEVENT_Handle hEvent);
};
// The interface table itself is the application's (platform_hooks.h).
// The switch's interface initialiser: the first call registers "eth0", the second "eth1"; 0, or -1
// once every configured port has its interface. The first call creates the driver's poll task
// through Osal_TaskCreate.
int CpswEmacInit(STKEVENT_Handle hEvent);

struct EMAC_LINK_INFO_T {
    uint32_t link_status_change;
    uint32_t link_status;  // 0 no link, 2..7 half/full duplex at 10, 100, 1000 Mbit/s
};
// The port's link state; link_status_change is set once per change and cleared by the read.
// EMAC_DRV_RESULT_OK, or non-zero for a port beyond EMAC_MAX_PORTS, no record or a failed driver.
uint32_t emac_poll(uint32_t port_num, EMAC_LINK_INFO_T* p_info);

// The switch's counters of one port.
struct EMAC_STATISTICS_T {
    uint32_t RxGoodFrames, RxBCastFrames, RxMCastFrames, RxPauseFrames, RxCRCErrors, RxAlignCodeErrors, RxOversized,
        RxJabber, RxUndersized, RxFragments, RxFiltered, RxQOSFiltered, RxOctets, TxGoodFrames, TxBCastFrames,
        TxMCastFrames, TxPauseFrames, TxDeferred, TxCollision, TxSingleColl, TxMultiColl, TxExcessiveColl, TxLateColl,
        TxUnderrun, TxCarrierSLoss, TxOctets, Frame64, Frame65t127, Frame128t255, Frame256t511, Frame512t1023,
        Frame1024tUp, NetOctets, RxSOFOverruns, RxMOFOverruns, RxDMAOverruns;
};
static_assert(sizeof(EMAC_STATISTICS_T) == 144, "36 counters");
// EMAC_DRV_RESULT_OK with the counters, or non-zero for a port beyond EMAC_MAX_PORTS, no record or
// counters that cannot be read.
uint32_t emac_get_statistics(uint32_t port_num, EMAC_STATISTICS_T* p_stats);

// What the driver requires of the application (its poll task, memory) and the interface table are
// the application's: platform_hooks.h declares them. Included last, as it needs the types above.
#include <platform_hooks.h>
