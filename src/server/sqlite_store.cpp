/*
 * Keeps the server's state (accounts, devices, pairing codes, sync sessions and finished runs) in
 * one SQLite file, reached through the Store interface. Opening creates the folder, the file and
 * the tables as needed, after which each public method takes the store's mutex, prepares a
 * Statement, binds its values and steps it. One connection serves all threads, so the mutex also
 * keeps a statement together with the calls that ask about its result. SQLite failures come out as
 * StoreError, while a row that is not there is an empty optional, a false or an update without
 * effect.
 */
#include "sqlite_store.h"

#include <sqlite3.h>

#include <mutex>
#include <system_error>

namespace orvane::server {

namespace {

// Run at every opening; IF NOT EXISTS leaves a table that is already there as it is, so a column
// added here does not reach an existing file. Times are whole seconds, and 0 in last_seen, revoked
// or used means it has not happened. runs.session and runs.device carry no foreign key, so a run
// can outlive the rows it names.
constexpr const char* SCHEMA = R"(
CREATE TABLE IF NOT EXISTS accounts (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    database TEXT NOT NULL UNIQUE,
    created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
    id INTEGER PRIMARY KEY,
    account INTEGER NOT NULL REFERENCES accounts(id),
    name TEXT NOT NULL,
    token_hash TEXT NOT NULL UNIQUE,
    paired INTEGER NOT NULL,
    last_seen INTEGER NOT NULL DEFAULT 0,
    revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS pairing_codes (
    id TEXT PRIMARY KEY,
    account INTEGER NOT NULL REFERENCES accounts(id),
    secret_hash TEXT NOT NULL,
    issued INTEGER NOT NULL,
    expires INTEGER NOT NULL,
    failures INTEGER NOT NULL DEFAULT 0,
    used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS pairing_failures (
    address TEXT NOT NULL,
    at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS pairing_failures_by_address ON pairing_failures (address, at);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    account INTEGER NOT NULL REFERENCES accounts(id),
    device INTEGER NOT NULL REFERENCES devices(id),
    state TEXT NOT NULL,
    start_fingerprint TEXT NOT NULL,
    companies TEXT NOT NULL,
    client TEXT NOT NULL,
    started INTEGER NOT NULL,
    last_request INTEGER NOT NULL,
    last_seq INTEGER NOT NULL DEFAULT 0,
    last_fingerprint TEXT NOT NULL DEFAULT '',
    last_status INTEGER NOT NULL DEFAULT 0,
    last_body TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS sessions_by_state ON sessions (state, account);
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY,
    account INTEGER NOT NULL REFERENCES accounts(id),
    device INTEGER NOT NULL,
    session TEXT NOT NULL,
    started INTEGER NOT NULL,
    ended INTEGER NOT NULL,
    status TEXT NOT NULL,
    checks TEXT NOT NULL,
    message TEXT NOT NULL,
    rows TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS runs_by_account ON runs (account, id);
)";

// One prepared statement, finalized when it goes out of scope, also when an exception passes.
// Parameters count from 1 but result columns from 0, as in SQLite itself: bind(1, id) fills the
// first question mark, text(0) reads the first column.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail("cannot prepare a statement");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the string may go before the
    // statement runs. An empty string is bound as empty text, not NULL, and so passes the NOT NULL
    // columns.
    Statement& bind(int i, const std::string& v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // True while there is a row.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // Kept apart from the other failures with a fixed text: a duplicate key, a missing
        // referenced row and a NULL in a NOT NULL column all end here.
        if (rc == SQLITE_CONSTRAINT) throw StoreError("constraint");
        fail("cannot read or write the state");
    }
    // Steps to the end, which finishes the statement. Stepping again after that would start it
    // anew, so an insert must be run once per Statement.
    void run() {
        while (step()) {
        }
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) const {
        // The text is asked for before its length, since the first call may convert the value and
        // the length must be that of the converted text. NULL becomes an empty string.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }

private:
    // The message belongs to the connection's latest call, so this must run right after the
    // failing one, with the store's mutex still held.
    [[noreturn]] void fail(const std::string& what) const {
        throw StoreError(what + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The mutex is not recursive: a public method must not call another public one, and shared work
// goes into private helpers that expect the lock to be held.
class SqliteStore final : public Store {
public:
    explicit SqliteStore(const std::filesystem::path& folder) {
        std::error_code ec;
        // A folder that exists already leaves ec clear, so a later start passes here too.
        std::filesystem::create_directories(folder, ec);
        if (ec) throw StoreError("cannot create the data folder " + folder.string() + ": " + ec.message());
        // Only the server's own user may read the state: it names accounts and devices.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
        path_ = (folder / "state.db").string();
        if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            // SQLite usually gives a handle even when opening fails; it holds the message and
            // still has to be closed. The message is copied first because closing frees it.
            // Without a handle there was no memory for one.
            std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError("cannot open the state file " + path_ + ": " + message);
        }
        // The administrator's commands and the server write the same file; a writer waits
        // for the other rather than failing.
        sqlite3_busy_timeout(db_, 10000);
        // With a write-ahead log, readers go on while another process writes.
        exec("PRAGMA journal_mode=WAL");
        // In WAL mode this syncs at checkpoints rather than at each commit: a power cut may lose
        // the latest commits but does not corrupt the file.
        exec("PRAGMA synchronous=NORMAL");
        // SQLite keeps this setting per connection, not in the file, so it is needed at each
        // opening for the REFERENCES clauses to be enforced.
        exec("PRAGMA foreign_keys=ON");
        exec(SCHEMA);
    }
    // Closing needs all statements finalized; they are locals of the methods, so none is left by
    // now.
    ~SqliteStore() override { sqlite3_close(db_); }

    // The two lookups exist for their clear messages. Should another process add the same name or
    // database between them and the insert, the UNIQUE columns still refuse it, with the plain
    // constraint error.
    Account add_account(const std::string& name, const std::string& database, Seconds now) override {
        std::lock_guard lock(mutex_);
        if (find_account_locked(name)) throw StoreError("an account named '" + name + "' exists already");
        {
            Statement s(db_, "SELECT name FROM accounts WHERE database = ?");
            s.bind(1, database);
            if (s.step())
                throw StoreError("the database " + database + " belongs to the account '" + s.text(0) + "' already");
        }
        Statement s(db_, "INSERT INTO accounts (name, database, created) VALUES (?, ?, ?)");
        s.bind(1, name).bind(2, database).bind(3, now).run();
        // The row id is the connection's last insert, so it must be read under the same lock as
        // the insert.
        return Account{sqlite3_last_insert_rowid(db_), name, database, now};
    }

    std::optional<Account> find_account(const std::string& name) override {
        std::lock_guard lock(mutex_);
        return find_account_locked(name);
    }

    std::optional<Account> account_by_id(std::int64_t id) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "SELECT id, name, database, created FROM accounts WHERE id = ?");
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        return account_of(s);
    }

    std::vector<Account> accounts() override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "SELECT id, name, database, created FROM accounts ORDER BY name");
        std::vector<Account> out;
        while (s.step()) out.push_back(account_of(s));
        return out;
    }

    void add_code(const PairingCode& code) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "INSERT INTO pairing_codes (id, account, secret_hash, issued, expires) VALUES (?, ?, ?, ?, ?)");
        s.bind(1, code.id).bind(2, code.account).bind(3, code.secret_hash).bind(4, code.issued).bind(5, code.expires);
        s.run();
    }

    // Used and expired codes are returned as well; the caller judges them by the fields. The
    // columns are selected in the order in which PairingCode is filled.
    std::optional<PairingCode> find_code(const std::string& id) override {
        std::lock_guard lock(mutex_);
        Statement s(db_,
                    "SELECT id, account, secret_hash, issued, expires, failures, used FROM pairing_codes WHERE id = ?");
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        return PairingCode{s.text(0), s.integer(1), s.text(2), s.integer(3), s.integer(4),
                           static_cast<int>(s.integer(5)), s.integer(6)};
    }

    void count_code_failure(const std::string& id) override {
        std::lock_guard lock(mutex_);
        // Added up inside SQL rather than read and written back, so two failures at once, even
        // from two processes, count as two.
        Statement s(db_, "UPDATE pairing_codes SET failures = failures + 1 WHERE id = ?");
        s.bind(1, id).run();
    }

    // Claims the code in one step: the update matches only while used is 0, so of two callers with
    // the same code one changes a row and gets true, the other false. An unknown id gives false
    // too. Expiry and failures are not looked at here, and now must not be 0, as that would leave
    // the code unused.
    bool use_code(const std::string& id, Seconds now) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "UPDATE pairing_codes SET used = ? WHERE id = ? AND used = 0");
        s.bind(1, now).bind(2, id).run();
        return sqlite3_changes(db_) == 1;
    }

    // The bound is inclusive: a failure at exactly since counts. count(*) gives a row even when
    // nothing matches, so the step needs no check.
    int address_failures(const std::string& address, Seconds since) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "SELECT count(*) FROM pairing_failures WHERE address = ? AND at >= ?");
        s.bind(1, address).bind(2, since);
        s.step();
        return static_cast<int>(s.integer(0));
    }

    // Each new failure first clears those of all addresses older than a day (86400 seconds). A
    // window asked of address_failures counts in full only up to that length; the service's
    // default of 900 seconds is well within it.
    void add_address_failure(const std::string& address, Seconds now) override {
        std::lock_guard lock(mutex_);
        // Old tries tell nothing any more; the table stays small.
        Statement prune(db_, "DELETE FROM pairing_failures WHERE at < ?");
        prune.bind(1, now - 86400).run();
        Statement s(db_, "INSERT INTO pairing_failures (address, at) VALUES (?, ?)");
        s.bind(1, address).bind(2, now).run();
    }

    Device add_device(std::int64_t account, const std::string& name, const std::string& token_hash,
                      Seconds now) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "INSERT INTO devices (account, name, token_hash, paired) VALUES (?, ?, ?, ?)");
        s.bind(1, account).bind(2, name).bind(3, token_hash).bind(4, now).run();
        // The two zeros repeat the table's defaults for last_seen and revoked, so the result
        // equals what a later read would give.
        return Device{sqlite3_last_insert_rowid(db_), account, name, now, 0, 0};
    }

    std::optional<std::pair<Device, std::string>> device_by_token(const std::string& token_hash) override {
        std::lock_guard lock(mutex_);
        // token_hash comes last, as column 6, because device_of reads columns 0 to 5. Revoked
        // devices are found too, with the time in revoked.
        Statement s(db_, "SELECT id, account, name, paired, last_seen, revoked, token_hash FROM devices "
                         "WHERE token_hash = ?");
        s.bind(1, token_hash);
        if (!s.step()) return std::nullopt;
        return std::make_pair(device_of(s), s.text(6));
    }

    std::optional<Device> device(std::int64_t id) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "SELECT id, account, name, paired, last_seen, revoked FROM devices WHERE id = ?");
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        return device_of(s);
    }

    std::vector<Device> devices(std::int64_t account) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "SELECT id, account, name, paired, last_seen, revoked FROM devices WHERE account = ? "
                         "ORDER BY id");
        s.bind(1, account);
        std::vector<Device> out;
        while (s.step()) out.push_back(device_of(s));
        return out;
    }

    // True only for the call that revokes the device. A second one matches no row, which keeps the
    // first revocation time.
    bool revoke_device(std::int64_t id, Seconds now) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "UPDATE devices SET revoked = ? WHERE id = ? AND revoked = 0");
        s.bind(1, now).bind(2, id).run();
        return sqlite3_changes(db_) == 1;
    }

    void touch_device(std::int64_t id, Seconds now) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "UPDATE devices SET last_seen = ? WHERE id = ?");
        s.bind(1, now).bind(2, id).run();
    }

    void add_session(const SessionRecord& r) override {
        std::lock_guard lock(mutex_);
        // The last_ columns for the sequence number, fingerprint, status and body are left to
        // their defaults, so a new session reads back with last_seq 0 and an empty answer.
        Statement s(db_, "INSERT INTO sessions (id, account, device, state, start_fingerprint, companies, client, "
                         "started, last_request) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(1, r.id).bind(2, r.account).bind(3, r.device).bind(4, r.state).bind(5, r.start_fingerprint);
        s.bind(6, r.companies).bind(7, r.client).bind(8, r.started).bind(9, r.last_request);
        try {
            s.run();
        } catch (const StoreError&) {
            throw StoreError("session " + r.id + " exists already");
        }
    }

    std::optional<SessionRecord> find_session(const std::string& id) override {
        std::lock_guard lock(mutex_);
        // The joined string lives only until the end of this declaration, which is enough: SQLite
        // does not need the SQL text once it is prepared.
        Statement s(db_, std::string(SESSION_COLUMNS).append(" WHERE id = ?").c_str());
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        return session_of(s);
    }

    // Any state other than 'closed' counts as live. The table does not limit an account to one
    // such session; this returns the first row found.
    std::optional<SessionRecord> live_session(std::int64_t account) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, std::string(SESSION_COLUMNS).append(" WHERE state != 'closed' AND account = ?").c_str());
        s.bind(1, account);
        if (!s.step()) return std::nullopt;
        return session_of(s);
    }

    std::vector<SessionRecord> live_sessions() override {
        std::lock_guard lock(mutex_);
        Statement s(db_, std::string(SESSION_COLUMNS).append(" WHERE state != 'closed' ORDER BY started").c_str());
        std::vector<SessionRecord> out;
        while (s.step()) out.push_back(session_of(s));
        return out;
    }

    // Number, fingerprint and answer change in one update, so a reader never sees the number of
    // one request with the answer of another. Just the latest is kept: saving 7 overwrites 6. The
    // order of the numbers is not checked here.
    void save_answer(const std::string& id, std::int64_t seq, const std::string& fingerprint, int status,
                     const std::string& body, Seconds now) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "UPDATE sessions SET last_seq = ?, last_fingerprint = ?, last_status = ?, last_body = ?, "
                         "last_request = ? WHERE id = ?");
        s.bind(1, seq).bind(2, fingerprint).bind(3, status).bind(4, body).bind(5, now).bind(6, id).run();
    }

    void touch_session(const std::string& id, Seconds now) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "UPDATE sessions SET last_request = ? WHERE id = ?");
        s.bind(1, now).bind(2, id).run();
    }

    // Counts as activity too, since last_request moves along. Ending a session goes through
    // close_session instead, which also writes its run.
    void set_session_state(const std::string& id, const std::string& state, Seconds now) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "UPDATE sessions SET state = ?, last_request = ? WHERE id = ?");
        s.bind(1, state).bind(2, now).bind(3, id).run();
    }

    void delete_session(const std::string& id) override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "DELETE FROM sessions WHERE id = ?");
        s.bind(1, id).run();
    }

    // Closes the session and records its run in one transaction, so neither is stored without the
    // other. The session's row stays, and find_session still gives its last answer. The mutex
    // keeps other threads' statements on this connection out of the transaction.
    void close_session(const std::string& id, const Run& run) override {
        std::lock_guard lock(mutex_);
        // IMMEDIATE takes the write lock now, so any waiting for another process happens before
        // the first change. It stands outside the try because a failed BEGIN leaves nothing to
        // roll back.
        exec("BEGIN IMMEDIATE");
        try {
            Statement close(db_, "UPDATE sessions SET state = 'closed', last_request = ? WHERE id = ?");
            close.bind(1, run.ended).bind(2, id).run();
            Statement add(db_, "INSERT INTO runs (account, device, session, started, ended, status, checks, message, "
                               "rows) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
            add.bind(1, run.account).bind(2, run.device).bind(3, run.session).bind(4, run.started);
            add.bind(5, run.ended).bind(6, run.status).bind(7, run.checks).bind(8, run.message).bind(9, run.rows);
            add.run();
            exec("COMMIT");
        } catch (...) {
            // Called directly, with its result ignored: exec would throw on failure and hide the
            // error that led here, and SQLite may have rolled back by itself already. Both
            // statements are finalized by this point.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    std::vector<Run> runs(std::int64_t account, int limit) override {
        std::lock_guard lock(mutex_);
        // The left join keeps runs whose device row is gone, with an empty name. Ids grow with
        // each insert, so descending order puts the newest first. SQLite takes a negative limit as
        // no limit.
        Statement s(db_, "SELECT r.id, r.account, r.device, coalesce(d.name, ''), r.session, r.started, r.ended, "
                         "r.status, r.checks, r.message, r.rows FROM runs r LEFT JOIN devices d ON d.id = r.device "
                         "WHERE r.account = ? ORDER BY r.id DESC LIMIT ?");
        s.bind(1, account).bind(2, limit);
        std::vector<Run> out;
        while (s.step()) {
            out.push_back(Run{s.integer(0), s.integer(1), s.integer(2), s.text(3), s.text(4), s.integer(5),
                              s.integer(6), s.text(7), s.text(8), s.text(9), s.text(10)});
        }
        return out;
    }

    // Succeeds by not throwing: the count makes SQLite really read the file, and it gives a row
    // even without accounts.
    void check() override {
        std::lock_guard lock(mutex_);
        Statement s(db_, "SELECT count(*) FROM accounts");
        s.step();
    }

private:
    // session_of reads these by position, so a column added or moved here must change there as
    // well. The text ends before the WHERE, which each query appends.
    static constexpr const char* SESSION_COLUMNS =
        "SELECT id, account, device, state, start_fingerprint, companies, client, started, last_request, last_seq, "
        "last_fingerprint, last_status, last_body FROM sessions";

    void exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            // SQLite allocated the message, so it is copied before being freed and thrown.
            std::string message = error ? error : "unknown error";
            sqlite3_free(error);
            throw StoreError("cannot use the state file " + path_ + ": " + message);
        }
    }

    // For callers that hold mutex_ already, such as add_account; taking it again here would
    // deadlock.
    std::optional<Account> find_account_locked(const std::string& name) {
        Statement s(db_, "SELECT id, name, database, created FROM accounts WHERE name = ?");
        s.bind(1, name);
        if (!s.step()) return std::nullopt;
        return account_of(s);
    }

    // Expects id, name, database and created as columns 0 to 3, the order each account query
    // selects.
    static Account account_of(const Statement& s) { return Account{s.integer(0), s.text(1), s.text(2), s.integer(3)}; }
    static Device device_of(const Statement& s) {
        return Device{s.integer(0), s.integer(1), s.text(2), s.integer(3), s.integer(4), s.integer(5)};
    }
    static SessionRecord session_of(const Statement& s) {
        SessionRecord r;
        r.id = s.text(0);
        r.account = s.integer(1);
        r.device = s.integer(2);
        r.state = s.text(3);
        r.start_fingerprint = s.text(4);
        r.companies = s.text(5);
        r.client = s.text(6);
        r.started = s.integer(7);
        r.last_request = s.integer(8);
        r.last_seq = s.integer(9);
        r.last_fingerprint = s.text(10);
        r.last_status = static_cast<int>(s.integer(11));
        r.last_body = s.text(12);
        return r;
    }

    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    std::string path_;
};

}  // namespace

// Throws StoreError when the folder or the file cannot be used, so a returned store is open and
// has its tables.
std::unique_ptr<Store> open_sqlite_store(const std::filesystem::path& data_folder) {
    return std::make_unique<SqliteStore>(data_folder);
}

}  // namespace orvane::server
