// Serial gate: creates the line's protocol and UART driver, and posts every received message to
// the router.
static const char _MODULE_[] = "../scigateapl";

#include "scigateapl.h"

#include <ti/sysbios/knl/Task.h>

#include "bdapl.h"
#include "bdmailapl.h"
#include "bdpoolapl.h"

namespace {

const uint32_t LINE_PROT_TYPE = 115;

}  // namespace

SciGate::SciGate(SCIGATE_CONFIG_T params)
    : source(params.source),
      uartIndex(params.uartIndex),
      uartStandard(params.uartStandard),
      uartBaudRate(params.uartBaudRate),
      uartWordLength(params.uartWordLength),
      uartStopBits(params.uartStopBits),
      uartParity(params.uartParity),
      protType(params.protType),
      bacmMaster(params.bacmMaster),
      protTicksRecvTimeout(params.protTicksRecvTimeout),
      bacmTicksAckWindow(params.bacmTicksAckWindow),
      bacmPhysicalAddr(params.bacmPhysicalAddr),
      zivovInterCharTimeout(params.zivovInterCharTimeout),
      uartHandle(nullptr),
      protHandle(nullptr) {
    // The tasks of the protocol and of the driver first run when both objects exist.
    xdc_UInt key = ti_sysbios_knl_Task_disable__E();
    if (protType == SCI_PROT_TYPE_BACM) {
        BACM_CONFIG_T protConfig = {source,           RecvMessageHandler,   bacmMaster,
                                    bacmPhysicalAddr, protTicksRecvTimeout, bacmTicksAckWindow};
        protHandle = new BACM(protConfig);
    } else if (protType == SCI_PROT_TYPE_ZIVOV) {
        ZIVOV_CONFIG_T protConfig = {source, RecvMessageHandler, protTicksRecvTimeout, zivovInterCharTimeout};
        protHandle = new ZIVoV(protConfig);
    } else {
        exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, LINE_PROT_TYPE);
    }
    UARTDRV_CONFIG_T drvConfig = {uartIndex,    uartStandard, uartBaudRate, uartWordLength,
                                  uartStopBits, uartParity,   protHandle};
    uartHandle = new UartDrv(drvConfig);
    ti_sysbios_knl_Task_restore__E(key);
}

void SciGate::GetConfig(SCIGATE_CONFIG_T& params) const {
    params.uartIndex = uartIndex;
    params.uartStandard = uartStandard;
    params.uartBaudRate = uartBaudRate;
    params.uartWordLength = uartWordLength;
    params.uartStopBits = uartStopBits;
    params.uartParity = uartParity;
    params.protType = protType;
    params.bacmMaster = bacmMaster;
    params.protTicksRecvTimeout = protTicksRecvTimeout;
    params.bacmTicksAckWindow = bacmTicksAckWindow;
    params.bacmPhysicalAddr = bacmPhysicalAddr;
    params.zivovInterCharTimeout = zivovInterCharTimeout;
}

void SciGate::RecvMessageHandler(BD* bd) {
    // A full mailbox refuses the message: it is dropped and its BD goes back to the pool, or a
    // chatty line would empty the pool.
    (void)BdMail::PostOrDrop(bd);
}
