// vex2_app's own side: its start, which runs the bindings' phases (bind/binding.h), and the
// options that belong to the program rather than to a binding.
#pragma once
#include <string>

#include "bind/binding.h"

namespace host::app {

namespace handover {
struct Text;
}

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

// ---- the signals and the end of the run (signals.cpp) ----
// Keeps the command line, for a board reset's restart.
void KeepCommandLine(int argc, char** argv);
// From here on the signals that end the program, SIGCONT and the stop signals are blocked in this
// thread and in every thread it makes: the signal thread takes them once it runs.
void BlockProgramSignals();
// Starts the signal thread: the start is done.
void StartSignalThread();
// The board's reset handler: ends the run (--on-reset=exit) or starts the program again, with a
// hand-over.
void OnBoardReset(const char* why);
// For a caller that exits next: removes what the run made, or waits for the one that does.
void EndRun();

// ---- the hand-over of a board reset's restart (hand_over.cpp) ----
// Takes the hand-over that the run before made for this exec, if there is one (it is then a
// restarted run); anything else is an ordinary start. Clears the variable that names it.
void TakeHandOver();
// Writes the hand-over for the restart's exec: the run files and the descriptors the kHandOver
// steps gave. False, with errno set, when it cannot.
bool MakeHandOver();

// ---- the run files' records (run_files.cpp) ----
// Takes the directories and files that a hand-over names, as far as each is still what it was;
// drops the rest.
void TakeRunFiles(const handover::Text& text);
// Adds the held directories and the run's files to `text`, their descriptors left open for the
// exec.
void HandOnRunFiles(handover::Text& text);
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
// The start is done: output files are kept from now on, and directories held only to make things
// are let go.
void RunFilesStartDone();
// Removes every recorded file that is still this run's own, newest first. Safe in a signal handler
// and more than once.
void RemoveRunFilesNow();

}  // namespace host::app
