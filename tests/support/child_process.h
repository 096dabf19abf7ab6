// Programs of the build, or a part of the test itself, run as processes of their own, for
// tests of what happens between processes: two runs at once, a run killed at a chosen point,
// a process that holds something until it ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvane::testing {

class ChildProcess {
public:
    // Starts `args` (the program first) with the test's environment less every TALLY_ and
    // CLICKHOUSE_ variable, its standard output and error going to `out` and `err`.
    ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& out,
                 const std::filesystem::path& err);
    // Runs `body` in a copy of this process (fork), which exits with what it returns (125 when
    // it throws): the code under test run in a process that can be killed at a chosen point.
    explicit ChildProcess(const std::function<int()>& body);
    // Kills it when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for it: its exit status, or -1 when a signal ended it.
    int wait();
    void kill_now();  // SIGKILL

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool waited_ = false;
};

}  // namespace orvane::testing
