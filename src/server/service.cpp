/*
 * Runs the server's side of a sync: a PC is paired, opens a session, loads its companies into work
 * tables and has them swapped in as live data. authenticate yields the Caller that start, loaded
 * and numbered take; start puts a Live into sessions_, numbered drives its sink and end_session
 * removes it. mutex_ guards the maps, an account's mutex makes its starts and expiries take turns,
 * and a session's mutex admits one request at a time. What must outlive the process goes to the
 * store, from which recover closes the sessions an earlier process left.
 */
#include "service.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "orvane/json/row_reader.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/sinks/clickhouse/load_lock.h"
#include "orvane/sinks/clickhouse/swap.h"
#include "orvane/sinks/clickhouse/schema.h"
#include "orvane/tables/catalogue.h"
#include "orvane/values/errors.h"
#include "secrets.h"

namespace orvane::server {

using upload_api::Json;
using upload_api::Refusal;
using upload_api::refuse;

namespace {

// Wall-clock seconds, for times that are stored and compared across restarts. Idle times are
// measured with idle_now instead, so a change of the system's clock does not expire a session.
Seconds now() { return static_cast<Seconds>(std::time(nullptr)); }

Answer ok(const Json& value) { return Answer{200, value.dump()}; }

// A company name in an error text: the PC's own name for it, quoted.
std::string named(const std::string& company) { return "'" + company + "'"; }

// What a failure of the database is told to the PC: ClickHouse's texts hold only an error
// code and name (the client keeps nothing else of an error body).
std::string database_failure(const std::exception& e) { return e.what(); }

}  // namespace

// One sync session in memory: its sink and what the protocol needs to check each request.
struct Service::Live {
    std::mutex mutex;            // one request of the session at a time
    // Raised before a request waits for the mutex, so a request in the queue also keeps idle_for
    // from calling the session idle. Atomic, as is last_request, because idle_for reads both
    // without the session's mutex.
    std::atomic<int> in_flight{0};
    std::atomic<double> last_request{0};  // the service clock's monotonic seconds

    SessionRecord record;
    Account account;
    Device device;
    // Hash of the whole start body. It tells a retry of the same start from a different request
    // that uses the same session id.
    std::string start_fingerprint;
    Answer start_answer;
    std::vector<std::string> companies;

    // The sink is built over this client, so the client is declared first: members are destroyed
    // in reverse order, and the sink goes before the connection it works with. end_session resets
    // them in that order too.
    std::unique_ptr<ClickHouse> ch;
    std::unique_ptr<ClickHouseSink> sink;

    // Set by begin, cleared by commit and keep. While it is set no other company can begin and
    // finish is refused.
    std::optional<std::string> open_company;
    // Rows written per table for the open company, held against the counts the PC names at its
    // commit.
    std::map<std::string, std::int64_t> company_rows;
    std::vector<std::pair<std::string, std::int64_t>> totals;  // committed rows, first-seen order
    // Companies committed or kept. One that is in here can be neither begun nor kept again, and
    // finish wants each announced company to be in it.
    std::set<std::string> done;
    bool any_committed = false;
    bool finished = false;
    // A request may fetch the Live from sessions_ and then wait for the mutex while another one
    // ends the session. Whoever gets the mutex must therefore look at this flag before using the
    // sink, which end_session has reset.
    bool closed = false;
    std::string closed_because;

    // Number, fingerprint and answer of the last remembered request, so that a PC that lost the
    // answer can send the request again without its work being done twice.
    std::int64_t last_seq = 0;
    std::string last_fingerprint;
    Answer last_answer;
};

Service::Service(Store& store, Settings clickhouse, Log& log, ServiceOptions options, Clock& clock)
    : store_(store), clickhouse_(std::move(clickhouse)), log_(log), options_(options), clock_(clock) {}

// The flag is set under the mutex the reaper waits with, so the change cannot fall between its
// test of the flag and its sleep. The join has to come before the members go, because the thread
// works on this object. Sessions still open are not recorded as ended here; shutdown does that.
Service::~Service() {
    {
        std::lock_guard lock(reaper_mutex_);
        stopping_ = true;
    }
    reaper_wake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
}

// The same server and login with another database. This lets start and health connect through
// "default", while the work of a session goes to the account's own database.
Settings Service::settings_for(const std::string& database) const {
    SettingsValues v;
    v.clickhouse_url = clickhouse_.clickhouse_url();
    v.clickhouse_user = clickhouse_.clickhouse_user();
    v.clickhouse_password = clickhouse_.clickhouse_password();
    v.clickhouse_ssl_ca = clickhouse_.clickhouse_ssl_ca();
    v.insert_chunk = clickhouse_.insert_chunk();
    v.clickhouse_database = database;
    return settings::make(v);
}

// Makes the mutex at the account's first use and hands out a shared pointer. mutex_ is held just
// for the look-up, so waiting for a busy account afterwards does not block the requests of others.
std::shared_ptr<std::mutex> Service::account_mutex(std::int64_t account) {
    std::lock_guard lock(mutex_);
    auto& m = account_locks_[account];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

// The shared pointer keeps the session alive for the caller even when end_session erases it from
// the map in the meantime. The caller still has to lock the session's mutex and check closed.
std::shared_ptr<Service::Live> Service::find_live(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

int Service::open_sessions() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sessions_.size());
}

std::variant<Caller, Answer> Service::authenticate(const std::string& authorization) {
    if (authorization.empty()) return Answer{401, error_body("the Authorization header is missing")};
    if (authorization.rfind("Bearer ", 0) != 0)
        return Answer{401, error_body("the Authorization header is not a bearer token")};
    // Seven is the length of "Bearer " with its blank.
    std::string token = authorization.substr(7);
    const Answer refused{401, error_body("this device token is not accepted; pair this PC again")};
    if (token.empty()) return refused;
    std::string hash = secret_hash(token);
    auto found = store_.device_by_token(hash);
    // The store finds the row by its hash; the comparison that decides is constant-time.
    if (!found || !same_secret(found->second, hash)) return refused;
    const Device& device = found->first;
    if (device.revoked)
        return Answer{401, error_body("the pairing of this PC was revoked by the administrator; pair it again")};
    Seconds t = now();
    // The expiry runs from the later of pairing and last use. With a token_expiry of 100, a device
    // paired at 500 and last seen at 900 is refused from 1000 on. Zero or less turns the expiry
    // off.
    if (options_.token_expiry > 0 && std::max(device.paired, device.last_seen) + options_.token_expiry <= t)
        return Answer{401, error_body("the device token of this PC has expired unused; pair it again")};
    auto account = store_.account_by_id(device.account);
    if (!account) return refused;
    return Caller{*account, device};
}

// Trades a pairing code for a device token. The checks throw a Refusal through refuse, and the
// catch at the end turns it into the answer. The address limit is tested before the body is
// parsed, and a body that read_pairing refuses is not counted as a wrong code.
Answer Service::pair(const std::string& body, const std::string& address) {
    try {
        if (body.size() > options_.max_json_bytes) refuse(413, "the request body is too large");
        Seconds t = now();
        // Counts the failures of this address within the last address_window seconds. With
        // address_tries at 5, the fifth failure still gets the usual answer; after it even a right
        // code is refused until old failures fall out of the window.
        if (store_.address_failures(address, t - options_.address_window) >= options_.address_tries)
            refuse(429, "too many wrong pairing codes from this address; try again later");
        upload_api::Pairing pairing = upload_api::read_pairing(body);
        const std::string& typed = pairing.code;
        std::string device = std::move(pairing.device);
        if (device.empty()) device = "(unnamed PC)";

        const std::string wrong = "this pairing code is not valid; check it or ask for a new one";
        // Ends in refuse, which throws, so the lines after a call may dereference code and record.
        // A malformed code, an unknown id and a wrong secret get the same text, so the answer does
        // not tell which ids exist. A wrong secret for a known id counts against that code as well
        // as the address.
        auto wrong_try = [&](const std::optional<std::string>& code_id) {
            store_.add_address_failure(address, t);
            if (code_id) store_.count_code_failure(*code_id);
            refuse(403, wrong);
        };
        auto code = read_pairing_code(typed);
        if (!code) wrong_try(std::nullopt);
        auto record = store_.find_code(code->id);
        if (!record) wrong_try(std::nullopt);
        // Tested before the secret, so a voided code stays void for the right secret too. With
        // code_tries at 3, the secret is compared at 0, 1 and 2 failures and no longer at 3.
        if (record->failures >= options_.code_tries)
            refuse(403, "this pairing code was voided after too many wrong tries; ask for a new one");
        if (!same_secret(secret_hash(code->secret), record->secret_hash)) wrong_try(code->id);
        // The right secret: the code's own state may be told.
        if (record->used) refuse(403, "this pairing code was used already; ask for a new one");
        if (record->expires <= t) refuse(403, "this pairing code has expired; ask for a new one");
        // record was read earlier, so two requests with the same code can both get past the test
        // of used. The result of use_code decides which of them took the code; the other one gets
        // no token.
        if (!store_.use_code(code->id, t)) refuse(403, "this pairing code was used already; ask for a new one");
        auto account = store_.account_by_id(record->account);
        if (!account) refuse(403, wrong);
        std::string token = new_token();
        // The store gets the token's hash; the token itself goes into the answer below. A PC that
        // loses this answer has to pair again with a new code, since this one is used up.
        Device d = store_.add_device(account->id, device, secret_hash(token), t);
        log_.info("paired device %lld (%s) to account %s", static_cast<long long>(d.id), device.c_str(),
                  account->name.c_str());
        return ok(Json{{"friend", account->name}, {"token", token}});
    } catch (const Refusal& r) {
        return Answer{r.status, error_body(r.error)};
    }
}

// The caller passes the time, so that several sessions can be judged by one moment. With seconds
// at 60 and the last request at 100, a session is idle from 160 on, unless a request is running or
// waiting. No session mutex is needed, so this may be called with mutex_ held.
bool Service::idle_for(const Live& s, Seconds seconds, double t) const {
    return s.in_flight.load() == 0 && t - s.last_request.load() >= static_cast<double>(seconds);
}

// Clears up after a session that was cut off before its finish began. The sink is made just for
// the dropping and its begin is not called. A failure is logged and not passed on, so recover can
// go on to the next session.
void Service::drop_staging(const Account& account) {
    try {
        Settings settings = settings_for(account.database);
        ClickHouse ch(settings, log_);
        ClickHouseSink sink(ch, log_, false);
        sink.drop_work_tables();
    } catch (const std::exception& e) {
        // The next start of the account drops and recreates the work tables anyway.
        log_.warning("could not drop the work tables of database %s: %s", account.database.c_str(), e.what());
    }
}

namespace {

// The load number of a table's mark ("orvane load 7 at ..."), or nothing.
std::optional<std::int64_t> load_of(const std::string& comment) {
    static constexpr std::string_view PREFIX = "orvane load ";
    if (comment.rfind(PREFIX, 0) != 0) return std::nullopt;
    // For "orvane load 42 at ..." the prefix takes 12 characters, the loop moves end from 12 to
    // 14, and the digits between them give 42.
    std::size_t end = PREFIX.size();
    while (end < comment.size() && comment[end] >= '0' && comment[end] <= '9') ++end;
    // No digit after the prefix means no load number. At most 18 digits are taken because any such
    // number fits 64 signed bits, so stoll cannot throw for its range.
    if (end == PREFIX.size() || end - PREFIX.size() > 18) return std::nullopt;
    return std::stoll(comment.substr(PREFIX.size(), end - PREFIX.size()));
}

}  // namespace

// Finds out how far the finish of a killed process came, and completes it. swapped tells how many
// tables were exchanged here; live_already tells that the data was live before. Nothing is
// returned when a step failed, and recover must then leave the run's outcome open.
std::optional<Service::SwapOutcome> Service::complete_swap(const Account& account) {
    try {
        Settings settings = settings_for(account.database);
        ClickHouse ch(settings, log_);
        // Under the database's lock, as a load's own begin does it (the killed process's lock
        // is a dead holder's and is taken over).
        clickhouse::LoadLock lock(ch, log_);
        lock.acquire();
        SwapOutcome outcome;
        outcome.swapped = clickhouse::TableSwap(ch, log_).complete_unfinished();
        if (outcome.swapped == 0) {
            // Nothing was pending: the swap had not begun, or it had ended and the process was
            // killed while dropping the work tables. Exchanged, companies_new holds the data of
            // the load before (an older mark than the live table's) or is dropped already.
            std::map<std::string, std::string> comments;
            std::string answer = ch.execute("SELECT name, comment FROM system.tables WHERE database = currentDatabase() "
                                          "AND name IN ('companies', 'companies_new') FORMAT TabSeparated");
            // Each line holds a table's name, a tab and its comment. A tab within a value is
            // escaped in this format, so the first tab is the separator. A last line without a
            // line break is read as well.
            for (std::size_t at = 0; at < answer.size();) {
                auto end = answer.find('\n', at);
                if (end == std::string::npos) end = answer.size();
                std::string line = answer.substr(at, end - at);
                auto tab = line.find('\t');
                if (tab != std::string::npos) comments[line.substr(0, tab)] = line.substr(tab + 1);
                at = end + 1;
            }
            auto live = comments.count("companies") ? load_of(comments["companies"]) : std::nullopt;
            auto work = comments.count("companies_new") ? load_of(comments["companies_new"]) : std::nullopt;
            // Load 8 in companies and 7 in companies_new means the exchange took place, so the
            // data is live. With 7 in companies and 8 in companies_new it had not begun. When
            // companies_new is gone, the load number on companies is enough.
            outcome.live_already = live && (!comments.count("companies_new") || (work && *work < *live));
        }
        // Comes after the pending exchanges and the reading of the marks, since companies_new is
        // both the data still to be swapped in and the evidence for live_already.
        ClickHouseSink(ch, log_, false).drop_work_tables();
        lock.release();
        return outcome;
    } catch (const std::exception& e) {
        log_.error("could not finish the swap of database %s: %s; the next sync of the account does it before "
                   "anything else",
                   account.database.c_str(), e.what());
        return std::nullopt;
    }
}

// With the session's mutex held. Drops the staging unless the data went live, records the
// run and forgets the session.
void Service::end_session(Live& s, const std::string& status, const std::string& message, const std::string& checks) {
    // A second call does nothing, so a session gets one run record and its first reason stands.
    if (s.closed) return;
    // After a finish the sink's data is live and must not be aborted.
    if (!s.finished && s.sink) s.sink->abort(message);
    Json rows = Json::object();
    for (auto& [table, count] : s.totals) rows[table] = count;
    Run run;
    run.account = s.account.id;
    run.device = s.device.id;
    run.session = s.record.id;
    run.started = s.record.started;
    run.ended = now();
    run.status = status;
    run.checks = checks;
    run.message = message;
    run.rows = rows.dump();
    // A failure of the store is logged and the rest still runs. Otherwise the session would stay
    // in sessions_ and block the account's next start.
    try {
        store_.close_session(s.record.id, run);
    } catch (const std::exception& e) {
        log_.error("could not record the end of session %s: %s", s.record.id.c_str(), e.what());
    }
    s.closed = true;
    s.closed_because = status == "failed" ? message : "it was reported";
    s.sink.reset();
    s.ch.reset();
    // mutex_ is taken while the session's mutex is held. Code that holds mutex_ must therefore not
    // wait for a session's mutex, or the two threads would block each other; start, expire_idle
    // and shutdown copy the pointers out first.
    std::lock_guard lock(mutex_);
    // Drops the map's share of the session. The caller must hold its own shared pointer, or the
    // session would be destroyed here with its mutex still locked.
    sessions_.erase(s.record.id);
}

// Opens a session for the account, or repeats the answer of one that is open already. Locks are
// taken in the order account, session, mutex_, as expire_idle does. The new session can be found
// by other requests once its sink has begun and the store knows it, so a failure before that
// leaves nothing to undo in sessions_.
Answer Service::start(const Caller& caller, const std::string& body) {
    try {
        if (body.size() > options_.max_json_bytes) refuse(413, "the request body is too large");
        upload_api::Start request = upload_api::read_start(body);
        const std::string& id = request.session;
        // Taken over the body as sent, so a retry has to repeat it byte for byte; the same JSON
        // with other spacing counts as another request.
        std::string fingerprint = secret_hash(body);

        // Starts of one account go one at a time; other accounts are not held up.
        auto account_lock = account_mutex(caller.account.id);
        std::lock_guard serial(*account_lock);
        Seconds t = now();
        const double idle_t = idle_now();

        // A session is in the map once its start went through, so a repeated start finds the good
        // answer ready and does not make the work tables a second time.
        if (auto existing = find_live(id)) {
            if (existing->account.id != caller.account.id) refuse(409, "session " + id + " is not this account's");
            std::lock_guard lock(existing->mutex);
            if (existing->closed) refuse(409, "session " + id + " has ended");
            if (existing->start_fingerprint != fingerprint)
                refuse(409, "session " + id + " was started with another request");
            existing->last_request = idle_t;
            return existing->start_answer;  // a retry of the same start
        }
        // An id that the store knows but the map does not belongs to a session that is over. Ids
        // cannot be used again, not even by the same account.
        if (auto earlier = store_.find_session(id)) refuse(409, "session " + id + " has ended");

        // The account's current session, if any: a finished one awaits only its report (its
        // data is live) and gives way; an idle one is ended; the same device may take over
        // its own after the takeover time; anything else is a sync still running.
        std::shared_ptr<Live> current;
        {
            std::lock_guard lock(mutex_);
            // At most one session can match: starts of an account take turns under its mutex, and
            // the older session is ended below before the new one is added.
            for (auto& [sid, s] : sessions_) {
                if (s->account.id == caller.account.id) current = s;
            }
        }
        if (current) {
            // With an idle_timeout of 600 and a takeover_after of 60, a session silent for 90
            // seconds gives way to its own device but not to another one. From 600 seconds on it
            // gives way to either.
            bool same_device = current->device.id == caller.device.id;
            std::string status, message;
            if (current->finished) {
                status = "unreported";
                message = "its data went live; the next session started before its report came";
            } else if (idle_for(*current, options_.idle_timeout, idle_t)) {
                status = "failed";
                message = "expired: no request for " + std::to_string(options_.idle_timeout) +
                          " s; nothing of it went live";
            } else if (same_device && idle_for(*current, options_.takeover_after, idle_t)) {
                status = "failed";
                message = "taken over by session " + id + " of the same device after " +
                          std::to_string(static_cast<Seconds>(idle_t - current->last_request.load())) + " s without a request; nothing of it went live";
            } else {
                refuse(409, "another sync of this account is still running (session " + current->record.id + " from " +
                                current->device.name + ")");
            }
            std::lock_guard lock(current->mutex);
            log_.info("session %s of account %s ended: %s", current->record.id.c_str(), caller.account.name.c_str(),
                      message.c_str());
            end_session(*current, status, message);
        }
        // Counted after the account's older session has ended, so a PC that replaces its own
        // session does not need a free place for it.
        if (open_sessions() >= options_.max_sessions)
            refuse(503, "the server has as many syncs running as it takes; try again later");

        auto s = std::make_shared<Live>();
        s->record.id = id;
        s->record.account = caller.account.id;
        s->record.device = caller.device.id;
        s->record.start_fingerprint = fingerprint;
        s->record.companies = Json(request.companies).dump();
        s->record.client = request.client;
        s->record.started = t;
        s->record.last_request = t;
        s->account = caller.account;
        s->device = caller.device;
        s->start_fingerprint = fingerprint;
        s->companies = std::move(request.companies);
        s->last_request = idle_t;
        s->start_answer = ok(Json{{"session", id}});

        // The sink's begin creates the live tables when missing and fresh work tables; only
        // a session whose begin went through is recorded, so a failed start can be retried.
        std::lock_guard session_lock(s->mutex);
        try {
            // The account's database may not exist before its first sync, so the test and the
            // creation go through a client connected to "default". The account's own client is
            // made after them.
            ClickHouse root(settings_for("default"), log_);
            std::string exists = root.scalar("SELECT count() FROM system.databases WHERE name = " +
                                             clickhouse::quote(caller.account.database));
            if (exists == "0") root.execute("CREATE DATABASE IF NOT EXISTS `" + caller.account.database + "`");
            s->ch = std::make_unique<ClickHouse>(settings_for(caller.account.database), log_);
            s->sink = std::make_unique<ClickHouseSink>(*s->ch, log_, false);
            s->sink->begin();
        } catch (const ClickHouseUnreachable& e) {
            log_.error("sync/start of account %s: %s", caller.account.name.c_str(), e.what());
            // The sink is missing when the failure came before it was made, for instance while the
            // database was being created.
            if (s->sink) s->sink->abort("");
            return Answer{503, error_body("the database cannot be reached; try again later")};
        } catch (const std::exception& e) {
            log_.error("sync/start of account %s: %s", caller.account.name.c_str(), e.what());
            if (s->sink) s->sink->abort("");
            return Answer{500, error_body("the server could not prepare the new data: " + database_failure(e))};
        }
        // Stored before it is put into sessions_, so that no numbered request can save an answer
        // or a state for a session the store does not know.
        store_.add_session(s->record);
        store_.touch_device(caller.device.id, t);
        {
            std::lock_guard lock(mutex_);
            sessions_[id] = s;
        }
        log_.info("session %s of account %s started by device %lld (%s) for %zu companies", id.c_str(),
                  caller.account.name.c_str(), static_cast<long long>(caller.device.id), caller.device.name.c_str(),
                  s->companies.size());
        return s->start_answer;
    } catch (const Refusal& r) {
        return Answer{r.status, error_body(r.error)};
    }
}

// Tells which companies the session's sink holds already. It reads and changes no progress, so it
// carries no sequence number and a PC may repeat it freely. A failure leaves the session open.
Answer Service::loaded(const Caller& caller, const std::string& id) {
    auto s = find_live(id);
    // A session of another account is answered like one that does not exist, so its id is not
    // confirmed to the caller.
    if (!s || s->account.id != caller.account.id) {
        auto record = store_.find_session(id);
        if (record && record->account == caller.account.id) return Answer{409, error_body("this sync session has ended")};
        return Answer{404, error_body("no such session")};
    }
    ++s->in_flight;
    std::lock_guard lock(s->mutex);
    --s->in_flight;
    s->last_request = idle_now();
    if (s->closed) return Answer{409, error_body("this sync session has ended")};
    try {
        return ok(Json{{"companies", s->sink->loaded_companies()}});
    } catch (const ClickHouseUnreachable&) {
        return Answer{503, error_body("the database cannot be reached; try again later")};
    } catch (const std::exception& e) {
        return Answer{500, error_body("the server could not read the loaded companies: " + database_failure(e))};
    }
}

// Finds the session, waits for its turn and hands over to numbered_locked. When the session is no
// longer in memory the store is asked, because a PC may have lost the answer to the very request
// that ended it.
Answer Service::numbered(const Caller& caller, const Numbered& request) {
    auto s = find_live(request.session);
    if (!s || s->account.id != caller.account.id) {
        auto record = store_.find_session(request.session);
        if (record && record->account == caller.account.id) {
            // A repeat of the last request of a session that it closed (report, abort) gets
            // its answer again; anything else hears that the session is over.
            if (request.has_seq && std::to_string(record->last_seq) == request.seq &&
                record->last_fingerprint == secret_hash(request.endpoint + "\n" + request.target + "\n" + request.body))
                return Answer{record->last_status, record->last_body};
            return Answer{409, error_body("this sync session has ended; start a new sync")};
        }
        return Answer{404, error_body("no such session")};
    }
    // Raised before the wait for the mutex. A request queued behind a long one would otherwise
    // look like silence, and the session could be expired or taken over before its turn.
    ++s->in_flight;
    std::unique_lock lock(s->mutex);
    // Declared after the lock and so destroyed before it, with the mutex still held, also when an
    // exception passes through. The time is set before the count is lowered; in the other order
    // idle_for could see no request in flight next to the old time.
    struct Done {
        const Service& service;
        Live& s;
        ~Done() {
            s.last_request = service.idle_now();
            --s.in_flight;
        }
    } done{*this, *s};
    return numbered_locked(*s, request);
}

// Carries out one numbered request with the session's mutex held. First the number is checked and
// a repeat answered from memory, then the endpoint's step runs, and at the end number, fingerprint
// and answer are remembered. A step changes the session's fields after the sink has done its part,
// so a refused step leaves them as they were.
Answer Service::numbered_locked(Live& s, const Numbered& request) {
    std::int64_t seq = 0;
    std::string fingerprint;
    try {
        // A refusal in this block returns at once and leaves last_seq alone, so a wrong number
        // does not disturb the sequence.
        seq = upload_api::sequence_number(request.has_seq ? std::optional(request.seq) : std::nullopt);
        // Endpoint, target and body together, so another request under a used number is not taken
        // for a retry. numbered builds the same text for sessions that have ended; the two must
        // stay alike or those retries would go unrecognised.
        fingerprint = secret_hash(request.endpoint + "\n" + request.target + "\n" + request.body);
        if (upload_api::repeats_last(request.seq, seq, s.last_seq, fingerprint == s.last_fingerprint))
            return s.last_answer;  // a retry whose first answer was lost
    } catch (const Refusal& r) {
        return Answer{r.status, error_body(r.error)};
    }
    // Tested after the repeats: a retry of the report that waited while the first one closed the
    // session still gets its answer.
    if (s.closed) return Answer{409, error_body("this sync session has ended; start a new sync")};

    // Steps whose failure may leave part of their work done end the session; the others
    // (begin, rows) change nothing that a retry would count twice, so a retry may redo them.
    bool ends_on_failure = request.endpoint == "commit" || request.endpoint == "keep" || request.endpoint == "finish";
    // Cleared when the PC may send the same request again. last_seq then stays where it was, and
    // the retry is carried out instead of getting the failure back.
    bool remember = true;
    Answer answer;
    const std::string& e = request.endpoint;
    try {
        // These endpoints take JSON. For rows the content type and the body go to check_batch
        // instead.
        if (e == "begin" || e == "commit" || e == "keep" || e == "finish" || e == "report" || e == "abort") {
            upload_api::check_json_type(request.content_type);
            if (request.body.size() > options_.max_json_bytes) refuse(413, "the request body is too large");
        }
        if (e == "begin") {
            const std::string company = upload_api::read_company(request.body);
            if (s.finished) refuse(409, "the session is finished");
            // Also refuses to begin the open company a second time, since that would clear its row
            // counts below.
            if (s.open_company) refuse(409, "another company is still open");
            if (std::find(s.companies.begin(), s.companies.end(), company) == s.companies.end())
                refuse(400, "the company " + named(company) + " was not announced at the start of the session");
            if (s.done.count(company)) refuse(409, "the company " + named(company) + " was committed or kept already");
            s.sink->begin_company(company);
            // Set after the sink accepted the company, so a begin that failed leaves no company
            // open and can be repeated.
            s.open_company = company;
            s.company_rows.clear();
            answer = ok(Json{{"company", company}});
        } else if (e == "rows") {
            // No test of finished is needed: finish is refused while a company is open, and begin
            // is refused after finish.
            if (!s.open_company) refuse(409, "no company is open");
            const Table& table = upload_api::check_batch(
                {static_cast<std::size_t>(request.query_params),
                 request.table.empty() ? std::nullopt : std::optional(request.table), request.content_type,
                 request.content_encoding},
                request.body);
            // Looked up once for the whole batch; the loop below uses it for each row.
            std::size_t company_column = table.index("company");
            Rows rows;
            // All lines are read and checked before the sink gets any. One bad line, or one row of
            // another company, refuses the batch as a whole and nothing of it is counted.
            upload_api::for_each_line(request.body, [&](std::string_view line, std::size_t number) {
                try {
                    rows.push_back(json::read_row(table, line));
                } catch (const json::RowError& bad) {
                    refuse(400, upload_api::line_place(request.table, number) + " " + bad.what());
                }
                upload_api::check_row_company(request.table, number, std::get<std::string>(rows.back()[company_column]),
                                              *s.open_company);
            });
            try {
                s.sink->write(request.table, rows);
            } catch (const ClickHouseError& failure) {
                remember = false;
                throw;
            }
            // Counted once the write has returned, so a batch that failed and was sent again
            // counts once. Batches of 500 and 300 rows for one table leave 800 here for the commit
            // to check.
            s.company_rows[request.table] += static_cast<std::int64_t>(rows.size());
            answer = ok(Json{{"rows", rows.size()}});
        } else if (e == "commit") {
            upload_api::Commit commit = upload_api::read_commit(request.body);
            const std::string& company = commit.company;
            if (!s.open_company || *s.open_company != company) refuse(409, "the company " + named(company) + " is not open");
            // Runs before the sink commits. A refusal over the counts is thrown from here and
            // leaves the company open and the session alive.
            auto sent = upload_api::commit_counts(commit.rows, s.company_rows);
            s.sink->commit_company(company);
            // Adds the company's rows to the session's totals: 3 rows of a table from one company
            // and 4 from the next make 7. A table not seen before goes to the end, which keeps the
            // first-seen order.
            for (auto& [table, count] : sent) {
                auto it = std::find_if(s.totals.begin(), s.totals.end(), [&](auto& p) { return p.first == table; });
                if (it == s.totals.end()) s.totals.emplace_back(table, count);
                else it->second += count;
            }
            s.open_company.reset();
            s.company_rows.clear();
            s.done.insert(company);
            s.any_committed = true;
            answer = ok(Json{{"company", company}});
        } else if (e == "keep") {
            const std::string company = upload_api::read_company(request.body);
            if (s.finished) refuse(409, "the session is finished");
            // Accepted with no company open or with this one open. In the second case the company
            // is closed and its counts are dropped, so the next one can begin.
            if (s.open_company && *s.open_company != company) refuse(409, "another company is open");
            if (s.done.count(company)) refuse(409, "the company " + named(company) + " was committed or kept already");
            std::int64_t vouchers = s.sink->keep_company(company);
            s.open_company.reset();
            s.company_rows.clear();
            s.done.insert(company);
            answer = ok(Json{{"vouchers", vouchers}});
        } else if (e == "finish") {
            upload_api::read_finish(request.body);
            if (s.finished) refuse(409, "the session is finished");
            if (s.open_company) refuse(409, "the company " + named(*s.open_company) + " is still open");
            // keep does not set any_committed, so a session in which each company was kept has
            // nothing new to show and cannot finish. Such a session ends by abort or by its idle
            // time.
            if (!s.any_committed) refuse(409, "no company was committed; nothing to swap in");
            // With A, B and C announced, A committed and B kept, the finish is refused and names
            // C. Without this test the swap would put a data set without C live.
            for (auto& company : s.companies) {
                if (!s.done.count(company))
                    refuse(409, "the company " + named(company) + " was announced but neither committed nor kept");
            }
            // Recorded first: a process killed during the swaps is told apart at its restart.
            store_.set_session_state(s.record.id, "finishing", now());
            s.sink->finish();
            // Set before the store is told. If that call throws, end_session must already see the
            // data as live and not abort the sink.
            s.finished = true;
            store_.set_session_state(s.record.id, "finished", now());
            log_.info("session %s of account %s: the new data is live in database %s", s.record.id.c_str(),
                      s.account.name.c_str(), s.account.database.c_str());
            answer = ok(Json{{"live", true}});
        } else if (e == "report") {
            upload_api::Report report = upload_api::read_report(request.body);
            if (!s.finished) refuse(409, "report comes after finish");
            upload_api::check_report(report);
            answer = ok(Json{{"recorded", true}});
            // The answer is saved before end_session takes the session out of memory; from then on
            // numbered can repeat it from the store alone. The direct return skips the saving at
            // the end of the method, which this replaces. abort does the same.
            s.last_seq = seq;
            s.last_fingerprint = fingerprint;
            s.last_answer = answer;
            store_.save_answer(s.record.id, seq, fingerprint, answer.status, answer.body, now());
            end_session(s, report.status, report.message, report.checks);
            return answer;
        } else if (e == "abort") {
            std::string message = upload_api::read_abort(request.body);
            // Once the swap is done there is no staging left to throw away, so an abort can no
            // longer take anything back.
            if (s.finished) refuse(409, "the session is finished; its data is live");
            answer = ok(Json{{"aborted", true}});
            s.last_seq = seq;
            s.last_fingerprint = fingerprint;
            s.last_answer = answer;
            store_.save_answer(s.record.id, seq, fingerprint, answer.status, answer.body, now());
            end_session(s, "failed", message.empty() ? "aborted by the PC" : message);
            return answer;
        } else {
            upload_api::check_endpoint({});  // none of the numbered ones
        }
    } catch (const Refusal& r) {
        // The session stays open and the refusal is remembered like a success: last_seq moves on,
        // and a retry of the same request gets the same refusal.
        answer = Answer{r.status, error_body(r.error)};
    } catch (const std::exception& failure) {
        bool unreachable = dynamic_cast<const ClickHouseUnreachable*>(&failure) != nullptr;
        // A SyncError is answered with 409, another failure with 500. An unreachable database gets
        // 503 just for the steps that may be retried; at commit, keep or finish it ends the
        // session too and gives 500.
        bool mismatch = dynamic_cast<const SyncError*>(&failure) != nullptr;
        log_.error("session %s, %s: %s", s.record.id.c_str(), e.c_str(), failure.what());
        if (ends_on_failure) {
            // The sink's steps are not idempotent: a retry could count a company twice.
            std::string message = "the server ended the session at " + e + ": " + failure.what();
            // remember stays true here, so the answer is saved below although the session has left
            // the map. A retry of the failed commit then hears the same message instead of being
            // carried out.
            end_session(s, "failed", message);
            answer = Answer{mismatch ? 409 : 500, error_body(message)};
        } else {
            // The session stays open and the number stays unused, so the PC can send the same
            // batch again once the database answers.
            remember = false;
            answer = unreachable ? Answer{503, error_body("the database cannot be reached; try again later")}
                                 : Answer{500, error_body("the server could not load the rows: " + database_failure(failure))};
        }
    }
    // Memory comes first: should the store fail, a retry in this process is still answered from
    // last_answer. The store's failure is logged and not reported, because the step itself has
    // been done.
    if (remember) {
        s.last_seq = seq;
        s.last_fingerprint = fingerprint;
        s.last_answer = answer;
        try {
            store_.save_answer(s.record.id, seq, fingerprint, answer.status, answer.body, now());
        } catch (const std::exception& failure) {
            log_.error("could not record the answer of session %s: %s", s.record.id.c_str(), failure.what());
        }
    }
    return answer;
}

// Tests the store and ClickHouse separately, so the answer shows the state of both even when the
// first one fails. One failure is enough for the 503.
Answer Service::health() {
    Json out;
    bool good = true;
    try {
        store_.check();
        out["state"] = "ok";
    } catch (const std::exception& e) {
        good = false;
        out["state"] = std::string("failing: ") + e.what();
    }
    try {
        // Connects to "default", so the test depends on no account's database.
        ClickHouse ch(settings_for("default"), log_);
        ch.scalar("SELECT 1");
        out["clickhouse"] = "ok";
    } catch (const std::exception& e) {
        good = false;
        out["clickhouse"] = std::string("failing: ") + e.what();
    }
    out["sessions"] = open_sessions();
    Json answer;
    answer["status"] = good ? "ok" : "failing";
    for (auto& [k, v] : out.items()) answer[k] = v;
    return Answer{good ? 200 : 503, answer.dump()};
}

// Writes a run for each session the store still holds as live and closes it. The stored state
// decides: finished means the data is live, finishing needs a look at the tables, and in any other
// state the work tables are dropped. It goes by the store and not by sessions_, so it has to run
// before this process starts sessions.
void Service::recover() {
    for (const auto& record : store_.live_sessions()) {
        auto account = store_.account_by_id(record.account);
        Run run;
        run.account = record.account;
        run.device = record.device;
        run.session = record.id;
        run.started = record.started;
        run.ended = now();
        // The row counts were held in memory and went with the process.
        run.rows = "{}";
        if (record.state == "finished") {
            run.status = "unreported";
            run.message = "its data went live; the server stopped before its report came";
        } else {
            run.status = "failed";
            run.message = "the server stopped during the session; nothing of it went live";
            if (record.state == "finishing" && account) {
                // Cut off in its finish. Once the first table was exchanged the session's data
                // is committed and its swap rolls forward: the tables not yet swapped in are, here
                // and now, so that readers see one load in every table again. Its _new tables
                // must not be dropped before that. When ClickHouse cannot be reached now, the
                // account's next session swaps them in at its start, before anything else.
                auto swap = complete_swap(*account);
                // If a load of five tables was killed after two exchanges, three are swapped here
                // and the run counts as live but unreported. With none pending, live_already
                // separates a finish that had ended from one that had not begun. complete_swap
                // drops the work tables itself, so drop_staging is not called on this path.
                if (!swap) {
                    run.message = "the server stopped while the new data was being swapped in; the next sync swaps in "
                                  "the rest of it before anything else";
                } else if (swap->swapped > 0) {
                    run.status = "unreported";
                    run.message = "its data went live: the server stopped while swapping it in and its restart swapped "
                                  "in the other " + std::to_string(swap->swapped) + " tables; no report came";
                } else if (swap->live_already) {
                    run.status = "unreported";
                    run.message = "its data went live; the server stopped before its finish was answered";
                } else {
                    run.message = "the server stopped before the new data was swapped in; nothing of it went live";
                }
            } else if (account) {
                drop_staging(*account);
            }
        }
        store_.close_session(record.id, run);
        log_.info("session %s left by an earlier server process ended: %s", record.id.c_str(), run.message.c_str());
    }
}

// Ends the sessions that have been silent for idle_timeout. The candidates are collected under
// mutex_ and ended after its release, because end_session locks mutex_ itself and would otherwise
// wait for its own thread.
void Service::expire_idle() {
    const double t = idle_now();
    std::vector<std::shared_ptr<Live>> idle;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, s] : sessions_) {
            if (idle_for(*s, options_.idle_timeout, t)) idle.push_back(s);
        }
    }
    for (auto& s : idle) {
        // Account before session, the order start uses. A start of the same account is thus either
        // over or has not yet looked for the current session.
        auto account_lock = account_mutex(s->account.id);
        std::lock_guard serial(*account_lock);
        // A mutex that is taken means a request is at work, so the session is not idle and is
        // passed over without waiting. The idle time is tested again because a request may have
        // come and gone since the list was made.
        std::unique_lock lock(s->mutex, std::try_to_lock);
        if (!lock.owns_lock() || !idle_for(*s, options_.idle_timeout, idle_now())) continue;
        std::string message = s->finished ? "its data went live; no report came within " +
                                                std::to_string(options_.idle_timeout) + " s"
                                          : "expired: no request for " + std::to_string(options_.idle_timeout) +
                                                " s; nothing of it went live";
        log_.info("session %s of account %s ended: %s", s->record.id.c_str(), s->account.name.c_str(), message.c_str());
        end_session(*s, s->finished ? "unreported" : "failed", message);
    }
}

// To be called once: assigning a new thread while reaper_ still runs would terminate the process.
void Service::start_reaper() {
    reaper_ = std::thread([this] {
        std::unique_lock lock(reaper_mutex_);
        while (!stopping_) {
            // Often enough that a short idle time (tests) is kept to within a second.
            auto wait = std::chrono::seconds(std::clamp<Seconds>(options_.idle_timeout / 10, 1, 15));
            // A tenth of the idle time, held between 1 and 15 seconds: an idle_timeout of 600
            // gives 15, 50 gives 5 and 5 gives 1. The condition lets a stop end the wait early and
            // ignores false wake-ups.
            reaper_wake_.wait_for(lock, wait, [this] { return stopping_; });
            if (stopping_) break;
            // Released during the sweep, so that shutdown can set stopping_ without waiting for
            // the database work. Exceptions are caught below because one that left the thread's
            // function would terminate the process.
            lock.unlock();
            try {
                expire_idle();
            } catch (const std::exception& e) {
                log_.error("could not end the idle sessions: %s", e.what());
            }
            lock.lock();
        }
    });
}

// Stops the reaper first, so that it does not end sessions alongside this loop, and then ends each
// session with the reason. The sessions are copied once; one that start adds later is not ended
// here, so requests should have stopped before. The destructor finds the reaper joined already and
// does not join it again.
void Service::shutdown(const std::string& reason) {
    {
        std::lock_guard lock(reaper_mutex_);
        stopping_ = true;
        reaper_wake_.notify_all();
    }
    if (reaper_.joinable()) reaper_.join();
    std::vector<std::shared_ptr<Live>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, s] : sessions_) all.push_back(s);
    }
    for (auto& s : all) {
        // Waits for a request at work, unlike expire_idle, so a commit or finish under way
        // completes before the session's outcome is judged.
        std::lock_guard lock(s->mutex);
        end_session(*s, s->finished ? "unreported" : "failed",
                    s->finished ? "its data went live; " + reason + " before its report came"
                                : reason + " during the session; nothing of it went live");
    }
}

}  // namespace orvane::server
