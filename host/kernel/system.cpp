// The kernel runtime's system output, abort and exit, and error blocks.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <platform_hooks.h>
#include <xdc/runtime/Error.h>
#include <xdc/runtime/System.h>

#include "host/kernel.h"

namespace {

// Output goes to the platform's putch hook when one is installed, and to stderr otherwise; flush
// follows the same choice.
void PutChar(char ch) {
    if (sysbiosSystemHooks.putch) {
        sysbiosSystemHooks.putch((xdc_Char)ch);
    } else {
        std::fputc(ch, stderr);
    }
}

}  // namespace

extern "C" {

void xdc_runtime_Error_init__E(xdc_runtime_Error_Block* eb) {
    // Zeroing leaves code at 0, which Error_check reads as no error; a null block is ignored by
    // both.
    if (eb) std::memset(eb, 0, sizeof(*eb));
}

xdc_Bool xdc_runtime_Error_check__E(xdc_runtime_Error_Block* eb) {
    return (eb && eb->code != 0) ? TRUE : FALSE;
}

int xdc_runtime_System_printf__E(xdc_CString fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    // Output beyond 511 characters is dropped, but the full formatted length is returned, as
    // vsnprintf reports it. A 600-character result writes 511 characters and returns 600.
    size_t len = (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1;
    for (size_t i = 0; i < len; ++i) PutChar(buf[i]);
    return n;
}

void xdc_runtime_System_flush__E(void) {
    if (!sysbiosSystemHooks.putch) std::fflush(stderr);
}

void xdc_runtime_System_abort__E(xdc_CString str) {
    if (sysbiosSystemHooks.abortText) {
        // The abortText hook receives "" for a null message. The stderr path prints only a
        // non-empty one. The abortHandler hook then runs before the board is reset.
        sysbiosSystemHooks.abortText(str ? str : "");
    } else if (str && *str) {
        std::fprintf(stderr, "%s\n", str);
    }
    if (sysbiosSystemHooks.abortHandler) sysbiosSystemHooks.abortHandler();
    host::BoardReset("abort");
}

void xdc_runtime_System_exit__E(xdc_Int stat) {
    // The exit hook sees the status before the board reset.
    if (sysbiosSystemHooks.exitHandler) sysbiosSystemHooks.exitHandler(stat);
    host::BoardReset("exit");
}

}  // extern "C"
