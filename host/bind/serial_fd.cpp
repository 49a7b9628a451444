// A serial line on a Linux terminal descriptor: the UART's sent bytes out, the far end's bytes in at
// the line's rate, and a serial device's line format and RTS following the UART's and its line
// errors passed on to the UART.
#include "bind/serial_fd.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "host/board.h"
#include "host/kernel.h"
#include "serial_rate.h"

namespace host::uart {

namespace {

// Raw mode; with `markErrors` the terminal also checks parity and marks damaged bytes and breaks
// in its input (MarkedInput reads them) instead of passing them as good bytes, ignoring them or
// raising a signal.
void Raw(struct termios& t, bool markErrors) {
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (markErrors) {
        t.c_iflag &= ~(tcflag_t)(IGNPAR | IGNBRK | BRKINT | ISTRIP);
        t.c_iflag |= INPCK | PARMRK;
    }
}

void SetRaw(int fd, bool markErrors) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    Raw(t, markErrors);
    tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

void MakeRaw(int fd) {
    SetRaw(fd, false);
}

namespace {

// One serial line on a file descriptor: a pty master or a serial device.
class FdPeer : public Peer {
public:
    FdPeer(int uartIndex, int fd, bool isTty) : uart_(uartIndex), fd_(fd), tty_(isTty) {
        if (tty_) SetRaw(fd_, true);
    }

    void Transmit(uint8_t byte) override {
        if (!tty_) {
            // A pseudo-terminal whose other side nobody holds open would keep the bytes for the
            // next opener: drop them instead.
            struct pollfd p = {fd_, POLLOUT, 0};
            if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR)) || !(p.revents & POLLOUT)) return;
        }
        (void)!::write(fd_, &byte, 1);  // non-blocking: a full line drops the byte
    }

    void LineFormat(const Format& f) override {
        if (!tty_) return;
        // The terminal marks a damaged byte without saying why: on a line with parity it counts as
        // a parity error, without as a framing error.
        damaged_ = f.parity == 'N' ? kFramingError : kParityError;
        if (!f.enabled) return;
        struct termios t;
        if (tcgetattr(fd_, &t) != 0) return;
        Raw(t, true);
        // The input rate follows the output rate (none of its own, as an earlier arbitrary rate left).
        t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CIBAUD);
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag |= sizes[f.dataBits - 5];
        if (f.parity == 'E') t.c_cflag |= PARENB;
        if (f.parity == 'O') t.c_cflag |= PARENB | PARODD;
        if (f.stopBits == 2) t.c_cflag |= CSTOPB;
        const speed_t s = Speed(f.baud);
        if (s != 0) {
            cfsetispeed(&t, s);
            cfsetospeed(&t, s);
        }
        tcsetattr(fd_, TCSANOW, &t);
        if (s != 0) return;
        // No termios constant (28800 bit/s, for one): the rate itself.
        const int err = SetAnyRate(fd_, f.baud);
        if (err != 0) {
            std::fprintf(stderr,
                         "vex2_app: --sci%d: serial line %d: the device refuses %u bit/s (%s); it keeps its rate\n",
                         uart_, uart_, f.baud, std::strerror(err));
        }
    }

    void Rts(bool on) override {
        if (!tty_) return;
        int bit = TIOCM_RTS;
        ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
    }

    void ReadLoop() {
        for (;;) {
            // The far end is paced at the line rate: what the line cannot carry yet waits in the
            // pseudo-terminal or the device. Until then the thread sleeps in the kernel.
            const size_t room = WaitRxRoom(uart_);
            struct pollfd p = {fd_, POLLIN, 0};
            int r = poll(&p, 1, -1);
            if (r < 0 && errno != EINTR) return;
            if (r <= 0) continue;
            if (p.revents & POLLIN) {
                uint8_t buf[kMaxRxPending];
                ssize_t n = ::read(fd_, buf, room);
                if (n > 0) {
                    if (tty_) {
                        marks_.Feed(buf, (size_t)n, damaged_.load(),
                                    [this](uint8_t b, uint32_t errors) { Receive(uart_, b, errors); });
                    } else {
                        for (ssize_t i = 0; i < n; ++i) Receive(uart_, buf[i]);
                    }
                    continue;
                }
            }
            // Nobody on the other side of the pseudo-terminal (or a read error).
            WaitForFarEnd();
        }
    }

    // A pseudo-terminal whose other side was closed reads as hung up until a program opens that
    // side again: the thread sleeps until one does (a watch on the other side's device). A device
    // with a read error is looked at again after a while.
    void WaitForFarEnd() {
        char slave[64];
        if (!tty_ && watch_ < 0) watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (tty_ || watch_ < 0 || ptsname_r(fd_, slave, sizeof(slave)) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        const int w = inotify_add_watch(watch_, slave, IN_OPEN);
        if (w < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        // Bytes a far end wrote before it closed are read first. A line that is not hung up (a
        // program opened it before the watch was in place, or the read failed otherwise) is looked
        // at again after a while.
        struct pollfd line = {fd_, POLLIN, 0};
        int waiting = 0;
        const bool hungUp = poll(&line, 1, 0) == 1 && (line.revents & POLLHUP);
        if (hungUp && ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0) {
            struct pollfd p = {watch_, POLLIN, 0};
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
        } else if (!hungUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        inotify_rm_watch(watch_, w);
        alignas(inotify_event) char events[4 * (sizeof(inotify_event) + 64)];
        while (::read(watch_, events, sizeof(events)) > 0) {}
    }

private:
    static speed_t Speed(uint32_t baud) {
        // Rates within 2 % of a standard one (the divisor rounds down).
        static const struct {
            uint32_t baud;
            speed_t speed;
        } rates[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
                     {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
                     {230400, B230400}, {460800, B460800}, {921600, B921600}};
        for (const auto& r : rates) {
            if (baud * 50 >= r.baud * 49 && baud * 50 <= r.baud * 51) return r.speed;
        }
        return 0;
    }

    int uart_;
    int fd_;
    bool tty_;
    std::atomic<uint32_t> damaged_{kFramingError};
    MarkedInput marks_;  // the reading thread's only
    int watch_ = -1;     // the reading thread's inotify instance, made when first needed
};

}  // namespace

void AttachFd(int index, int fd, bool isTty) {
    FdPeer* peer = new FdPeer(index, fd, isTty);
    Attach(index, peer);
    std::thread([peer, index] {
        NameHostThread(("serial" + std::to_string(index) + "-in").c_str());
        peer->ReadLoop();
    }).detach();
}

}  // namespace host::uart
