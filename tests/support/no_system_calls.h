// For a test that shows a path makes no system call: from ForbidSystemCalls on, any system call of
// the calling thread but the end of the process (exit_group) ends the whole process with SIGSYS.
// Run it in a death test's child, and end the child with syscall(SYS_exit_group, code). Under
// qemu-user the emulator makes system calls of its own for the thread, so such a test is skipped
// there.
#pragma once

void ForbidSystemCalls();
