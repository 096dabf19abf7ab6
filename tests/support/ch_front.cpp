/*
 * Runs the ClickHouse front as a child process and talks to it over HTTP. Starting forks the
 * program, reads the port it prints on its standard output, and keeps its error text in a file for
 * the exception. Requests then pass through one exchange helper that opens a new client per call;
 * the query, fault and counter calls build on it and turn an answer other than 200 into an
 * exception. Stopping ends and reaps the child, after which another front can be started on the
 * same folder.
 */
#include "support/ch_front.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvane::testing {

namespace fs = std::filesystem;

namespace {

// The process id separates test programs running at once, the counter separates fronts within one.
// A folder left by an earlier process with the same id is cleared first, so the engine starts
// empty.
fs::path fresh_folder() {
    static std::atomic<int> counter{0};
    fs::path dir = fs::temp_directory_path() /
                   ("orvane-ch-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// A path set at build time wins over the environment variable; the bare name is the last resort.
std::string ChFront::program() {
#ifdef ORVANE_CH_FRONT
    return ORVANE_CH_FRONT;
#else
    if (const char* p = std::getenv("ORVANE_CH_FRONT")) return p;
    return "ch-front";
#endif
}

ChFront::ChFront(ChFrontOptions options) : options_(std::move(options)), data_(fresh_folder()), own_data_(true) {
    start();
}

// own_data_ stays false here, so the destructor leaves the folder to the front that created it.
ChFront::ChFront(ChFrontOptions options, const fs::path& data) : options_(std::move(options)), data_(data) {
    start();
}

ChFront::~ChFront() {
    stop();
    if (own_data_) {
        std::error_code ec;
        fs::remove_all(data_, ec);
        // The error file lies beside the data folder, not in it, so remove_all does not reach it.
        fs::remove(data_.string() + ".stderr", ec);
    }
}

void ChFront::start() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    fs::path err = data_.string() + ".stderr";
    std::vector<std::string> args{program(), "--data", (data_ / "front").string(), "--user", options_.user,
                                  "--password", options_.password};
    args.insert(args.end(), options_.args.begin(), options_.args.end());
    // url() chooses https by the same test on the certificate, so the switches and the scheme
    // agree.
    if (!options_.tls_cert.empty()) {
        for (const std::string& a : {std::string("--tls-cert"), options_.tls_cert, std::string("--tls-key"), options_.tls_key})
            args.push_back(a);
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out[1], 1);
        if (e >= 0) dup2(e, 2);
        close(out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. Standard error is the file by now, so this text ends up
        // in the exception start() throws.
        std::perror("exec ch-front");
        // _exit skips the exit handlers and stdio buffers copied from the test process, which a
        // plain exit would run and flush a second time.
        _exit(127);
    }
    // While the parent held its own copy of the write end, a child that died would never show as
    // end of file, and the wait would last the full minute.
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Loading the engine takes well under a second; a minute means something is wrong.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
        char buf[64];
        ssize_t n = read(out[0], buf, sizeof buf);
        // End of file before a newline means the child closed its output early; the port check
        // below deals with it.
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    port_ = std::atoi(line.c_str());
    // atoi gives 0 for an empty or non-numeric line. The child is stopped here because the
    // destructor does not run when a constructor throws.
    if (port_ <= 0) {
        stop();
        throw std::runtime_error("ch-front did not start: " + read_file(err) +
                                 " (scripts/setup fetches the chDB engine it needs)");
    }
}

void ChFront::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child and ensures it has let go of the data folder before that is removed
    // or reused.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string ChAnswer::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

namespace {

ChAnswer exchange(const std::string& url, const std::string& method, const std::string& target, const std::string& body,
                  const std::map<std::string, std::string>& headers) {
    httplib::Client client(url);
    client.enable_server_certificate_verification(false);  // the test's own certificate
    client.set_read_timeout(300, 0);
    client.set_url_encode(false);  // targets come form-encoded already
    client.set_decompress(false);  // answers as they came
    httplib::Headers h;
    std::string type = "text/plain";
    for (const auto& [k, v] : headers) {
        // Post takes the content type as its own argument; leaving it among the headers as well
        // could send it twice.
        if (k == "Content-Type") type = v;
        else h.emplace(k, v);
    }
    auto res = method == "GET" ? client.Get(target.c_str(), h) : client.Post(target.c_str(), h, body, type.c_str());
    // No response leaves status 0, which the callers that test for 200 treat as a failure.
    if (!res) return {};
    ChAnswer a{res->status, res->body, {}};
    for (const auto& [k, v] : res->headers) a.headers.emplace(k, v);
    return a;
}

}  // namespace

ChAnswer ChFront::post(const std::string& target, const std::string& body,
                       const std::map<std::string, std::string>& headers) {
    return exchange(url(), "POST", target, body, headers);
}

ChAnswer ChFront::get(const std::string& target, const std::map<std::string, std::string>& headers) {
    return exchange(url(), "GET", target, "", headers);
}

int ChFront::close_idle() {
    ChAnswer a = post("/_front/close-idle", "", {});
    if (a.status != 200) throw std::runtime_error("ch-front refused to close idle connections: " + a.body);
    // Skips the leading word: "closed 3" gives 3.
    return std::atoi(a.body.c_str() + std::string("closed ").size());
}

std::string ChFront::query(const std::string& sql, const std::string& database) {
    ChAnswer a = post("/?database=" + url_encode(database), sql,
                      {{"X-ClickHouse-User", options_.user}, {"X-ClickHouse-Key", options_.password}});
    if (a.status != 200) {
        throw std::runtime_error("ch-front answered " + std::to_string(a.status) + " to " + sql + ": " + a.body);
    }
    return a.body;
}

void ChFront::set_faults(const std::vector<std::pair<std::string, std::string>>& faults) {
    std::string target = "/_front/faults?";
    // Pairs rather than a map let a name repeat. For example fail-insert with 2:503 becomes
    // "fail-insert=2%3A503&".
    for (const auto& [k, v] : faults) target += url_encode(k) + "=" + url_encode(v) + "&";
    ChAnswer a = post(target, "", {});
    if (a.status != 200) throw std::runtime_error("ch-front refused the faults: " + a.body);
}

long ChFront::stat(const std::string& name) {
    ChAnswer res = get("/_front/stats", {});
    if (res.status != 200) throw std::runtime_error("ch-front gave no stats");
    std::istringstream in(res.body);
    std::string key;
    long value = 0;
    // The body is read as names and whole numbers in turn, separated by white space.
    while (in >> key >> value)
        if (key == name) return value;
    throw std::runtime_error("ch-front has no stat " + name);
}

bool ChFront::wait_for_stat(const std::string& name, long value, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (stat(name) < value && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop ends at or above the value, but only an exact match counts: waiting for 2 and
    // finding 3 gives false.
    return stat(name) == value;
}

std::string url_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would be invalid for isalnum and would index outside the
    // hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high four bits come first: '/' is 0x2F, giving 2 and 15, so "%2F".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace orvane::testing
