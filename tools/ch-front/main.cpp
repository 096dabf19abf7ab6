// ch-front: a loopback server that speaks ClickHouse's HTTP interface over chDB, so that the
// loaders' tests and the demo meet a real ClickHouse engine without a ClickHouse server.
//
//   ch-front --data DIR [--port N] [--user NAME] [--password KEY] [--chdb LIB] [faults...]
//
// Prints the port it listens on (one line) once it accepts requests. Requests:
//   POST /?database=DB&query=SQL  with a body: SQL followed by a line feed and the body is
//   one statement, as a ClickHouse server takes it (for an insert the body is its data);
//   POST /?database=DB            with the statement as the body;
//   GET  /ping                    "Ok.".
// X-ClickHouse-User and X-ClickHouse-Key (or the user and password parameters) must name
// the configured user. Answers are TabSeparated; errors carry ClickHouse's status codes and
// its "Code: N. DB::Exception: ... (NAME) (version V)" bodies.
//
// Fault switches (an insert is a statement that begins with INSERT; counts start at 1):
//   --fail-insert N:STATUS   answer the N-th insert with STATUS (e.g. 503 or 500), unexecuted
//   --drop-insert N          close the connection of the N-th insert without an answer
//   --stall-insert N:SECONDS hold the N-th insert that long before running it (changing the
//                            switches ends the hold and cancels that insert)
//   --fail-statement N:STATUS answer the N-th statement that is not an insert with STATUS
//   --fail-text N:TEXT       answer 500, unexecuted, to every statement (an insert too) whose
//                            text holds TEXT, from the N-th such statement on (an insert's data
//                            is not looked at); names a statement by what it says
//   --fail-nth N:TEXT        answer 500, unexecuted, to the N-th statement holding TEXT only
//   --lose-text N:TEXT       run the N-th statement holding TEXT, then close its connection
//                            without an answer: done, and the client cannot know it
//   --stall-text N:TEXT      hold the N-th statement holding TEXT, unexecuted and unanswered,
//                            until the switches change (then it is cancelled); counted in
//                            "stalled", so a test can kill its client at that very statement
//   --refuse                 close every connection without an answer
// The same switches can be set while it runs with POST /_front/faults?switch=value&...
// (a switch may be repeated: drop-insert=1&drop-insert=2)
// (which replaces all switches and restarts the insert count); GET /_front/stats gives
// "requests N", "inserts N", "statements N" and "stalled N" lines.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "engine.h"

namespace fs = std::filesystem;
using chfront::Engine;

namespace {

struct Faults {
    std::map<long, int> fail;        // insert number -> status
    std::set<long> drop;             // insert numbers
    std::map<long, double> stall;    // insert number -> seconds
    std::map<long, int> fail_statement;  // number of a statement other than an insert -> status
    struct Text {
        long from = 1;
        std::string text;
        long seen = 0;  // statements holding the text so far
    };
    std::vector<Text> fail_text;
    // The N-th statement holding a text, and only that one.
    struct Nth {
        long n = 1;
        std::string text;
        long seen = 0;
    };
    std::vector<Nth> fail_nth, lose_text, stall_text;
    bool refuse = false;
};

struct Options {
    std::string data;
    int port = 0;
    std::string user = "default";
    std::string password;
    std::string library;
    Faults faults;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "ch-front: %s\nusage: ch-front --data DIR [--port N] [--user NAME] [--password KEY] "
                         "[--chdb LIB] [--fail-insert N:STATUS] [--drop-insert N] [--stall-insert N:SECONDS] "
                         "[--fail-statement N:STATUS] [--fail-text N:TEXT] [--fail-nth N:TEXT] [--lose-text N:TEXT] "
                         "[--stall-text N:TEXT] [--refuse]\n",
                 why.c_str());
    std::exit(2);
}

long to_long(const std::string& text, const std::string& what) {
    try {
        std::size_t used = 0;
        long v = std::stol(text, &used);
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("bad " + what + ": " + text);
}

// Applies one switch; throws std::invalid_argument for a bad one.
void set_fault(Faults& faults, const std::string& name, const std::string& value) {
    auto pair = [&](const char* what) {
        auto colon = value.find(':');
        if (colon == std::string::npos) throw std::invalid_argument(std::string("bad ") + what + ": " + value);
        return std::make_pair(to_long(value.substr(0, colon), what), value.substr(colon + 1));
    };
    if (name == "fail-insert") {
        auto [n, status] = pair("fail-insert");
        faults.fail[n] = static_cast<int>(to_long(status, "status"));
    } else if (name == "drop-insert") {
        faults.drop.insert(to_long(value, "drop-insert"));
    } else if (name == "stall-insert") {
        auto [n, seconds] = pair("stall-insert");
        faults.stall[n] = std::stod(seconds);
    } else if (name == "fail-statement") {
        auto [n, status] = pair("fail-statement");
        faults.fail_statement[n] = static_cast<int>(to_long(status, "status"));
    } else if (name == "fail-text") {
        auto [n, text] = pair("fail-text");
        if (text.empty()) throw std::invalid_argument("bad fail-text: " + value);
        faults.fail_text.push_back({n, text, 0});
    } else if (name == "fail-nth" || name == "lose-text" || name == "stall-text") {
        auto [n, text] = pair(name.c_str());
        if (text.empty()) throw std::invalid_argument("bad " + name + ": " + value);
        auto& list = name == "fail-nth" ? faults.fail_nth : name == "lose-text" ? faults.lose_text : faults.stall_text;
        list.push_back({n, text, 0});
    } else if (name == "refuse") {
        faults.refuse = value.empty() || value == "1";
    } else {
        throw std::invalid_argument("unknown switch " + name);
    }
}

Options parse(int argc, char** argv) {
    Options o;
    if (const char* lib = std::getenv("ORVANE_CHDB")) o.library = lib;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--data") o.data = value();
            else if (a == "--port") o.port = static_cast<int>(to_long(value(), "port"));
            else if (a == "--user") o.user = value();
            else if (a == "--password") o.password = value();
            else if (a == "--chdb") o.library = value();
            else if (a == "--refuse") o.faults.refuse = true;
            else if (a == "--fail-insert" || a == "--drop-insert" || a == "--stall-insert" || a == "--fail-statement" ||
                     a == "--fail-text" || a == "--fail-nth" || a == "--lose-text" || a == "--stall-text")
                set_fault(o.faults, a.substr(2), value());
            else usage("unknown option " + a);
        } catch (const std::invalid_argument& e) {
            usage(e.what());
        }
    }
    if (o.data.empty()) usage("--data is required");
    if (o.library.empty()) {
        const char* cache = std::getenv("ORVANE_CACHE");
        const char* home = std::getenv("HOME");
        fs::path base = cache ? fs::path(cache) : fs::path(home ? home : "/root") / ".cache" / "orvane";
        o.library = (base / "chdb" / "current" / "libchdb.so").string();
    }
    return o;
}

// ---------------------------------------------------------------------------
// ClickHouse's answers to errors.

struct Failure {
    int code = 0;
    std::string name;
    std::string message;  // without "Code: N. DB::Exception: " and without the name
};

// chDB's text is "Code: N. DB::Exception: message. (NAME)", sometimes with the head twice
// and a "(version ...)" inside.
Failure parse_failure(std::string text) {
    Failure f;
    static const std::regex head(R"(^Code: (\d+)\. DB::Exception: )");
    std::smatch m;
    while (std::regex_search(text, m, head)) {
        f.code = std::stoi(m[1]);
        text = m.suffix();
    }
    static const std::regex version(R"(\s*\(version [^)]*\)\.?)");
    text = std::regex_replace(text, version, "");
    static const std::regex tail(R"(\s*\(([A-Z][A-Z0-9_]+)\)\s*$)");
    while (std::regex_search(text, m, tail)) {
        f.name = m[1];
        text = text.substr(0, static_cast<std::size_t>(m.position(0)));
    }
    if (f.name.empty()) f.name = "UNKNOWN_EXCEPTION";
    if (f.code == 0) f.code = 1002;
    f.message = text;
    return f;
}

// The HTTP status a ClickHouse server gives an exception, by its name.
int status_for(const std::string& name) {
    static const std::set<std::string> bad_request{
        "CANNOT_PARSE_TEXT", "CANNOT_PARSE_ESCAPE_SEQUENCE", "CANNOT_PARSE_QUOTED_STRING", "CANNOT_PARSE_DATE",
        "CANNOT_PARSE_DATETIME", "CANNOT_PARSE_NUMBER", "CANNOT_PARSE_INPUT_ASSERTION_FAILED", "CANNOT_PARSE_UUID",
        "CANNOT_PARSE_BOOL", "CANNOT_READ_ALL_DATA", "DUPLICATE_COLUMN", "ILLEGAL_COLUMN", "UNKNOWN_ELEMENT_IN_AST",
        "UNKNOWN_TYPE_OF_AST_NODE", "TOO_DEEP_AST", "TOO_BIG_AST", "UNEXPECTED_AST_STRUCTURE", "SYNTAX_ERROR",
        "INCORRECT_DATA", "TYPE_MISMATCH", "VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE", "ARGUMENT_OUT_OF_BOUND",
        "DECIMAL_OVERFLOW", "NO_SUCH_COLUMN_IN_TABLE", "THERE_IS_NO_COLUMN", "EMPTY_DATA_PASSED",
        "CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN", "INCORRECT_QUERY", "ILLEGAL_TYPE_OF_ARGUMENT",
        "NUMBER_OF_ARGUMENTS_DOESNT_MATCH", "BAD_ARGUMENTS"};
    static const std::set<std::string> not_found{
        "UNKNOWN_TABLE", "UNKNOWN_FUNCTION", "UNKNOWN_IDENTIFIER", "UNKNOWN_TYPE", "UNKNOWN_STORAGE",
        "UNKNOWN_DATABASE", "UNKNOWN_SETTING", "UNKNOWN_DIRECTION_OF_SORTING", "UNKNOWN_AGGREGATE_FUNCTION",
        "UNKNOWN_FORMAT", "UNKNOWN_DATABASE_ENGINE", "UNKNOWN_TYPE_OF_QUERY", "UNKNOWN_ROLE"};
    if (name == "REQUIRED_PASSWORD") return 401;
    if (name == "AUTHENTICATION_FAILED" || name == "UNKNOWN_USER" || name == "WRONG_PASSWORD" ||
        name == "ACCESS_DENIED" || name == "READONLY")
        return 403;
    if (bad_request.count(name)) return 400;
    if (not_found.count(name)) return 404;
    if (name == "QUERY_IS_TOO_LARGE") return 413;
    if (name == "NOT_IMPLEMENTED") return 501;
    if (name == "SOCKET_TIMEOUT" || name == "CANNOT_OPEN_FILE" || name == "CANNOT_SCHEDULE_TASK") return 503;
    if (name == "TIMEOUT_EXCEEDED") return 408;
    return 500;
}

void answer_failure(httplib::Response& res, int status, int code, const std::string& message,
                    const std::string& name, const std::string& version) {
    res.status = status;
    res.set_header("X-ClickHouse-Exception-Code", std::to_string(code));
    std::string body = "Code: " + std::to_string(code) + ". DB::Exception: " + message + " (" + name + ")";
    if (!version.empty()) body += " (version " + version + ")";
    res.set_content(body + "\n", "text/plain; charset=UTF-8");
}

bool begins_with_insert(const std::string& sql) {
    std::size_t i = 0;
    while (i < sql.size()) {
        if (std::isspace(static_cast<unsigned char>(sql[i]))) {
            ++i;
        } else if (sql.compare(i, 2, "--") == 0) {
            i = sql.find('\n', i);
            if (i == std::string::npos) return false;
        } else if (sql.compare(i, 2, "/*") == 0) {
            i = sql.find("*/", i);
            if (i == std::string::npos) return false;
            i += 2;
        } else {
            break;
        }
    }
    return sql.size() - std::min(i, sql.size()) >= 6 && strncasecmp(sql.c_str() + i, "INSERT", 6) == 0;
}

// Closes the connection a request came on, so the client gets no answer at all. cpp-httplib
// does not hand its socket to handlers; the socket is found by its two addresses.
void drop_connection(const httplib::Request& req) {
    for (int fd = 3; fd < 65536; ++fd) {
        sockaddr_storage local{}, remote{};
        socklen_t ll = sizeof local, rl = sizeof remote;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) continue;
        if (local.ss_family != AF_INET || remote.ss_family != AF_INET) continue;
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        auto* r = reinterpret_cast<sockaddr_in*>(&remote);
        if (ntohs(l->sin_port) == req.local_port && ntohs(r->sin_port) == req.remote_port) {
            shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

// The parameters of the request's URL as a ClickHouse server reads them: an HTML form, in
// which a plus sign stands for a blank (cpp-httplib keeps it as a plus sign).
std::vector<std::pair<std::string, std::string>> form_parameters(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> out;
    auto q = target.find('?');
    if (q == std::string::npos) return out;
    auto decode = [](std::string_view s) {
        std::string r;
        for (std::size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if (c == '+') {
                r += ' ';
            } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                r += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                r += c;
            }
        }
        return r;
    };
    std::string_view rest(target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

class Front {
public:
    Front(Options options, Engine& engine) : options_(std::move(options)), engine_(engine) {
        faults_ = options_.faults;
        version_ = engine_.version();
    }

    // `body` is the request's body as it came: a ClickHouse server reads it whatever its
    // content type says (cpp-httplib would take a form-encoded body apart).
    void handle_query(const httplib::Request& req, const std::string& body, httplib::Response& res) {
        ++requests_;
        if (refusing()) {
            drop_connection(req);
            return;
        }
        const auto params = form_parameters(req.target);
        auto param = [&](std::string_view name) -> std::optional<std::string> {
            for (const auto& [k, v] : params)
                if (k == name) return v;  // the first of repeated names counts
            return std::nullopt;
        };
        std::string user = req.has_header("X-ClickHouse-User") ? req.get_header_value("X-ClickHouse-User")
                                                               : param("user").value_or("");
        std::string key = req.has_header("X-ClickHouse-Key") ? req.get_header_value("X-ClickHouse-Key")
                                                             : param("password").value_or("");
        if (user.empty()) user = "default";
        if (user != options_.user || key != options_.password) {
            answer_failure(res, 403, 516,
                           user + ": Authentication failed: password is incorrect, or there is no user with such name.",
                           "AUTHENTICATION_FAILED", version_);
            return;
        }
        std::string database = param("database").value_or("default");
        if (req.has_header("X-ClickHouse-Database")) database = req.get_header_value("X-ClickHouse-Database");
        std::string format = param("default_format").value_or("TabSeparated");

        // A ClickHouse server reads the statement from the query parameter followed by a line
        // feed and the body; for an insert the body is its data.
        auto query = param("query");
        bool has_query = query.has_value();
        std::string head = has_query ? *query : body;
        std::string sql = has_query ? head + "\n" + body : body;
        if (req.method == "GET" && !has_query) sql.clear();
        if (sql.find_first_not_of(" \t\r\n") == std::string::npos) {
            answer_failure(res, 400, 62, "Empty query.", "SYNTAX_ERROR", version_);
            return;
        }

        bool insert = begins_with_insert(head);
        if (insert) {
            long n = ++inserts_;
            if (fault_for_insert(n, req, res)) return;
        } else if (fault_for_statement(++statements_, res)) {
            return;
        }
        if (fault_for_text(head, res)) return;
        const NthAction nth = fault_for_nth(head, res);
        if (nth == NthAction::answered) return;

        if (auto refusal = several_statements(database, insert && has_query ? head : sql)) {
            answer_failure(res, 400, 62, *refusal, "SYNTAX_ERROR", version_);
            return;
        }
        if (req.method == "GET" && !insert && !read_only(database, sql)) {
            answer_failure(res, 400, 164, "Cannot execute query in readonly mode.", "READONLY", version_);
            return;
        }

        chfront::Answer answer = engine_.run(database, sql, format);
        if (!answer.ok) {
            Failure f = parse_failure(answer.error);
            answer_failure(res, status_for(f.name), f.code, f.message, f.name, version_);
            return;
        }
        if (nth == NthAction::lose) {
            drop_connection(req);
            return;
        }
        // One piece: chDB's answers are fastest handed over whole.
        res.status = 200;
        res.set_header("X-ClickHouse-Format", format);
        res.set_content(std::move(answer.data), "text/tab-separated-values; charset=UTF-8");
    }

    void handle_faults(const httplib::Request& req, httplib::Response& res) {
        Faults fresh;
        try {
            for (const auto& [name, value] : form_parameters(req.target)) set_fault(fresh, name, value);
        } catch (const std::exception& e) {
            res.status = 400;
            res.set_content(std::string(e.what()) + "\n", "text/plain");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            faults_ = fresh;
            inserts_ = 0;
            statements_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        res.set_content("Ok.\n", "text/plain");
    }

    void handle_stats(const httplib::Request&, httplib::Response& res) {
        res.set_content("requests " + std::to_string(requests_.load()) + "\ninserts " + std::to_string(inserts_.load()) +
                            "\nstatements " + std::to_string(statements_.load()) +
                            "\nstalled " + std::to_string(stalled_.load()) + "\n",
                        "text/plain");
    }

    bool refusing() {
        std::lock_guard lock(mutex_);
        return faults_.refuse;
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }

private:
    // Applies the switches for the n-th insert; true when the request has been dealt with.
    bool fault_for_insert(long n, const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        if (faults_.drop.count(n)) {
            lock.unlock();
            drop_connection(req);
            return true;
        }
        if (auto it = faults_.fail.find(n); it != faults_.fail.end()) {
            int status = it->second;
            lock.unlock();
            if (status == 503) {
                answer_failure(res, 503, 202, "Too many simultaneous queries. Maximum: 100.", "TOO_MANY_SIMULTANEOUS_QUERIES", version_);
            } else {
                answer_failure(res, status, 1001, "std::exception. Code: 1001, type: std::runtime_error, e.what() = injected failure.",
                               "STD_EXCEPTION", version_);
            }
            return true;
        }
        if (auto it = faults_.stall.find(n); it != faults_.stall.end()) {
            auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(it->second);
            ++stalled_;
            long generation = generation_;
            bool released = wake_.wait_until(lock, until, [&] { return stopping_ || generation_ != generation; });
            if (released) {
                // Its client is long gone (a test killed it): the statement must not reach
                // the tables of whatever runs next.
                lock.unlock();
                answer_failure(res, 503, 394, "Query was cancelled.", "QUERY_WAS_CANCELLED", version_);
                return true;
            }
        }
        return false;
    }

    bool fault_for_statement(long n, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        auto it = faults_.fail_statement.find(n);
        if (it == faults_.fail_statement.end()) return false;
        int status = it->second;
        lock.unlock();
        answer_failure(res, status, 1001, "std::exception. Code: 1001, type: std::runtime_error, e.what() = injected failure.",
                       "STD_EXCEPTION", version_);
        return true;
    }

    bool fault_for_text(const std::string& statement, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        bool hit = false;
        for (auto& f : faults_.fail_text) {
            if (statement.find(f.text) == std::string::npos) continue;
            if (++f.seen >= f.from) hit = true;
        }
        if (!hit) return false;
        lock.unlock();
        answer_failure(res, 500, 1001, "std::exception. Code: 1001, type: std::runtime_error, e.what() = injected failure.",
                       "STD_EXCEPTION", version_);
        return true;
    }

    enum class NthAction { none, answered, lose };

    // The switches that hit the N-th statement holding a text: a failure or a hold are
    // answered here; a statement to lose is run by the caller and then dropped.
    NthAction fault_for_nth(const std::string& statement, httplib::Response& res) {
        std::unique_lock lock(mutex_);
        auto hits = [&](std::vector<Faults::Nth>& list) {
            bool hit = false;
            for (auto& f : list) {
                if (statement.find(f.text) != std::string::npos && ++f.seen == f.n) hit = true;
            }
            return hit;
        };
        bool fail = hits(faults_.fail_nth), lose = hits(faults_.lose_text), stall = hits(faults_.stall_text);
        if (stall) {
            ++stalled_;
            long generation = generation_;
            wake_.wait(lock, [&] { return stopping_ || generation_ != generation; });
            lock.unlock();
            answer_failure(res, 503, 394, "Query was cancelled.", "QUERY_WAS_CANCELLED", version_);
            return NthAction::answered;
        }
        if (fail) {
            lock.unlock();
            answer_failure(res, 500, 1001, "std::exception. Code: 1001, type: std::runtime_error, e.what() = injected failure.",
                           "STD_EXCEPTION", version_);
            return NthAction::answered;
        }
        return lose ? NthAction::lose : NthAction::none;
    }

    // A ClickHouse server runs one statement per request and refuses more. chDB would run
    // them all, so the text is put to the engine's own parser first: formatQuery refuses
    // several statements as the server does. For an insert with its data in the body only
    // the statement in front of the data is parsed.
    std::optional<std::string> several_statements(const std::string& database, const std::string& sql) {
        chfront::Answer a = engine_.run(database, "SELECT formatQuery(" + chfront::quote_literal(sql) + ")");
        if (a.ok) return std::nullopt;
        static const std::regex multi(R"((Syntax error \(Multi-statements are not allowed\).*?)(: In scope|\s*\([A-Z_]+\)\s*$))");
        std::smatch m;
        if (std::regex_search(a.error, m, multi)) {
            std::string text = m[1];
            // formatQuery's message quotes the wrapper; a server's ends at the statement.
            if (!text.empty() && text.back() != '.') text += '.';
            return text;
        }
        return std::nullopt;  // any other parse error comes from running the statement itself
    }

    // GET requests may only read, as on a server.
    bool read_only(const std::string& database, const std::string& sql) {
        chfront::Answer a = engine_.run(database, "SELECT upper(substring(trimLeft(formatQuery(" +
                                                       chfront::quote_literal(sql) + ")), 1, 6))");
        if (!a.ok) return true;  // let the statement report its own error
        for (const char* word : {"SELECT", "WITH", "SHOW", "DESCRI", "EXISTS", "EXPLAI"})
            if (a.data.rfind(word, 0) == 0) return true;
        return false;
    }

    Options options_;
    Engine& engine_;
    std::string version_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    long generation_ = 0;  // changes whenever the switches do
    Faults faults_;
    std::atomic<long> requests_{0};
    std::atomic<long> inserts_{0};
    std::atomic<long> statements_{0};
    std::atomic<long> stalled_{0};
};

}  // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);

    // chDB reads a piped standard input as insert data; the front has none to give.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        close(null_fd);
    }

    std::error_code ec;
    fs::create_directories(fs::path(options.data) / "cwd", ec);
    if (ec) {
        std::fprintf(stderr, "ch-front: cannot create %s: %s\n", options.data.c_str(), ec.message().c_str());
        return 1;
    }
    // One engine per data folder: a second front on the same folder is refused here with a
    // clear message rather than by chDB.
    std::string lock_path = (fs::path(options.data) / ".lock").string();
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "ch-front: %s is in use by another process\n", options.data.c_str());
        return 1;
    }
    // chDB resolves a name it does not know as a table to a file of that name in the
    // working folder; an empty folder keeps table names meaning tables.
    fs::current_path(fs::path(options.data) / "cwd", ec);

    // Stop on SIGTERM and SIGINT: the signals are taken by a thread of our own, before the
    // engine starts threads of its own.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<Engine> engine;
    try {
        // Settings in which chDB's defaults are more lenient than a server's.
        engine = std::make_unique<Engine>(options.library, (fs::path(options.data) / "store").string(),
                                          std::vector<std::string>{
                                              "async_insert=0",
                                              "date_time_input_format='basic'",
                                              "implicit_select=0",
                                              "allow_introspection_functions=0",
                                              "throw_if_no_data_to_insert=0",
                                          });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ch-front: %s\n", e.what());
        return 1;
    }

    Front front(options, *engine);
    httplib::Server server;
    server.set_read_timeout(300, 0);
    server.set_write_timeout(300, 0);
    server.set_keep_alive_max_count(1000);
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("Ok.\n", "text/plain"); });
    server.Post("/_front/faults", [&](const httplib::Request& q, httplib::Response& r) { front.handle_faults(q, r); });
    server.Get("/_front/stats", [&](const httplib::Request& q, httplib::Response& r) { front.handle_stats(q, r); });
    server.Post("/", [&](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& read) {
        std::string body;
        if (q.has_header("Content-Length")) body.reserve(std::stoull(q.get_header_value("Content-Length")));
        read([&](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
        front.handle_query(q, body, r);
    });
    server.Get("/", [&](const httplib::Request& q, httplib::Response& r) { front.handle_query(q, "", r); });

    int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                 : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    if (port <= 0) {
        std::fprintf(stderr, "ch-front: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        front.stop();
        server.stop();
    });
    stopper.detach();

    std::printf("%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    engine.reset();
    std::fflush(stdout);
    // Skip the static destructors of the half-gigabyte engine library.
    _exit(0);
}
