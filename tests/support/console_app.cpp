/*
 * Starts a program with fork and execv, with its stdin and stdout on pipes and its stderr on an
 * unlinked temporary file, then lets a test type keys and poll the output. Every read goes through
 * ReadSome, which appends to out_ and closes outFd_ at end of file. WaitUntil, WaitFor,
 * WaitForLine, ReadFor, WaitForEnd and WaitExit all loop over it against a steady-clock deadline.
 * Output() and Mark() slice out_, so each wait looks only at text since the last mark.
 */
#include "console_app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ConsoleApp::ConsoleApp(const std::string& path, const std::vector<std::string>& args, const std::string& typedAhead,
                       bool endWithParent) {
    // The child's stderr goes to a file of a fresh name, removed at once: only the descriptor
    // names it.
    const char* tmp = getenv("TMPDIR");
    std::string errPath = std::string(tmp ? tmp : "/tmp") + "/console_app_stderr.XXXXXX";
    // O_CLOEXEC keeps this file out of other children; on failure errFd_ stays -1 and the child
    // keeps this process's stderr.
    errFd_ = mkostemp(&errPath[0], O_CLOEXEC);
    if (errFd_ >= 0) unlink(errPath.c_str());
    const pid_t parent = getpid();

    int inPipe[2];
    int outPipe[2];
    if (pipe(inPipe) != 0) {
        why_ = std::string("cannot start ") + path + ": pipe: " + strerror(errno);
        return;
    }
    if (pipe(outPipe) != 0) {
        why_ = std::string("cannot start ") + path + ": pipe: " + strerror(errno);
        close(inPipe[0]);
        close(inPipe[1]);
        return;
    }
    // Typed-ahead bytes go into the pipe before fork, so they are waiting when the program starts;
    // a failed write only records why_ and the program is still started.
    if (!typedAhead.empty() && write(inPipe[1], typedAhead.data(), typedAhead.size()) != (ssize_t)typedAhead.size()) {
        why_ = "cannot type ahead";
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (endWithParent) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);  // the parent ended before the setting took
        }
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        if (errFd_ >= 0) dup2(errFd_, 2);
        // This closes the inherited pipe ends as well, so the child holds no write end of its own
        // stdin and sees end of file once the parent closes in_.
        for (int fd = 3; fd < 256; ++fd) close(fd);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; stderr is already the temporary file, so Stderr() shows
        // this line.
        dprintf(2, "cannot start %s: %s\n", path.c_str(), strerror(errno));
        _exit(127);
    }
    // The parent drops the child's ends so that outFd_ reads end of file once the child has
    // exited.
    close(inPipe[0]);
    close(outPipe[1]);
    if (pid < 0) {
        why_ = std::string("cannot start ") + path + ": fork: " + strerror(errno);
        close(inPipe[1]);
        close(outPipe[0]);
        return;
    }
    pid_ = pid;
    in_ = inPipe[1];
    outFd_ = outPipe[0];
    // SIGPIPE is ignored process-wide, so typing to a program that has ended gives a write error
    // instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
}

ConsoleApp::~ConsoleApp() {
    // Closing stdin first gives the program end of file before SIGTERM reaches it.
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // WaitExit keeps draining stdout for up to 3 s, so a program blocked on a full pipe can
        // still act on SIGTERM; only then comes SIGKILL.
        if (WaitExit(3000) == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void ConsoleApp::Type(const std::string& keys) {
    if (in_ < 0) return;
    size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = write(in_, keys.data() + done, keys.size() - done);
        // A write error, such as EPIPE after the program ended, silently drops the rest of the
        // keys.
        if (n <= 0) return;
        done += (size_t)n;
    }
}

bool ConsoleApp::ReadSome(int timeoutMs) {
    if (outFd_ < 0) return false;
    pollfd p{outFd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = read(outFd_, buf, sizeof(buf));
    // End of file or a read error closes the stream; later waits see outFd_ below zero and stop
    // early.
    if (n <= 0) {
        close(outFd_);
        outFd_ = -1;
        return false;
    }
    out_.append(buf, (size_t)n);
    return true;
}

bool ConsoleApp::WaitUntil(const std::function<bool(const std::string&)>& done, int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    while (!done(Output())) {
        const int64_t left = end - NowMs();
        // The condition is checked against output already read before a closed stream ends the
        // wait, so text that arrived just before the end still counts.
        if (left <= 0 || outFd_ < 0) return false;
        ReadSome((int)left);
    }
    return true;
}

bool ConsoleApp::WaitFor(const std::string& text, int timeoutMs) {
    return WaitUntil([&text](const std::string& out) { return out.find(text) != std::string::npos; }, timeoutMs);
}

void ConsoleApp::ReadFor(int ms) {
    int64_t end = NowMs() + ms;
    for (int64_t left = ms; left > 0 && outFd_ >= 0; left = end - NowMs()) ReadSome((int)left);
}

bool ConsoleApp::WaitForLine(const std::string& text, int timeoutMs) {
    return WaitUntil(
        [&text](const std::string& out) {
            const size_t at = out.find(text);
            // The text must be followed somewhere later by CR LF, so "abc\r" alone keeps waiting
            // until the "\n" arrives.
            return at != std::string::npos && out.find("\r\n", at + text.size()) != std::string::npos;
        },
        timeoutMs);
}

bool ConsoleApp::WaitForEnd(int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    while (outFd_ >= 0) {
        const int64_t left = end - NowMs();
        if (left <= 0) return false;
        ReadSome((int)left);
    }
    return true;
}

int ConsoleApp::WaitExit(int timeoutMs) {
    if (pid_ <= 0) return -1;
    int64_t end = NowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Death by a signal maps to 128 plus its number, as shells report it: SIGTERM gives
            // 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // The deadline is checked after waitpid, so even a zero timeout gets one look at the
        // child.
        if (NowMs() >= end) return -1;
        // Keep the pipe flowing so the program never blocks on a full stdout.
        if (!ReadSome(20)) usleep(10000);
    }
}

std::string ConsoleApp::Stderr() const {
    std::string all = why_;
    char buf[4096];
    ssize_t n;
    // pread leaves the file offset alone; that offset is shared with the child's stderr, so a
    // plain read would move where the child writes next.
    for (off_t at = 0; errFd_ >= 0 && (n = pread(errFd_, buf, sizeof(buf), at)) > 0; at += n)
        all.append(buf, (size_t)n);
    return all;
}
