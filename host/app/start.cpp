// vex2_app's start: everything the board needs from Linux is set up here, before the firmware's own
// main runs. glibc calls the functions of .init_array with argc, argv and envp, so main() stays the
// firmware's main as on the board.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app.h"
#include "board/devices.h"
#include "host/board.h"
#include "host/kernel.h"
#include "host/net.h"
#include "spilink_socket.h"

namespace host::app {

namespace {

std::vector<char*> gArgv;
char gExe[4096];
FILE* gTrace = nullptr;

void OnBoardReset(const char* why) {
    HostScope hs;
    FlushConsole();
    RestoreTerminal();
    if (gTrace) std::fflush(gTrace);
    net::RemoveAddedAddresses();  // the board comes up without them
    if (Config().onReset == OnReset::Exit) {
        std::fprintf(stderr, "vex2_app: board reset (%s): exiting with status %d\n", why, kResetExitStatus);
        return;  // the kernel exits with kResetExitStatus
    }
    std::fprintf(stderr, "vex2_app: board reset (%s): starting again\n", why);
    std::fflush(stderr);
    HandOverSerialLines();
    setenv("VEX2_RESTARTED", "1", 1);
    execv(gExe, gArgv.data());
    std::fprintf(stderr, "vex2_app: cannot start again: %s\n", std::strerror(errno));
}

void MakeRunDir(const std::string& dir) {
    std::string partial;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            if (!partial.empty() && mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "vex2_app: cannot create %s: %s\n", partial.c_str(), std::strerror(errno));
                std::exit(2);
            }
        }
        if (i < dir.size()) partial.push_back(dir[i]);
    }
}

}  // namespace

void Start(int argc, char** argv, char**) {
    ssize_t n = readlink("/proc/self/exe", gExe, sizeof(gExe) - 1);
    if (n <= 0) n = (ssize_t)std::snprintf(gExe, sizeof(gExe), "/proc/self/exe");
    gExe[n] = '\0';
    gArgv.assign(argv, argv + argc);
    gArgv.push_back(nullptr);
    ParseOptions(argc, argv);
    Settings& cfg = Config();

    KernelConfigure(TimeMode::Real, 0);
    board::EnsureDevices();
    SetResetHandler(OnBoardReset);

    MakeRunDir(cfg.runDir);
    BindConsole();
    for (int line = 1; line <= 3; ++line) BindSerialLine(line, cfg.sci[line - 1]);
    if (!cfg.gpioTrace.empty()) {
        // After a board reset the trace goes on in the same file.
        bool restarted = std::getenv("VEX2_RESTARTED") != nullptr;
        gTrace = std::fopen(cfg.gpioTrace.c_str(), restarted ? "a" : "w");
        if (!gTrace) {
            std::fprintf(stderr, "vex2_app: cannot write %s: %s\n", cfg.gpioTrace.c_str(), std::strerror(errno));
            std::exit(2);
        }
        gpio::SetTraceFile(gTrace);
        std::fprintf(stderr, "vex2_app: GPIO trace (tick bank pin level) in %s\n", cfg.gpioTrace.c_str());
    }
    for (int link = 1; link <= 2; ++link) {
        const std::string& spi = cfg.spi[link - 1];
        BindSpiLink(link, spi.empty() ? cfg.runDir + "/spi" + std::to_string(link) : spi);
    }
    BindEthernet();
    // Further links and interfaces are bound here and print where they can be reached.
    std::fprintf(stderr, "vex2_app: on a board reset: %s\n",
                 cfg.onReset == OnReset::Exit ? "exit with status 77" : "start again");

    BoardStartRealTimeThread();
    // From here on this thread is the board's CPU running the firmware's main.
    MarkBoardThread();
}

}  // namespace host::app

// Runs before the program's C++ static initialisers; glibc hands .init_array functions argc, argv
// and envp.
__attribute__((constructor(101))) static void Vex2HostStart(int argc, char** argv, char** envp) {
    host::app::Start(argc, argv, envp);
}
