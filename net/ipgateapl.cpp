// The IP gate of one Ethernet interface.
static const char* const _MODULE_ = "../ipgateapl";

#include "ipgateapl.h"

#include <ti/ndk/netmain.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>

#include "bdmailapl.h"
#include "ethapl.h"

namespace {

// Passed as the domain of the address entry, so it must fit the Domain field that AddIpToDevice
// fills with strcpy.
const char* const IPGATE_DOMAIN_NAME = "vex2.local";
// Divided by the tick period in microseconds: a 1000 µs tick sleeps 1 tick, a 500 µs tick 2, and a
// tick longer than 1000 µs gives 0.
const uint32_t TIME_PERIOD_IPGATE_TASK = 1000;  // microseconds

}  // namespace

IpGate::IpGate(IPGATE_CONFIG_T params)
    : source(params.source),
      ethIndex(params.ethIndex),
      netMask(params.netMask),
      ipAddr(params.ipAddr),
      gatewayIpAddr(params.gatewayIpAddr),
      numOfMultiAddrs(params.numOfMultiAddrs) {
    // Checked before the copy below, which writes numOfMultiAddrs entries into the fixed list.
    if (numOfMultiAddrs > MAX_NUM_MULTI_ADDR) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 79);
    for (uint32_t i = 0; i < numOfMultiAddrs; ++i) listOfMultiAddrs[i] = params.listOfMultiAddrs[i];
    numOfUdpPorts = 0;
    for (uint32_t i = 0; i < MAX_NUM_UDP_PORTS; ++i) udpSet[i] = NULL;

    // The interface's existing static addresses are removed first, so this gate's address replaces
    // them.
    Ethernet::RemoveIpsFromDevice(ethIndex);
    if (Ethernet::AddIpToDevice(ethIndex, ipAddr, netMask, gatewayIpAddr, IPGATE_DOMAIN_NAME) != EC_SUCCESS) {
        exmFatalError(EC_ERROR_IP_ADD, _MODULE_, _MODULE_, 93);
    }

    ti_sysbios_knl_Task_Params taskParams;
    ti_sysbios_knl_Task_Params_init(&taskParams);
    taskParams.instance->name = "ipgate";
    // The task starts before any endpoint exists and picks up endpoints opened later, because it
    // reads the count on each pass; its priority of 4 is below the driver's poll task at 10.
    taskParams.arg0 = (UArg)this;
    taskParams.priority = 4;
    taskParams.stackSize = 4096;
    if (ti_sysbios_knl_Task_create(IpGate::WorkerTask, &taskParams, NULL) == NULL) {
        exmFatalError(EC_ERROR_TASK_CREATION, _MODULE_, _MODULE_, 107);
    }
}

void IpGate::WorkerTask(UArg a0, UArg) {
    IpGate* self = (IpGate*)a0;
    uint32_t ticksTaskPeriod = TIME_PERIOD_IPGATE_TASK / ti_sysbios_knl_Clock_tickPeriod__C;
    // Opens this task's file-descriptor session, which the stack needs before the task can use
    // sockets.
    fdOpenSession(TaskSelf());
    for (;;) {
        // Read once per pass and walked down from the last endpoint. OpenUdpPort stores the
        // pointer before it raises the count, so every index below the value read here is filled.
        uint32_t numOfUdpPorts = self->numOfUdpPorts;
        for (uint32_t i = numOfUdpPorts; i-- > 0;) {
            UDP* udp = self->udpSet[i];
            if (udp->GetSocketState() == SOCKET_OPENED) udp->Recv();
        }
        ti_sysbios_knl_Task_sleep__E(ticksTaskPeriod);
    }
}

void IpGate::RecvMessageHandler(BD* bd) {
    // The gate's task runs above the router: a flood would otherwise fill the mailbox and lose the
    // refused descriptors, until the pool ran dry.
    BdMail::PostOrDrop(bd);
}

void IpGate::OpenUdpPort(uint16_t port) {
    // Fatal once the count already equals MAX_NUM_UDP_PORTS.
    if (numOfUdpPorts > MAX_NUM_UDP_PORTS - 1u) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 149);
    UDP_CONFIG_T udpConfig;
    udpConfig.source = source;
    udpConfig.recvCallback = IpGate::RecvMessageHandler;
    udpConfig.localPort = port;
    udpConfig.localIpAddr = ipAddr;
    UDP* udp = new UDP(udpConfig);
    if (udp->Open() != EC_SUCCESS) exmFatalError(EC_ERROR_UDP_OPEN, _MODULE_, _MODULE_, 164);
    // UDP::Join prints a failed join, but the endpoint is added all the same.
    for (uint32_t i = 0; i < numOfMultiAddrs; ++i) udp->Join(listOfMultiAddrs[i]);
    udpSet[numOfUdpPorts] = udp;
    numOfUdpPorts++;
}

ERROR_CODES_E IpGate::GetUdpPortIndex(uint16_t port, uint32_t& portIndex) {
    portIndex = 0;
    for (uint32_t i = 0; i < numOfUdpPorts; ++i) {
        if (udpSet[i]->GetLocalPort() == port) {
            portIndex = i;
            return EC_SUCCESS;
        }
    }
    // On a miss, portIndex is one past the last endpoint, which SendUdpPort treats as fatal; when
    // ports repeat, the first match wins.
    portIndex = numOfUdpPorts;
    return EC_FAIL;
}

ERROR_CODES_E IpGate::SendUdpPort(uint32_t portIndex, BD* bd) {
    if (portIndex >= numOfUdpPorts) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 261);
    // The endpoint's local port must equal the BD's destination port, so a datagram always leaves
    // from the port it is sent to.
    if (udpSet[portIndex]->GetLocalPort() != bd->DestPort()) return EC_FAIL;
    return udpSet[portIndex]->Send(bd);
}

ERROR_CODES_E IpGate::SendUdp(BD* bd) {
    uint32_t i;
    if (GetUdpPortIndex(bd->DestPort(), i) != EC_SUCCESS) return EC_FAIL;
    return udpSet[i]->Send(bd);
}

// source and ethIndex are not written, and only the first numOfMultiAddrs groups are copied.
void IpGate::GetConfig(IPGATE_CONFIG_T& params) const {
    params.ipAddr = ipAddr;
    params.netMask = netMask;
    params.gatewayIpAddr = gatewayIpAddr;
    params.numOfMultiAddrs = numOfMultiAddrs;
    for (uint32_t i = 0; i < numOfMultiAddrs; ++i) params.listOfMultiAddrs[i] = listOfMultiAddrs[i];
}

void IpGate::GetStatsUdpPort(uint32_t portIndex, UDP_STATS_T& stats) const {
    if (portIndex >= numOfUdpPorts) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 221);
    udpSet[portIndex]->GetStats(stats);
}

void IpGate::ResetStatsUdp() {
    for (uint32_t i = 0; i < numOfUdpPorts; ++i) udpSet[i]->ResetStats();
}
