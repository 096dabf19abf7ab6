// The server's state behind one small interface: accounts, devices, pairing codes, open
// sessions with the last answer of each, and the record of every run. The default is a
// SQLite file in the data folder (sqlite_store.h); several servers behind one address would
// share one database server through another implementation of the same interface.
//
// Secrets never reach the store: device tokens and pairing codes are kept as hashes
// (secrets.h), so a copy of the data folder gives no way into an account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/values/errors.h"

namespace orvane::server {

// The state cannot be read or written, or a change breaks a rule of the state (a second
// account of one name). The message names the object, never a secret.
class StoreError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "StoreError"; }
};

// Times are seconds since 1970 (UTC).
using Seconds = std::int64_t;

struct Account {
    std::int64_t id = 0;
    std::string name;
    std::string database;  // the ClickHouse database that receives the account's rows
    Seconds created = 0;
};

struct Device {
    std::int64_t id = 0;
    std::int64_t account = 0;
    std::string name;  // the PC's host name as the app sent it when pairing
    Seconds paired = 0;
    Seconds last_seen = 0;  // 0: never synced
    Seconds revoked = 0;    // 0: not revoked
};

struct PairingCode {
    std::string id;           // the first group of the code, shown in clear
    std::int64_t account = 0;
    std::string secret_hash;  // hash of the rest of the code
    Seconds issued = 0;
    Seconds expires = 0;
    int failures = 0;  // wrong secrets given with this id
    Seconds used = 0;  // 0: not used
};

// Session states: "open" (rows may come), "finished" (the new data is live, the report is
// awaited), "closed" (reported, aborted, expired or ended by a restart).
struct SessionRecord {
    std::string id;
    std::int64_t account = 0;
    std::int64_t device = 0;
    std::string state = "open";
    std::string start_fingerprint;  // hash of the start request, to tell a retry from a clash
    std::string companies;          // the announced companies, as a JSON list
    std::string client;
    Seconds started = 0;
    Seconds last_request = 0;
    // The last numbered request and its answer, returned again for a repeated number.
    std::int64_t last_seq = 0;
    std::string last_fingerprint;
    int last_status = 0;
    std::string last_body;
};

struct Run {
    std::int64_t id = 0;
    std::int64_t account = 0;
    std::int64_t device = 0;
    std::string device_name;  // filled when read
    std::string session;
    Seconds started = 0;
    Seconds ended = 0;
    // "ok", "checks_failed", "partial" (reported by the PC), "failed" (aborted, expired,
    // ended by the server) or "unreported" (finished, its report never came).
    std::string status;
    std::string checks;
    std::string message;
    std::string rows;  // JSON object: table name to rows committed in the session
};

class Store {
public:
    virtual ~Store() = default;

    // Accounts. add_account throws StoreError when the name or the database is taken.
    virtual Account add_account(const std::string& name, const std::string& database, Seconds now) = 0;
    virtual std::optional<Account> find_account(const std::string& name) = 0;
    virtual std::optional<Account> account_by_id(std::int64_t id) = 0;
    virtual std::vector<Account> accounts() = 0;

    // Pairing codes and the failed tries of client addresses.
    virtual void add_code(const PairingCode& code) = 0;
    virtual std::optional<PairingCode> find_code(const std::string& id) = 0;
    virtual void count_code_failure(const std::string& id) = 0;
    // Marks the code used; false when it was used already (by a request that came first).
    virtual bool use_code(const std::string& id, Seconds now) = 0;
    virtual int address_failures(const std::string& address, Seconds since) = 0;
    virtual void add_address_failure(const std::string& address, Seconds now) = 0;

    // Devices; a token is found by its hash.
    virtual Device add_device(std::int64_t account, const std::string& name, const std::string& token_hash,
                              Seconds now) = 0;
    // The device and its stored token hash.
    virtual std::optional<std::pair<Device, std::string>> device_by_token(const std::string& token_hash) = 0;
    virtual std::optional<Device> device(std::int64_t id) = 0;
    virtual std::vector<Device> devices(std::int64_t account) = 0;
    // False when there is no such device or it was revoked already.
    virtual bool revoke_device(std::int64_t id, Seconds now) = 0;
    virtual void touch_device(std::int64_t id, Seconds now) = 0;

    // Sessions.
    virtual void add_session(const SessionRecord& session) = 0;
    virtual std::optional<SessionRecord> find_session(const std::string& id) = 0;
    // The open or finished session of an account, if any.
    virtual std::optional<SessionRecord> live_session(std::int64_t account) = 0;
    virtual std::vector<SessionRecord> live_sessions() = 0;
    virtual void save_answer(const std::string& id, std::int64_t seq, const std::string& fingerprint, int status,
                             const std::string& body, Seconds now) = 0;
    virtual void touch_session(const std::string& id, Seconds now) = 0;
    virtual void set_session_state(const std::string& id, const std::string& state, Seconds now) = 0;
    // A start that never got going leaves no trace.
    virtual void delete_session(const std::string& id) = 0;
    // Closes the session and records its run, both or neither.
    virtual void close_session(const std::string& id, const Run& run) = 0;

    // The last runs of an account, newest first.
    virtual std::vector<Run> runs(std::int64_t account, int limit) = 0;

    // Throws StoreError when the state cannot be read (GET /health).
    virtual void check() = 0;
};

}  // namespace orvane::server
