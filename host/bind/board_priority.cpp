// The board's CPU ahead of the machine's other work: where the process may (root, or CAP_SYS_NICE),
// the board thread and the links' threads run at the lowest real-time priority, so that busy
// processes beside vex2_app do not hold the board off (a held-off board slips and its links lose
// their rate). The board thread sleeps whenever the board is idle, and its interrupt work is held
// to its budget, so the rest of the machine keeps the CPU the board does not use.
// --board-priority=normal leaves every thread at the priority vex2_app was started with.
#include <cstring>

#include "bind/binding.h"
#include "host/kernel.h"

namespace host::app {

namespace {

bool gRaised = true;  // constant-initialised: set before any start code runs

const ::host::app::Option kOptions[] = {
    {"--board-priority", "MODE",
     "realtime (default): the board's CPU and the SPI links' threads run at the lowest real-time "
     "priority where the process may (root, or CAP_SYS_NICE); normal: at the priority vex2_app was "
     "started with",
     [](const char* v) -> const char* {
         if (std::strcmp(v, "realtime") == 0) {
             gRaised = true;
         } else if (std::strcmp(v, "normal") == 0) {
             gRaised = false;
         } else {
             return "expected realtime or normal";
         }
         return nullptr;
     }},
};

void AddPriorityOptions() {
    AddOptions(kOptions);
}

// Before the links' threads start.
void AllowPriority() {
    host::AllowRaisedPriority(gRaised);
}

// The thread that runs the firmware's main becomes the board's CPU.
void RaiseBoardThread() {
    host::RaiseThreadPriority();
}

}  // namespace

HOST_BINDING(board_priority_options, kOptions, 60, AddPriorityOptions);
HOST_BINDING(board_priority_allow, kCheck, 90, AllowPriority);
HOST_BINDING(board_priority, kBoot, 10, RaiseBoardThread);

}  // namespace host::app
