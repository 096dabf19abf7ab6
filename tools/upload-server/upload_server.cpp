/*
 * Plays the server's side of the sync protocol in memory, records what it receives and can spoil
 * chosen answers. handle takes each request under one mutex, records it, looks for a matching
 * fault and passes it to work, which deals with pairing, start and loaded itself and gives the
 * rest to numbered. A session gathers companies in new_data through begin, rows, commit and keep;
 * finish swaps them in as the account's live data, and report or abort closes the session.
 * Refusals thrown on the way become error answers. The public methods set up or copy out the same
 * state under the same mutex.
 */
#include "upload_server.h"
#include "requests.h"

#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "orvane/tables/catalogue.h"

namespace upload_server {

// Like the other makers, aims at requests nth to nth + times - 1 of the endpoint, counted from 1:
// nth 2 with times 3 hits the second, third and fourth.
Fault Fault::with_status(std::string endpoint, int nth, int status, int times) {
    Fault f;
    f.endpoint = std::move(endpoint);
    f.nth = nth;
    f.times = times;
    f.action = FaultAction::status;
    f.status = status;
    return f;
}

// With after_work the request takes effect and just its answer is lost, which is the case a
// client's retry has to survive. Without it the request changes no sync data.
Fault Fault::dropped(std::string endpoint, int nth, bool after_work, int times) {
    Fault f;
    f.endpoint = std::move(endpoint);
    f.nth = nth;
    f.times = times;
    f.action = FaultAction::drop;
    f.after_work = after_work;
    return f;
}

// The client sees status 200 with an empty body.
Fault Fault::blank_answer(std::string endpoint, int nth, int times) {
    Fault f;
    f.endpoint = std::move(endpoint);
    f.nth = nth;
    f.times = times;
    f.action = FaultAction::blank;
    return f;
}

// The body goes out as given with status 200 and a JSON content type, whether or not it is JSON.
Fault Fault::odd_answer(std::string endpoint, int nth, std::string body, int times) {
    Fault f;
    f.endpoint = std::move(endpoint);
    f.nth = nth;
    f.times = times;
    f.action = FaultAction::body;
    f.body = std::move(body);
    return f;
}

// HTTP header names do not depend on case, so the comparison does not either. If a name was sent
// more than once, the first one counts. The four-iterator std::equal also copes with names of
// different lengths.
std::optional<std::string> Received::header(const std::string& name) const {
    auto same = [&](const std::string& other) {
        return std::equal(name.begin(), name.end(), other.begin(), other.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    for (auto& [key, value] : headers) {
        if (same(key)) return value;
    }
    return std::nullopt;
}

namespace {

struct Answer {
    int status = 200;
    std::string body;  // JSON text, or empty
};

Answer json_answer(const Json& value) { return Answer{200, value.dump()}; }

using Company = std::pair<std::string, CompanyRows>;

// What the server knows of one sync. It stays in State::sessions after closing, so that a late
// repeat of the last request still finds its answer and the id cannot be started anew.
struct Session {
    std::string id;
    std::string account;
    std::string start_body;  // the start request's body, to tell a retry from a clash
    Answer start_answer;
    std::vector<std::string> companies;
    // Set by finish. From then on begin, rows, commit, keep and a second finish are refused, while
    // report and abort are still taken.
    bool finished = false;
    // Set by report, abort or close_sessions. New numbered requests are refused from then on.
    bool closed = false;

    // Sequence memory: the last numbered request and the answer it got.
    std::int64_t last_seq = 0;
    std::string last_fingerprint;
    Answer last_answer;

    // Set by begin and cleared by commit, keep or abort. open_rows belongs to this company and
    // holds its lines by table name.
    std::optional<std::string> open_company;
    CompanyRows open_rows;
    std::vector<Company> new_data;  // committed and kept companies, in order
    std::set<std::string> done;     // companies committed or kept in this session
};

struct Account {
    std::vector<Company> live;
    // Still set after finish: only report, abort or close_sessions frees the account for another
    // start.
    std::string open_session;  // empty when none is open
};

// The pointer leads into the vector and is good only until the vector changes.
const Company* find_company(const std::vector<Company>& data, const std::string& name) {
    for (auto& c : data) {
        if (c.first == name) return &c;
    }
    return nullptr;
}

// Shuts the connection that carries the request, so that the client gets no answer at all.
// cpp-httplib gives a handler no access to its socket, so the socket is found by its ports.
void drop_connection(const httplib::Request& req, int server_port) {
    // With the error code form, a directory that cannot be opened gives an empty loop instead of
    // an exception, and no connection is dropped.
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = 0;
        // stoi throws on a name that does not start with a number; such an entry is passed over.
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t len = sizeof local;
        // Descriptors that are not sockets fail here, and the listening socket fails at
        // getpeername below because it has no peer.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
        len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        // Both ports must match, in this direction: a client in the same process holds the other
        // end, with the two ports the other way round. shutdown ends the connection but leaves the
        // descriptor open, since cpp-httplib owns it and closes it itself.
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == req.remote_port) {
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

// 32 hex digits, from a generator shared by all calls. It has no lock of its own and relies on
// work running under State's mutex.
std::string random_token() {
    static std::mt19937_64 gen{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 32; ++i) t += hex[gen() % 16];
    return t;
}

}  // namespace

// Everything behind Server. cpp-httplib's threads and the callers of Server's methods both reach
// it, so the fields after the mutex are read and written only while it is held.
struct Server::State {
    httplib::Server http;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::map<std::string, std::string> tokens;  // token to account
    std::map<std::string, std::string> codes;   // pairing code to account
    std::map<std::string, Account> accounts;
    std::map<std::string, Session> sessions;
    std::vector<std::string> session_order;
    std::vector<Fault> faults;
    // Faults are matched against these counts. Refused, repeated and spoiled requests count too,
    // and clear_faults does not reset them.
    std::map<std::string, int> seen;  // requests per endpoint
    std::vector<Received> received;
    std::vector<Report> reports;
    std::vector<Abort> aborts;
    std::vector<Keep> keeps;
    std::vector<Commit> commits;
    std::vector<std::string> devices;
    // Lines of accepted batches, including those a later keep or abort throws away. A repeated
    // batch is not counted again.
    std::size_t rows_received = 0;
    bool record_bodies = true;
    bool check_rows = true;

    void handle(const httplib::Request& req, httplib::Response& res);
    Answer work(const std::string& endpoint, const std::string& session_id, const httplib::Request& req);
    Answer numbered(const std::string& endpoint, Session& s, const httplib::Request& req);
    std::string account_of(const httplib::Request& req);
};

std::string Server::State::account_of(const httplib::Request& req) {
    if (!req.has_header("Authorization")) refuse(401, "the Authorization header is missing");
    auto value = req.get_header_value("Authorization");
    // rfind from position 0 tests the beginning of the value only. The prefix is 7 characters
    // long, hence substr(7) below.
    if (value.rfind("Bearer ", 0) != 0) refuse(401, "the Authorization header is not a bearer token");
    auto it = tokens.find(value.substr(7));
    if (it == tokens.end()) refuse(401, "this device token is not accepted; pair this PC again");
    return it->second;
}

void Server::State::handle(const httplib::Request& req, httplib::Response& res) {
    // Held for the whole request, so requests are worked on one at a time. The reference to the
    // record below and received.back() in numbered both depend on that.
    std::lock_guard lock(mutex);
    Received r;
    r.method = req.method;
    // The target includes the query string, so the recorded path shows it; the endpoint is
    // classified from the path without it.
    r.path = req.target.substr(api::PREFIX.size());
    std::string session_id;
    r.endpoint = api::classify(req.path.substr(api::PREFIX.size()), session_id);
    for (auto& [key, value] : req.headers) {
        // cpp-httplib adds these four itself; the client did not send them.
        if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
        r.headers.emplace_back(key, value);
    }
    if (record_bodies) r.body = req.body;
    received.push_back(std::move(r));
    // Stays valid to the end of the request, since nothing else is added to received while the
    // lock is held.
    auto& record = received.back();

    int n = ++seen[record.endpoint];
    const Fault* fault = nullptr;
    // Where several faults cover the same request, the one added first wins.
    for (auto& f : faults) {
        if (f.endpoint == record.endpoint && n >= f.nth && n < f.nth + f.times) {
            fault = &f;
            break;
        }
    }

    // Sets the status in the response and in the record together, so that requests() shows what
    // the client was sent.
    auto send = [&](const Answer& a) {
        res.status = a.status;
        if (!a.body.empty()) res.set_content(a.body, "application/json");
        record.status = a.status;
    };
    auto apply = [&](const Fault& f) {
        switch (f.action) {
            case FaultAction::status:
                // A given body stands as it is (an error page of a proxy, say); otherwise
                // the server's own JSON error form.
                res.status = f.status;
                if (f.body.empty())
                    res.set_content(error_body("injected fault " + std::to_string(f.status)), "application/json");
                else
                    res.set_content(f.body, "text/plain");
                record.status = f.status;
                return;
            case FaultAction::drop:
                drop_connection(req, port);
                // 0 stands for no answer at all.
                record.status = 0;
                return;
            case FaultAction::blank:
                send(Answer{200, ""});
                return;
            case FaultAction::body:
                res.status = 200;
                res.set_content(f.body, "application/json");
                record.status = 200;
                return;
        }
    };

    // The request has been recorded and counted but leaves accounts and sessions as they were.
    if (fault && !fault->after_work) return apply(*fault);

    Answer answer;
    try {
        api::check_endpoint(record.endpoint);
        answer = work(record.endpoint, session_id, req);
    } catch (const Refusal& refusal) {
        answer = Answer{refusal.status, error_body(refusal.error)};
    }
    // The work has been done and stays done; only its answer is replaced. For a numbered request
    // that answer is already stored in the session, so a repeat with the same number gets it.
    if (fault && fault->after_work) return apply(*fault);
    send(answer);
}

// The order matters: pair comes before the token check because a device has no token yet, and
// start comes before the session lookup because it creates the session. What follows needs both a
// token and a session of that token's account.
Answer Server::State::work(const std::string& endpoint, const std::string& session_id, const httplib::Request& req) {
    api::check_method(endpoint, req.method);

    if (endpoint == "pair") {
        if (!req.has_header("Authorization")) refuse(401, "the Authorization header is missing");
        auto [code, device] = api::read_pairing(json_body(req));
        auto it = codes.find(code);
        if (it == codes.end()) refuse(404, "this pairing code is not valid or was used already");
        // Copied because erase below ends the entry. A code works once, so repeating a pairing
        // whose answer was lost gets 404.
        auto account = it->second;
        codes.erase(it);
        auto token = random_token();
        tokens[token] = account;
        devices.push_back(device);
        return json_answer(Json{{"friend", account}, {"token", token}});
    }

    auto account_name = account_of(req);
    auto& account = accounts[account_name];

    if (endpoint == "start") {
        if (req.has_header("X-Sync-Seq")) refuse(400, "sync/start carries no X-Sync-Seq");
        auto start = api::read_start(json_body(req));
        const auto& id = start.session;
        // A retry has to be recognised before the check for a running sync, or the session's own
        // entry in open_session would refuse it. The same id with another body is a clash, and a
        // closed session is not opened again.
        auto existing = sessions.find(id);
        if (existing != sessions.end()) {
            auto& s = existing->second;
            if (s.account != account_name || s.closed) refuse(409, "session " + id + " is closed");
            if (s.start_body != req.body) refuse(409, "session " + id + " was started with another request");
            return s.start_answer;  // a retry of the same start
        }
        if (!account.open_session.empty())
            refuse(409, "another sync of this account is still running (session " + account.open_session + ")");
        Session s;
        s.id = id;
        s.account = account_name;
        s.start_body = req.body;
        s.companies = std::move(start.companies);
        s.start_answer = json_answer(Json{{"session", id}});
        account.open_session = id;
        session_order.push_back(id);
        // Copied before the session is moved into the map, which leaves s without its content.
        auto answer = s.start_answer;
        sessions.emplace(id, std::move(s));
        return answer;
    }

    auto it = sessions.find(session_id);
    // A session of another account gets the same answer as one that does not exist.
    if (it == sessions.end() || it->second.account != account_name) refuse(404, "no such session");
    auto& s = it->second;

    // Reads the live data without a sequence number, so it can come between numbered requests
    // without disturbing the session's sequence memory.
    if (endpoint == "loaded") {
        api::check_loaded(req.has_header("X-Sync-Seq"), !req.params.empty());
        if (s.closed) refuse(409, "the session is closed");
        Json names = Json::array();
        for (auto& c : account.live) names.push_back(c.first);
        return json_answer(Json{{"companies", names}});
    }
    return numbered(endpoint, s, req);
}

// Runs a request that carries X-Sync-Seq, at most once: a repeat of the last one gets the stored
// answer and changes nothing. The endpoints below therefore need no care for retries of their own.
Answer Server::State::numbered(const std::string& endpoint, Session& s, const httplib::Request& req) {
    auto text = req.has_header("X-Sync-Seq") ? std::optional(req.get_header_value("X-Sync-Seq")) : std::nullopt;
    std::int64_t seq = api::sequence_number(text);
    // Method, target and body together tell a true repeat from another request that reuses the
    // number.
    auto fingerprint = req.method + " " + req.target + "\n" + req.body;
    // A refusal thrown up to this point passes the try below by: it is sent but not stored, and
    // last_seq stays as it was.
    if (api::repeats_last(*text, seq, s.last_seq, fingerprint == s.last_fingerprint)) {
        received.back().repeated = true;
        return s.last_answer;
    }

    // From here on the request is new; its answer, refusals included, is what a repeat gets.
    Answer answer;
    try {
        if (s.closed) refuse(409, "the session is closed");
        auto& account = accounts[s.account];
        // Opens a company for rows. It must have been announced at start and not be settled yet,
        // and one company is open at a time.
        if (endpoint == "begin") {
            auto company = api::read_company(json_body(req));
            if (s.finished) refuse(409, "the session is finished");
            if (s.open_company) refuse(409, "another company is still open");
            if (std::find(s.companies.begin(), s.companies.end(), company) == s.companies.end())
                refuse(400, "this company was not announced at the start of the session");
            if (s.done.count(company)) refuse(409, "this company was already committed or kept");
            s.open_company = company;
            s.open_rows.clear();
            answer = json_answer(Json{{"company", company}});
        } else if (endpoint == "rows") {
            if (!s.open_company) refuse(409, "no company is open");
            // cpp-httplib has already inflated the body by its Content-Encoding; the header
            // must still say gzip, which is the only encoding the protocol has.
            auto name = req.get_param_value("table");
            const auto& table = api::check_batch(
                {req.params.size(), req.has_param("table") ? std::optional(name) : std::nullopt,
                 req.get_header_value("Content-Type"), req.get_header_value("Content-Encoding")},
                req.body);
            std::vector<std::string> lines;
            api::for_each_line(req.body, [&](std::string_view line, std::size_t) { lines.emplace_back(line); });
            // The whole batch is checked before any of it is stored, so one bad line refuses it
            // all and leaves the rows and counts as they were. Lines are numbered from 1.
            if (check_rows) {
                for (std::size_t i = 0; i < lines.size(); ++i) check_line(table, *s.open_company, lines[i], i + 1);
            }
            auto& stored = s.open_rows[name];
            // Batches of one table add up in the order they arrive.
            stored.insert(stored.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
            rows_received += lines.size();
            answer = json_answer(Json{{"rows", lines.size()}});
        } else if (endpoint == "commit") {
            auto commit = api::read_commit(json_body(req));
            const auto& company = commit.company;
            if (!s.open_company || *s.open_company != company) refuse(409, "this company is not open");
            // The number of lines held for each table, to be set against the counts the client
            // states.
            std::map<std::string, std::int64_t> held;
            for (auto& [table, rows] : s.open_rows) held[table] = static_cast<std::int64_t>(rows.size());
            // Worked out before anything moves, so a refusal here leaves the company open with its
            // rows in place.
            Commit c{s.id, company, api::commit_counts(commit.rows, held)};
            s.new_data.emplace_back(company, std::move(s.open_rows));
            // A map that was moved from is valid but its content is not specified, so it is
            // emptied explicitly.
            s.open_rows.clear();
            s.open_company.reset();
            s.done.insert(company);
            commits.push_back(std::move(c));
            answer = json_answer(Json{{"company", company}});
        } else if (endpoint == "keep") {
            // Settles a company with its present live data instead of new rows. It may be open or
            // not; if it is, the rows sent so far are thrown away and set_aside notes how many
            // there were in each table.
            auto company = api::read_company(json_body(req));
            if (s.finished) refuse(409, "the session is finished");
            if (s.open_company && *s.open_company != company) refuse(409, "another company is open");
            if (s.done.count(company)) refuse(409, "this company was already committed or kept");
            Keep k{s.id, company, 0, {}};
            if (s.open_company) {
                for (auto& [table, rows] : s.open_rows) k.set_aside[table] = rows.size();
                s.open_rows.clear();
                s.open_company.reset();
            }
            // Copied, not moved: the live data must stay whole until finish, and an abort must
            // find it untouched. A company that was not live is settled with 0 vouchers and adds
            // nothing to new_data.
            if (auto* previous = find_company(account.live, company)) {
                auto v = previous->second.find("vouchers");
                k.vouchers = v == previous->second.end() ? 0 : static_cast<std::int64_t>(v->second.size());
                s.new_data.push_back(*previous);
            }
            s.done.insert(company);
            keeps.push_back(k);
            answer = json_answer(Json{{"vouchers", k.vouchers}});
        } else if (endpoint == "finish") {
            api::read_finish(json_body(req));
            if (s.finished) refuse(409, "the session is finished");
            if (s.open_company) refuse(409, "a company is still open");
            bool any_committed = false;
            // Looks for a commit of this very session. One that only kept companies has nothing
            // new and is refused.
            for (auto& c : commits) any_committed = any_committed || c.session == s.id;
            if (!any_committed) refuse(409, "no company was committed; nothing to swap in");
            for (auto& company : s.companies) {
                if (!s.done.count(company))
                    refuse(409, "a company announced at the start was neither committed nor kept");
            }
            // Live data changes in this one step, under the lock, so a reader sees the old set or
            // the new one and never a mix. It is replaced as a whole: a company neither committed
            // nor kept is gone from it.
            account.live = std::move(s.new_data);
            s.new_data.clear();
            s.finished = true;
            Json names = Json::array();
            for (auto& c : account.live) names.push_back(c.first);
            answer = json_answer(Json{{"live", names}});
        } else if (endpoint == "report") {
            // The last step of a sync that went well. It closes the session and frees the account,
            // while the live data was already swapped in by finish.
            auto report = api::read_report(json_body(req));
            if (!s.finished) refuse(409, "report comes after finish");
            api::check_report(report);
            Report r{s.id, report.status, report.checks, report.message};
            reports.push_back(r);
            s.closed = true;
            account.open_session.clear();
            answer = json_answer(Json{{"recorded", true}});
        } else if (endpoint == "abort") {
            // Taken before or after finish. Before it, the gathered rows are dropped and the live
            // data stays as it was; after it, the swap is not undone.
            auto message = api::read_abort(json_body(req));
            aborts.push_back(Abort{s.id, message});
            s.open_company.reset();
            s.open_rows.clear();
            s.new_data.clear();
            s.closed = true;
            account.open_session.clear();
            answer = json_answer(Json{{"aborted", true}});
        } else {
            refuse(404, "no such endpoint");
        }
    } catch (const Refusal& refusal) {
        answer = Answer{refusal.status, error_body(refusal.error)};
    }
    // Refusals are stored like successes. Only the latest request is kept, so an earlier one
    // cannot be answered from here.
    s.last_seq = seq;
    s.last_fingerprint = fingerprint;
    s.last_answer = answer;
    return answer;
}

Server::Server() : state_(std::make_unique<State>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { state_->handle(req, res); };
    // One handler takes GET and POST for all paths under the prefix, so that unknown endpoints and
    // wrong methods are recorded too and refused in the API's own error form.
    state_->http.Get(R"(/api/v1/.*)", handler);
    state_->http.Post(R"(/api/v1/.*)", handler);
    set_keep_alive(true);
    // Headers and body go out in separate writes: without this, Nagle's rule holds the body
    // back for the client's delayed acknowledgement on every request of a kept connection.
    state_->http.set_tcp_nodelay(true);
}

// The thread must be joined before State goes, since destroying a running std::thread ends the
// program.
Server::~Server() { stop(); }

// Port 0 picks a free port. Binding happens here and not on the thread, so that a failure reaches
// the caller as an exception and port() is right as soon as start returns.
void Server::start(int port) {
    if (port == 0) {
        port = state_->http.bind_to_any_port("127.0.0.1");
    } else if (!state_->http.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    // Set before the thread exists, so request threads can read it without the mutex.
    state_->port = port;
    state_->thread = std::thread([this] { state_->http.listen_after_bind(); });
    // cpp-httplib's stop() does nothing until the accept loop runs, so a server stopped right
    // after start would never end: wait for the loop.
    while (!state_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Does nothing if the server is not running, so the destructor may follow an explicit stop. It
// waits for the server's thread and so must not be called from a request handler. What was
// recorded can still be read afterwards.
void Server::stop() {
    if (state_->thread.joinable()) {
        state_->http.stop();
        state_->thread.join();
    }
}

int Server::port() const { return state_->port; }
// Of use only after start, as the port is 0 until then.
std::string Server::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void Server::add_account(const std::string& account, const std::string& token) {
    std::lock_guard lock(state_->mutex);
    state_->tokens[token] = account;
    // Naming the entry creates it if it is missing and leaves the data of an existing account
    // alone.
    state_->accounts[account];
}

// Adds no token: the account is reached with the one that pairing hands out.
void Server::add_pairing_code(const std::string& code, const std::string& account) {
    std::lock_guard lock(state_->mutex);
    state_->codes[code] = account;
    state_->accounts[account];
}

// Puts data in place without a sync. A company already live keeps its position and has all its
// tables replaced; a new one goes to the end.
void Server::set_live(const std::string& account, const std::string& company, const CompanyRows& rows) {
    std::lock_guard lock(state_->mutex);
    auto& live = state_->accounts[account].live;
    for (auto& c : live) {
        if (c.first == company) {
            c.second = rows;
            return;
        }
    }
    live.emplace_back(company, rows);
}

// Applies to later requests; those recorded before keep their bodies.
void Server::set_record_bodies(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->record_bodies = on;
}

// When off, lines are stored without check_line, while the checks on the batch as a whole still
// apply.
void Server::set_check_rows(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->check_rows = on;
}

void Server::set_keep_alive(bool on) {
    // A client's connection serves its requests until it goes; without keep-alive, one each.
    state_->http.set_keep_alive_max_count(on ? 1000 : 1);
}

// nth counts from the server's first request, not from this call: after three requests to an
// endpoint, the next one is number 4.
void Server::add_fault(Fault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults.push_back(std::move(fault));
}

void Server::clear_faults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
}

// Makes running sessions look ended by the server: their next new request gets 409 and each
// account can start another. Live data stays, and a repeat of a session's last request still gets
// its stored answer.
void Server::close_sessions() {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, s] : state_->sessions) s.closed = true;
    for (auto& [name, a] : state_->accounts) a.open_session.clear();
}

// Returns a copy made under the lock, as the readers below do, so the caller can look through it
// while the server goes on.
std::vector<Received> Server::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

// In order of arrival, with repeated, refused and spoiled requests included.
std::vector<std::string> Server::endpoints() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (auto& r : state_->received) out.push_back(r.endpoint);
    return out;
}

std::vector<Report> Server::reports() const {
    std::lock_guard lock(state_->mutex);
    return state_->reports;
}

std::vector<Abort> Server::aborts() const {
    std::lock_guard lock(state_->mutex);
    return state_->aborts;
}

std::vector<Keep> Server::keeps() const {
    std::lock_guard lock(state_->mutex);
    return state_->keeps;
}

std::vector<Commit> Server::commits() const {
    std::lock_guard lock(state_->mutex);
    return state_->commits;
}

std::vector<std::string> Server::paired_devices() const {
    std::lock_guard lock(state_->mutex);
    return state_->devices;
}

std::vector<std::string> Server::live_companies(const std::string& account) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    // find, not [], so that asking about an unknown account does not create it.
    auto it = state_->accounts.find(account);
    if (it == state_->accounts.end()) return out;
    for (auto& c : it->second.live) out.push_back(c.first);
    return out;
}

// An unknown account, an unknown company and a company without rows all give an empty result.
CompanyRows Server::live(const std::string& account, const std::string& company) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->accounts.find(account);
    if (it == state_->accounts.end()) return {};
    auto* c = find_company(it->second.live, company);
    return c ? c->second : CompanyRows{};
}

std::vector<std::string> Server::live_rows(const std::string& account, const std::string& company,
                                           const std::string& table) const {
    // Locks through live and must not hold the mutex itself: std::mutex cannot be locked twice by
    // one thread.
    auto rows = live(account, company);
    auto it = rows.find(table);
    return it == rows.end() ? std::vector<std::string>{} : it->second;
}

std::size_t Server::rows_received() const {
    std::lock_guard lock(state_->mutex);
    return state_->rows_received;
}

// Ids in the order the sessions were started; the sessions map itself is sorted by id.
std::vector<std::string> Server::sessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->session_order;
}

}  // namespace upload_server
