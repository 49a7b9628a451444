// Runs vex2_app as a child process with its console (stdin, stdout) on pipes, for end-to-end tests
// that type keys and read what the console prints.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class ConsoleApp {
public:
    // Starts `path` with `args`, with `typedAhead` already waiting on its stdin; stderr goes to a
    // file that is unlinked at once and read back through its descriptor, so nothing of it stays
    // behind however this process ends. With `endWithParent` the program gets SIGTERM when the thread that started
    // it ends (a benchmark killed outright takes its gateways with it). Started() is false, and
    // Stderr() says why, when the program could not be started.
    ConsoleApp(const std::string& path, const std::vector<std::string>& args, const std::string& typedAhead = "",
               bool endWithParent = false);
    // Ends the program if it still runs (SIGTERM, then SIGKILL).
    ~ConsoleApp();
    ConsoleApp(const ConsoleApp&) = delete;
    ConsoleApp& operator=(const ConsoleApp&) = delete;

    bool Started() const { return pid_ > 0; }
    // The program's process id while it runs (-1 once it has ended).
    pid_t Pid() const { return pid_; }
    // Types `keys` on the console.
    void Type(const std::string& keys);
    // Reads the console until its output since the last mark contains `text`, or `timeoutMs` pass.
    bool WaitFor(const std::string& text, int timeoutMs);
    // Reads the console until `done` holds for its output since the last mark, or `timeoutMs` pass.
    bool WaitUntil(const std::function<bool(const std::string&)>& done, int timeoutMs);
    // Until `text` has come with the rest of its line (up to its CR LF).
    bool WaitForLine(const std::string& text, int timeoutMs);
    // Reads whatever arrives within `ms` milliseconds (a check that nothing more comes, where
    // nothing else depends on it; never a wait for an answer).
    void ReadFor(int ms);
    // Reads until the program has closed its output (it ended), or `timeoutMs` pass.
    bool WaitForEnd(int timeoutMs);
    // Output since the last mark; Mark() starts a new stretch.
    std::string Output() const { return out_.substr(mark_); }
    void Mark() { mark_ = out_.size(); }
    // Waits for the program to end by itself; returns its exit status, or -1 after `timeoutMs`.
    int WaitExit(int timeoutMs);
    std::string Stderr() const;

private:
    bool ReadSome(int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;   // the program's stderr, read back through this descriptor
    std::string why_;  // why the program could not be started
    std::string out_;
    size_t mark_ = 0;
};
