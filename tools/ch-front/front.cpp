/*
 * Answers ClickHouse HTTP requests from one embedded engine. A query passes through credentials,
 * URL options, its session, the choice of database, format and settings, the fault switches and
 * the readonly check before the engine runs it, and the result is then compressed and sent. What a
 * session keeps between requests lives in the front and is handed to the engine again with each
 * statement. The control handlers replace the fault switches, report counters and close idle
 * connections. Handlers run side by side, so the switches, the busy ports and the generation that
 * releases held requests are shared under one mutex.
 */
#include "front.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <regex>

#include "codecs.h"
#include "statement.h"

namespace chfront {

namespace {

// URL parameters that a server reads itself; every other one (but param_*) is a setting.
const std::set<std::string, std::less<>> http_options{
    "query",   "database",   "default_format",  "user",           "password",
    "quota_key", "query_id", "stacktrace",      "role",           "buffer_size",
    "wait_end_of_query",     "session_id",      "session_timeout", "session_check",
    "client_protocol_version", "close_session", "compress",       "decompress"};

constexpr std::string_view parameter_prefix = "param_";

// The empty result keeps junk apart from false: URL flags turn it into an error, while the
// compression settings fall back to off.
std::optional<bool> parse_bool(std::string_view v) {
    if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
    if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
    return std::nullopt;
}

bool all_digits(std::string_view v) {
    // Empty text is no number, and 19 digits is the longest length whose values all fit an
    // unsigned 64-bit integer.
    if (v.empty() || v.size() > 19) return false;
    for (char c : v)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string random_query_id() {
    // One generator for each thread, since a shared one would need a lock around every draw.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; ++i) {
        // Hyphens after 8, 12, 16 and 20 digits give groups of 8-4-4-4-12, which puts index 14,
        // set below, at the first digit of the third group.
        if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
        id += hex[random() & 15];
    }
    id[14] = '4';  // a version-4 UUID, as a server makes
    return id;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Sends `body` as it is: a response with a content provider of known length is never
// compressed by cpp-httplib, so what goes out is exactly what the front chose.
void send(httplib::Response& res, std::string body, const std::string& content_type) {
    if (body.empty()) {
        res.set_content("", content_type);
        return;
    }
    // The provider is called after the handler has returned, so the callback has to own the body.
    // A shared pointer also keeps the callback copyable without copying the bytes.
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(shared->size(), content_type,
                             [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 sink.write(shared->data() + offset, length);
                                 return true;
                             });
}

// Closes the connection a request came on, so the client gets no answer at all. cpp-httplib
// does not hand its socket to handlers; the socket is found by its two addresses.
template <typename Match>
int shutdown_sockets(int local_port, Match match) {
    int closed = 0;
    // Starts past the three standard streams. Descriptors that are closed or no sockets fail the
    // first call, and a listening socket has no peer and fails the second, so the listener itself
    // stays open.
    for (int fd = 3; fd < 65536; ++fd) {
        sockaddr_storage local{}, remote{};
        socklen_t ll = sizeof local, rl = sizeof remote;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) continue;
        if (local.ss_family != AF_INET || remote.ss_family != AF_INET) continue;
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        auto* r = reinterpret_cast<sockaddr_in*>(&remote);
        if (ntohs(l->sin_port) == local_port && match(static_cast<int>(ntohs(r->sin_port)))) {
            // Shut down but not closed: the HTTP library still owns the descriptor, and closing it
            // here would let its number be reused under the library.
            shutdown(fd, SHUT_RDWR);
            ++closed;
        }
    }
    return closed;
}

void drop_connection(const httplib::Request& req) {
    shutdown_sockets(req.local_port, [&](int port) { return port == req.remote_port; });
}

}  // namespace

// A session taken for one request; given back (with what the request changed) however the
// request ends.
struct Front::Session {
    Front& front;
    std::string user;
    std::string id;  // empty: the request runs outside any session
    bool close = false;
    // Moved out of the session store for the length of the request; the destructor moves it back,
    // changed or not.
    SessionState state;

    ~Session() {
        // A request outside a session takes this chance to collect the tables of expired sessions;
        // one inside a session gives its state back. Both calls return the temporary tables that
        // no longer have an owner, and they are dropped next.
        std::set<std::string> over = id.empty() ? front.sessions_.expired()
                                                : front.sessions_.release(user, id, std::move(state), close);
        front.drop_tables(over);
    }
};

Front::Front(FrontOptions options, Engine& engine, ConnectionCounts& connections)
    : options_(std::move(options)), engine_(engine), connections_(connections) {
    // A working copy, which handle_faults may replace while the front runs.
    faults_ = options_.faults;
    // Asked once and kept, because the values go into many answers and each question would take a
    // turn on the engine.
    version_ = engine_.version();
    timezone_ = trimmed(engine_.run("default", "SELECT timezone()", "TabSeparatedRaw").data);
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // gethostname cuts it short.
    char host[256] = {};
    display_name_ = gethostname(host, sizeof host - 1) == 0 ? host : "localhost";
    compression_by_default_ = parse_bool(engine_.setting("enable_http_compression")).value_or(false);
    std::string level = engine_.setting("http_zlib_compression_level");
    // An unknown setting comes back as empty text, which has no digits, so the level is then 3.
    compression_level_ = all_digits(level) ? std::stoi(level) : 3;
}

void Front::answer(httplib::Response& res, const Failure& f) {
    res.status = status_for(f.name);
    res.set_header("X-ClickHouse-Exception-Code", std::to_string(f.code));
    send(res, failure_body(f, version_), "text/plain; charset=UTF-8");
}

// `form` is null unless the request is a multipart form. Each refusal fills `res` and returns, and
// the local guards then free the port and give the session back. The body is taken by value
// because decoding replaces it.
void Front::handle_query(const httplib::Request& req, std::string body, const std::vector<FormPart>* form,
                         httplib::Response& res) {
    ++requests_;
    // Comes after the request is counted and before its port is marked, so refused requests still
    // show in the statistics.
    if (refusing()) {
        drop_connection(req);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // handle_close_idle spares the ports listed here, so a request in progress keeps its
        // connection.
        busy_ports_.insert(req.remote_port);
    }
    struct NotBusy {
        Front& front;
        int port;
        // Takes the port out on each way out of the handler. The guard is declared before the
        // session, so it is destroyed after it: the port stays busy while the session is released
        // and its tables are dropped.
        ~NotBusy() {
            std::lock_guard lock(front.mutex_);
            front.busy_ports_.erase(port);
        }
    } not_busy{*this, req.remote_port};

    Parameters params = form_parameters(req.target);
    const std::string query_id =
        first(params, "query_id").value_or(req.has_header("X-ClickHouse-Query-Id") ? req.get_header_value("X-ClickHouse-Query-Id")
                                                                                   : random_query_id());
    // Set before the first check that can fail, so error answers carry the display name and the
    // query id too.
    res.set_header("X-ClickHouse-Server-Display-Name", display_name_);
    res.set_header("X-ClickHouse-Query-Id", query_id);

    // Who asks.
    auto who = credentials(req, params);
    if (const auto* f = std::get_if<Failure>(&who)) return answer(res, *f);
    const Credentials& user = std::get<Credentials>(who);
    if (user.user != options_.user || user.password != options_.password) {
        return answer(res, failure(codes::authentication_failed, "AUTHENTICATION_FAILED",
                                   user.user + ": Authentication failed: password is incorrect, or there is no user "
                                               "with such name."));
    }

    // The options a server reads from the URL itself.
    auto flag = [&](const char* name) -> std::variant<bool, Failure> {
        // An absent flag is false, but one that is present with an unreadable value is an error,
        // not false.
        auto v = first(params, name);
        if (!v) return false;
        if (auto b = parse_bool(*v)) return *b;
        return failure(codes::cannot_parse_bool, "CANNOT_PARSE_BOOL",
                       std::string("Cannot parse boolean value here: '") + *v + "' (the " + name + " parameter).");
    };
    bool close_session = false, session_check = false;
    // All six are parsed so that a bad value is refused; wait_end_of_query and stacktrace have no
    // further effect.
    for (const char* name : {"close_session", "session_check", "compress", "decompress", "wait_end_of_query", "stacktrace"}) {
        auto v = flag(name);
        if (const auto* f = std::get_if<Failure>(&v)) return answer(res, *f);
        bool on = std::get<bool>(v);
        if (!std::strcmp(name, "close_session")) close_session = on;
        if (!std::strcmp(name, "session_check")) session_check = on;
        // ClickHouse's own block compression (LZ4 with CityHash checksums) of answers and of
        // request bodies: not spoken here, and said so rather than ignored.
        if (on && (!std::strcmp(name, "compress") || !std::strcmp(name, "decompress"))) {
            return answer(res, failure(codes::not_implemented, "NOT_IMPLEMENTED",
                                       std::string(name) + "=1 (ClickHouse's native compression format) is not supported "
                                                           "by this ClickHouse front; use HTTP compression instead."));
        }
    }
    // Checked for form only; the values are not used afterwards.
    for (const char* name : {"buffer_size", "client_protocol_version"}) {
        auto v = first(params, name);
        if (v && !all_digits(*v)) {
            return answer(res, failure(72, "CANNOT_PARSE_NUMBER",
                                       "Cannot parse number '" + *v + "' of the " + name + " parameter."));
        }
    }
    for (const auto& [k, v] : params) {
        if (k == "role") {
            return answer(res, failure(codes::unknown_role, "UNKNOWN_ROLE", "There is no role `" + v + "` in user directories."));
        }
    }

    // The session, if the request names one.
    Session session{*this, user.user, "", false, {}};
    if (auto id = first(params, "session_id")) {
        auto taken = sessions_.acquire(user.user, *id, first(params, "session_timeout"), session_check);
        if (const auto* f = std::get_if<Failure>(&taken)) return answer(res, *f);
        // Set only once acquire has succeeded. The destructor releases by this id, so a request
        // refused because the session is busy must leave it empty, or it would release a session
        // it never held.
        session.id = *id;
        session.state = std::move(std::get<SessionState>(taken));
        session.close = close_session;
    }

    // The body as it was before its Content-Encoding (put aside by the pre-routing handler).
    try {
        body = decode(request_codec(req.get_header_value("X-ChFront-Content-Encoding")), body);
    } catch (const CodecError& e) {
        return answer(res, e.failure);
    }
    const bool multipart = form != nullptr;
    Parameters fields;
    if (multipart) {
        auto taken = form_fields(*form);
        if (const auto* f = std::get_if<Failure>(&taken)) return answer(res, *f);
        fields = std::move(std::get<Parameters>(taken));
    }

    // The header beats the URL, which beats the session's USE, which beats "default". A header
    // that is present but empty hides the URL's value and falls through to the session's.
    std::string database = req.has_header("X-ClickHouse-Database") ? req.get_header_value("X-ClickHouse-Database")
                                                                     : first(params, "database").value_or("");
    if (database.empty()) database = session.state.database.value_or("default");
    std::string format = req.has_header("X-ClickHouse-Format") ? req.get_header_value("X-ClickHouse-Format")
                                                                 : first(params, "default_format").value_or("");
    if (format.empty()) format = "TabSeparated";

    // Query parameters: those set in the session come first, then the URL's (the first of
    // repeated names), then the form's.
    std::vector<std::pair<std::string, std::string>> parameters = session.state.parameters;
    // The first value stays: with p set to 1 in the session, param_p=2 in the URL changes nothing.
    // Settings work the other way round, the later value replacing the earlier.
    auto add_parameter = [&](const std::string& name, const std::string& value) {
        for (const auto& p : parameters)
            if (p.first == name) return;
        parameters.emplace_back(name, value);
    };
    // Settings: the session's, then the URL's, each name once with its last value.
    std::vector<std::pair<std::string, std::string>> settings = session.state.settings;
    auto add_setting = [&](const std::string& name, const std::string& sql_value) {
        for (auto& s : settings)
            if (s.first == name) return void(s.second = sql_value);
        settings.emplace_back(name, sql_value);
    };
    // GET may only read, as on a server: it runs with readonly=2 unless stricter already.
    int readonly = session.state.readonly;
    if (req.method == "GET" && readonly == 0) readonly = 2;
    // A GET starts at 2, so its URL may carry settings but not readonly itself. A POST that starts
    // at 0 may send readonly=1 along with other settings in whatever order, because the checks
    // below look at this value and not at the one the loop raises.
    const int readonly_at_start = readonly;
    for (const auto& [k, v] : params) {
        if (k.empty()) continue;  // "?=x": a server skips a parameter without a name
        if (k.rfind(parameter_prefix, 0) == 0) {
            add_parameter(k.substr(parameter_prefix.size()), v);
        } else if (!http_options.count(k)) {
            // A setting: checked against the readonly level the request started with, as a
            // server checks the URL's settings all at once.
            if (readonly_at_start == 1 || (k == "readonly" && readonly_at_start != 0)) {
                return answer(res, failure(codes::readonly, "READONLY", "Cannot modify '" + k + "' setting in readonly mode."));
            }
            if (k == "readonly") {
                if (v != "0" && v != "1" && v != "2") {
                    return answer(res, failure(72, "CANNOT_PARSE_NUMBER", "Cannot parse number '" + v + "' of the readonly setting."));
                }
                // The value is one of three single digits here, so the subtraction gives 0 to 2.
                // It is kept out of the engine's settings because the front enforces the level
                // itself.
                readonly = v[0] - '0';
            } else {
                // The engine expects SQL values, so the raw URL text becomes a literal: 8 is
                // passed as '8'.
                add_setting(k, quote_literal(v));
            }
        }
    }
    // Of the form's fields only the query and the param_ ones are used. They are added last, so a
    // session or URL parameter of the same name wins.
    for (const auto& [k, v] : fields)
        if (k.rfind(parameter_prefix, 0) == 0) add_parameter(k.substr(parameter_prefix.size()), v);

    // A server reads the statement from the query parameter followed by a line feed and the
    // body; for an insert the body is its data. A multipart form holds the query itself.
    std::string sql;
    std::string head;  // the statement without an insert's data
    auto query = first(params, "query");
    if (multipart) {
        // The pieces are joined without a separator, the URL's first: "SELECT " in the URL and "1"
        // in the form make "SELECT 1".
        for (const auto* list : {&params, &fields})
            for (const auto& [k, v] : *list)
                if (k == "query") sql += v;
        head = sql;
    } else if (query && !query->empty()) {
        head = *query;
        // For a POST with the query "INSERT INTO t FORMAT CSV" and the body "1,2", head stays the
        // first line while sql holds both. The body of a GET is not used.
        sql = req.method == "GET" ? *query : *query + "\n" + body;
    } else if (req.method != "GET") {
        sql = body;
        // Without a query parameter the statement can't be told from its data, so head is the
        // whole body, inline insert data included.
        head = body;
    }
    if (sql.find_first_not_of(" \t\r\n") == std::string::npos) {
        return answer(res, failure(codes::syntax_error, "SYNTAX_ERROR", "Empty query."));
    }

    const bool insert = first_word(head) == "INSERT";
    if (insert) {
        // Inserts and other statements are numbered separately, each from 1. The fault checks come
        // before the engine sees the statement, so an injected failure leaves the tables as they
        // were.
        long n = ++inserts_;
        if (fault_for_insert(n, req, res)) return;
    } else if (fault_for_statement(++statements_, res)) {
        return;
    }
    // Text counts advance only for statements that get this far: one already answered by a
    // numbered fault is not counted here, and one refused here is not counted by fault_for_nth.
    if (fault_for_text(head, res)) return;
    // A `lose` result is only remembered at this point. The statement still runs, and the
    // connection is dropped once it has succeeded.
    const NthAction nth = fault_for_nth(head, res);
    if (nth == NthAction::answered) return;

    // The engine's own parser tells the statement's kind, and refuses several statements
    // in one request as a server does (chDB itself would run them all).
    std::string formatted;
    {
        // The statement goes in as a quoted literal, so it is parsed but not run. RawBLOB returns
        // the text without escapes or a final line feed, and the checks below rely on its uniform
        // layout, for instance the prefix "CREATE TEMPORARY".
        Answer a = engine_.run(database, "SELECT formatQuery(" + quote_literal(head) + ")", "RawBLOB");
        if (a.ok) {
            formatted = std::move(a.data);
        } else {
            static const std::regex multi(
                R"((Syntax error \(Multi-statements are not allowed\).*?)(: In scope|\s*\([A-Z_]+\)\s*$))");
            std::smatch m;
            // The first group ends before ": In scope" or before the exception's name in brackets,
            // whichever comes first, leaving just the syntax message.
            if (std::regex_search(a.error, m, multi)) {
                std::string text = m[1];
                // formatQuery's message quotes the wrapper; a server's ends at the statement.
                if (!text.empty() && text.back() != '.') text += '.';
                return answer(res, failure(codes::syntax_error, "SYNTAX_ERROR", text));
            }
            formatted = head;  // any other parse error comes from running the statement itself
        }
    }
    const std::string kind = first_word(formatted);
    if (readonly > 0) {
        static const std::set<std::string> reads{"SELECT", "WITH", "SHOW", "DESCRIBE", "DESC", "EXISTS", "EXPLAIN", "USE", "SET"};
        // At level 1 a SET that set_items can read is let through here, so that the branch below
        // can refuse it by the setting's name; one it can't read gets the general message.
        if (!reads.count(kind) || (kind == "SET" && readonly == 1 && !set_items(formatted))) {
            return answer(res, failure(codes::readonly, "READONLY", "Cannot execute query in readonly mode."));
        }
    }

    Statement st;
    // Statement holds views, so database, format and engine_sql have to stay alive and unchanged
    // until the engine has run.
    st.database = database;
    st.format = format;
    st.parameters = std::move(parameters);
    st.settings = settings;
    st.changes_database = kind == "USE";
    std::string engine_sql = sql;
    bool run_engine = true;
    SessionState after = session.state;  // what the session holds if the statement succeeds
    if (kind == "SET") {
        if (auto items = set_items(formatted)) {
            if (readonly == 1 && !items->empty()) {
                return answer(res, failure(codes::readonly, "READONLY",
                                           "Cannot modify '" + items->front().name + "' setting in readonly mode."));
            }
            // The settings a SET changes go to the engine (and are put back after it); the
            // session keeps them. readonly and query parameters are the front's to keep:
            // set in the engine, the first would lock every later statement out.
            std::vector<std::string> kept;
            for (const auto& item : *items) {
                if (item.name == "readonly") {
                    // Only level 0 may be changed, so a session that has raised readonly can't
                    // lower it again: after SET readonly = 2, a SET readonly = 0 is refused.
                    if (readonly != 0) {
                        return answer(res, failure(codes::readonly, "READONLY", "Cannot modify 'readonly' setting in readonly mode."));
                    }
                    std::string v = literal_text(item.value);
                    if (v != "0" && v != "1" && v != "2") {
                        return answer(res, failure(72, "CANNOT_PARSE_NUMBER", "Cannot parse number '" + v + "' of the readonly setting."));
                    }
                    after.readonly = v[0] - '0';
                } else if (item.name.rfind(parameter_prefix, 0) == 0) {
                    std::string name = item.name.substr(parameter_prefix.size());
                    std::string value = literal_text(item.value);
                    bool found = false;
                    // Here the new value replaces the old one in place, so the name stays unique
                    // in the session; add_parameter would have kept the old.
                    for (auto& p : after.parameters)
                        if (p.first == name) found = true, p.second = value;
                    if (!found) after.parameters.emplace_back(name, value);
                } else {
                    // item.value is already SQL text and goes in unquoted; only the name is
                    // quoted.
                    kept.push_back(quote_identifier(item.name) + " = " + item.value);
                    st.restore.push_back(item.name);
                    auto& list = after.settings;
                    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.first == item.name; });
                    // DEFAULT removes the session's entry, so later requests run with the value
                    // the engine started with.
                    if (item.value == "DEFAULT") {
                        if (it != list.end()) list.erase(it);
                    } else if (it != list.end()) {
                        it->second = item.value;
                    } else {
                        list.emplace_back(item.name, item.value);
                    }
                }
            }
            // "SET readonly = 1, max_threads = 4" sends only max_threads to the engine. If nothing
            // is left, as with "SET param_x = 1", the engine is not called and the answer stays
            // successful and empty.
            run_engine = !kept.empty();
            engine_sql = "SET ";
            for (std::size_t i = 0; i < kept.size(); ++i) engine_sql += (i ? ", " : "") + kept[i];
        }
    }
    // Assigned only now because the SET branch may rebuild engine_sql, which would leave an
    // earlier view pointing at old text.
    st.sql = engine_sql;

    Answer result;
    result.ok = true;
    if (run_engine) result = engine_.run(st);
    // The engine's text is taken apart first, so that the answer gets its status from the name and
    // a body in the front's own layout.
    if (!result.ok) return answer(res, parse_failure(result.error));
    if (nth == NthAction::lose) return drop_connection(req);

    // What the statement changed that outlives it in the session.
    if (kind == "USE") {
        // Skips the four characters of "USE ". Later requests in the session that name no database
        // start from this one.
        std::string name = formatted.size() > 4 ? literal_text(formatted.substr(4)) : "";
        after.database = name;
    }
    // Temporary tables come and go with CREATE TEMPORARY; a DROP, EXCHANGE or RENAME can
    // end one too, which matters only where a session holds some.
    const bool temporary = formatted.rfind("CREATE TEMPORARY", 0) == 0 ||
                           ((kind == "DROP" || kind == "EXCHANGE" || kind == "RENAME") && !session.state.temporary_tables.empty());
    if (temporary) {
        // The engine doesn't tell whose a temporary table is, so ownership is worked out by
        // elimination. With a, b and c in the engine, a held by another session and b already by
        // this one, b is taken off the held list and {b, c} remain as this request's. A table that
        // was dropped is missing from `now` and so falls out by itself.
        std::set<std::string> now = temporary_tables();
        std::set<std::string> others = sessions_.held_tables();
        for (const auto& t : session.state.temporary_tables) others.erase(t);
        std::set<std::string> mine;
        for (const auto& t : now)
            if (!others.count(t)) mine.insert(t);
        if (session.id.empty()) {
            drop_tables(mine);  // outside a session a temporary table ends with its request
        } else {
            after.temporary_tables = std::move(mine);
        }
    }
    // The one place where changes are committed. A failed statement and a lost answer return
    // earlier, and the session then keeps the state it came with.
    if (!session.id.empty()) session.state = std::move(after);

    // The answer, compressed as the client allows and the settings ask.
    auto setting_value = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& s : st.settings)
            if (s.first == name) return literal_text(s.second);
        return std::nullopt;
    };
    bool compress = compression_by_default_;
    // A value that is no boolean turns compression off, even if it is on by default.
    if (auto v = setting_value("enable_http_compression")) compress = parse_bool(*v).value_or(false);
    int level = compression_level_;
    if (auto v = setting_value("http_zlib_compression_level"); v && all_digits(*v)) level = std::stoi(*v);
    Codec codec = compress ? answer_codec(req.get_header_value("Accept-Encoding")) : Codec::none;

    // A FORMAT clause in the statement overrides the requested format, so the header and content
    // type describe what the engine really wrote.
    const std::string output_format = insert ? format : format_clause(formatted).value_or(format);
    std::string payload;
    try {
        // An empty result is not encoded, since a codec could turn nothing into a few bytes; the
        // Content-Encoding header is left out to match.
        payload = result.data.empty() ? std::string() : encode(codec, result.data, level);
    } catch (const CodecError& e) {
        return answer(res, e.failure);
    }
    res.status = 200;
    res.set_header("X-ClickHouse-Format", output_format);
    if (!timezone_.empty()) res.set_header("X-ClickHouse-Timezone", timezone_);
    // Numbers are sent as JSON strings. result_bytes is the size before compression, and elapsed
    // goes from seconds to nanoseconds: 0.0025 becomes 2500000.
    res.set_header("X-ClickHouse-Summary",
                   "{\"read_rows\":\"" + std::to_string(result.rows_read) + "\",\"read_bytes\":\"" +
                       std::to_string(result.bytes_read) + "\",\"written_rows\":\"" + std::to_string(result.rows_written) +
                       "\",\"written_bytes\":\"" + std::to_string(result.bytes_written) +
                       "\",\"total_rows_to_read\":\"0\",\"result_rows\":\"0\",\"result_bytes\":\"" +
                       std::to_string(result.data.size()) + "\",\"elapsed_ns\":\"" +
                       std::to_string(static_cast<long long>(result.elapsed * 1e9)) + "\"}");
    if (codec != Codec::none && !payload.empty()) res.set_header("Content-Encoding", std::string(encoding_name(codec)));
    send(res, std::move(payload), content_type_for(output_format));
}

void Front::handle_faults(const httplib::Request& req, httplib::Response& res) {
    // The request describes the whole new set: switches it doesn't name are cleared, and a request
    // without parameters clears them all. Everything is parsed into a separate object first, so
    // one bad switch leaves the old set and the counters untouched.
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
        // Held requests compare this with the number they saw when they began to wait, so the
        // change releases them even if the new set holds the same faults.
        ++generation_;
    }
    wake_.notify_all();
    res.set_content("Ok.\n", "text/plain");
}

// The counters are read one after another and so form no single snapshot. Replacing the faults
// restarts inserts and statements but leaves requests and stalled running.
void Front::handle_stats(const httplib::Request&, httplib::Response& res) {
    res.set_content("requests " + std::to_string(requests_.load()) + "\ninserts " + std::to_string(inserts_.load()) +
                        "\nstatements " + std::to_string(statements_.load()) + "\nstalled " +
                        std::to_string(stalled_.load()) + "\nconnections " + std::to_string(connections_.accepted.load()) +
                        "\nopen " + std::to_string(connections_.open.load()) + "\n",
                    "text/plain");
}

void Front::handle_close_idle(const httplib::Request& req, httplib::Response& res) {
    std::set<int> busy;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the mutex is not held during the scan over the descriptors.
        busy = busy_ports_;
    }
    // Spares the connection that asked, which still has to receive the count.
    int closed = shutdown_sockets(req.local_port, [&](int port) { return port != req.remote_port && !busy.count(port); });
    res.set_content("closed " + std::to_string(closed) + "\n", "text/plain");
}

bool Front::refusing() {
    std::lock_guard lock(mutex_);
    return faults_.refuse;
}

void Front::stop() {
    std::lock_guard lock(mutex_);
    // Changed under the mutex: a waiter between testing its condition and going to sleep would
    // otherwise miss the wake-up and stay held.
    stopping_ = true;
    wake_.notify_all();
}

void Front::close_all(int port) {
    shutdown_sockets(port, [](int) { return true; });
}

std::set<std::string> Front::temporary_tables() {
    Answer a = engine_.run("default", "SELECT name FROM system.tables WHERE is_temporary", "TabSeparatedRaw");
    std::set<std::string> names;
    std::size_t at = 0;
    // A failed query gives an empty set. The raw format leaves names unescaped, one to a line: for
    // "a\nb\n" the position goes 0, 2, 4 and the loop ends.
    while (a.ok && at < a.data.size()) {
        std::size_t eol = a.data.find('\n', at);
        if (eol == std::string::npos) eol = a.data.size();
        if (eol > at) names.insert(a.data.substr(at, eol - at));
        at = eol + 1;
    }
    return names;
}

void Front::drop_tables(const std::set<std::string>& tables) {
    // The outcome is not looked at; IF EXISTS covers a table that its session has already dropped.
    for (const auto& t : tables) engine_.run("default", "DROP TEMPORARY TABLE IF EXISTS " + quote_identifier(t));
}

// Returns true when the request is finished and must not reach the engine. A number listed under
// several faults is dropped first, failed second and stalled last.
bool Front::fault_for_insert(long n, const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    if (faults_.drop.count(n)) {
        lock.unlock();
        drop_connection(req);
        return true;
    }
    if (auto it = faults_.fail.find(n); it != faults_.fail.end()) {
        // Copied before unlocking, because handle_faults may replace the map and leave the
        // iterator dangling.
        int status = it->second;
        lock.unlock();
        Failure f = status == 503 ? failure(202, "TOO_MANY_SIMULTANEOUS_QUERIES", "Too many simultaneous queries. Maximum: 100.")
                                  : failure(1001, "STD_EXCEPTION",
                                            "std::exception. Code: 1001, type: std::runtime_error, e.what() = injected failure.");
        answer(res, f);
        // Has to follow answer, which sets 500 for both of these names.
        res.status = status;
        return true;
    }
    if (auto it = faults_.stall.find(n); it != faults_.stall.end()) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(it->second);
        ++stalled_;
        long generation = generation_;
        // Waiting gives up the mutex, so other requests and the control handlers go on. If the
        // time runs out first, the result is false and the insert proceeds, only later; a stop or
        // a new set of faults cancels it.
        bool released = wake_.wait_until(lock, until, [&] { return stopping_ || generation_ != generation; });
        if (released) {
            // Its client is long gone (a test killed it): the statement must not reach
            // the tables of whatever runs next.
            lock.unlock();
            answer(res, failure(codes::query_was_cancelled, "QUERY_WAS_CANCELLED", "Query was cancelled."));
            res.status = 503;
            return true;
        }
    }
    return false;
}

bool Front::fault_for_statement(long n, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    auto it = faults_.fail_statement.find(n);
    // The usual case: no fault for this number, and the statement goes on to the engine.
    if (it == faults_.fail_statement.end()) return false;
    int status = it->second;
    lock.unlock();
    answer(res, failure(1001, "STD_EXCEPTION", "std::exception. Code: 1001, type: std::runtime_error, e.what() = injected failure."));
    res.status = status;
    return true;
}

bool Front::fault_for_text(const std::string& statement, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    bool hit = false;
    for (auto& f : faults_.fail_text) {
        if (statement.find(f.text) == std::string::npos) continue;
        // Refuses from the given match onwards: with from = 3 two matching statements pass, and
        // the third and later ones fail. The loop doesn't stop at a hit, so the other entries keep
        // their counts right.
        if (++f.seen >= f.from) hit = true;
    }
    if (!hit) return false;
    lock.unlock();
    answer(res, failure(1001, "STD_EXCEPTION", "std::exception. Code: 1001, type: std::runtime_error, e.what() = injected failure."));
    res.status = 500;
    return true;
}

Front::NthAction Front::fault_for_nth(const std::string& statement, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    auto hits = [&](std::vector<Faults::Nth>& list) {
        bool hit = false;
        for (auto& f : list) {
            // The count moves only when the text is found, and equality makes the fault fire once:
            // with n = 2 the first match and the third pass.
            if (statement.find(f.text) != std::string::npos && ++f.seen == f.n) hit = true;
        }
        return hit;
    };
    // All three lists are counted before one is acted on, so a statement that matches several
    // moves each count. Stalling then beats failing, and failing beats losing.
    bool fail = hits(faults_.fail_nth), lose = hits(faults_.lose_text), stall = hits(faults_.stall_text);
    if (stall) {
        ++stalled_;
        long generation = generation_;
        // There is no time limit here, unlike a stalled insert: only a stop or a new set of faults
        // ends the wait, and the statement is then cancelled, never run.
        wake_.wait(lock, [&] { return stopping_ || generation_ != generation; });
        lock.unlock();
        answer(res, failure(codes::query_was_cancelled, "QUERY_WAS_CANCELLED", "Query was cancelled."));
        res.status = 503;
        return NthAction::answered;
    }
    if (fail) {
        lock.unlock();
        answer(res, failure(1001, "STD_EXCEPTION", "std::exception. Code: 1001, type: std::runtime_error, e.what() = injected failure."));
        res.status = 500;
        return NthAction::answered;
    }
    // Nothing has been sent yet in either case; for `lose` the caller drops the connection after
    // the statement has run.
    return lose ? NthAction::lose : NthAction::none;
}

}  // namespace chfront
