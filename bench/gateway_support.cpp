/*
 * Holds the benchmarks' shared pieces: verdicts and machine load, timing and summary figures, a
 * tally of texts that carry their own check, private networks and sockets, a reference process,
 * the SPI host, console counters, the gateway child and the UDP peers. A run starts the Gateway,
 * which configures both groups through its two Hosts. Peers bind a socket for each port on each
 * group's peer address, and a reader thread tallies or echoes what arrives, while CheckAtHosts
 * hooks each Host so texts that reach it are tallied too. Counters read before and after a run
 * give the traffic, and Verdicts prints each target and the summary.
 */
#include "gateway_support.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "group_config.h"
#include "net_support.h"
#include "hostproto/dured_codec.h"
#include "hostproto/config_msg.h"

#ifndef VEX2_APP_PATH
#define VEX2_APP_PATH "vex2_app"
#endif

namespace gwbench {

// ---- Verdicts ----

bool Verdicts::Judge(bool met, const std::string& target, const char* detail, ...) {
    // vsnprintf cuts the detail at 511 characters.
    char text[512];
    va_list args;
    va_start(args, detail);
    std::vsnprintf(text, sizeof(text), detail, args);
    va_end(args);
    // Printed and flushed at once, so a verdict already shows if the run ends later without
    // Finish.
    std::printf("verdict: %s: %s: %s\n", target.c_str(), text, met ? "met" : "NOT met");
    std::fflush(stdout);
    ++judged_;
    // Only missed targets are kept, by name, for Finish to list.
    if (!met) missed_.push_back(target);
    return met;
}

int Verdicts::Finish() {
    if (missed_.empty()) {
        std::printf("verdicts: all %d targets met", judged_);
    } else {
        std::printf("verdicts: %zu of %d targets NOT met:", missed_.size(), judged_);
        // For example: "verdicts: 2 of 5 targets NOT met: a; b (load average ...)".
        for (size_t i = 0; i < missed_.size(); ++i) std::printf("%s %s", i ? ";" : "", missed_[i].c_str());
    }
    std::printf(" (%s)\n", MachineLoad().c_str());
    std::fflush(stdout);
    // Returns the exit status for main: 0 when every target was met, else 1.
    return missed_.empty() ? 0 : 1;
}

std::string MachineLoad() {
    double load[3] = {-1, -1, -1};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        // If the file cannot be opened, all three values print as -1.00; a partial read sets only
        // the first to -1.
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
        std::fclose(f);
    }
    char text[128];
    std::snprintf(text, sizeof(text), "load average %.2f %.2f %.2f over 1, 5, 15 min on %ld cores", load[0], load[1],
                  load[2], sysconf(_SC_NPROCESSORS_ONLN));
    return text;
}

// ---- Figures ----

double Now() {
    // Seconds on the steady clock, whose epoch is arbitrary, so only differences between two Now
    // values mean anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec t{};
    // 0 when the clock of `pid` cannot be obtained or read.
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// v is taken by value, so the sort leaves the caller's order alone. For example, {3, 1, 2} with
// "%.0f" gives "1/2/3"; for an even count the middle value is the upper median.
std::string Spread(std::vector<double> v, const char* format) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    std::string out;
    for (double x : {v.front(), v[v.size() / 2], v.back()}) {
        char b[32];
        std::snprintf(b, sizeof(b), format, x);
        out += (out.empty() ? "" : "/") + std::string(b);
    }
    return out;
}

// The nearest rank: the smallest value with at least the share `q` of the values at or below it.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // For example, q 0.99 over 10 values gives rank ceil(9.9) = 10, the largest value; q 0.5 over
    // 4 values gives the second; q 0 gives rank 0, which is clamped to the smallest.
    const double rank = std::ceil(q * (double)v.size());
    return v[std::min(v.size() - 1, rank < 1 ? 0 : (size_t)rank - 1)];
}

// Samples the count every quietS. It returns the seconds waited once two samples in a row match,
// which is at least one quietS, or about maxS if the count keeps changing.
double WaitQuiet(const std::function<uint64_t()>& count, double quietS, double maxS) {
    const double from = Now();
    for (uint64_t last = count(); Now() - from < maxS;) {
        std::this_thread::sleep_for(std::chrono::duration<double>(quietS));
        const uint64_t now = count();
        if (now == last) break;
        last = now;
    }
    return Now() - from;
}

std::string Quantiles(const std::vector<double>& v, const char* format) {
    std::string out;
    // Built on Percentile, so min and max are simply its cases for q 0 and q 1.
    const std::pair<const char*, double> quantiles[] = {{"min", 0}, {"median", 0.5}, {"p99", 0.99}, {"max", 1}};
    for (const auto& [name, q] : quantiles) {
        char b[48];
        std::snprintf(b, sizeof(b), format, Percentile(v, q));
        out.append(out.empty() ? "" : ", ").append(name).append(" ").append(b);
    }
    return out;
}

void PrintStage(const char* what, int64_t n, uint64_t of) {
    // The label is padded to 86 columns and the count to 10, so the rows line up.
    std::printf("    %-86s %10lld", what, (long long)n);
    if (of) std::printf("  %7.3f %%", 100.0 * (double)n / (double)of);
    std::printf("\n");
}

// ---- Texts that carry their own check ----

void TextTally::Add(const uint8_t* text, size_t n, const std::string& where, const Expected& expected) {
    // An empty reason means the text's own check held, and only then is its head read.
    std::string why = checkedtext::Difference(text, n);
    uint16_t stream = 0;
    uint32_t seq = 0;
    if (why.empty()) {
        const checkedtext::TextHead head = checkedtext::ReadHead(text);
        stream = head.stream;
        seq = head.seq;
        // A text can be intact yet in the wrong place; that counts as damaged, with the reason
        // given.
        if (expected && !expected(stream, seq)) {
            why = "stream " + std::to_string(stream) + " number " + std::to_string(seq) + ", which belongs elsewhere";
        }
    }
    // The lock covers only the tally and not the check, so several reader threads can check texts
    // at the same time.
    std::lock_guard<std::mutex> lock(mutex_);
    if (why.empty()) {
        // seen_ grows up to the stream number. Each stream's vector at least doubles when it
        // grows, so resizing stays rare; for example, seq 100 on a 64-entry vector resizes it to
        // 128.
        if (seen_.size() <= stream) seen_.resize((size_t)stream + 1);
        std::vector<bool>& seen = seen_[stream];
        if (seen.size() <= seq) seen.resize(std::max<size_t>((size_t)seq + 1, seen.size() * 2));
        // A number seen before counts as a duplicate and not as intact a second time.
        if (seen[seq]) {
            ++duplicates_;
        } else {
            seen[seq] = true;
            ++intact_;
        }
        return;
    }
    ++damaged_;
    // Damage is always counted, but only the first 8 cases get an example line.
    if (examples_.size() >= 8) return;
    std::string line = where + ", " + std::to_string(n) + " bytes (" + why + "):";
    // Shows up to 24 bytes in hex, then " ..." if there were more.
    for (size_t i = 0; i < std::min<size_t>(n, 24); ++i) {
        char h[4];
        std::snprintf(h, sizeof(h), " %02x", text[i]);
        line += h;
    }
    if (n > 24) line += " ...";
    examples_.push_back(line);
}

uint64_t TextTally::Intact() {
    std::lock_guard<std::mutex> lock(mutex_);
    return intact_;
}

uint64_t TextTally::Duplicates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return duplicates_;
}

uint64_t TextTally::Damaged() {
    std::lock_guard<std::mutex> lock(mutex_);
    return damaged_;
}

uint64_t TextTally::Total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return intact_ + duplicates_ + damaged_;
}

std::vector<std::string> TextTally::TakeDamaged() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // Swapping empties the list, so later damage can fill it with up to 8 new examples.
    out.swap(examples_);
    return out;
}

// ---- Processes and networks ----

std::string PrivateNetwork(bool* made) {
    // Only root can unshare, and the new namespace's lo must then be brought up. If any step
    // fails, the shared lo is used, and `made` tells the caller which one it got.
    bool ns = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    if (made) *made = ns;
    return ns ? "a network namespace of this benchmark's own, lo" : "the shared lo";
}

int UdpSocket(const std::string& addr, uint16_t port, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    // The receive buffer is set before bind, and a value of 0 or less keeps the system default.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    // A failed bind ends the whole benchmark: perror prints the message and the process exits with
    // 1.
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        std::perror(("bind " + addr).c_str());
        std::exit(1);
    }
    return fd;
}

pid_t StartReference(const char* self) {
    pid_t pid = fork();
    if (pid == 0) {
        // The child gets SIGKILL when the thread that forked it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Runs `self` again with --reference; exit status 127 means the exec failed.
        execl(self, self, "--reference", (char*)nullptr);
        _exit(127);
    }
    return pid;
}

void RunReference() {
    timespec next;
    // Wakes every millisecond on absolute deadlines, so a late wake-up does not push back the ones
    // after it.
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        next.tv_nsec += 1000000;
        // Carries into seconds: 999,500,000 ns plus 1 ms gives 1 s and 500,000 ns.
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

// ---- Host ----

// Up to 16 KB written ahead of the answers, so that the link runs at its rate rather than at the
// pace of one exchange after another.
static dured::SpiHostOptions HostOptions(int idlePauseUs, size_t idleChunk) {
    return dured::SpiHostOptions{std::chrono::milliseconds(500), idleChunk, std::chrono::microseconds(idlePauseUs),
                                 16384, 0xFF};
}

// Starts with a 256-byte idle chunk; SetClocking can replace both the chunk and the pause later.
Host::Host(int idlePauseUs) : link_(HostOptions(idlePauseUs, 256)) {}

void Host::SetClocking(int idlePauseUs, size_t idleChunk) {
    link_.SetOptions(HostOptions(idlePauseUs, idleChunk));
}

void Host::Start() {
    // The callbacks are set before link_.Start, so no frame arrives while they are still unset.
    link_.onKeepalive = [this] { Heard(); };
    // A frame is a sign of life too: the gateway sends keepalives only while it has nothing else
    // to send.
    link_.onMessage = [this](const dured::Message& m) {
        Heard();
        ++received;
        // messageMutex_ lets SetOnMessage replace the callback while messages are being handled.
        std::lock_guard<std::mutex> lock(messageMutex_);
        if (onMessage_) onMessage_(m);
    };
    link_.Start();
}

void Host::SetOnMessage(std::function<void(const dured::Message&)> fn) {
    std::lock_guard<std::mutex> lock(messageMutex_);
    // The old callback ends up in fn and is destroyed with it when the function returns.
    onMessage_.swap(fn);
}

void Host::Stop() {
    link_.Stop();
}

size_t Host::Send(uint16_t port, uint32_t addr, const Bytes& text) {
    dured::Message m;
    m.destPort = port;
    m.destAddr = addr;
    // The source port is set to the destination port, so a text sent to 5003 also says it came
    // from 5003.
    m.sourcePort = port;
    m.text = text;
    const Bytes frame = dured::Frame(m);
    link_.SendBytes(frame);
    // Returns the size of the whole frame, header included, so callers can count the bytes put on
    // the link.
    return frame.size();
}

// Moments closer than a millisecond are one: a burst of frames is one sign of life.
void Host::Heard() {
    const double now = Now();
    std::lock_guard<std::mutex> lock(mutex_);
    // For example, frames at 1.0000, 1.0004 and 1.0020 s leave two moments: 1.0000 and 1.0020.
    if (keepaliveAt_.empty() || now - keepaliveAt_.back() > 0.001) keepaliveAt_.push_back(now);
}

// The gap before the first moment counts from `since`, and the time from the last moment up to now
// counts too, so a silence that is still going on shows. For example, with since 10, moments at
// 10.2 and 11.0 and now 11.3, the gaps are 0.2, 0.8 and 0.3, so the longest is 0.8.
double Host::LongestKeepaliveGap(double since) {
    std::lock_guard<std::mutex> lock(mutex_);
    double longest = 0, last = since;
    for (double at : keepaliveAt_) {
        if (at < since) continue;
        longest = std::max(longest, at - last);
        last = at;
    }
    return std::max(longest, Now() - last);
}

size_t Host::Keepalives() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keepaliveAt_.size();
}

// ---- Counters ----

Counters Counters::operator-(const Counters& b) const {
    // Unsigned and field by field: a counter lower than in `b` wraps around, and the result is
    // complete only when both readings were.
    Counters d = *this;
    for (int i = 0; i < 2; ++i) {
        LinkCounters& l = d.spi[i];
        const LinkCounters& o = b.spi[i];
        l.recvd -= o.recvd;
        l.sent -= o.sent;
        l.recvRingFull -= o.recvRingFull;
        l.sendRingFull -= o.sendRingFull;
        l.recvLengthErrors -= o.recvLengthErrors;
        l.sendLengthErrors -= o.sendLengthErrors;
        l.formatErrors -= o.formatErrors;
        l.crcErrors -= o.crcErrors;
        d.portRx[i] -= b.portRx[i];
        d.portRxErrors[i] -= b.portRxErrors[i];
        d.portTx[i] -= b.portTx[i];
        d.portTxErrors[i] -= b.portTxErrors[i];
    }
    d.routerTaken -= b.routerTaken;
    d.unknownUdpPort -= b.unknownUdpPort;
    d.udpRecvTotal -= b.udpRecvTotal;
    d.udpRecvFull -= b.udpRecvFull;
    d.udpSendTotal -= b.udpSendTotal;
    d.complete = complete && b.complete;
    return d;
}

namespace {

// The rows of the UDP port table under each group's address line: sums of the received, receive
// error, sent and send error columns, and how many rows each group had.
struct PortTable {
    uint64_t rx[2] = {}, rxErrors[2] = {}, tx[2] = {}, txErrors[2] = {};
    int rows[2] = {};
};

PortTable ParsePortTable(const std::string& page) {
    PortTable t;
    // The header lines are the two group addresses followed by a colon, as Address gives them;
    // rows count toward whichever header came last.
    const std::string heads[2] = {Gateway::Address(0) + ":", Gateway::Address(1) + ":"};
    int group = -1;
    size_t at = 0;
    while (at < page.size()) {
        size_t end = page.find('\n', at);
        // A final line without a newline may still be printing, so it is never counted.
        if (end == std::string::npos) break;  // a row counts once its line has ended
        std::string line = page.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line == heads[0] || line == heads[1]) {
            group = line == heads[0] ? 0 : 1;
            continue;
        }
        long long port, rx, rxErr, lastRx, tx, txErr, lastTx;
        if (group >= 0 && std::sscanf(line.c_str(), "%lld %lld %lld %lld %lld %lld %lld", &port, &rx, &rxErr, &lastRx,
                                      &tx, &txErr, &lastTx) == 7) {
            // The columns are printed signed; a count past 2^31 shows as negative.
            t.rx[group] += (uint32_t)rx;
            // For example, a count printed as -1 is cast to 4294967295.
            t.rxErrors[group] += (uint32_t)rxErr;
            t.tx[group] += (uint32_t)tx;
            t.txErrors[group] += (uint32_t)txErr;
            // Only rows that parse to all seven columns count toward the kPorts check.
            t.rows[group]++;
        }
    }
    return t;
}

}  // namespace

// ---- Gateway ----

Gateway::~Gateway() {
    // The hosts stop before the program is released.
    for (Host& h : hosts) h.Stop();
    app_.reset();  // the gateway ends and removes its run files and directory
    if (!runDir_.empty()) (void)std::system(("rm -rf '" + runDir_ + "'").c_str());  // what it left, if killed
}

std::string Gateway::Address(int group) {
    return nettest::Loopback(group == 0 ? 10 : 200);
}

std::string Gateway::LinkPath(int group) const {
    return runDir_ + (group == 0 ? "/spi1" : "/spi2");
}

bool Gateway::Start(const std::string& app) {
    // A fresh name, for vex2_app to make: it then removes the directory itself, however it ends.
    char tmpl[] = "/tmp/vex2benchXXXXXX";
    // On failure runDir_ stays empty, so the destructor has nothing to remove.
    if (!mkdtemp(tmpl) || rmdir(tmpl) != 0) return false;
    runDir_ = tmpl;
    app_ = std::make_unique<ConsoleApp>(app.empty() ? std::string(VEX2_APP_PATH) : app,
                                        std::vector<std::string>{"--on-reset=exit", "--run-dir=" + runDir_,
                                                                 "--sci1=none", "--sci2=none", "--sci3=none"},
                                        "", true);
    // The program gets 10 s to print its first line; on failure, its stderr is shown.
    if (!app_->Started() || !app_->WaitFor("Waiting for configuration...", 10000)) {
        std::fprintf(stderr, "the gateway did not start: %s\n", app_->Stderr().c_str());
        return false;
    }
    return true;
}

bool Gateway::Configure(int idlePauseUs, size_t idleChunk) {
    for (int g = 0; g < 2; ++g) {
        // A host that cannot connect ends Configure at once with false; the later group is not
        // configured.
        if (!hosts[g].Connect(LinkPath(g))) return false;
        hosts[g].SetClocking(idlePauseUs, idleChunk);
        hosts[g].Start();
        vexcfg::ConfigMessage m = nettest::GroupForm(g);
        for (int p = 0; p < kPorts; ++p) m.ports.push_back((uint16_t)(kFirstPort + p));
        hosts[g].Send(vexcfg::kPortConfig, 0, vexcfg::Encode(m));
    }
    // One wait of at most 10 s covers the configuration of both groups.
    if (!app_->WaitFor("Configuration complete.", 10000)) {
        std::fprintf(stderr, "configuration failed:\n%s\n", app_->Output().c_str());
        return false;
    }
    return true;
}

bool Gateway::Running() {
    if (!app_ || exitStatus_ != -1) return false;
    // A program without a pid keeps exitStatus_ at -1, so it counts as running.
    exitStatus_ = app_->Pid() > 0 ? app_->WaitExit(0) : exitStatus_;
    return exitStatus_ == -1;
}

std::string Gateway::Console() {
    app_->ReadFor(0);
    // The output since the last Mark is appended to everything kept from before it.
    std::string all = console_ + app_->Output();
    return all;
}

// A loaded machine may be slow to print a page: 5 s at most.
constexpr int kPageMs = 5000;

void Gateway::TypePage(const std::string& keys) {
    // Whatever arrived before the keys is moved into console_ before Mark, so it is not lost from
    // Console.
    app_->ReadFor(0);
    console_ += app_->Output();
    app_->Mark();
    app_->Type(keys);
}

std::string Gateway::PageUntil(const std::string& keys, const std::function<bool(const std::string&)>& done) {
    TypePage(keys);
    if (done) {
        // The wait ends when `done` holds or after kPageMs, and the output is returned either way,
        // so callers check for themselves whether it is whole.
        app_->WaitUntil(done, kPageMs);
        return app_->Output();
    }
    // With nothing to wait for, the page is complete once nothing more came for 300 ms after
    // something did.
    const double end = Now() + kPageMs / 1000.0;
    // seen starts at 0, so an empty first read does not end the wait.
    for (size_t seen = 0; Now() < end;) {
        app_->ReadFor(300);
        const size_t size = app_->Output().size();
        if (size == seen && seen > 0) break;
        seen = size;
    }
    return app_->Output();
}

std::string Gateway::Page(const std::string& keys, const std::string& last) {
    if (last.empty()) return PageUntil(keys, nullptr);
    TypePage(keys);
    // On a timeout the partial page is returned, and labels not yet printed then read as 0.
    app_->WaitForLine(last, kPageMs);
    return app_->Output();
}

uint64_t Gateway::Value(const std::string& page, const std::string& label) {
    size_t at = page.find(label);
    // A label that is not found gives 0, the same as a printed 0.
    return at == std::string::npos ? 0 : std::strtoull(page.c_str() + at + label.size(), nullptr, 10);
}

uint64_t Gateway::Counter(const std::string& keys, const std::string& label) {
    // The label is both the row that is waited for and the row that is read.
    return Value(Page(keys, label), label);
}

Counters Gateway::ReadCounters() {
    Counters c;
    c.complete = true;
    // complete becomes false as soon as any label is missing from its page.
    auto has = [&c](const std::string& page, const char* label) {
        c.complete = c.complete && page.find(label) != std::string::npos;
        return Value(page, label);
    };
    for (int i = 0; i < 2; ++i) {
        // The pages of link 0 and link 1 take different keys.
        const std::string page = Page(i == 0 ? "\x1b"
                                               "51"
                                             : "2",
                                      "CrcErrors:");
        LinkCounters& l = c.spi[i];
        l.recvd = has(page, "RecvdMessages:");
        l.sent = has(page, "SentMessages:");
        l.recvRingFull = has(page, "RecvDataQueueFullErrors:");
        l.sendRingFull = has(page, "SendDataQueueFullErrors:");
        l.recvLengthErrors = has(page, "RecvdMsgLengthErrors:");
        l.sendLengthErrors = has(page, "SendMsgLengthErrors:");
        l.formatErrors = has(page, "PacketFormatErrors:");
        l.crcErrors = has(page, "CrcErrors:");
    }
    const std::string router = Page("\x1b"
                                    "61",
                                    "UnknownUdpPortErrors:");
    c.routerTaken = has(router, "MsgsToRoute:");
    c.unknownUdpPort = has(router, "UnknownUdpPortErrors:");
    const std::string udp = Page("\x1b"
                                 "34",
                                 "RecvNoPortB:");
    c.udpRecvTotal = has(udp, "RecvTotal:");
    c.udpRecvFull = has(udp, "RecvFull:");
    c.udpSendTotal = has(udp, "SendTotal:");
    // The port table is read until both groups have kPorts rows, and each partial page is parsed
    // again on every check.
    const PortTable t = ParsePortTable(PageUntil("\x1b"
                                                 "35",
                                                 [](const std::string& page) {
                                                     const PortTable p = ParsePortTable(page);
                                                     return p.rows[0] == kPorts && p.rows[1] == kPorts;
                                                 }));
    for (int g = 0; g < 2; ++g) {
        c.portRx[g] = t.rx[g];
        c.portRxErrors[g] = t.rxErrors[g];
        c.portTx[g] = t.tx[g];
        c.portTxErrors[g] = t.txErrors[g];
        // A table still short after the wait leaves complete false.
        c.complete = c.complete && t.rows[g] == kPorts;
    }
    return c;
}

std::string Gateway::Stop() {
    for (Host& h : hosts) h.Stop();
    if (!app_) return "";
    console_ += app_->Output();
    // SIGTERM goes only to a program that is still running, which then has up to 5 s to end;
    // stderr is returned in both cases.
    if (Running()) {
        kill(app_->Pid(), SIGTERM);
        app_->WaitExit(5000);
    }
    return app_->Stderr();
}

// ---- Peers ----

Peers::Peers(uint16_t streamBase, bool echoing) : addr{nettest::Loopback(50), nettest::Loopback(150)}, echo(echoing) {
    for (int g = 0; g < 2; ++g) {
        for (int p = 0; p < Gateway::kPorts; ++p) {
            // Each socket binds the same port number the gateway uses; for example, group 1's 5003
            // binds on the second address.
            fds[g][p] = UdpSocket(addr[g], (uint16_t)(Gateway::kFirstPort + p));
            where_[g][p] =
                "UDP peer of group " + std::to_string(g) + ", port " + std::to_string(Gateway::kFirstPort + p);
            const uint16_t stream = (uint16_t)(streamBase + g);
            // A text for group g, port p must carry stream streamBase + g and a sequence number
            // whose remainder by kPorts is p. With 18 ports, for example, seq 40 belongs at p 4
            // (port 5004).
            expected_[g][p] = [stream, p](uint16_t s, uint32_t seq) {
                return s == stream && (int)(seq % Gateway::kPorts) == p;
            };
        }
    }
    // The reader thread starts last, once every socket and check is ready.
    reader_ = std::thread([this] { Read(); });
}

Peers::~Peers() {
    // The reader sees stop_ within one 50 ms poll, so join returns soon after; the sockets close
    // only once it has stopped.
    stop_ = true;
    reader_.join();
    for (auto& group : fds)
        for (int fd : group) close(fd);
}

void Peers::Read() {
    std::vector<pollfd> polls;
    // polls lists group 0's sockets, then group 1's, so index i maps back to g = i / kPorts and p
    // = i % kPorts; for example, i 20 is group 1, port 2.
    for (auto& group : fds)
        for (int fd : group) polls.push_back({fd, POLLIN, 0});
    uint8_t buf[2048];
    while (!stop_) {
        // A timeout or an error simply loops back to test stop_.
        if (poll(polls.data(), polls.size(), 50) <= 0) continue;
        for (size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN)) continue;
            const size_t g = i / Gateway::kPorts, p = i % Gateway::kPorts;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n;
            // Drains each ready socket without blocking before moving on to the next.
            while ((n = recvfrom(polls[i].fd, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr*)&from, &len)) > 0) {
                // Texts are tallied by group only while checking is set, and when echoing, each
                // datagram goes back to its sender.
                if (checking) tally[g].Add(buf, (size_t)n, where_[g][p], expected_[g][p]);
                if (echo) sendto(polls[i].fd, buf, (size_t)n, 0, (sockaddr*)&from, len);
            }
        }
    }
}

// Installs a callback on each host that tallies texts while `on` is set. The callbacks capture
// tally and `on` by reference, so both must outlive the hosts' use of them.
void CheckAtHosts(Gateway& gw, TextTally& tally, const std::atomic<bool>& on) {
    for (int g = 0; g < 2; ++g) {
        // By the port's place among the group's; one outside them is named as its message comes.
        std::vector<std::string> where;
        std::vector<TextTally::Expected> expected;
        for (int p = 0; p < Gateway::kPorts; ++p) {
            where.push_back("host of group " + std::to_string(g) + ", port " + std::to_string(Gateway::kFirstPort + p));
            // At the hosts, a text for port p of group g must carry stream g * kPorts + p; for
            // example, group 1, port 5002 wants stream 20.
            expected.push_back([want = g * Gateway::kPorts + p](uint16_t stream, uint32_t) { return stream == want; });
        }
        gw.hosts[g].SetOnMessage(
            [&tally, &on, g, where = std::move(where), expected = std::move(expected)](const dured::Message& m) {
                // Messages on the configuration port are not texts and are not counted.
                if (!on || m.destPort == vexcfg::kPortConfig) return;
                const int p = m.destPort - Gateway::kFirstPort;
                if (p >= 0 && p < Gateway::kPorts) {
                    tally.Add(m.text, where[(size_t)p], expected[(size_t)p]);
                } else {
                    // A port outside the group's range gets its name built on the spot, and the
                    // expected stream comes from the same formula.
                    tally.Add(m.text, "host of group " + std::to_string(g) + ", port " + std::to_string(m.destPort),
                              [want = g * Gateway::kPorts + p](uint16_t stream, uint32_t) { return stream == want; });
                }
            });
    }
}

std::string SlippedLine(const std::string& stderrText) {
    // When stderr has several such lines, the last one counts.
    const size_t at = stderrText.rfind("board time slipped");
    if (at == std::string::npos) return "";
    const size_t from = stderrText.rfind('\n', at);
    const size_t begin = from == std::string::npos ? 0 : from + 1;
    return stderrText.substr(begin, stderrText.find('\n', at) - begin);
}

}  // namespace gwbench
