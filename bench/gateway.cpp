/*
 * Runs vex2_app as a child process with its console on pipes and drives it. Start picks a fresh
 * run-directory name and waits for the router's first line. Configure connects a host to each SPI
 * link socket and sends each group its list of ports. The page methods type keys and read back
 * what the console prints. console_ keeps what was printed before each page, so Console can return
 * all of it, and Stop and the destructor stop the hosts before ending the program.
 */
#include "gateway.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "group_config.h"
#include "hostproto/config_msg.h"
#include "net_support.h"
#include "timing.h"

#ifndef VEX2_APP_PATH
#define VEX2_APP_PATH "vex2_app"
#endif

namespace gwbench {

Gateway::~Gateway() {
    for (Host& h : hosts) h.Stop();
    app_.reset();  // the gateway ends and removes its run files and directory
    if (!runDir_.empty()) (void)std::system(("rm -rf '" + runDir_ + "'").c_str());  // what it left, if killed
}

std::string Gateway::Address(int group) {
    // Group 0 is Loopback(10) and group 1 is Loopback(200); ParsePortTable matches its header
    // lines against these.
    return nettest::Loopback(group == 0 ? 10 : 200);
}

std::string Gateway::LinkPath(int group) const {
    return runDir_ + (group == 0 ? "/spi1" : "/spi2");
}

bool Gateway::Start(const std::string& app) {
    // A fresh name, for vex2_app to make: it then removes the directory itself, however it ends.
    char tmpl[] = "/tmp/vex2benchXXXXXX";
    // mkdtemp reserves a unique name and rmdir frees it again, so vex2_app can create the
    // directory itself; if either step fails, the result is false.
    if (!mkdtemp(tmpl) || rmdir(tmpl) != 0) return false;
    runDir_ = tmpl;
    app_ = std::make_unique<ConsoleApp>(app.empty() ? std::string(VEX2_APP_PATH) : app,
                                        std::vector<std::string>{"--on-reset=exit", "--run-dir=" + runDir_,
                                                                 "--sci1=none", "--sci2=none", "--sci3=none"},
                                        "", true);
    if (!app_->Started() || !app_->WaitFor("Waiting for configuration...", 10000)) {
        std::fprintf(stderr, "the gateway did not start: %s\n", app_->Stderr().c_str());
        return false;
    }
    return true;
}

bool Gateway::Configure(int idlePauseUs, size_t idleChunk) {
    for (int g = 0; g < 2; ++g) {
        // Each host connects and starts before its group's configuration is sent, and a failed
        // connect returns false at once.
        if (!hosts[g].Connect(LinkPath(g))) return false;
        hosts[g].SetClocking(idlePauseUs, idleChunk);
        hosts[g].Start();
        vexcfg::ConfigMessage m = nettest::GroupForm(g);
        // The ports run from kFirstPort to kFirstPort + 17, that is 5000 to 5017.
        for (int p = 0; p < kPorts; ++p) m.ports.push_back((uint16_t)(kFirstPort + p));
        hosts[g].Send(vexcfg::kPortConfig, 0, vexcfg::Encode(m));
    }
    // One wait of at most 10 s, after both groups have been sent.
    if (!app_->WaitFor("Configuration complete.", 10000)) {
        std::fprintf(stderr, "configuration failed:\n%s\n", app_->Output().c_str());
        return false;
    }
    return true;
}

bool Gateway::Running() {
    if (!app_ || exitStatus_ != -1) return false;
    // Once exitStatus_ is no longer -1 it stays, so later calls return false without waiting
    // again. With no pid, the status stays -1 and the program counts as running.
    exitStatus_ = app_->Pid() > 0 ? app_->WaitExit(0) : exitStatus_;
    return exitStatus_ == -1;
}

std::string Gateway::Console() {
    app_->ReadFor(0);
    std::string all = console_ + app_->Output();
    return all;
}

// A loaded machine may be slow to print a page: 5 s at most.
constexpr int kPageMs = 5000;

// Output from before Mark is moved into console_, so the page returned starts at the typed keys
// while Console still has everything.
void Gateway::TypePage(const std::string& keys) {
    app_->ReadFor(0);
    console_ += app_->Output();
    app_->Mark();
    app_->Type(keys);
}

std::string Gateway::PageUntil(const std::string& keys, const std::function<bool(const std::string&)>& done) {
    TypePage(keys);
    if (done) {
        app_->WaitUntil(done, kPageMs);
        return app_->Output();
    }
    // With nothing to wait for, the page is complete once nothing more came for 300 ms after
    // something did.
    const double end = Now() + kPageMs / 1000.0;
    // For example, output sizes of 0, 0, 120, 480 and 480 over successive 300 ms reads stop at the
    // repeated 480. A page that never starts runs the full 5 s.
    for (size_t seen = 0; Now() < end;) {
        app_->ReadFor(300);
        const size_t size = app_->Output().size();
        if (size == seen && seen > 0) break;
        seen = size;
    }
    return app_->Output();
}

std::string Gateway::Page(const std::string& keys, const std::string& last) {
    // With no last row to wait for, the quiet-gap rule of PageUntil applies.
    if (last.empty()) return PageUntil(keys, nullptr);
    TypePage(keys);
    app_->WaitForLine(last, kPageMs);
    return app_->Output();
}

uint64_t Gateway::Value(const std::string& page, const std::string& label) {
    size_t at = page.find(label);
    // strtoull skips the spaces after the label, so "SentMessages:   42" gives 42.
    return at == std::string::npos ? 0 : std::strtoull(page.c_str() + at + label.size(), nullptr, 10);
}

uint64_t Gateway::Counter(const std::string& keys, const std::string& label) {
    return Value(Page(keys, label), label);
}

std::string Gateway::Stop() {
    for (Host& h : hosts) h.Stop();
    if (!app_) return "";
    console_ += app_->Output();
    // Only a program that is still running gets SIGTERM, and it has up to 5 s to end.
    if (Running()) {
        kill(app_->Pid(), SIGTERM);
        app_->WaitExit(5000);
    }
    return app_->Stderr();
}

std::string SlippedLine(const std::string& stderrText) {
    // The last such line counts. It runs from the newline before it to the newline after it, or to
    // the end of the text when there is none.
    const size_t at = stderrText.rfind("board time slipped");
    if (at == std::string::npos) return "";
    const size_t from = stderrText.rfind('\n', at);
    const size_t begin = from == std::string::npos ? 0 : from + 1;
    return stderrText.substr(begin, stderrText.find('\n', at) - begin);
}

double SlippedMs(const std::string& stderrText) {
    const std::string line = SlippedLine(stderrText);
    double ms = -1;
    // Reads the number after "slipped", so "... slipped 12.5 ms" gives 12.5; a line with no number
    // there gives -1.
    if (line.empty() || std::sscanf(line.c_str() + line.find("slipped") + 7, "%lf", &ms) != 1) return -1;
    return ms;
}

}  // namespace gwbench
