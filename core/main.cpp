// The program's entry: memory map, board bring-up, watchdog, console, banner, health LED, buffer
// pool and router mailbox, then the task "main" and the kernel.
static const char* const _MODULE_ = "../main";

#include <stdint.h>

#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/family/arm/a8/Mmu.h>
#include <ti/sysbios/knl/Clock.h>
#include <ti/sysbios/knl/Task.h>

#include "bdmailapl.h"
#include "bdpoolapl.h"
#include "boardapl.h"
#include "configapl.h"
#include "dcapl.h"
#include "ethapl.h"
#include "exmapl.h"
#include "gpiodrvapl.h"
#include "routerapl.h"
#include "versionapl.h"
#include "wdtdrvapl.h"

// Memory attributes of a 1 MB section (virtual address = physical address).
const unsigned int SYS_MMU_BUFFERABLE = 1;
const unsigned int SYS_MMU_CACHEABLE = 2;
const unsigned int SYS_MMU_SHAREABLE = 4;
const unsigned int SYS_MMU_NO_EXECUTE = 8;

// One 1 MB section, mapped to the same physical address, with its attribute bits ORed together.
struct SYS_MMU_ENTRY {
    void* address;
    unsigned int attributes;
};

#define MMU_SECTION(addr) ((void*)(uintptr_t)(addr))

// mainMmuInit walks this table until it reaches the entry whose address is all ones, so that end
// mark must stay last; 17 sections are mapped.
SYS_MMU_ENTRY applMmuEntries[18] = {
    {MMU_SECTION(0x30000000), SYS_MMU_CACHEABLE},
    {MMU_SECTION(0x30100000), SYS_MMU_CACHEABLE},
    {MMU_SECTION(0x30200000), SYS_MMU_CACHEABLE},
    {MMU_SECTION(0x30300000), SYS_MMU_CACHEABLE},
    {MMU_SECTION(0x40300000), 0},
    {MMU_SECTION(0x44D00000), SYS_MMU_BUFFERABLE},
    {MMU_SECTION(0x44E00000), SYS_MMU_BUFFERABLE},
    {MMU_SECTION(0x47900000), SYS_MMU_BUFFERABLE},
    {MMU_SECTION(0x48000000), SYS_MMU_BUFFERABLE},
    {MMU_SECTION(0x48100000), 0},
    {MMU_SECTION(0x48200000), SYS_MMU_BUFFERABLE},
    {MMU_SECTION(0x48300000), SYS_MMU_BUFFERABLE},
    {MMU_SECTION(0x49000000), SYS_MMU_BUFFERABLE},
    {MMU_SECTION(0x4A000000), SYS_MMU_BUFFERABLE},
    {MMU_SECTION(0x4A100000), SYS_MMU_BUFFERABLE},
    {MMU_SECTION(0x54400000), SYS_MMU_BUFFERABLE},
    {MMU_SECTION(0x80000000), SYS_MMU_CACHEABLE},
    {MMU_SECTION(0xFFFFFFFF), 0xFFFFFFFF},  // end mark
};

static GpioDrv mHealthLed;
// Set in main before the kernel starts, and read only by mainTask.
static uint32_t ticksPeriodMainTask;
static const uint32_t TIME_PERIOD_MAIN_TASK = 1000000;  // microseconds

void mainMmuInit() {
    // The MMU stays off while the section descriptors are rewritten, and is switched back on at
    // the end.
    ti_sysbios_family_arm_a8_Mmu_disable__E();

    ti_sysbios_family_arm_a8_Mmu_FirstLevelDescAttrs attrs;
    ti_sysbios_family_arm_a8_Mmu_initDescAttrs__E(&attrs);
    attrs.type = ti_sysbios_family_arm_a8_Mmu_FirstLevelDesc_SECTION;
    attrs.domain = 0;
    attrs.imp = 1;
    attrs.accPerm = 3;

    // The one record is reused from entry to entry: TEX keeps what earlier entries left in it.
    for (const SYS_MMU_ENTRY* e = applMmuEntries; (uintptr_t)e->address != 0xFFFFFFFF; ++e) {
        attrs.bufferable = (e->attributes & SYS_MMU_BUFFERABLE) ? TRUE : FALSE;
        attrs.cacheable = (e->attributes & SYS_MMU_CACHEABLE) ? TRUE : FALSE;
        attrs.shareable = (e->attributes & SYS_MMU_SHAREABLE) ? TRUE : FALSE;
        attrs.noexecute = (e->attributes & SYS_MMU_NO_EXECUTE) ? TRUE : FALSE;
        // An entry with both bits clear resets TEX to 0; every other entry inherits TEX from the
        // record.
        if (!attrs.bufferable && !attrs.cacheable) attrs.tex = 0;
        ti_sysbios_family_arm_a8_Mmu_setFirstLevelDesc__E(e->address, e->address, &attrs);
    }

    ti_sysbios_family_arm_a8_Mmu_enable__E();
}

// Runs once the kernel has started: device discovery, then configuration, then the router, in that
// order. After that it loops forever, restarting the watchdog and toggling the LED once per
// period.
void mainTask(UArg, UArg) {
    Ethernet::DiscoverDevices();
    Config::Init();
    Router::Init();
    for (;;) {
        // After start-up the watchdog is restarted only here, so if this loop stops running, the
        // restarts stop too.
        WtdDrv::Restart();
        mHealthLed.Toggle();
        ti_sysbios_knl_Task_sleep__E(ticksPeriodMainTask);
    }
}

// Order matters: the MMU map comes before the board bring-up, and the watchdog before the console.
// The console must exist before the banner is printed. The pool and mailbox are set up before the
// kernel starts, as their Init functions require.
int main() {
    mainMmuInit();
    boardInit();
    WtdDrv::Init();
    dcInit();

    dcPrintf("\n\n*** %s ***\n", AppSwVer::Name);
    dcPrintf("v%s %s\n", AppSwVer::Version, AppSwVer::Date);
    dcPrintf("%s\n\n", AppSwVer::Copyright);

    mHealthLed.Config(HEALTH_LED);

    Ethernet::Init();

    BdPool::Init();
    BdMail::Init();

    // Integer division: with a tick period of 1000 microseconds this gives 1000000 / 1000 = 1000
    // ticks, one second; any remainder is dropped.
    ticksPeriodMainTask = TIME_PERIOD_MAIN_TASK / ti_sysbios_knl_Clock_tickPeriod__C;

    ti_sysbios_knl_Task_Params params;
    ti_sysbios_knl_Task_Params_init(&params);
    params.instance->name = "main";
    params.priority = 1;
    // The main task gets priority 1 and a 4096-byte stack.
    params.stackSize = 4096;
    // No error block: a failed creation aborts in the kernel, which ends in the fatal path.
    ti_sysbios_knl_Task_Handle task = ti_sysbios_knl_Task_create(mainTask, &params, NULL);
    if (task == NULL) exmFatalError(EC_ERROR_TASK_CREATION, _MODULE_, _MODULE_, 188);

    // This hands control to the scheduler, which then runs mainTask.
    ti_sysbios_BIOS_start__E();
    return 0;
}
