// The running gateway of the benchmarks that measure vex2_app from outside: the program as a child
// process with its console on pipes, a host on each SPI link socket, both groups configured on lo,
// its console pages read back.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "console_app.h"
#include "link_host.h"

namespace gwbench {

// vex2_app with its run files in a temporary directory that it makes and removes itself, the
// serial lines unbound; it ends (SIGTERM, removing its run files) if this program does.
class Gateway {
public:
    static constexpr int kPorts = 18;
    static constexpr uint16_t kFirstPort = 5000;

    Gateway() = default;
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Starts the program (`app`, or the vex2_app built beside the benchmarks) and waits for the
    // router's first line. False (with a line on stderr) when it did not come.
    bool Start(const std::string& app = "");
    // The socket of link 1 (group 0) or 2 (group 1), for a host of the benchmark's own.
    std::string LinkPath(int group) const;
    // Connects a host to each link (clocking as Host::SetClocking says) and configures both groups
    // with 18 UDP ports each (5000-5017); waits until the router says so.
    bool Configure(int idlePauseUs, size_t idleChunk = 256);
    pid_t Pid() const { return app_ ? app_->Pid() : -1; }
    // Whether the program still runs; once it has ended, ExitStatus() says how (-1 while it runs).
    bool Running();
    int ExitStatus() const { return exitStatus_; }
    // The console page that `keys` bring up, read until row `last` has come with the rest of its
    // line (when given; else until nothing more comes for 300 ms), or until `done` holds for it;
    // 5 s at most.
    std::string Page(const std::string& keys, const std::string& last = "");
    std::string PageUntil(const std::string& keys, const std::function<bool(const std::string&)>& done);
    // The value in row `label` of `page` (0 when there is none).
    static uint64_t Value(const std::string& page, const std::string& label);
    // The value in row `label` of the console page that `keys` bring up (0 when there is none).
    uint64_t Counter(const std::string& keys, const std::string& label);
    // Everything the console printed so far.
    std::string Console();
    // Ends the program (SIGTERM) and returns what it printed on stderr.
    std::string Stop();
    // The group's interface address (host byte order) and its text.
    static std::string Address(int group);

    Host hosts[2];

private:
    // Types `keys`, what the console printed before them kept in console_, and the page starting at them.
    void TypePage(const std::string& keys);

    std::unique_ptr<ConsoleApp> app_;
    std::string runDir_;
    std::string console_;
    int exitStatus_ = -1;
};

// The line on which vex2_app, at its end, says how far its board time slipped behind wall time
// (empty when `stderrText` has none), and its milliseconds (-1 when there is none).
std::string SlippedLine(const std::string& stderrText);
double SlippedMs(const std::string& stderrText);

}  // namespace gwbench
