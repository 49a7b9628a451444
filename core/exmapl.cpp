// Fatal-error manager (first cut: prints the line and stops the board through the kernel's abort).
#include "exmapl.h"

#include <xdc/runtime/System.h>

void exmFatalError(ERROR_CODES_E code, const char* module, const char* file, uint32_t line) {
    xdc_runtime_System_printf__E("\nFATAL ERROR: code= %d module= %s file= %s line= %lu", (int)code, module, file,
                                 (unsigned long)line);
    xdc_runtime_System_flush__E();
    xdc_runtime_System_abort__E("");
}
