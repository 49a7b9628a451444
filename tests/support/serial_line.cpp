/*
 * Makes pseudo-terminals for the board's serial lines and writes to non-blocking descriptors.
 * OpenPtyMaster creates the master side, and BindPty hands that master to the UART binding and
 * returns the far-end path. A test opens that path with OpenFarEnd and writes to it with WriteAll.
 */
#include "serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "bind/serial_fd.h"

namespace serialline {

int OpenPtyMaster(std::string* farPath) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        close(fd);
        return -1;
    }
    // The master is made non-blocking before it is handed over, keeping its other status flags.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    *farPath = ptsname(fd);
    return fd;
}

std::string BindPty(int uartIndex) {
    std::string path;
    const int fd = OpenPtyMaster(&path);
    if (fd < 0) return "";
    host::uart::AttachFd(uartIndex, fd, false);
    return path;
}

int OpenFarEnd(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) host::uart::MakeRaw(fd);
    return fd;
}

void WriteAll(int fd, const uint8_t* data, size_t n, const std::atomic<bool>* stop) {
    size_t off = 0;
    while (off < n && !(stop && *stop)) {
        ssize_t w = ::write(fd, data + off, n - off);
        if (w > 0) {
            off += (size_t)w;
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            // A full descriptor (EAGAIN), an interrupted call or a zero-byte write waits up to 10
            // ms for room and then retries, checking `stop` again on each pass.
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
}

}  // namespace serialline
