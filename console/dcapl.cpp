// Runs the diagnostic console: keys from the UART drive a tree of menu pages, and each page's
// worker prints configuration or statistics read from the gates, the router, the Ethernet driver,
// the network stack and memory. dcInit must run first: it makes the print semaphore, the Console
// that receives keys through RecvCallback, and the UART driver that carries the Console's bytes.
// Each received key goes through RecvCallback to the page set, which passes it to the current
// page's worker. A worker returns EC_SUCCESS once it has printed something or loaded a page;
// EC_FAIL makes the page set show the current page again. All output goes through dcPrint and
// dcPrintf, which take turns at the Console's transmit queue under one binary semaphore.
static const char _MODULE_[] = "../dcapl";

#include "dcapl.h"

#include <stdarg.h>

#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Seconds.h>
#include <ti/sysbios/knl/Semaphore.h>
#include <xdc/runtime/Memory.h>

#include <ti/drv/emac/emac_drv.h>
#include <ti/ndk/netmain.h>

#include "bacmapl.h"
#include "bdpoolapl.h"
#include "bpposapl.h"
#include "configapl.h"
#include "routerapl.h"
#include "consoleapl.h"
#include "cpuloadapl.h"
#include "datetimeapl.h"
#include "dcpageapl.h"
#include "ethapl.h"
#include "ipgateapl.h"
#include "rawosapl.h"
#include "scigateapl.h"
#include "spigateapl.h"
#include "uartdrvapl.h"
#include "versionapl.h"

// Null until dcInit runs; while protHandle is null, dcPrint, dcPrintf and dcFlush return without
// output.
static Console* protHandle = nullptr;
static UartDrv* uartHandle = nullptr;
// Binary semaphore created with a count of 1, so only one caller at a time is inside the Console's
// Send.
static ti_sysbios_knl_Semaphore_Handle semHandlePrint = nullptr;

// ---- the menu ----

static const char mMainPage[] =
    "\n*** Main Menu ***\n[1] Version\n[2] Configuration\n[3] Ethernet Statistics\n[4] SCI Statistics\n"
    "[5] SPI Statistics\n[6] Router Statistics\n[7] Other\n";
static const char mConfigPage[] =
    "\n*** Configuration Menu ***\n[1] SCI 1\n[2] SCI 2\n[3] SCI 3\n[4] Ethernet\n[ESC] Main page\n";
static const char mEthStatPage[] =
    "\n*** Ethernet Statistics Menu ***\n[1] EMAC\n[2] IP\n[3] ICMP\n[4] UDP\n[5] UDP Ports\n"
    "[r] Reset Port Statistics\n[ESC] Main page\n";
static const char mSciStatPage[] =
    "\n*** SCI Statistics Menu ***\n[1] SCI 1\n[2] SCI 2\n[3] SCI 3\n[r] Reset Statistics\n[ESC] Main page\n";
static const char mSpiStatPage[] =
    "\n*** SPI Statistics Menu ***\n[1] SPI 1\n[2] SPI 2\n[r] Reset Statistics\n[ESC] Main page\n";
static const char mRouterStatPage[] =
    "\n*** Router Statistics Menu ***\n[1] Statistics\n[r] Reset Statistics\n[ESC] Main page\n";
static const char mOtherPage[] =
    "\n*** Other Menu ***\n[1] BD Pool Statistics\n[2] Heap Memory Report\n[3] NDK Memory Report\n"
    "[4] Running Time\n[5] CPU Load\n[r] Reboot\n[ESC] Main page\n";

// Every page text, its NUL included, takes at most 146 bytes, well within what one dcPrint call queues.
static_assert(sizeof(mMainPage) <= 146 && sizeof(mConfigPage) <= 146 && sizeof(mEthStatPage) <= 146 &&
                  sizeof(mSciStatPage) <= 146 && sizeof(mSpiStatPage) <= 146 && sizeof(mRouterStatPage) <= 146 &&
                  sizeof(mOtherPage) <= 146,
              "a page text takes more than 146 bytes");

// Declared ahead because the page objects below take these workers' addresses before the workers
// are defined.
static ERROR_CODES_E dcMainPageWorker(char key);
static ERROR_CODES_E dcConfigPageWorker(char key);
static ERROR_CODES_E dcEthStatPageWorker(char key);
static ERROR_CODES_E dcSciStatPageWorker(char key);
static ERROR_CODES_E dcSpiStatPageWorker(char key);
static ERROR_CODES_E dcRouterStatPageWorker(char key);
static ERROR_CODES_E dcOtherPageWorker(char key);

// Each page binds its menu text, the worker that gets that page's keys, and the printer used to
// show the text.
static PageItem MainPage(mMainPage, dcMainPageWorker, dcPrint);
static PageItem ConfigPage(mConfigPage, dcConfigPageWorker, dcPrint);
static PageItem EthStatPage(mEthStatPage, dcEthStatPageWorker, dcPrint);
static PageItem SciStatPage(mSciStatPage, dcSciStatPageWorker, dcPrint);
static PageItem SpiStatPage(mSpiStatPage, dcSpiStatPageWorker, dcPrint);
static PageItem RouterStatPage(mRouterStatPage, dcRouterStatPageWorker, dcPrint);
static PageItem OtherPage(mOtherPage, dcOtherPageWorker, dcPrint);
// MainPage is the root: ESC returns here, and 'x' climbs owners no further than here.
static PageSet mPages(&MainPage);

// ---- main page ----

static void dcShowVersion() {
    dcPrintf("\n%s\n", AppSwVer::Name);
    dcPrintf("v%s %s\n", AppSwVer::Version, AppSwVer::Date);
    dcPrintf("%s\n", AppSwVer::Copyright);
}

// Loading a page shows it and records the main page as its owner. The EC_SUCCESS return stops the
// page set from printing a page a second time, and any other key gets the main menu again.
static ERROR_CODES_E dcMainPageWorker(char key) {
    switch (key) {
        case '1': dcShowVersion(); return EC_SUCCESS;
        case '2': mPages.LoadPage(&ConfigPage); return EC_SUCCESS;
        case '3': mPages.LoadPage(&EthStatPage); return EC_SUCCESS;
        case '4': mPages.LoadPage(&SciStatPage); return EC_SUCCESS;
        case '5': mPages.LoadPage(&SpiStatPage); return EC_SUCCESS;
        case '6': mPages.LoadPage(&RouterStatPage); return EC_SUCCESS;
        case '7': mPages.LoadPage(&OtherPage); return EC_SUCCESS;
        default: return EC_FAIL;
    }
}

// ---- configuration page ----

static void dcShowSciConfig(const SciGate* sci) {
    SCIGATE_CONFIG_T params;
    sci->GetConfig(params);
    // The configuration is copied out of the gate, so the lines below all come from one snapshot.
    dcPrintf("\nUART index:        %u\n", (uint32_t)params.uartIndex);
    // A code without a text leaves the label open; the gates are only made with codes that have one.
    dcPrint("Interface:         ");
    switch (params.uartStandard) {
        case UART_STANDARD_RS232: dcPrint("RS232\n"); break;
        case UART_STANDARD_RS485: dcPrint("RS485\n"); break;
        case UART_STANDARD_RS422: dcPrint("RS422\n"); break;
        default: break;
    }
    dcPrintf("Baud rate:         %u\n", params.uartBaudRate);
    // Word-length code 3 is the one dcInit also uses for 8 data bits. Any other code, like any
    // stop-bit code but 0, prints no line at all.
    if (params.uartWordLength == 3) dcPrint("Word length:       8\n");
    if (params.uartStopBits == 0) dcPrint("Stop bits:         1\n");
    dcPrint("Parity:            ");
    // Parity codes: 0 is none, 0x08 odd, 0x18 even. Any other code leaves the label open, like an
    // unknown interface.
    switch (params.uartParity) {
        case 0: dcPrint("NONE\n"); break;
        case 0x08: dcPrint("ODD\n"); break;
        case 0x18: dcPrint("EVEN\n"); break;
        default: break;
    }
    // Any protocol type but ZIVoV is shown as VUZ-O, the same split the SCI statistics page uses
    // to pick its record.
    if (params.protType == SCI_PROT_TYPE_ZIVOV) {
        dcPrint("Protocol type:     ZIVoV\n");
        dcPrintf("Interchar timeout: %u\n", params.zivovInterCharTimeout);
        dcPrintf("Reception timeout: %u\n", params.protTicksRecvTimeout);
    } else {
        dcPrint("Protocol type:     VUZ-O\n");
        dcPrint("Role:              ");
        // A role other than 0 or 1 leaves the "Role:" label without a value.
        if (params.bacmMaster == 0) {
            dcPrint("SLAVE\n");
        } else if (params.bacmMaster == 1) {
            dcPrint("MASTER\n");
        }
        dcPrintf("Physical address:  %u\n", (uint32_t)params.bacmPhysicalAddr);
        dcPrintf("ACK Tx window:     %u\n", params.bacmTicksAckWindow);
        dcPrintf("Reception timeout: %u\n", params.protTicksRecvTimeout);
    }
}

static void dcShowEthDeviceLinkStatus(uint16_t deviceId) {
    // A call that fails leaves the record as it starts: no link.
    EMAC_LINK_INFO_T linkStatus;
    linkStatus.link_status_change = 0;
    linkStatus.link_status = 0;
    (void)emac_poll(deviceId, &linkStatus);
    dcPrint("Link Status: ");
    // Driver link codes 2 to 5 and 7 have texts; 1, 6 and anything above 7 print "Unknown".
    switch (linkStatus.link_status) {
        case 0: dcPrint("No Link\n"); break;
        case 2: dcPrint("Half Duplex 10Mbps\n"); break;
        case 3: dcPrint("Full Duplex 10Mbps\n"); break;
        case 4: dcPrint("Half Duplex 100Mbps\n"); break;
        case 5: dcPrint("Full Duplex 100Mbps\n"); break;
        case 7: dcPrint("Full Duplex 1000Mbps\n"); break;
        default: dcPrint("Unknown\n"); break;
    }
}

static void dcShowEthDeviceConfig(const IpGate* ip) {
    char ipStr[16];
    uint8_t macAddr[LEN_MAC_ADDR];
    uint8_t deviceName[20];
    uint16_t mtu;
    uint32_t autoNegociate, speed, duplexMode;
    IPGATE_CONFIG_T params;
    const uint32_t ethIndex = ip->GetEthIndex();

    if (Ethernet::GetDeviceName(ethIndex, sizeof(deviceName), deviceName) == EC_SUCCESS) {
        deviceName[sizeof(deviceName) - 1] = 0;  // a name that fills the buffer still ends in it
        dcPrintf("\nInterface:   %s\n", (const char*)deviceName);
    }
    Ethernet::GetMacAddr(ethIndex, sizeof(macAddr), macAddr);
    // Bytes print in hex without zero padding, so 0x0A appears as "a".
    dcPrintf("MAC address: %x:%x:%x:%x:%x:%x\n", (uint32_t)macAddr[0], (uint32_t)macAddr[1], (uint32_t)macAddr[2],
             (uint32_t)macAddr[3], (uint32_t)macAddr[4], (uint32_t)macAddr[5]);
    if (Ethernet::GetDeviceMtu(ethIndex, mtu) == EC_SUCCESS) dcPrintf("MTU:         %u bytes\n", (uint32_t)mtu);
    if (Ethernet::GetDeviceSpeed(ethIndex, autoNegociate, speed, duplexMode) == EC_SUCCESS) {
        dcPrint("Speed Mode:  ");
        if (autoNegociate == 1) {
            dcPrint("Auto-negotiation\n");
        } else {
            // Without auto-negotiation, a speed of 1000 or 100 prints as itself and every other
            // value as "10". For example, speed 100 with duplex 1 prints "FD-100".
            const char* speedText = speed == 1000 ? "1000" : speed == 100 ? "100" : "10";
            dcPrintf("%s-%s\n", duplexMode != 0 ? "FD" : "HD", speedText);
        }
    }
    // The Ethernet index doubles as the driver's device number for the link poll.
    dcShowEthDeviceLinkStatus((uint16_t)ethIndex);

    ip->GetConfig(params);
    inet_ntop(AF_INET_NDK, &params.ipAddr, ipStr, sizeof(ipStr));
    dcPrintf("IP address:  %s\n", ipStr);
    inet_ntop(AF_INET_NDK, &params.netMask, ipStr, sizeof(ipStr));
    dcPrintf("NetMask:     %s\n", ipStr);
    inet_ntop(AF_INET_NDK, &params.gatewayIpAddr, ipStr, sizeof(ipStr));
    dcPrintf("Gateway:     %s\n", ipStr);
    if (params.numOfMultiAddrs != 0) {
        // The list holds at most MAX_NUM_MULTI_ADDR addresses, whatever the count says.
        dcPrint("Multicast:  ");
        for (uint32_t n = 0; n < params.numOfMultiAddrs && n < MAX_NUM_MULTI_ADDR; ++n) {
            inet_ntop(AF_INET_NDK, &params.listOfMultiAddrs[n], ipStr, sizeof(ipStr));
            dcPrintf(" %s", ipStr);
        }
        dcPrint("\n");
    }
}

static ERROR_CODES_E dcConfigPageWorker(char key) {
    switch (key) {
        case '1':
        case '2':
        case '3': {
            // Keys '1' to '3' map to gate slots 0 to 2, so '2' shows hSciGate[1].
            SciGate* sci = hSciGate[key - '1'];
            if (sci == nullptr) return EC_FAIL;
            dcShowSciConfig(sci);
            return EC_SUCCESS;
        }
        case '4': {
            // With no IP gate made, EC_FAIL has the configuration page shown again in place of an
            // empty answer.
            ERROR_CODES_E result = EC_FAIL;
            for (uint16_t i = 0; i < NUM_OF_IPGATES; ++i) {
                if (hIpGate[i] == nullptr) continue;
                dcShowEthDeviceConfig(hIpGate[i]);
                result = EC_SUCCESS;
            }
            return result;
        }
        default: return EC_FAIL;
    }
}

// ---- router statistics page ----

static void dcShowRouterStats() {
    ROUTER_STATS_T stats;
    Router::GetStats(stats);
    dcPrint("\nRouter Statistics:\n");
    // Only state 1 counts as steady; every other value prints as configuration.
    dcPrint(stats.routerState == 1 ? "State:                    Steady\n" : "State:             Configuration\n");
    dcPrintf("MsgsToRoute:          %10u\n", stats.numOfMsgsToRoute);
    dcPrintf("MsgFormatErrors:      %10u\n", stats.numOfMsgFormatErrors);
    dcPrintf("UnknownUdpPortErrors: %10u\n", stats.numOfUnknownUdpPortErrors);
}

static ERROR_CODES_E dcRouterStatPageWorker(char key) {
    switch (key) {
        case '1': dcShowRouterStats(); return EC_SUCCESS;
        // A reset prints nothing itself. EC_FAIL has the page shown again, which is the only
        // answer to 'r'; the SCI and SPI pages do the same.
        case 'r': Router::ResetStats(); return EC_FAIL;
        default: return EC_FAIL;
    }
}

// ---- SPI statistics page ----

static const char* LinkText(uint32_t linkActivity) {
    // Any activity value other than LINK_UP reads as DOWN.
    return linkActivity == LINK_UP ? "UP" : "DOWN";
}

static void dcShowDuredStats(const DURED_STATS_T& stats) {
    dcPrint("\nDUReD Statistics:\n");
    dcPrintf("Link: %s\n", LinkText(stats.linkActivity));
    dcPrintf("RecvdMessages:           %10u  ", stats.numOfRecvdMessages);
    dcPrintf("SentMessages:            %10u\n", stats.numOfSentMessages);
    dcPrintf("RecvDataQueueFullErrors: %10u  ", stats.numOfRecvDataQueueFullErrors);
    dcPrintf("SendDataQueueFullErrors: %10u\n", stats.numOfSendDataQueueFullErrors);
    dcPrintf("RecvdMsgLengthErrors:    %10u  ", stats.numOfRecvdMsgLengthErrors);
    dcPrintf("SendMsgLengthErrors:     %10u\n", stats.numOfSendMsgLengthErrors);
    dcPrintf("PacketFormatErrors:      %10u\n", stats.numOfPacketFormatErrors);
    dcPrintf("CrcErrors:               %10u\n", stats.numOfCrcErrors);
}

// A link whose gate does not exist shows nothing, not even the page again.
static ERROR_CODES_E dcSpiStatPageWorker(char key) {
    switch (key) {
        case '1':
        case '2': {
            SpiGate* gate = hSpiGate[key - '1'];
            if (gate != nullptr) {
                DURED_STATS_T stats;
                // The gate fills the bytes it is handed, so the record passed must be the type its
                // protocol keeps.
                gate->GetProtStats((uint8_t*)&stats);
                dcShowDuredStats(stats);
            }
            return EC_SUCCESS;
        }
        case 'r':
            for (uint16_t i = 0; i < NUM_OF_SPIGATES; ++i) {
                if (hSpiGate[i] != nullptr) hSpiGate[i]->ResetStats();
            }
            return EC_FAIL;
        default: return EC_FAIL;
    }
}

// ---- SCI statistics page ----

static void dcShowUartStats(const UARTDRV_STATS_T& stats) {
    dcPrint("\nUART Statistics:\n");
    dcPrintf("BytesSent:           %10u  ", stats.numOfBytesSent);
    dcPrintf("BytesRecvd:          %10u\n", stats.numOfBytesRecvd);
    dcPrintf("BreakDetectedErrors: %10u  ", stats.numOfBreakDetectedErrors);
    dcPrintf("FramingErrors:       %10u\n", stats.numOfFramingErrors);
    dcPrintf("ParityErrors:        %10u  ", stats.numOfParityErrors);
    dcPrintf("OverrunErrors:       %10u\n", stats.numOfOverrunErrors);
    dcPrintf("RecvTimeoutErrors:   %10u\n", stats.numOfRecvTimeoutErrors);
}

static void dcShowZivovStats(const ZIVOV_STATS_T& stats) {
    dcPrint("\nZIVoV Statistics:\n");
    dcPrintf("Link: %s\n", LinkText(stats.linkActivity));
    dcPrintf("RecvdMessages:           %10u  ", stats.numOfRecvdMessages);
    dcPrintf("SentMessages:            %10u\n", stats.numOfSentMessages);
    dcPrintf("InterCharTimeout:        %10u  ", stats.numOfInterCharTimeout);
    dcPrintf("SendMsgLengthErrors:     %10u\n", stats.numOfSendMsgLengthErrors);
    dcPrintf("MaxFrameLength:          %10u\n", stats.numOfMaxFrameLength);
    dcPrintf("RecvDataQueueFullErrors: %10u\n", stats.numOfRecvDataQueueFullErrors);
    dcPrintf("RecvdMsgLengthErrors:    %10u\n", stats.numOfRecvdMsgLengthErrors);
}

static void dcShowBacmStats(const BACM_STATS_T& stats) {
    dcPrint("\nVUZ-O Statistics:\n");
    dcPrintf("Link: %s\n", LinkText(stats.linkActivity));
    dcPrintf("RecvdMessages:           %10u  ", stats.numOfRecvdMessages);
    dcPrintf("SentMessages:           %10u\n", stats.numOfSentMessages);
    dcPrintf("RecvDataQueueFullErrors: %10u  ", stats.numOfRecvDataQueueFullErrors);
    dcPrintf("TotalReTxMsg:           %10u\n", stats.numTotalReTxMsg);
    dcPrintf("RecvdMsgLengthErrors:    %10u\n", stats.numOfRecvdMsgLengthErrors);
    dcPrintf("SendMsgLengthErrors:     %10u\n", stats.numOfSendMsgLengthErrors);
    dcPrintf("PacketFormatErrors:      %10u\n", stats.numOfPacketFormatErrors);
    dcPrintf("SendMsgQueueFullErrors:  %10u\n", stats.numOfSendMsgQueueFullErrors);
    dcPrintf("CrcErrors:               %10u\n", stats.numOfCrcErrors);
    dcPrintf("LoadSendMsgQueue:        %10u\n", stats.loadSendMsgQueue);
}

// A line whose gate does not exist yet answers with the page again.
static ERROR_CODES_E dcSciStatPageWorker(char key) {
    switch (key) {
        case '1':
        case '2':
        case '3': {
            SciGate* sci = hSciGate[key - '1'];
            if (sci == nullptr) return EC_FAIL;
            UARTDRV_STATS_T uartStats;
            sci->GetUartStats((uint8_t*)&uartStats);
            dcShowUartStats(uartStats);
            // The protocol type decides how the gate's bytes are read: ZIVoV gets its own record,
            // and anything else is taken as VUZ-O.
            if (sci->GetProtType() == SCI_PROT_TYPE_ZIVOV) {
                ZIVOV_STATS_T zivovStats;
                sci->GetProtStats((uint8_t*)&zivovStats);
                dcShowZivovStats(zivovStats);
            } else {
                BACM_STATS_T bacmStats;
                sci->GetProtStats((uint8_t*)&bacmStats);
                dcShowBacmStats(bacmStats);
            }
            return EC_SUCCESS;
        }
        case 'r':
            for (uint16_t i = 0; i < NUM_OF_SCIGATES; ++i) {
                if (hSciGate[i] != nullptr) hSciGate[i]->ResetStats();
            }
            return EC_FAIL;
        default: return EC_FAIL;
    }
}

// ---- Ethernet statistics page ----

// The driver's counters of port 0, as its last successful read left them.
static EMAC_STATISTICS_T mEmacStats;

static void dcShowEMACStats() {
    dcPrint("\nEMAC Statistics:\n");
    // Only port 0 is read. When the read fails, the heading stands alone and mEmacStats keeps its
    // previous contents.
    uint32_t result = emac_get_statistics(0, &mEmacStats);
    if (result != EMAC_DRV_RESULT_OK) return;
    const EMAC_STATISTICS_T& s = mEmacStats;
    dcPrintf("RxGoodFrames:      %10u  ", s.RxGoodFrames);
    dcPrintf("TxGoodFrames:      %10u\n", s.TxGoodFrames);
    dcPrintf("RxOctets:          %10u  ", s.RxOctets);
    dcPrintf("TxOctets:          %10u\n", s.TxOctets);
    dcPrintf("RxBCastFrames:     %10u  ", s.RxBCastFrames);
    dcPrintf("TxBCastFrames:     %10u\n", s.TxBCastFrames);
    dcPrintf("RxMCastFrames:     %10u  ", s.RxMCastFrames);
    dcPrintf("TxMCastFrames:     %10u\n", s.TxMCastFrames);
    dcPrintf("RxPauseFrames:     %10u  ", s.RxPauseFrames);
    dcPrintf("TxPauseFrames:     %10u\n", s.TxPauseFrames);
    dcPrintf("RxCRCErrors:       %10u  ", s.RxCRCErrors);
    dcPrintf("TxDeferred:        %10u\n", s.TxDeferred);
    dcPrintf("RxAlignCodeErrors: %10u  ", s.RxAlignCodeErrors);
    dcPrintf("TxCollision:       %10u\n", s.TxCollision);
    dcPrintf("RxOversized:       %10u  ", s.RxOversized);
    dcPrintf("TxSingleColl:      %10u\n", s.TxSingleColl);
    dcPrintf("RxJabber:          %10u  ", s.RxJabber);
    dcPrintf("TxMultiColl:       %10u\n", s.TxMultiColl);
    dcPrintf("RxUndersized:      %10u  ", s.RxUndersized);
    dcPrintf("TxExcessiveColl:   %10u\n", s.TxExcessiveColl);
    dcPrintf("RxSOFOverruns:     %10u  ", s.RxSOFOverruns);
    dcPrintf("TxLateColl:        %10u\n", s.TxLateColl);
    dcPrintf("RxMOFOverruns:     %10u  ", s.RxMOFOverruns);
    dcPrintf("TxUnderrun:        %10u\n", s.TxUnderrun);
    dcPrintf("RxDMAOverruns:     %10u  ", s.RxDMAOverruns);
    dcPrintf("TxCarrierSLoss:    %10u\n", s.TxCarrierSLoss);
    dcPrintf("RxFragments:       %10u\n", s.RxFragments);
    dcPrintf("RxFiltered:        %10u\n", s.RxFiltered);
    dcPrintf("RxQOSFiltered:     %10u\n", s.RxQOSFiltered);
    dcPrintf("NetOctets:         %10u\n", s.NetOctets);
}

static void dcShowIPStats() {
    dcPrint("\nIP Statistics:\n");
    // These counters are the stack's own globals, read as they stand when each line is printed.
    dcPrintf("TotalRecvd:    %10u  ", ips.Total);
    dcPrintf("Odropped:      %10u\n", ips.Odropped);
    dcPrintf("Badsum:        %10u  ", ips.Badsum);
    dcPrintf("Badhlen:       %10u\n", ips.Badhlen);
    dcPrintf("Badlen:        %10u  ", ips.Badlen);
    dcPrintf("Badoptions:    %10u\n", ips.Badoptions);
    dcPrintf("Badvers:       %10u  ", ips.Badvers);
    dcPrintf("Forward:       %10u\n", ips.Forward);
    dcPrintf("Noproto:       %10u  ", ips.Noproto);
    dcPrintf("Delivered:     %10u\n", ips.Delivered);
    dcPrintf("Cantforward:   %10u  ", ips.Cantforward);
    dcPrintf("CantforwardBA: %10u\n", ips.CantforwardBA);
    dcPrintf("Expired:       %10u  ", ips.Expired);
    dcPrintf("Redirectsent:  %10u\n", ips.Redirectsent);
    dcPrintf("Localout:      %10u  ", ips.Localout);
    dcPrintf("Localnoroute:  %10u\n", ips.Localnoroute);
    dcPrintf("CacheHit:      %10u  ", ips.CacheHit);
    dcPrintf("CacheMiss:     %10u\n", ips.CacheMiss);
    dcPrintf("Fragments:     %10u  ", ips.Fragments);
    dcPrintf("Fragdropped:   %10u\n", ips.Fragdropped);
    dcPrintf("Fragtimeout:   %10u  ", ips.Fragtimeout);
    dcPrintf("Reassembled:   %10u\n", ips.Reassembled);
    dcPrintf("Ofragments:    %10u  ", ips.Ofragments);
    dcPrintf("Fragmented:    %10u\n", ips.Fragmented);
    dcPrintf("Cantfrag:      %10u  ", ips.Cantfrag);
    dcPrintf("Filtered:      %10u\n", ips.Filtered);
}

// One line per ICMP message type shown: its label and type number.
struct ICMP_ROW_T {
    const char* rxFormat;
    const char* txFormat;
    uint8_t type;
};

// Each type indexes the stack's per-type in and out counters; the echo row, for instance, prints
// _ICMPIn[8] and _ICMPOut[8].
static const ICMP_ROW_T mIcmpRows[] = {
    {"RxEcho:          %10u  ", "TxEcho:          %10u\n", 8},
    {"RxEchoReply:     %10u  ", "TxEchoReply:     %10u\n", 0},
    {"RxTstamp:        %10u  ", "TxTstamp:        %10u\n", 13},
    {"RxTstampReply:   %10u  ", "TxTstampReply:   %10u\n", 14},
    {"RxIReq:          %10u  ", "TxIReq:          %10u\n", 15},
    {"RxIReqReply:     %10u  ", "TxIReqReply:     %10u\n", 16},
    {"RxMaskReq:       %10u  ", "TxMaskReq:       %10u\n", 17},
    {"RxMaskReplY:     %10u  ", "TxMaskReplY:     %10u\n", 18},
    {"RxDestUnreach:   %10u  ", "TxDestUnreach:   %10u\n", 3},
    {"RxSourceQuench:  %10u  ", "TxSourceQuench:  %10u\n", 4},
    {"RxRedirect:      %10u  ", "TxRedirect:      %10u\n", 5},
    {"RxRouterAdvert:  %10u  ", "TxRouterAdvert:  %10u\n", 9},
    {"RxRouterSolicit: %10u  ", "TxRouterSolicit: %10u\n", 10},
    {"RxTimXceed:      %10u  ", "TxTimXceed:      %10u\n", 11},
    {"RxParamProb:     %10u  ", "TxParamProb:     %10u\n", 12},
};

static void dcShowICMPStats() {
    dcPrint("\nICMP Statistics:\n");
    dcPrintf("RxICMPErrors:    %10u  ", _ICMPInErrors);
    dcPrintf("TxICMPErrors:    %10u\n", _ICMPOutErrors);
    for (const ICMP_ROW_T& row : mIcmpRows) {
        dcPrintf(row.rxFormat, _ICMPIn[row.type]);
        dcPrintf(row.txFormat, _ICMPOut[row.type]);
    }
}

static void dcShowUDPStats() {
    dcPrint("\nUDP Statistics:\n");
    dcPrintf("RecvTotal:   %10u  ", udps.RcvTotal);
    dcPrintf("SendTotal:    %10u\n", udps.SndTotal);
    dcPrintf("RecvShort:   %10u  ", udps.RcvShort);
    dcPrintf("SendNoPacket: %10u\n", udps.SndNoPacket);
    dcPrintf("RecvBadLen:  %10u\n", udps.RcvBadLen);
    dcPrintf("RecvBadSum:  %10u\n", udps.RcvBadSum);
    dcPrintf("RecvFull:    %10u\n", udps.RcvFull);
    dcPrintf("RecvNoPort:  %10u\n", udps.RcvNoPort);
    dcPrintf("RecvNoPortB: %10u\n", udps.RcvNoPortB);
}

static void dcShowUdpPortsStats(const IpGate* ip) {
    char ipStr[16];
    uint32_t ipAddr = ip->GetIpAddr();
    inet_ntop(AF_INET_NDK, &ipAddr, ipStr, sizeof(ipStr));
    dcPrintf("\n%s:\n", ipStr);
    dcPrint(" Port  NumRxMsgs  NumRxErrs  LastRxErr  NumTxMsgs  NumTxErrs  LastTxErr\n");
    UDP_STATS_T stats;
    // The gate's statistics are read one port at a time into the same record, and ports whose
    // socket is not open are skipped.
    for (uint16_t i = 0; i < ip->GetNumOfUdpPorts(); ++i) {
        ip->GetStatsUdpPort(i, stats);
        if (stats.socketState != SOCKET_OPENED) continue;
        // The port is stored as it goes on the wire.
        int32_t port = (int32_t)SwapPortBytes(stats.localPort);
        // For example, port 5000 (0x1388) is kept as 0x8813 and printed as 5000.
        dcPrintf("%5d %10d %10d %10d %10d %10d %10d\n", port, (int32_t)stats.numOfRecvdMessages,
                 (int32_t)stats.numOfRecvErrors, (int32_t)stats.lastRecvError, (int32_t)stats.numOfSentMessages,
                 (int32_t)stats.numOfSendErrors, (int32_t)stats.lastSendError);
    }
}

static ERROR_CODES_E dcEthStatPageWorker(char key) {
    switch (key) {
        case '1': dcShowEMACStats(); return EC_SUCCESS;
        case '2': dcShowIPStats(); return EC_SUCCESS;
        case '3': dcShowICMPStats(); return EC_SUCCESS;
        case '4': dcShowUDPStats(); return EC_SUCCESS;
        case '5': {
            // As on the configuration page, EC_FAIL with no IP gate has the page shown again.
            ERROR_CODES_E result = EC_FAIL;
            for (uint16_t i = 0; i < NUM_OF_IPGATES; ++i) {
                if (hIpGate[i] == nullptr) continue;
                dcShowUdpPortsStats(hIpGate[i]);
                result = EC_SUCCESS;
            }
            return result;
        }
        // Only the endpoints' counters: the driver's and the stack's are never zeroed here.
        case 'r':
            for (uint16_t i = 0; i < NUM_OF_IPGATES; ++i) {
                if (hIpGate[i] != nullptr) hIpGate[i]->ResetStatsUdp();
            }
            return EC_FAIL;
        default: return EC_FAIL;
    }
}

// ---- Other page ----

static void dcShowBdPoolStats() {
    BDPOOL_STATS_T stats;
    BdPool::GetStats(stats);
    dcPrint("\nBD Pool Statistics:\n");
    dcPrintf("Total number of BDs: %u\n", (uint32_t)stats.numOfBds);
    dcPrintf("Number of free BDs:  %u\n", stats.numOfFreeBds);
    dcPrintf("BD capacity:         %u\n", (uint32_t)stats.capacityOfBd);
}

static void dcShowHeapStats() {
    xdc_runtime_Memory_Stats stats;
    // Memory statistics are fetched with no heap handle given, and the three sizes are printed as
    // signed values.
    xdc_runtime_Memory_getStats__E(nullptr, &stats);
    dcPrint("\nHeap Memory Report:\n");
    dcPrintf("Total size:        %d\n", (int32_t)stats.totalSize);
    dcPrintf("Total free size:   %d\n", (int32_t)stats.totalFreeSize);
    dcPrintf("Largest free size: %d\n", (int32_t)stats.largestFreeSize);
}

static void dcShowRunningTime() {
    DATE_TIME_T dt;
    // Seconds are counted from dcInit, which zeroes the clock. For example, 90061 seconds prints 0
    // years, 0 months, 1 days, 1 hours, 1 minutes and 1 seconds.
    DateTime::ToYearsCount(ti_sysbios_hal_Seconds_get__E(), dt);
    dcPrintf("%u years, %u months, %u days, %u hours, %u minutes and %u seconds\n", dt.year, dt.month, dt.day, dt.hour,
             dt.minute, dt.second);
}

static void dcShowCpuLoad() {
    dcPrintf("CPU load: %d%%\n", (int32_t)CpuLoad::GetLoad());
}

// Passed as the line argument of the fatal error that a requested reboot raises.
static const uint32_t LINE_REBOOT = 704;

static ERROR_CODES_E dcOtherPageWorker(char key) {
    switch (key) {
        case '1': dcShowBdPoolStats(); return EC_SUCCESS;
        case '2': dcShowHeapStats(); return EC_SUCCESS;
        case '3':
            // The stack prints its own report, piece by piece, through the console's printer.
            dcPrint("\nNDK Memory Report:");
            _mmCheck(0, dcPrintf2);
            return EC_SUCCESS;
        case '4': dcShowRunningTime(); return EC_SUCCESS;
        case '5': dcShowCpuLoad(); return EC_SUCCESS;
        // Reboot at once: the fatal line, then the watchdog resets the board.
        case 'r': exmFatalError(EC_FAIL, _MODULE_, _MODULE_, LINE_REBOOT);
        default: return EC_FAIL;
    }
}

// Registered with the Console in dcInit, this is called once for each received byte. In the page
// set a space repeats the last key, so after '3' on the Ethernet page a space prints the ICMP
// counters again.
static void RecvCallback(uint8_t key) {
    mPages.Worker((char)key);
}

// ---- start-up and print functions ----

void dcInit() {
    // mEmacStats starts zeroed, so it holds defined values before any successful driver read.
    mmZeroInit(&mEmacStats, sizeof(mEmacStats));
    // The running time counts from here.
    ti_sysbios_hal_Seconds_set__E(0);
    // The CPU load measure starts here, which the CPU load key of the Other page reads.
    CpuLoad::Init();

    ti_sysbios_knl_Semaphore_Params semParams;
    ti_sysbios_knl_Semaphore_Params_init(&semParams);
    semParams.mode = ti_sysbios_knl_Semaphore_Mode_BINARY;
    // With an initial count of 1, the first pend passes at once; if creation fails, the board
    // stops with a fatal error.
    semHandlePrint = ti_sysbios_knl_Semaphore_create(1, &semParams, nullptr);
    if (semHandlePrint == nullptr) exmFatalError(EC_ERROR_SEMAPHORE_CREATION, _MODULE_, _MODULE_, 330);

    CONSOLE_CONFIG_T consoleConfig;
    consoleConfig.recvCallback = RecvCallback;
    // The Console is made before the UART driver because the driver's configuration takes its
    // handle.
    protHandle = new Console(consoleConfig);

    UARTDRV_CONFIG_T uartConfig;
    uartConfig.uartIndex = DC_UART_INDEX;
    uartConfig.standard = UART_STANDARD_RS232;
    uartConfig.baudRate = 115200;
    uartConfig.dataLength = 3;  // 8 data bits
    uartConfig.stopBits = 0;    // 1 stop bit
    uartConfig.parityType = 0;  // no parity
    uartConfig.protHandle = protHandle;
    // The console line runs at 115200 baud with 8 data bits, 1 stop bit and no parity.
    uartHandle = new UartDrv(uartConfig);
}

void dcFlush() {
    // It takes no semaphore: each byte the Console hands back is written by polling until the ring
    // reports no more.
    if (protHandle == nullptr) return;
    uint8_t data;
    while (protHandle->TxDataHandler(data) == EC_SUCCESS) uartWriteByte(DC_UART_INDEX, data);
}

void dcPrint(const char* s) {
    if (protHandle == nullptr) return;
    // The caller blocks until no other print is inside Send, so texts from different tasks are
    // queued whole, one after the other.
    ti_sysbios_knl_Semaphore_pend__E(semHandlePrint, ti_sysbios_BIOS_WAIT_FOREVER);
    // The Send call is given a cap of MAX_LEN_STRING_CONSOLE; the page texts fit under it, as the
    // static_assert above checks.
    protHandle->Send(MAX_LEN_STRING_CONSOLE, (const uint8_t*)s);
    ti_sysbios_knl_Semaphore_post__E(semHandlePrint);
}

void dcPrintf(const char* fmt, ...) {
    if (protHandle == nullptr) return;
    va_list args;
    // The argument list is started before the pend and ended after the post, so it stays valid for
    // the whole of Send's formatting.
    va_start(args, fmt);
    ti_sysbios_knl_Semaphore_pend__E(semHandlePrint, ti_sysbios_BIOS_WAIT_FOREVER);
    protHandle->Send(fmt, args);
    ti_sysbios_knl_Semaphore_post__E(semHandlePrint);
    va_end(args);
}

// Unlike dcPrint and dcPrintf, it has no check for a missing console, so dcInit must have run
// before it is called.
int dcPrintf2(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ti_sysbios_knl_Semaphore_pend__E(semHandlePrint, ti_sysbios_BIOS_WAIT_FOREVER);
    protHandle->Send(fmt, args);
    ti_sysbios_knl_Semaphore_post__E(semHandlePrint);
    va_end(args);
    // It returns a constant 1, whatever Send did.
    return 1;
}
