// The main of every test binary. Run directly, a binary behaves as under ctest:
// - every test case runs in a process of its own, on a freshly reset board: with more than one test
//   case to run, the binary lists them and runs itself once per case, then sums up;
// - death tests re-run the binary ("threadsafe" style): forking a process that already has the
//   board's task threads is unsafe. GTEST_DEATH_TEST_STYLE or --gtest_death_test_style still choose
//   another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kOneCase = "VEX2_TEST_ONE_CASE";

// Runs this binary with `args`; returns its exit status (128 + signal when killed), or -1.
int RunSelf(const std::vector<std::string>& args, std::string* output) {
    int out[2];
    if (output && pipe(out) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (output) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        setenv(kOneCase, "1", 1);
        execv("/proc/self/exe", argv.data());
        std::fprintf(stderr, "cannot run %s again: %s\n", args[0].c_str(), std::strerror(errno));
        _exit(127);
    }
    if (output) {
        close(out[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof(buf))) > 0) output->append(buf, (size_t)n);
        close(out[0]);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The full names of the test cases the arguments select, as --gtest_list_tests prints them.
std::vector<std::string> SelectedCases(const std::vector<std::string>& args) {
    std::vector<std::string> list = args;
    list.push_back("--gtest_list_tests");
    std::string text;
    if (RunSelf(list, &text) != 0) return {};
    std::vector<std::string> cases;
    std::string suite;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        std::string name = line.substr(0, line.find("  #"));  // drop "# GetParam() = ..."
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name.empty()) continue;
        if (name[0] != ' ') {
            suite = name;
        } else {
            cases.push_back(suite + name.substr(name.find_first_not_of(' ')));
        }
    }
    return cases;
}

// A filter that names one test case exactly, as ctest's: nothing to list.
bool NamesOneCase(int argc, char** argv) {
    const char* filter = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_filter=", 15) == 0) filter = argv[i] + 15;
    }
    return filter && *filter && std::strpbrk(filter, "*?:-") == nullptr;
}

bool AnyArgStarts(int argc, char** argv, const char* prefix) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("GTEST_DEATH_TEST_STYLE") == nullptr) GTEST_FLAG_SET(death_test_style, "threadsafe");
    bool direct = std::getenv(kOneCase) == nullptr && !AnyArgStarts(argc, argv, "--gtest_list_tests") &&
                  !AnyArgStarts(argc, argv, "--gtest_internal_run_death_test") && !NamesOneCase(argc, argv);
    std::vector<std::string> args(argv, argv + argc);
    testing::InitGoogleMock(&argc, argv);
    if (!direct) return RUN_ALL_TESTS();

    std::vector<std::string> cases = SelectedCases(args);
    if (cases.size() <= 1) return RUN_ALL_TESTS();
    std::vector<std::string> failed;
    for (const std::string& c : cases) {
        std::vector<std::string> one = args;
        one.push_back("--gtest_filter=" + c);
        std::fflush(stdout);
        if (RunSelf(one, nullptr) != 0) failed.push_back(c);
    }
    std::printf("\n[ each case in a process of its own ] %zu passed, %zu failed\n", cases.size() - failed.size(),
                failed.size());
    for (const std::string& c : failed) std::printf("[  FAILED  ] %s\n", c.c_str());
    return failed.empty() ? 0 : 1;
}
