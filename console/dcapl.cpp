static const char _MODULE_[] = "../dcapl";

#include "dcapl.h"

#include <stdarg.h>

#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Seconds.h>
#include <ti/sysbios/knl/Semaphore.h>
#include <xdc/runtime/Memory.h>

#include "bdpoolapl.h"
#include "bpposapl.h"
#include "configapl.h"
#include "routerapl.h"
#include "consoleapl.h"
#include "cpuloadapl.h"
#include "datetimeapl.h"
#include "dcpageapl.h"
#include "spigateapl.h"
#include "uartdrvapl.h"
#include "versionapl.h"

static Console* protHandle = nullptr;
static UartDrv* uartHandle = nullptr;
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

static ERROR_CODES_E dcMainPageWorker(char key);
static ERROR_CODES_E dcConfigPageWorker(char key);
static ERROR_CODES_E dcEthStatPageWorker(char key);
static ERROR_CODES_E dcSciStatPageWorker(char key);
static ERROR_CODES_E dcSpiStatPageWorker(char key);
static ERROR_CODES_E dcRouterStatPageWorker(char key);
static ERROR_CODES_E dcOtherPageWorker(char key);

static PageItem MainPage(mMainPage, dcMainPageWorker, dcPrint);
static PageItem ConfigPage(mConfigPage, dcConfigPageWorker, dcPrint);
static PageItem EthStatPage(mEthStatPage, dcEthStatPageWorker, dcPrint);
static PageItem SciStatPage(mSciStatPage, dcSciStatPageWorker, dcPrint);
static PageItem SpiStatPage(mSpiStatPage, dcSpiStatPageWorker, dcPrint);
static PageItem RouterStatPage(mRouterStatPage, dcRouterStatPageWorker, dcPrint);
static PageItem OtherPage(mOtherPage, dcOtherPageWorker, dcPrint);
static PageSet mPages(&MainPage);

// ---- main page ----

static void dcShowVersion() {
    dcPrintf("\n%s\n", AppSwVer::Name);
    dcPrintf("v%s %s\n", AppSwVer::Version, AppSwVer::Date);
    dcPrintf("%s\n", AppSwVer::Copyright);
}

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

// ---- pages still to come ----

// The configuration, Ethernet and SCI pages show only their text for now: every key answers with
// the page again.
static ERROR_CODES_E dcConfigPageWorker(char) { return EC_FAIL; }
static ERROR_CODES_E dcEthStatPageWorker(char) { return EC_FAIL; }
static ERROR_CODES_E dcSciStatPageWorker(char) { return EC_FAIL; }

// ---- router statistics page ----

static void dcShowRouterStats() {
    ROUTER_STATS_T stats;
    Router::GetStats(stats);
    dcPrint("\nRouter Statistics:\n");
    dcPrint(stats.routerState == 1 ? "State:                    Steady\n" : "State:             Configuration\n");
    dcPrintf("MsgsToRoute:          %10u\n", stats.numOfMsgsToRoute);
    dcPrintf("MsgFormatErrors:      %10u\n", stats.numOfMsgFormatErrors);
    dcPrintf("UnknownUdpPortErrors: %10u\n", stats.numOfUnknownUdpPortErrors);
}

static ERROR_CODES_E dcRouterStatPageWorker(char key) {
    switch (key) {
        case '1': dcShowRouterStats(); return EC_SUCCESS;
        case 'r': Router::ResetStats(); return EC_FAIL;
        default: return EC_FAIL;
    }
}

// ---- SPI statistics page ----

static const char* LinkText(uint32_t linkActivity) { return linkActivity == LINK_UP ? "UP" : "DOWN"; }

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
    xdc_runtime_Memory_getStats__E(nullptr, &stats);
    dcPrint("\nHeap Memory Report:\n");
    dcPrintf("Total size:        %d\n", (int32_t)stats.totalSize);
    dcPrintf("Total free size:   %d\n", (int32_t)stats.totalFreeSize);
    dcPrintf("Largest free size: %d\n", (int32_t)stats.largestFreeSize);
}

static void dcShowRunningTime() {
    DATE_TIME_T dt;
    DateTime::ToYearsCount(ti_sysbios_hal_Seconds_get__E(), dt);
    dcPrintf("%u years, %u months, %u days, %u hours, %u minutes and %u seconds\n", dt.year, dt.month, dt.day,
             dt.hour, dt.minute, dt.second);
}

static void dcShowCpuLoad() { dcPrintf("CPU load: %d%%\n", (int32_t)CpuLoad::GetLoad()); }

static const uint32_t LINE_REBOOT = 704;

static ERROR_CODES_E dcOtherPageWorker(char key) {
    switch (key) {
        case '1': dcShowBdPoolStats(); return EC_SUCCESS;
        case '2': dcShowHeapStats(); return EC_SUCCESS;
        // Key 3, the network stack's memory report ("\nNDK Memory Report:" and the stack's own
        // report through dcPrintf2), comes with the stack; until then it answers with the page.
        case '4': dcShowRunningTime(); return EC_SUCCESS;
        case '5': dcShowCpuLoad(); return EC_SUCCESS;
        // Reboot at once: the fatal line, then the watchdog resets the board.
        case 'r': exmFatalError(EC_FAIL, _MODULE_, _MODULE_, LINE_REBOOT);
        default: return EC_FAIL;
    }
}

static void RecvCallback(uint8_t key) { mPages.Worker((char)key); }

// ---- start-up and print functions ----

void dcInit() {
    // The running time counts from here.
    ti_sysbios_hal_Seconds_set__E(0);
    CpuLoad::Init();

    ti_sysbios_knl_Semaphore_Params semParams;
    ti_sysbios_knl_Semaphore_Params_init(&semParams);
    semParams.mode = ti_sysbios_knl_Semaphore_Mode_BINARY;
    semHandlePrint = ti_sysbios_knl_Semaphore_create(1, &semParams, nullptr);
    if (semHandlePrint == nullptr) exmFatalError(EC_ERROR_SEMAPHORE_CREATION, _MODULE_, _MODULE_, 330);

    CONSOLE_CONFIG_T consoleConfig;
    consoleConfig.recvCallback = RecvCallback;
    protHandle = new Console(consoleConfig);

    UARTDRV_CONFIG_T uartConfig;
    uartConfig.uartIndex = DC_UART_INDEX;
    uartConfig.standard = UART_STANDARD_RS232;
    uartConfig.baudRate = 115200;
    uartConfig.dataLength = 3;  // 8 data bits
    uartConfig.stopBits = 0;    // 1 stop bit
    uartConfig.parityType = 0;  // no parity
    uartConfig.protHandle = protHandle;
    uartHandle = new UartDrv(uartConfig);
}

void dcFlush() {
    if (protHandle == nullptr) return;
    uint8_t data;
    while (protHandle->TxDataHandler(data) == EC_SUCCESS) uartWriteByte(DC_UART_INDEX, data);
}

void dcPrint(const char* s) {
    if (protHandle == nullptr) return;
    ti_sysbios_knl_Semaphore_pend__E(semHandlePrint, ti_sysbios_BIOS_WAIT_FOREVER);
    protHandle->Send(MAX_LEN_STRING_CONSOLE, (const uint8_t*)s);
    ti_sysbios_knl_Semaphore_post__E(semHandlePrint);
}

void dcPrintf(const char* fmt, ...) {
    if (protHandle == nullptr) return;
    va_list args;
    va_start(args, fmt);
    ti_sysbios_knl_Semaphore_pend__E(semHandlePrint, ti_sysbios_BIOS_WAIT_FOREVER);
    protHandle->Send(fmt, args);
    ti_sysbios_knl_Semaphore_post__E(semHandlePrint);
    va_end(args);
}

int dcPrintf2(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    ti_sysbios_knl_Semaphore_pend__E(semHandlePrint, ti_sysbios_BIOS_WAIT_FOREVER);
    protHandle->Send(fmt, args);
    ti_sysbios_knl_Semaphore_post__E(semHandlePrint);
    va_end(args);
    return 1;
}
