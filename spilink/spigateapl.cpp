// SPI gate: creates the link's protocol and driver, and posts every received message to the router.
static const char _MODULE_[] = "../spigateapl";

#include "spigateapl.h"

#include <ti/sysbios/knl/Task.h>

#include "bdapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"

SpiGate::SpiGate(SPIGATE_CONFIG_T params)
    : source(params.source),
      spiIndex(params.spiIndex),
      spiBaudRate(params.spiBaudRate),
      spiClockMode(params.spiClockMode),
      spiChipSelectPolarity(params.spiChipSelectPolarity),
      duredTicksRecvTimeout(params.duredTicksRecvTimeout),
      duredTicksConnectionWindow(params.duredTicksConnectionWindow) {
    // The protocol's task must not run before the driver exists.
    xdc_UInt key = ti_sysbios_knl_Task_disable__E();
    DURED_CONFIG_T protConfig = {source, RecvMessageHandler, params.connectionCallback, duredTicksRecvTimeout,
                                 duredTicksConnectionWindow};
    protHandle = new DUReD(protConfig);
    SPIDRV_CONFIG_T drvConfig = {spiIndex, spiBaudRate, spiClockMode, spiChipSelectPolarity, protHandle};
    spiHandle = new SpiDrv(drvConfig);
    ti_sysbios_knl_Task_restore__E(key);
}

void SpiGate::RecvMessageHandler(BD* bd) {
    // A full mailbox refuses the message: it is dropped and its BD goes back to the pool, or a short
    // flood of frames would empty the pool.
    (void)BdMail::PostOrDrop(bd);
}
