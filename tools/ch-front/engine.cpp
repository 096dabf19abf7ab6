#include "engine.h"

#include <dlfcn.h>

#include <cstddef>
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

struct Engine::Api {
    chdb_connection* (*connect)(int, char**);
    void (*close)(chdb_connection*);
    chdb_result* (*query_n)(chdb_connection, const char*, std::size_t, const char*, std::size_t);
    char* (*buffer)(chdb_result*);
    std::size_t (*length)(chdb_result*);
    const char* (*error)(chdb_result*);
    void (*destroy)(chdb_result*);
};

namespace {

template <typename F>
void bind(void* handle, const char* name, F& target) {
    void* symbol = dlsym(handle, name);
    if (!symbol) throw std::runtime_error(std::string("libchdb.so lacks ") + name);
    target = reinterpret_cast<F>(symbol);
}

}  // namespace

Engine::Engine(const std::string& library, const std::string& path, const std::vector<std::string>& settings) {
    handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        throw std::runtime_error("cannot load " + library + ": " + (why ? why : "unknown error"));
    }
    api_ = new Api{};
    bind(handle_, "chdb_connect", api_->connect);
    bind(handle_, "chdb_close_conn", api_->close);
    bind(handle_, "chdb_query_n", api_->query_n);
    bind(handle_, "chdb_result_buffer", api_->buffer);
    bind(handle_, "chdb_result_length", api_->length);
    bind(handle_, "chdb_result_error", api_->error);
    bind(handle_, "chdb_destroy_query_result", api_->destroy);

    std::vector<std::string> args{"clickhouse", "--path=" + path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    auto* connection = api_->connect(static_cast<int>(argv.size()), argv.data());
    if (!connection || !*connection) {
        throw std::runtime_error("chDB refused to open " + path + " (is another process using it?)");
    }
    connection_ = connection;
    current_database_ = "default";
    // SET sticks to the connection, which every statement of this process goes through.
    for (const auto& setting : settings) {
        Answer a = query_locked("SET " + setting, "TabSeparated");
        if (!a.ok) throw std::runtime_error("chDB refused SET " + setting + ": " + a.error);
    }
}

Engine::~Engine() {
    if (connection_) api_->close(static_cast<chdb_connection*>(connection_));
    delete api_;
    // The library stays loaded: unloading ClickHouse's globals at exit is not worth the risk.
}

Answer Engine::query_locked(std::string_view sql, std::string_view format) {
    auto* connection = static_cast<chdb_connection*>(connection_);
    chdb_result* result = api_->query_n(*connection, sql.data(), sql.size(), format.data(), format.size());
    Answer answer;
    if (!result) {
        answer.error = "Code: 1001. DB::Exception: chDB gave no result. (STD_EXCEPTION)";
        return answer;
    }
    if (const char* error = api_->error(result)) {
        answer.error = error;
    } else {
        answer.ok = true;
        if (char* buffer = api_->buffer(result)) answer.data.assign(buffer, api_->length(result));
    }
    api_->destroy(result);
    return answer;
}

Answer Engine::run(std::string_view database, std::string_view sql, std::string_view format) {
    std::lock_guard lock(mutex_);
    if (database != current_database_) {
        // USE sets the connection's current database, which is what currentDatabase() and
        // unqualified table names then see.
        Answer use = query_locked("USE " + quote_identifier(database), "TabSeparated");
        if (!use.ok) return use;
        current_database_ = std::string(database);
    }
    return query_locked(sql, format);
}

std::string Engine::version() {
    Answer a = run(current_database_, "SELECT version()");
    std::string v = a.ok ? a.data : "";
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

std::string quote_identifier(std::string_view name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`' || c == '\\') out += '\\';
        out += c;
    }
    return out + "`";
}

std::string quote_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace chfront
