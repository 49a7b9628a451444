// vex2_app's own side: its start, which runs the bindings' phases (bind/binding.h), and the
// options that belong to the program rather than to a binding.
#pragma once
#include <string>

#include "bind/binding.h"

namespace host::app {

enum class OnReset { Restart, Exit };

// What the program's own options set.
struct Settings {
    std::string runDir = "run";
    OnReset onReset = OnReset::Restart;
    int hangAfterMs = -1;  // test aid: the board's CPU hangs this long after the first start
};

Settings& Config();

// Runs the steps registered for `phase`, in their order.
void RunPhase(Phase phase);

// Parses the options that the kOptions steps added. Prints the help and exits for --help; prints the
// problem and exits with status 2 for a bad option.
void ParseOptions(int argc, char** argv);

}  // namespace host::app
