/*
 * Runs orvane-server as a child process and talks to it through its arguments, environment,
 * signals and output files. start() spawns it, then watches the log for the line that names the
 * port. A positive pid_ means a child not yet waited for; stop() and kill() wait for it and set
 * pid_ back to -1, after which start() may be called again. command() runs the same program as a
 * second, short process on the same state folder, whether or not the server is up.
 */
#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvane::testing {

namespace fs = std::filesystem;

namespace {

// A file that does not exist reads as an empty string, which start() relies on while the child has
// not yet created its log.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with `args` and the environment given, standard output and error to the files.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment, const fs::path& out,
            const fs::path& err) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // The death signal is tied to the thread that forked, so a server started from a short-lived
    // thread dies when that thread ends.
    if (pid == 0) {
        // A test killed by its time limit takes its server along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Appends, unlike standard output above, so the log survives restarts and the offset
        // start() took before the spawn stays valid.
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // execve wants arrays of writable strings ended by a null pointer. The pointers lead into
        // these copies, which must not change before the call.
        std::vector<std::string> a = args;
        std::vector<char*> argv;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = environment;
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        // The child sees just the variables given here, nothing of the test's own environment. The
        // call returns only when it fails.
        execve(argv[0], argv.data(), envp.data());
        std::perror("exec orvane-server");
        // _exit leaves out the exit handlers and buffered output that the child inherited from the
        // test. The message above went to the error file, where start() and command() pick it up.
        _exit(127);
    }
    return pid;
}

}  // namespace

std::string ServerProcess::program() {
#ifdef ORVANE_SERVER
    return ORVANE_SERVER;
#else
    if (const char* p = std::getenv("ORVANE_SERVER")) return p;
    return "orvane-server";
#endif
}

ServerProcess::ServerProcess(fs::path data, std::string clickhouse_url, std::string user, std::string password)
    : data_(std::move(data)),
      clickhouse_url_(std::move(clickhouse_url)),
      user_(std::move(user)),
      password_(std::move(password)) {
    fs::create_directories(data_);
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) kill();
}

void ServerProcess::start(const std::vector<std::string>& args) {
    if (pid_ > 0) throw std::runtime_error("orvane-server runs already");
    std::vector<std::string> argv{program(), "serve", "--listen", "127.0.0.1:0", "--data", (data_ / "state").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"CLICKHOUSE_URL=" + clickhouse_url_, "CLICKHOUSE_USER=" + user_,
                                 "CLICKHOUSE_PASSWORD=" + password_, "LC_ALL=C", "TZ=UTC"};
    fs::path err = data_ / "server.log";
    // Each start's lines follow the last; the port is read from the lines of this start.
    std::size_t from = fs::exists(err) ? fs::file_size(err) : 0;
    ++starts_;
    pid_ = spawn(argv, env, data_ / "server.out", err);
    // The space after the digits makes sure the number is complete: a log line caught half written
    // as "...:543" does not match, while "...:54321 " gives 54321.
    static const std::regex LISTENING(R"(listening on https?://[^ ]*:(\d+) )");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_all(err).substr(from);
        std::smatch m;
        if (std::regex_search(text, m, LISTENING)) {
            port_ = std::stoi(m[1]);
            return;
        }
        int status = 0;
        // WNOHANG returns at once while the server runs. If it has exited, this call has already
        // collected it, so pid_ is cleared to keep later signals from hitting a reused process
        // number.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("orvane-server did not start: " + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill();
    throw std::runtime_error("orvane-server did not say where it listens within a minute");
}

// Gives -1 when nothing runs, the exit status after a normal exit, and 128 plus the signal number
// otherwise: a server ended by SIGTERM (15) itself gives 143. The wait has no time limit.
int ServerProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ServerProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string ServerProcess::log() const { return read_all(data_ / "server.log"); }

CommandResult ServerProcess::command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--data");
    argv.push_back((data_ / "state").string());
    // Shared by the ServerProcess objects of the test program, so that commands write to
    // differently named files.
    static int counter = 0;
    fs::path out = data_ / ("command-" + std::to_string(++counter) + ".out");
    fs::path err = data_ / ("command-" + std::to_string(counter) + ".err");
    // spawn() appends to the error file, so one left in the folder by an earlier run would mix
    // into this result.
    fs::remove(err);
    pid_t pid = spawn(argv, {"LC_ALL=C", "TZ=UTC"}, out, err);
    int status = 0;
    waitpid(pid, &status, 0);
    CommandResult r;
    // Here a command ended by a signal gives -1, not 128 plus the signal as in stop().
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_all(out);
    r.err = read_all(err);
    return r;
}

std::string ServerProcess::pair_code(const std::string& account) const {
    CommandResult r = command({"pair-code", account});
    if (r.status != 0) throw std::runtime_error("pair-code failed: " + r.err);
    std::string code = r.out;
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    return code;
}

}  // namespace orvane::testing
