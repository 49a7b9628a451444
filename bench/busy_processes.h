// The condition "beside one busy process per core": children of the benchmark at normal priority
// that spin on a CPU each until they are stopped, so that the gateway shares the machine with work
// that never sleeps.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace gwbench {

// The machine's cores: the number of busy processes of the condition.
int Cores();

// `count` busy processes (one per core by default), started at once. They end with Stop, with this
// object, or with this program however it ends: each is killed when the thread that started it
// ends, so start them from the thread that lives longest (main).
class BusyProcesses {
public:
    explicit BusyProcesses(int count = Cores());
    ~BusyProcesses() { Stop(); }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

    // Kills them and waits until they have ended.
    void Stop();
    int Count() const { return (int)pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// The condition a figure was measured in, with the machine's load, for beside it: "the machine as
// it is" for `busy` 0, else "beside N busy processes".
std::string Condition(int busy);

// Takes the option "--busy=N" (the number of busy processes of the condition; 0 leaves it out)
// out of the arguments, so that the others keep their places; `fallback` when it is not given.
int TakeBusyOption(int& argc, char** argv, int fallback = Cores());

}  // namespace gwbench
