// chDB, ClickHouse's embedded engine, loaded at run time from libchdb.so.
//
// The library is not linked: it is over 500 MB, comes from a package cache outside the
// repository, and only this front needs it. The handful of functions used here are
// declared by hand after the library's public C interface.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace chfront {

struct Answer {
    bool ok = false;
    std::string data;   // the result in the requested format, when ok
    std::string error;  // the engine's exception text, when not ok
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
    // Statements are serialized: chDB's connection runs one at a time, and USE sticks to it.
    Answer run(std::string_view database, std::string_view sql, std::string_view format = "TabSeparated");

    std::string version();

private:
    Answer query_locked(std::string_view sql, std::string_view format);

    struct Api;
    void* handle_ = nullptr;
    Api* api_ = nullptr;
    void* connection_ = nullptr;  // chdb_connection*
    std::mutex mutex_;
    std::string current_database_;
};

// `name` as a back-quoted identifier.
std::string quote_identifier(std::string_view name);
// `text` as a single-quoted string literal.
std::string quote_literal(std::string_view text);

}  // namespace chfront
