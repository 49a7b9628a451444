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

// ---- the run files' records (run_files.cpp), for the start ----
// Takes what the run before a board reset's restart handed on (the directories it held, the files
// it made, the descriptors kept on them), as far as each is still what it was; drops the rest.
void AdoptRunFiles();
// The run directory's descriptor, held: one handed on by the run before a restart that is still
// that directory, or the one SetRunDir gave; -1 until then.
int RunDirFd();
// Holds `fd`, a descriptor of the run directory, as the run directory's (closed when one is held
// for that directory already). Returns the descriptor held.
int SetRunDir(int fd);
// Opens the directory `dir` by its path (following links: a path the user gave), making its
// missing parts with mode 0700 (recorded as made). Returns a held descriptor, or -1 with errno set
// and `failed` naming the directory that could not be opened or made.
int OpenDirectory(const std::string& dir, std::string& failed);
// Records the file at `place` as MadeRunFile does, with a descriptor the run keeps on it (the
// lock), which a restart hands on.
void MadeRunFile(const RunPlace& place, int keptFd);
// The descriptor kept on the file at `place` that the run before a restart handed on, when the file
// is still there; -1 otherwise.
int KeptFd(const RunPlace& place);
// True when the file at `place` is recorded as this run's own.
bool IsRunFile(const RunPlace& place);
// Marks the held directories and kept descriptors to be handed on across the restart's exec and
// tells the next run what they are (in its environment).
void HandOverRunFiles();
// The start is done: output files are kept from now on, and directories held only to make things
// are let go.
void RunFilesStartDone();
// Removes every recorded file that is still this run's own, newest first. Safe in a signal handler
// and more than once.
void RemoveRunFilesNow();
// Marks the run as having taken over the files of a run that ended without its clean-up.
void SetTookOverDeadRun();

// Parses the options that the kOptions steps added. Prints the help and exits for --help; prints the
// problem and exits with status 2 for a bad option.
void ParseOptions(int argc, char** argv);

}  // namespace host::app
