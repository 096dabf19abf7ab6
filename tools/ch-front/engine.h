// chDB, ClickHouse's embedded engine, loaded at run time from libchdb.so.
//
// The library is not linked: it is over 500 MB, comes from a package cache outside the
// repository, and only this front needs it. The handful of functions used here are
// declared by hand after the library's public C interface.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chfront {

struct Answer {
    bool ok = false;
    std::string data;   // the result in the requested format, when ok
    std::string error;  // the engine's exception text, when not ok
    // What the statement read and wrote, for the summary a server sends with its answer.
    std::uint64_t rows_read = 0, bytes_read = 0, rows_written = 0, bytes_written = 0;
    double elapsed = 0;  // seconds
};

// One statement and what it runs with.
struct Statement {
    std::string_view database;
    std::string_view sql;
    std::string_view format = "TabSeparated";
    // Values of the statement's {name:Type} parameters, bound by the engine itself.
    std::vector<std::pair<std::string, std::string>> parameters;
    // Settings for this statement alone: name and an SQL value ("'10'", "DEFAULT").
    std::vector<std::pair<std::string, std::string>> settings;
    // Settings the statement may change itself (it is a SET), put back after it.
    std::vector<std::string> restore;
    // The statement may change the current database (it is a USE).
    bool changes_database = false;
};

class Engine {
public:
    // Loads the library and opens the engine on `path` (created when missing) with the
    // given query-level settings ("name=value"). Throws std::runtime_error on failure.
    Engine(const std::string& library, const std::string& path, const std::vector<std::string>& settings);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs one statement (the engine runs whatever the text holds: callers that must refuse
    // several statements check first) with `database` as the current database.
    // Statements are serialized: chDB's connection runs one at a time, and what a statement
    // changes (USE, SET) sticks to it. So the settings of a statement are set before it and
    // put back after it, to the values the engine started with, and a statement that may
    // change the current database makes the next one set it again: whatever a client does,
    // the next statement runs as if on a fresh connection.
    Answer run(const Statement& statement);
    Answer run(std::string_view database, std::string_view sql, std::string_view format = "TabSeparated");

    std::string version();
    // The value a setting has when no statement changes it (its text in system.settings);
    // empty for a name the engine does not know.
    std::string setting(const std::string& name);

private:
    Answer query_locked(std::string_view sql, std::string_view format,
                        const std::vector<std::pair<std::string, std::string>>& parameters = {});
    void reset_locked(const std::vector<std::string>& names);

    struct Api;
    void* handle_ = nullptr;
    Api* api_ = nullptr;
    void* connection_ = nullptr;  // chdb_connection*
    std::mutex mutex_;
    std::string current_database_;  // empty: unknown, set it before the next statement
    std::map<std::string, std::string> started_with_;  // the settings the engine started with, by name
};

// `name` as a back-quoted identifier.
std::string quote_identifier(std::string_view name);
// `text` as a single-quoted string literal.
std::string quote_literal(std::string_view text);

}  // namespace chfront
