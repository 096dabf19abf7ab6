// Runs orvane-server as a process of its own for a test: serve on a free loopback port with
// its state in a data folder, the administrator's commands, and the ways a server stops (a
// SIGTERM, or a kill in the middle of whatever it is doing).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::testing {

// What one run of a command gave.
struct CommandResult {
    int status = -1;  // the exit status
    std::string out;
    std::string err;
};

class ServerProcess {
public:
    // The program built beside the tests.
    static std::string program();

    // `clickhouse_url`, `user` and `password` reach the server through its environment (as a
    // service's unit file would give them). Nothing runs until start().
    ServerProcess(std::filesystem::path data, std::string clickhouse_url, std::string user, std::string password);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // "serve --listen 127.0.0.1:0 --data DIR" plus `args`; waits until it listens.
    void start(const std::vector<std::string>& args = {});
    // SIGTERM, then waits; the exit status.
    int stop();
    // SIGKILL, then waits: nothing of the process gets to run any more.
    void kill();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Everything the server wrote to standard error so far (its log).
    std::string log() const;

    // One administrator's command on the same data folder ("pair-code", "Acme", ...).
    CommandResult command(const std::vector<std::string>& args) const;
    // A new pairing code of the account (fails the test when the command fails).
    std::string pair_code(const std::string& account) const;

    const std::filesystem::path& data() const { return data_; }

private:
    std::filesystem::path data_;
    std::string clickhouse_url_;
    std::string user_;
    std::string password_;
    pid_t pid_ = -1;
    int port_ = 0;
    int starts_ = 0;
};

}  // namespace orvane::testing
