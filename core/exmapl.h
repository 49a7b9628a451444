// Result codes, fatal-error codes and the fatal-error manager.
#pragma once
#include <stdint.h>

enum ERROR_CODES_E : int8_t {
    EC_SUCCESS = 0,
    EC_FAIL = -1,
    EC_SYSTEM_EXIT = -2,
    EC_SYSTEM_ABORT = -3,
    EC_ERROR_TASK_CREATION = -10,
    EC_ERROR_QUEUE_CREATION = -11,
    EC_ERROR_MAILBOX_CREATION = -12,
    EC_ERROR_TIMER_CREATION = -13,
    EC_ERROR_SEMAPHORE_CREATION = -14,
    EC_ERROR_MEMORY_ALLOCATION = -15,
    EC_ERROR_REGISTER_ISR = -16,
    EC_ERROR_INVALID_ARGUMENT = -20,
    EC_ERROR_INVALID_POINTER = -21,
    EC_ERROR_INVALID_INDEX = -22,
    EC_ERROR_INVALID_SWITCH = -23,
    EC_ERROR_BD_POOL_EMPTY = -30,
    EC_ERROR_ETH_DISCOVER = -40,
    EC_ERROR_IP_ADD = -41,
    EC_ERROR_UDP_OPEN = -42,
    EC_ERROR_SPI_OPEN = -50,
    EC_ERROR_UART_OPEN = -60,
    EC_ERROR_SXCRV_CONFIG = -61,
};
static_assert(sizeof(ERROR_CODES_E) == 1, "ERROR_CODES_E is one signed byte");

// Writes the fatal-error line on UART 0 and waits for the watchdog to reset the board.
// `module` is the raising unit's source name, `file` the file of the failing check. `line` is a
// fixed identifier of the check (the units name theirs `LINE_...`), known to the console's user and
// to the board's documentation: it is not the line of the check in today's source and does not
// move when the source does.
[[noreturn]] void exmFatalError(ERROR_CODES_E code, const char* module, const char* file, uint32_t line);

// The kernel's system output hooks, listed under these names in the kernel configuration: every
// kernel message and abort takes the road of the fatal-error line to UART 0.
extern "C" {
// Writes one character to UART 0 by polling; "\n" leaves as CR LF.
void exmPrintChar(char data);
void exmPrintString(const char* s);
[[noreturn]] void exmSystemAbortHandler(void);
[[noreturn]] void exmSystemExitHandler(int stat);
}
