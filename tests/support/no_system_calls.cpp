/*
 * Installs a seccomp filter on the calling thread that allows only exit_group and kills the whole
 * process on any other system call. It first sets no-new-privileges, which the kernel requires
 * before an unprivileged process may install a filter.
 */
#include "no_system_calls.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

void ForbidSystemCalls() {
    // Loads the system call number; when it equals exit_group the jump skips nothing and reaches
    // ALLOW, otherwise it skips one instruction and lands on KILL_PROCESS.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
    sock_fprog prog = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
    // A filter the process may not install ends it with code 2.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        syscall(SYS_exit_group, 2);
    }
}
