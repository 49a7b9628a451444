#include "serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "host/board.h"

namespace serialline {

namespace {

void MakeRaw(int fd) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

class PtyPeer : public host::uart::Peer {
public:
    PtyPeer(int uartIndex, int fd) : uart_(uartIndex), fd_(fd) {}

    // Called with the board's device lock held: never blocks; a full terminal drops the byte as a
    // line nobody listens to would.
    void Transmit(uint8_t byte) override { (void)!::write(fd_, &byte, 1); }

    void ReadLoop() {
        uint8_t buf[host::uart::kMaxRxPending];
        for (;;) {
            // What the line cannot carry yet waits in the pseudo-terminal: the far end is paced at
            // the line's rate.
            const size_t room = host::uart::WaitRxRoom(uart_);
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(fd_, buf, room);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            for (ssize_t i = 0; i < n; ++i) host::uart::Receive(uart_, buf[i]);
        }
    }

private:
    int uart_;
    int fd_;
};

}  // namespace

std::string BindPty(int uartIndex) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return "";
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string path = ptsname(fd);
    PtyPeer* peer = new PtyPeer(uartIndex, fd);
    host::uart::Attach(uartIndex, peer);
    std::thread([peer] { peer->ReadLoop(); }).detach();
    return path;
}

int OpenFarEnd(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) MakeRaw(fd);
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
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
}

}  // namespace serialline
