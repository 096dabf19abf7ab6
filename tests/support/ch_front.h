// Runs the ClickHouse HTTP front (tools/ch-front) as a process of its own for a test: a
// real ClickHouse engine (chDB) on a loopback port with its data in a fresh folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvane::testing {

struct ChFrontOptions {
    std::string user = "default";
    std::string password = "secret";
    std::vector<std::string> args;  // further switches, e.g. {"--fail-insert", "2:503"}
    // Both set: the front speaks HTTPS with this certificate and key (PEM files).
    std::string tls_cert;
    std::string tls_key;
};

struct ChAnswer {
    int status = 0;  // 0: no answer at all
    std::string body;  // as it came: a compressed answer stays compressed
    std::multimap<std::string, std::string> headers;

    // The first header of that name, or "".
    std::string header(const std::string& name) const;
};

class ChFront {
public:
    // The front program built beside the tests.
    static std::string program();

    // Starts the front and waits until it listens. Throws std::runtime_error, with the
    // front's own error text, when it cannot start (for instance when scripts/setup has not
    // fetched chDB yet).
    explicit ChFront(ChFrontOptions options = {});
    // Starts a front on the folder of another (after that one stopped).
    ChFront(ChFrontOptions options, const std::filesystem::path& data);
    ~ChFront();
    ChFront(const ChFront&) = delete;
    ChFront& operator=(const ChFront&) = delete;

    int port() const { return port_; }
    std::string url() const {
        return (options_.tls_cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
    }
    const std::filesystem::path& data() const { return data_; }
    const ChFrontOptions& options() const { return options_; }

    // One statement through the front, with the configured credentials; throws on an answer
    // other than 200. For checking what the code under test left in the database.
    std::string query(const std::string& sql, const std::string& database = "default");
    // The raw exchange, for tests of the front itself.
    ChAnswer post(const std::string& target, const std::string& body,
                  const std::map<std::string, std::string>& headers);
    ChAnswer get(const std::string& target, const std::map<std::string, std::string>& headers);
    // Replaces the fault switches (names as the command line's without "--"; a name may come
    // more than once).
    void set_faults(const std::vector<std::pair<std::string, std::string>>& faults);
    // A counter of GET /_front/stats ("requests", "inserts", "statements", "stalled",
    // "connections": accepted so far, the one asking included; "open").
    long stat(const std::string& name);
    // Waits until the counter `name` reaches `value` (asking every 50 ms, for at most `limit`):
    // whether it stands at `value` then.
    bool wait_for_stat(const std::string& name, long value, std::chrono::milliseconds limit);
    // Closes every connection that is between requests (POST /_front/close-idle); gives how
    // many it closed.
    int close_idle();

    // Stops the process (SIGTERM) and waits for it; the data folder stays until destruction.
    void stop();

private:
    void start();

    ChFrontOptions options_;
    std::filesystem::path data_;
    bool own_data_ = false;
    pid_t pid_ = -1;
    int port_ = 0;
};

// `text` form-encoded for a URL parameter.
std::string url_encode(const std::string& text);

}  // namespace orvane::testing
