// UART 0 on the terminal: received bytes come from stdin, sent bytes go to stdout. A writer thread
// keeps a slow or absent reader of stdout from ever holding up the board.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "bind/binding.h"
#include "host/board.h"
#include "host/kernel.h"

namespace host::app {

namespace {

struct termios gSaved;
std::atomic<bool> gRaw{false};

void RestoreTerminal();

// Writes all `n` bytes to `fd`; false when it fails.
bool WriteAllTo(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

class StdoutPeer : public uart::Peer {
public:
    void Transmit(uint8_t byte) override {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.size() < kMaxQueued) queue_.push_back(byte);  // no reader: the line drops the rest
        cv_.notify_one();
    }

    void Run() {
        for (;;) {
            uint8_t buf[512];
            size_t n = 0;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                while (n < sizeof(buf) && !queue_.empty()) {
                    buf[n++] = queue_.front();
                    queue_.pop_front();
                }
                writing_ = true;
            }
            WriteAllTo(1, buf, n);  // stdout closed: the output is lost, as on a line nobody listens to
            std::lock_guard<std::mutex> lock(mu_);
            writing_ = false;
            idle_.notify_all();
        }
    }

    void Flush() {
        std::unique_lock<std::mutex> lock(mu_);
        idle_.wait_for(lock, std::chrono::seconds(2), [&] { return queue_.empty() && !writing_; });
    }

private:
    static constexpr size_t kMaxQueued = 1 << 20;

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<uint8_t> queue_;
    bool writing_ = false;
};

StdoutPeer* gPeer = nullptr;

void ReadStdin() {
    LetTheTerminalStopThisThread();
    for (;;) {
        // Keys come no faster than the line carries them: a pipe that holds more waits in the pipe.
        const size_t room = uart::WaitRxRoom(0);
        uint8_t buf[uart::kMaxRxPending];
        ssize_t n = ::read(0, buf, room);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // end of input: the console simply receives nothing more
        for (ssize_t i = 0; i < n; ++i) uart::Receive(0, buf[i]);
    }
}

// The terminal's settings to use while the program is in the foreground.
struct termios gRawSettings;
std::atomic<bool> gWantRaw{false};

void MakeRawIfForeground() {
    if (gWantRaw.load() && tcgetpgrp(0) == getpgrp() && tcsetattr(0, TCSANOW, &gRawSettings) == 0) gRaw = true;
}

// Ctrl-Z (and a read from the background), on the program's signal thread before it stops the
// program: the terminal gets its own settings back and the board halts, as under a debugger, until
// the program goes on (SIGCONT, at which the terminal is made raw again).
void OnStop() {
    host::SuspendBoardTime();
    RestoreTerminal();
}

// On the program's signal thread, at SIGCONT.
void OnContinue() {
    MakeRawIfForeground();
    host::ResumeBoardTime();
}

// True when `a` and `b` are the same terminal.
bool SameTerminal(int a, int b) {
    struct stat sa, sb;
    return isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISCHR(sa.st_mode) && sa.st_rdev == sb.st_rdev;
}

// stderr on the console's terminal: while the terminal is raw it turns no LF into CR LF, so each
// line end of a host message gets its CR here.
ssize_t WriteStderr(void*, const char* buf, size_t n) {
    const bool raw = gRaw.load();
    size_t done = 0;
    while (done < n) {
        const char* end = raw ? static_cast<const char*>(std::memchr(buf + done, '\n', n - done)) : nullptr;
        const size_t plain = end ? (size_t)(end - (buf + done)) : n - done;
        if (!WriteAllTo(2, buf + done, plain)) return -1;
        done += plain;
        if (end) {
            if (!WriteAllTo(2, "\r\n", 2)) return -1;
            done++;
        }
    }
    return (ssize_t)n;
}

void EndStderrLinesWithCr() {
    cookie_io_functions_t io = {nullptr, WriteStderr, nullptr, nullptr};
    FILE* f = fopencookie(nullptr, "w", io);
    if (!f) return;
    setvbuf(f, nullptr, _IONBF, 0);
    std::fflush(stderr);
    stderr = f;
}

// Restores the terminal; safe to call more than once and from a signal handler.
void RestoreTerminal() {
    if (gRaw.exchange(false)) tcsetattr(0, TCSANOW, &gSaved);
}

// The console (UART 0) on stdin and stdout; stdin in raw mode while it is a terminal in the
// foreground. Ctrl-Z restores the terminal and halts the board's time until the program goes on.
void BindConsole() {
    if (isatty(0) && tcgetattr(0, &gSaved) == 0) {
        struct termios raw = gSaved;
        // Single keys without echo, and the board's bytes out as they are (its lines end in CR LF
        // already); Ctrl-C and Ctrl-Z stay, so the program can be ended or stopped.
        raw.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_oflag &= ~(tcflag_t)OPOST;
        raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        gRawSettings = raw;
        gWantRaw = true;
        if (SameTerminal(0, 2)) {
            EndStderrLinesWithCr();
            host::SetStderrLineWriter([](const char* line, size_t n) { WriteStderr(nullptr, line, n); });
        }
        MakeRawIfForeground();
    }
    std::atexit(RestoreTerminal);
    // The signals that end the program are the start's (host/app): their end restores the terminal
    // through this binding's kExit step.
    CallOnStop(OnStop);
    CallOnContinue(OnContinue);
    // A reader of stdout that goes away loses the console's output; it does not end the board.
    signal(SIGPIPE, SIG_IGN);

    gPeer = new StdoutPeer;
    uart::SetEcho(0, false);
    uart::Attach(0, gPeer);
    std::thread([] {
        NameHostThread("console-out");
        gPeer->Run();
    }).detach();
    std::thread([] {
        NameHostThread("console-in");
        ReadStdin();
    }).detach();
    std::fprintf(stderr, "vex2_app: console (UART 0, 115200 8N1) on stdin/stdout%s\n",
                 gRaw ? " (terminal in raw mode)" : "");
}

// On a board reset: what the console has queued for stdout is written out, and the terminal gets
// its own settings back until the next run takes it.
void FlushAndRestoreTerminal() {
    if (gPeer) gPeer->Flush();
    RestoreTerminal();
}

}  // namespace

HOST_BINDING(console, kPreBoot, 10, BindConsole);
HOST_BINDING(console_reset, kReset, 10, FlushAndRestoreTerminal);
HOST_BINDING(console_exit, kExit, 10, RestoreTerminal);

}  // namespace host::app
