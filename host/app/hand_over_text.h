// The text of a board reset's hand-over: what the restarting run tells the next one (the
// directories it holds, the files it made, the descriptors it keeps open for the exec), written
// and read here and nowhere else. hand_over.cpp carries it across the exec.
//
//     vex2_app hand-over
//     pid PID
//     d FD DEV INO r|-                                   a held directory; r: the run directory
//     f DIR o|- KEPT|- DEV INO TYPE NAME TARGET|-        a run file in the held directory DIR
//     b KEY FD                                           a binding's descriptor (KEY: sci1 ...)
//     end
//
// One space between fields, each line ended by a newline. Numbers are decimal digits, with no sign
// and no leading zero. NAME and TARGET are the bytes of a file's name and a link's target in
// lowercase hexadecimal, two digits a byte; o marks an output file (dropped once the start is
// done), KEPT is a descriptor the run keeps on the file (the lock), TYPE the file's type bits.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace host::app::handover {

struct Dir {
    int fd = -1;
    uint64_t dev = 0, ino = 0;
    bool runDir = false;
};

struct File {
    int dir = -1;  // the descriptor of a Dir
    bool output = false;
    int kept = -1;  // -1: none
    uint64_t dev = 0, ino = 0;
    unsigned type = 0;
    std::string name;    // one part of a path: not empty, no '/', not "." or ".."
    std::string target;  // a link's; empty for anything else
};

struct Fd {
    std::string key;
    int fd = -1;
};

struct Text {
    long pid = 0;
    std::vector<Dir> dirs;
    std::vector<File> files;
    std::vector<Fd> fds;
};

// The longest name and target a record holds, and the longest key.
constexpr size_t kMaxName = 255;
constexpr size_t kMaxTarget = 127;
constexpr size_t kMaxKey = 16;

std::string Format(const Text& text);

// Reads `text`. False when it is not a hand-over at all (its header, pid or end line missing),
// `why` saying so. Otherwise true: the records that hold, each one whole, and for each malformed
// record one entry in `refused` saying why. Whatever the text says, a
// descriptor below 3, or `reserved`, is never taken; each descriptor is taken at most once; a
// file's directory is one of the directories taken before it.
bool Parse(const std::string& text, int reserved, Text& out, std::string& why, std::vector<std::string>& refused);

}  // namespace host::app::handover
