// The verdict on each target of a benchmark and its exit status, and the machine's load printed
// beside them.
#pragma once
#include <string>
#include <vector>

namespace gwbench {

// The targets a benchmark judges. Each gets one line, "verdict: TARGET: DETAIL: met" (or "NOT
// met"); Finish prints the closing line, with the machine's load, and gives the exit status.
class Verdicts {
public:
    // Prints the verdict line of `target` (a short name) with `detail` (printf style: the figure
    // and its bound) and returns `met`.
    bool Judge(bool met, const std::string& target, const char* detail, ...) __attribute__((format(printf, 4, 5)));
    // "verdicts: all N targets met" or "verdicts: K of N targets NOT met: NAME; NAME", and the load
    // average; 0 when every target was met, else 1.
    int Finish();

private:
    int judged_ = 0;
    std::vector<std::string> missed_;
};

// The machine's cores and load average (1, 5 and 15 minutes), for beside the figures: other work on
// the machine raises the figures of a benchmark and of its reference alike.
std::string MachineLoad();

}  // namespace gwbench
