// System output of the kernel: every character goes through the configured output hook (stderr
// when the configuration has none). The calls never block, so they may be made anywhere.
#pragma once
#include <xdc/std.h>

// Formats as printf does and writes the text; a text longer than 511 characters is cut there.
// Returns the length of the whole formatted text (negative on a format error).
extern "C" int xdc_runtime_System_printf__E(xdc_CString fmt, ...) __attribute__((format(printf, 1, 2)));
// Flushes stderr when there is no output hook; with a hook the characters are already out.
extern "C" void xdc_runtime_System_flush__E(void);
// Writes `str` through the abort-text hook, calls the abort handler and resets the board (the
// program exits with host::kResetExitStatus). Never returns. Every kernel abort ends here.
extern "C" [[noreturn]] void xdc_runtime_System_abort__E(xdc_CString str);
// Calls the exit handler with `stat` and resets the board. Never returns.
extern "C" [[noreturn]] void xdc_runtime_System_exit__E(xdc_Int stat);
