/*
 * Loads chDB's library at run time and runs SQL through a single connection to it. The constructor
 * fills the Api table by symbol name, opens the connection, applies the start settings and records
 * in started_with_ what later resets go back to. run then takes each statement through the same
 * steps under mutex_: switch database, set its settings, execute, put the settings back.
 * query_locked and reset_locked do not lock; run and setting do so before calling them, and the
 * constructor needs no lock because nobody else has the object yet.
 */
#include "engine.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>

extern "C" {
// The opaque handles of chDB's C interface.
struct chdb_result_ {
    void* internal_data;
};
struct chdb_connection_ {
    void* internal_data;
};
}

namespace chfront {

using chdb_result = chdb_result_;
using chdb_connection = chdb_connection_*;

// dlsym yields bare addresses, so nothing verifies these signatures against the library; a wrong
// one compiles and fails at the call.
struct Engine::Api {
    // Returns a pointer to the connection handle. close takes that pointer back, while the queries
    // take the handle it points to.
    chdb_connection* (*connect)(int, char**);
    void (*close)(chdb_connection*);
    chdb_result* (*query_n)(chdb_connection, const char*, std::size_t, const char*, std::size_t);
    // Binds {name:Type} parameters for one statement and forgets them after it.
    chdb_result* (*query_with_params_n)(chdb_connection, const char*, std::size_t, const char*, std::size_t,
                                        const char* const*, const std::size_t*, const char* const*,
                                        const std::size_t*, std::size_t);
    char* (*buffer)(chdb_result*);
    std::size_t (*length)(chdb_result*);
    const char* (*error)(chdb_result*);
    void (*destroy)(chdb_result*);
    std::uint64_t (*rows_read)(chdb_result*);
    std::uint64_t (*bytes_read)(chdb_result*);
    std::uint64_t (*rows_written)(chdb_result*);
    std::uint64_t (*bytes_written)(chdb_result*);
    double (*elapsed)(chdb_result*);
};

namespace {

// F is deduced from the field, so the cast matches its declaration. A missing symbol is reported
// by name during construction, not at the first query.
template <typename F>
void bind(void* handle, const char* name, F& target) {
    void* symbol = dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string("libchdb.so lacks ") + name);
    target = reinterpret_cast<F>(symbol);
}

}  // namespace

Engine::Engine(const std::string& library, const std::string& path, const std::vector<std::string>& settings) {
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a query; RTLD_LOCAL
    // keeps the library's symbols from serving other libraries.
    handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        throw std::runtime_error("cannot load " + library + ": " + (why ? why : "unknown error"));
    }
    api_ = new Api{};
    bind(handle_, "chdb_connect", api_->connect);
    bind(handle_, "chdb_close_conn", api_->close);
    bind(handle_, "chdb_query_n", api_->query_n);
    bind(handle_, "chdb_query_with_params_n", api_->query_with_params_n);
    bind(handle_, "chdb_result_buffer", api_->buffer);
    bind(handle_, "chdb_result_length", api_->length);
    bind(handle_, "chdb_result_error", api_->error);
    bind(handle_, "chdb_destroy_query_result", api_->destroy);
    bind(handle_, "chdb_result_rows_read", api_->rows_read);
    bind(handle_, "chdb_result_bytes_read", api_->bytes_read);
    bind(handle_, "chdb_result_rows_written", api_->rows_written);
    bind(handle_, "chdb_result_bytes_written", api_->bytes_written);
    bind(handle_, "chdb_result_elapsed", api_->elapsed);

    // args owns the text that argv points into, so it must stay unchanged until connect has
    // returned. The first entry takes the place of a program name.
    std::vector<std::string> args{"clickhouse", "--path=" + path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    auto* connection = api_->connect(static_cast<int>(argv.size()), argv.data());
    // Either level may be null on failure: the pointer returned or the handle behind it.
    if (!connection || !*connection) {
        throw std::runtime_error("chDB refused to open " + path + " (is another process using it?)");
    }
    // Has to be set before the first query_locked, which reads it.
    connection_ = connection;
    current_database_ = "default";
    // SET sticks to the connection, which every statement of this process goes through.
    for (const auto& setting : settings) {
        // The entry goes in unquoted, so it has to be a whole assignment such as max_threads = 4.
        Answer a = query_locked("SET " + setting, "TabSeparated");
        if (!a.ok) throw std::runtime_error("chDB refused SET " + setting + ": " + a.error);
    }
    // What a statement's settings are put back to: the engine's own changes to the defaults
    // and the ones above. Every other setting goes back to its default.
    Answer changed = query_locked("SELECT name, value FROM system.settings WHERE changed", "TabSeparatedRaw");
    if (!changed.ok) throw std::runtime_error("chDB cannot list its settings: " + changed.error);
    std::size_t at = 0;
    while (at < changed.data.size()) {
        std::size_t eol = changed.data.find('\n', at);
        if (eol == std::string::npos) eol = changed.data.size();
        std::string line = changed.data.substr(at, eol - at);
        // Splits at the first tab: "max_threads", tab, "4" is stored as max_threads with the value
        // 4. Later tabs stay in the value.
        if (auto tab = line.find('\t'); tab != std::string::npos) started_with_[line.substr(0, tab)] = line.substr(tab + 1);
        at = eol + 1;
    }
}

Engine::~Engine() {
    if (connection_) api_->close(static_cast<chdb_connection*>(connection_));
    delete api_;
    // The library stays loaded: unloading ClickHouse's globals at exit is not worth the risk.
}

Answer Engine::query_locked(std::string_view sql, std::string_view format,
                            const std::vector<std::pair<std::string, std::string>>& parameters) {
    auto* connection = static_cast<chdb_connection*>(connection_);
    chdb_result* result = nullptr;
    if (parameters.empty()) {
        result = api_->query_n(*connection, sql.data(), sql.size(), format.data(), format.size());
    } else {
        // Parallel arrays that point into `parameters` without copying; the caller's strings
        // outlive the call.
        std::vector<const char*> names, values;
        std::vector<std::size_t> name_lengths, value_lengths;
        for (const auto& [name, value] : parameters) {
            names.push_back(name.data());
            name_lengths.push_back(name.size());
            values.push_back(value.data());
            value_lengths.push_back(value.size());
        }
        result = api_->query_with_params_n(*connection, sql.data(), sql.size(), format.data(), format.size(), names.data(),
                                           name_lengths.data(), values.data(), value_lengths.data(), names.size());
    }
    Answer answer;
    if (!result) {
        answer.error = "Code: 1001. DB::Exception: chDB gave no result. (STD_EXCEPTION)";
        return answer;
    }
    // The error text and the buffer are copied into the answer before destroy releases the result.
    if (const char* error = api_->error(result)) {
        answer.error = error;
    } else {
        answer.ok = true;
        // Copied by length, since binary formats may contain zero bytes.
        if (char* buffer = api_->buffer(result)) answer.data.assign(buffer, api_->length(result));
        answer.rows_read = api_->rows_read(result);
        answer.bytes_read = api_->bytes_read(result);
        answer.rows_written = api_->rows_written(result);
        answer.bytes_written = api_->bytes_written(result);
        answer.elapsed = api_->elapsed(result);
    }
    api_->destroy(result);
    return answer;
}

// Puts the named settings back in one statement. With max_threads started at 4 it writes
// `max_threads` = '4'; a name without a recorded value gets the bare keyword DEFAULT, which must
// not be quoted.
void Engine::reset_locked(const std::vector<std::string>& names) {
    if (names.empty()) return;
    auto value_of = [&](const std::string& name) {
        auto it = started_with_.find(name);
        return it == started_with_.end() ? std::string("DEFAULT") : quote_literal(it->second);
    };
    std::string all = "SET ";
    for (std::size_t i = 0; i < names.size(); ++i) all += (i ? ", " : "") + quote_identifier(names[i]) + " = " + value_of(names[i]);
    if (query_locked(all, "TabSeparated").ok) return;
    // A name the engine refused (an unknown setting) spoils the whole list: one at a time.
    for (const auto& name : names) query_locked("SET " + quote_identifier(name) + " = " + value_of(name), "TabSeparated");
}

Answer Engine::run(const Statement& st) {
    // Held from USE to the reset, because database and settings belong to the shared connection
    // and another statement in between would run with them.
    std::lock_guard lock(mutex_);
    if (st.database != current_database_) {
        // USE sets the connection's current database, which is what currentDatabase() and
        // unqualified table names then see.
        Answer use = query_locked("USE " + quote_identifier(st.database), "TabSeparated");
        // current_database_ keeps its old value, so the next statement for this database tries USE
        // again.
        if (!use.ok) return use;
        current_database_ = std::string(st.database);
    }
    // Names to reset, without repeats: restore {a} with settings for a and b gives a, b.
    std::vector<std::string> touched = st.restore;
    std::set<std::string> seen(touched.begin(), touched.end());
    for (const auto& setting : st.settings)
        if (seen.insert(setting.first).second) touched.push_back(setting.first);
    if (!st.settings.empty()) {
        std::string set = "SET ";
        for (std::size_t i = 0; i < st.settings.size(); ++i)
            set += (i ? ", " : "") + quote_identifier(st.settings[i].first) + " = " + st.settings[i].second;
        Answer a = query_locked(set, "TabSeparated");
        if (!a.ok) {
            // Reset even though SET failed, so that nothing of it or of the restore list carries
            // over.
            reset_locked(touched);
            return a;
        }
    }
    Answer answer = query_locked(st.sql, st.format, st.parameters);
    // Happens whether or not the statement succeeded; the answer already holds its own copy of the
    // data.
    reset_locked(touched);
    // The statement may have moved the connection elsewhere. An empty name differs from any real
    // one, so the next run sends USE.
    if (st.changes_database) current_database_.clear();
    return answer;
}

// Leaves settings, parameters and the restore list as a new Statement has them.
Answer Engine::run(std::string_view database, std::string_view sql, std::string_view format) {
    Statement st;
    st.database = database;
    st.sql = sql;
    st.format = format;
    return run(st);
}

// Must not lock, as run does. A failed query gives an empty string.
std::string Engine::version() {
    Answer a = run("default", "SELECT version()");
    std::string v = a.ok ? a.data : "";
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

std::string Engine::setting(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Recorded values are answered without a query; they are also what run resets the connection
    // to.
    if (auto it = started_with_.find(name); it != started_with_.end()) return it->second;
    Answer a = query_locked("SELECT value FROM system.settings WHERE name = " + quote_literal(name), "TabSeparatedRaw");
    std::string v = a.ok ? a.data : "";
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

// A backtick or backslash gets a backslash before it, so a`b becomes `a\`b` and cannot close the
// quotes early.
std::string quote_identifier(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`' || c == '\\') out += '\\';
        out += c;
    }
    return out + "`";
}

// The same for string values: it's becomes 'it\'s'.
std::string quote_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace chfront
