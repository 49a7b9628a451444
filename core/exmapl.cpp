// Fatal-error manager and the kernel's output, abort and exit hooks.
#include "exmapl.h"

#include <stdio.h>

#include <hw_types.h>
#include <ti/sysbios/hal/Hwi.h>

#include "commonapl.h"
#include "dcapl.h"
#include "uartdrvapl.h"
#include "wdtdrvapl.h"

static const char* const _MODULE_ = "../exmapl";

static const uint32_t MAX_LEN_STRING = 256;
static char mUartBuffer[MAX_LEN_STRING];

void exmFatalError(ERROR_CODES_E code, const char* module, const char* file, uint32_t line) {
    // Interrupts stay masked until the reset.
    (void)ti_sysbios_hal_Hwi_disable();
    // The output gets the watchdog's whole time-out.
    WtdDrv::Restart();
    snprintf(mUartBuffer, sizeof(mUartBuffer), "\nFATAL ERROR: code= %d module= %s file= %s line= %lu", (int)code,
             module, file, (unsigned long)line);
    // Console text still queued (an "ERROR: " line that led here) leaves first.
    dcFlush();
    exmPrintString(mUartBuffer);
    // Wait for the watchdog. The loop reads the watchdog's counter, an access without side effects
    // that keeps the loop from being optimised away.
    for (;;) {
        (void)HW_RD_REG32(WDT_BASE_ADDR + WDT_WCRR);
    }
}

extern "C" void exmPrintChar(char data) {
    if (data == '\n') uartWriteByte(DC_UART_INDEX, 0x0D);
    uartWriteByte(DC_UART_INDEX, (uint8_t)data);
}

extern "C" void exmPrintString(const char* s) {
    while (*s != '\0') exmPrintChar(*s++);
}

extern "C" void exmSystemExitHandler(int) {
    exmFatalError(EC_SYSTEM_EXIT, _MODULE_, _MODULE_, 121);
}

extern "C" void exmSystemAbortHandler(void) {
    exmFatalError(EC_SYSTEM_ABORT, _MODULE_, _MODULE_, 139);
}
