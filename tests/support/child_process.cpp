/*
 * Starts a child process by fork, to execute another program or to run a function in a copy of the
 * test, and collects its status. Both constructors leave the child's number in pid_, which wait()
 * and kill_now() use. Once wait() has set waited_, later waits return the stored status and
 * nothing signals that pid again, since the system may have given it to another process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orvane::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& out,
                           const std::filesystem::path& err) {
    // Everything the child needs is made before the fork; after it, only system calls.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    // These pointers go into the strings of `copy`, which must stay alive and unchanged until the
    // exec.
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "TALLY_", 6) != 0 && std::strncmp(*e, "CLICKHOUSE_", 11) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    const std::string out_path = out.string(), err_path = err.string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o >= 0) dup2(o, 1);
        if (e >= 0) dup2(e, 2);
        // No PATH search is made, so the first argument must be a path. execve returns only when
        // it fails.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
        int code = 125;
        try {
            code = body();
        } catch (...) {
        }
        // Without the test's exit handlers and destructors: they belong to the parent.
        _exit(code);
    }
}

ChildProcess::~ChildProcess() {
    if (!waited_) {
        // Without the kill, wait() would block until the child ended by itself.
        kill_now();
        wait();
    }
}

int ChildProcess::wait() {
    if (!waited_) {
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::kill_now() {
    if (!waited_) ::kill(pid_, SIGKILL);
}

}  // namespace orvane::testing
