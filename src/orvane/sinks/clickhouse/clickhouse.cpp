#include "orvane/sinks/clickhouse/clickhouse.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <span>
#include <system_error>

#include "orvane/http/client.h"
#include "orvane/http/retry.h"
#include "orvane/json/writer.h"
#include "orvane/settings/settings.h"
#include "orvane/text/path.h"
#include "orvane/text/trim.h"
#include "orvane/text/utf8.h"
#include "orvane/values/errors.h"

namespace orvane {

namespace {

// The parameters of a request as an HTML form: blanks as "+", every byte other than ASCII
// letters, digits and "-._~" as %XX.
void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
}

http::Encoding encoding_for(Compression compression) {
    switch (compression) {
        case Compression::off: return http::Encoding::identity;
        case Compression::gzip: return http::Encoding::gzip;
        case Compression::zstd: return http::Encoding::zstd;
    }
    return http::Encoding::identity;
}

// A chunk's rows go to the compressor in slices of this many (about 100 KB of JSON lines):
// large enough that the calls cost nothing, small enough to stay in cache.
constexpr std::size_t SLICE_ROWS = 256;

}  // namespace

ClickHouse::ClickHouse(const Settings& settings, Log& log, Clock& clock, const std::string& settings_file)
    : url_(settings.clickhouse_url()),
      database_(settings.clickhouse_database()),
      user_(settings.clickhouse_user()),
      password_(settings.clickhouse_password()),
      ca_file_(settings.clickhouse_ssl_ca()),
      chunk_(settings.insert_chunk()),
      encoding_(encoding_for(settings.clickhouse_compression())),
      log_(log),
      clock_(clock) {
    if (url_.empty()) {
        throw ClickHouseError("CLICKHOUSE_URL is not set in the settings file" +
                              (settings_file.empty() ? "" : " " + settings_file));
    }
    if (!ca_file_.empty()) {
        // Read now, so that a CA file that is missing or unreadable stops the run before any
        // request, with the file's own error.
        // Opened by its UTF-8 path, which fopen would read in the ANSI code page on Windows.
        errno = 0;
        std::ifstream f(text::path_from_utf8(ca_file_), std::ios::binary);
        if (!f) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + ca_file_);
    }
    // Part of the settings record, which does not check it: a chunk of no rows would never
    // end the insert loop.
    if (chunk_ < 1) {
        throw ClickHouseError("CLICKHOUSE_INSERT_CHUNK must be at least 1, not " + std::to_string(chunk_) +
                              (settings_file.empty() ? "" : " (settings file " + settings_file + ")"));
    }
}

std::string ClickHouse::execute(const std::string& sql, const std::optional<std::string>& data, int timeout) {
    flush();
    return send(sql, data ? &*data : nullptr, http::Encoding::identity, timeout);
}

std::string ClickHouse::send(const std::string& sql, const std::string* body, http::Encoding encoding, int timeout) {
    std::string target = url_ + "/?database=";
    append_form_encoded(target, database_);
    if (body) {
        target += "&query=";
        append_form_encoded(target, sql);
    }
    http::Request request{"POST", std::move(target),
                          {{"X-ClickHouse-User", user_}, {"X-ClickHouse-Key", password_}},
                          body ? *body : sql};
    if (body && encoding != http::Encoding::identity) request.headers.emplace_back("Content-Encoding", http::encoding_name(encoding));
    http::Options options;
    options.timeout = timeout;
    options.ca_file = ca_file_;

    http::Response answer;
    double started = clock_.monotonic();
    try {
        answer = channel_.send(request, options);
    } catch (const http::Failure& failure) {
        waited_ += clock_.monotonic() - started;
        throw ClickHouseUnreachable(std::string("cannot reach ClickHouse: ") + http::kind_name(failure.kind()) +
                                    ": " + failure.description());
    }
    waited_ += clock_.monotonic() - started;
    if (!answer.success()) {
        throw ClickHouseError("HTTP " + std::to_string(answer.status) + ", " + error_summary(answer.body));
    }
    if (!text::is_valid_utf8(answer.body)) {
        // Neither kind of ClickHouse failure, so never retried.
        throw std::runtime_error("ClickHouse answered with text that is not UTF-8");
    }
    return std::move(answer.body);
}

std::string ClickHouse::scalar(const std::string& sql) {
    const std::string answer = execute(sql);
    return std::string(text::trim_ascii(answer));
}

void ClickHouse::insert(const std::string& table, const Table& columns, const Rows& rows) {
    if (rows.empty()) return;
    auto it = std::find_if(gathering_.begin(), gathering_.end(), [&](const Gathering& g) { return g.table == table; });
    if (it == gathering_.end()) {
        // Every row of a table has the catalogue's columns in order, so the first row's keys
        // are the table's columns.
        std::string sql = "INSERT INTO " + table + " (";
        for (std::size_t i = 0; i < columns.width(); ++i) {
            if (i) sql += ", ";
            sql += '`';
            sql += columns.columns[i].name;
            sql += '`';
        }
        sql += ") FORMAT JSONEachRow";
        gathering_.push_back(Gathering{table, std::move(sql), http::BodyEncoder(encoding_), 0});
        it = std::prev(gathering_.end());
    }
    // A chunk is compressed as its rows come, so only its compressed form is held whole; a
    // retry sends the same bytes again.
    Gathering& g = *it;
    const auto chunk = static_cast<std::size_t>(chunk_);
    const std::span<const Row> all(rows);
    for (std::size_t at = 0; at < rows.size();) {
        std::size_t take = std::min({rows.size() - at, chunk - g.rows, SLICE_ROWS});
        if (g.rows > 0) g.body.append("\n");
        g.body.append(json_lines(columns, all.subspan(at, take)));
        g.rows += take;
        at += take;
        if (g.rows == chunk) send_gathered(g);
    }
}

void ClickHouse::send_gathered(Gathering& g) {
    if (g.rows == 0) return;
    std::string body = g.body.finish();
    g.rows = 0;
    insert_body(g.table, g.sql, body, encoding_);
}

void ClickHouse::flush() {
    // Taken out first: a chunk that fails ends the load, and what gathered behind it must not
    // go out with the statement that follows.
    std::vector<Gathering> all = std::move(gathering_);
    gathering_.clear();
    for (auto& g : all) send_gathered(g);
}

void ClickHouse::discard() { gathering_.clear(); }

void ClickHouse::insert_chunk(const std::string& table, const std::string& sql, const std::string& body) {
    flush();
    if (encoding_ == http::Encoding::identity) return insert_body(table, sql, body, encoding_);
    insert_body(table, sql, http::encode(encoding_, body, http::default_level(encoding_)), encoding_);
}

void ClickHouse::insert_body(const std::string& table, const std::string& sql, const std::string& body,
                             http::Encoding encoding) {
    retried(log_, "insert into " + table, [&] { send(sql, &body, encoding, STATEMENT_TIMEOUT); });
}

void ClickHouse::retried(Log& log, const std::string& what, const std::function<void()>& step,
                         const std::function<bool()>& done_already) {
    RetryBudget budget(INSERT_ATTEMPTS);
    for (bool retry = false;; retry = true) {
        std::optional<int> wait;
        std::string message;
        try {
            if (retry && done_already && done_already()) return;
            step();
            return;
        } catch (const ClickHouseUnreachable& e) {  // before ClickHouseError: it is one
            message = e.what();
            wait = budget.unreachable();
        } catch (const ClickHouseError& e) {
            message = e.what();
            wait = budget.answered();
        }
        if (!wait) {
            throw ClickHouseError(what + " failed " + std::to_string(budget.failures()) + " times: " + message);
        }
        log.warning("%s failed (%s), retrying in %d s", what.c_str(), message.c_str(), *wait);
        double started = clock_.monotonic();
        clock_.sleep(*wait);
        waited_ += clock_.monotonic() - started;
    }
}

namespace {

// ClickHouse's codes have four digits and its names some forty characters; a longer run in
// an answer (a broken or hostile one) is neither, and is not carried into messages and logs.
constexpr std::size_t CODE_DIGITS = 10;
constexpr std::size_t NAME_CHARS = 64;

}  // namespace

// A scan rather than std::regex: the body may be long, and the two patterns are simple.
std::string ClickHouse::error_summary(std::string_view body) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    std::string summary;
    // The first "Code: " followed by digits, no more of them than a code has.
    for (std::size_t at = body.find("Code: "); at != std::string_view::npos; at = body.find("Code: ", at + 1)) {
        std::size_t end = at + 6;
        while (end < body.size() && digit(body[end])) ++end;
        const std::size_t digits = end - at - 6;
        if (digits > 0 && digits <= CODE_DIGITS) {
            summary = "Code " + std::string(body.substr(at + 6, digits));
            break;
        }
    }
    // The name is the last parenthesised upper-case word of two characters or more: ClickHouse
    // ends its message with it, and the text before can quote the statement or the rows
    // ("ABC (INDIA) Pvt Ltd").
    std::string_view last;
    for (std::size_t open = body.find('('); open != std::string_view::npos; open = body.find('(', open + 1)) {
        std::size_t end = open + 1;
        if (end >= body.size() || !upper(body[end])) continue;
        ++end;
        while (end < body.size() && (upper(body[end]) || digit(body[end]) || body[end] == '_')) ++end;
        const std::size_t length = end - open - 1;
        if (end < body.size() && body[end] == ')' && length >= 2 && length <= NAME_CHARS)
            last = body.substr(open + 1, length);
    }
    if (!last.empty()) {
        if (!summary.empty()) summary += ' ';
        summary.append(last);
    }
    return summary.empty() ? "no error code in the response" : summary;
}

}  // namespace orvane
