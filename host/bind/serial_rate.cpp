#include "serial_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace host::uart {

int SetAnyRate(int fd, uint32_t baud) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_cflag &= ~(tcflag_t)(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    // A driver sets the nearest rate it can make: what it kept is the rate in use.
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    const uint64_t got = t.c_ospeed;
    if (got * 50 < (uint64_t)baud * 49 || got * 50 > (uint64_t)baud * 51) return EINVAL;
    return 0;
}

}  // namespace host::uart
