// The router task: configuration phase, then steady routing.
static const char* const _MODULE_ = "../routerapl";

#include "routerapl.h"

#include <ti/ndk/netmain.h>
#include <ti/sysbios/knl/Task.h>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "configapl.h"
#include "dcapl.h"
#include "exmapl.h"
#include "gpiodrvapl.h"

namespace {

// High while a BD is handled in the configuration phase.
GpioDrv mConfigLoopActivity;
// Toggled at the start and at the end of the handling of each steady-phase BD.
GpioDrv mSteadyLoopActivity;

uint32_t mRouterState;
uint32_t mNumOfMsgsToRoute;
uint32_t mNumOfMsgFormatErrors;
uint32_t mNumOfUnknownUdpPortErrors;

// A host message for a UDP port of its group's IP gate.
void SendToUdpPort(IpGate* gate, BD* bd) {
    uint32_t index;
    if (gate->GetUdpPortIndex(bd->DestPort(), index) == EC_SUCCESS) {
        (void)gate->SendUdpPort(index, bd);
    } else {
        ++mNumOfUnknownUdpPortErrors;
    }
}

// A serial message reaches its host from the serial lines' address, with the line's port as
// source and destination.
void SendSerialToHost(SpiGate* gate, BD* bd, uint16_t port) {
    bd->SourcePort(port);
    bd->DestPort(port);
    bd->SourceIpAddr(IPADDR_SCI);
    bd->DestIpAddr(IPADDR_SCI);
    gate->Send(bd);
}

}  // namespace

void Router::Init() {
    mConfigLoopActivity.Config(TEST_POINT4);
    mSteadyLoopActivity.Config(TEST_POINT5);
    mRouterState = 0;
    ResetStats();

    ti_sysbios_knl_Task_Params params;
    ti_sysbios_knl_Task_Params_init(&params);
    params.instance->name = "router";
    params.priority = 2;
    params.stackSize = 8192;
    if (ti_sysbios_knl_Task_create(Router::WorkerTask, &params, NULL) == NULL) {
        exmFatalError(EC_ERROR_TASK_CREATION, _MODULE_, _MODULE_, 105);
    }
}

void Router::GetStats(ROUTER_STATS_T& stats) {
    stats.routerState = mRouterState;
    stats.numOfMsgsToRoute = mNumOfMsgsToRoute;
    stats.numOfMsgFormatErrors = mNumOfMsgFormatErrors;
    stats.numOfUnknownUdpPortErrors = mNumOfUnknownUdpPortErrors;
}

void Router::ResetStats() {
    mNumOfMsgsToRoute = 0;
    mNumOfMsgFormatErrors = 0;
    mNumOfUnknownUdpPortErrors = 0;
}

void Router::WorkerTask(UArg, UArg) {
    // The router opens the UDP sockets while it applies configuration messages and sends through
    // them later: the network stack needs the task registered first.
    fdOpenSession(TaskSelf());
    ConfigLoop();
    SteadyLoop();
}

void Router::ConfigLoop() {
    dcPrint("Waiting for configuration...\n");
    for (;;) {
        BD* bd;
        BdMail::Pend(&bd);
        ++mNumOfMsgsToRoute;
        mConfigLoopActivity.Set();
        if (bd->DestPort() == PORT_CONFIG) {
            switch (bd->Source()) {
                case SOURCE_SPI1:
                case SOURCE_SPI2: ProcessVexMessage(bd); break;
                case SOURCE_VEX1: hSpiGate[0]->Send(bd); break;
                case SOURCE_VEX2: hSpiGate[1]->Send(bd); break;
                default: break;
            }
        }
        BdPool::Put(bd);
        mConfigLoopActivity.Clear();
        if (Config::IsConfigured() == 1) {
            dcPrint("Configuration complete.\n");
            return;
        }
    }
}

void Router::ProcessVexMessage(BD* bd) {
    if (bd == NULL) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 451);
    if (bd->Load() < 2) {
        ++mNumOfMsgFormatErrors;
        dcPrint("ERROR: Invalid VEX message format (length).\n");
        return;
    }
    if (bd->Buffer(0) != BC_CONFIG_MSG) {
        ++mNumOfMsgFormatErrors;
        dcPrint("ERROR: Invalid VEX message format (BC).\n");
        return;
    }
    if (bd->Buffer(1) != BM_CONFIG_MSG) {
        ++mNumOfMsgFormatErrors;
        dcPrint("ERROR: Invalid VEX message format (BM) .\n");
        return;
    }
    Config::ProcessConfigMessage(bd);
}

void Router::SteadyLoop() {
    mRouterState = 1;
    for (;;) {
        BD* bd;
        BdMail::Pend(&bd);
        ++mNumOfMsgsToRoute;
        mSteadyLoopActivity.Toggle();
        switch (bd->Source()) {
            case SOURCE_SPI1:
                if (bd->DestPort() == PORT_SCI1) {
                    hSciGate[0]->Send(bd);
                } else if (bd->DestPort() == PORT_SCI2) {
                    hSciGate[1]->Send(bd);
                } else {
                    SendToUdpPort(hIpGate[0], bd);
                }
                break;
            case SOURCE_SPI2:
                if (bd->DestPort() == PORT_SCI1) {
                    hSciGate[2]->Send(bd);
                } else if (bd->DestPort() == PORT_SCI2) {
                    // Group 1 has no second serial line.
                } else {
                    SendToUdpPort(hIpGate[1], bd);
                }
                break;
            case SOURCE_ETH0:
            case SOURCE_VEX1: hSpiGate[0]->Send(bd); break;
            case SOURCE_ETH1:
            case SOURCE_VEX2: hSpiGate[1]->Send(bd); break;
            case SOURCE_SCI1: SendSerialToHost(hSpiGate[0], bd, PORT_SCI1); break;
            case SOURCE_SCI2: SendSerialToHost(hSpiGate[0], bd, PORT_SCI2); break;
            case SOURCE_SCI3: SendSerialToHost(hSpiGate[1], bd, PORT_SCI1); break;
            default: exmFatalError(EC_ERROR_INVALID_SWITCH, _MODULE_, _MODULE_, 422); break;
        }
        BdPool::Put(bd);
        mSteadyLoopActivity.Toggle();
    }
}
