// Hand-written on purpose: the encoding fixes every byte (separators with one blank, UTF-8
// and U+2028 passed through, lower-case \u escapes, "5.0" rather than "5", exponent form
// only outside 1e-4..1e16), which the JSON libraries at hand do not offer together, and it
// runs over every row of every load, so it appends into one buffer without a tree.
#include "orvane/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "orvane/text/utf8.h"

namespace orvane {

// ---------------------------------------------------------------------------
// Json

namespace {
Json::Storage storage_of(const Value& value) {
    switch (value.index()) {
        case 0:
            return std::get<std::string>(value);
        case 1:
            return std::get<std::int64_t>(value);
        case 2:
            return std::get<Decimal>(value);
        case 3:
            return std::get<Date>(value);
        case 4:
            return std::get<DateTime>(value);
        default:
            throw std::invalid_argument("cannot serialize valueless Value");
    }
}
}  // namespace

Json::Json(const Value& value) : v_(storage_of(value)) {}

Json Json::strings(const std::vector<std::string>& items) {
    Array a;
    a.reserve(items.size());
    for (const auto& s : items) a.emplace_back(s);
    return Json(std::move(a));
}

Json& Json::set(std::string key, Json value) {
    if (is_null()) v_ = Object{};
    auto* members = std::get_if<Object>(&v_);
    if (!members) throw std::logic_error("Json::set on a value that is not an object");
    for (auto& m : *members) {
        if (m.first == key) {
            m.second = std::move(value);
            return *this;
        }
    }
    members->emplace_back(std::move(key), std::move(value));
    return *this;
}

Json& Json::push(Json value) {
    if (is_null()) v_ = Array{};
    auto* items = std::get_if<Array>(&v_);
    if (!items) throw std::logic_error("Json::push on a value that is not an array");
    items->push_back(std::move(value));
    return *this;
}

const Json* Json::find(std::string_view key) const {
    if (const auto* members = std::get_if<Object>(&v_)) {
        for (const auto& m : *members) {
            if (m.first == key) return &m.second;
        }
    }
    return nullptr;
}

Json to_json(const Value& value) {
    // DateTime is tested before Date, so a date-time never comes out as a bare date.
    if (const auto* dt = std::get_if<DateTime>(&value)) return Json(dt->iso());
    if (const auto* d = std::get_if<Date>(&value)) return Json(d->iso());
    if (const auto* dec = std::get_if<Decimal>(&value)) return Json(dec->to_double());
    return Json(value);
}

// ---------------------------------------------------------------------------
// Strings

namespace {

// 0: written as is; 1: needs an escape. Only the quotation mark, the backslash and the
// control characters below 0x20 are escaped; 0x7F and everything from 0x80 up (UTF-8) pass.
constexpr std::array<unsigned char, 256> make_escape_table() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    return t;
}
constexpr std::array<unsigned char, 256> NEEDS_ESCAPE = make_escape_table();

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out.append("\\\"", 2);
            return;
        case '\\':
            out.append("\\\\", 2);
            return;
        case '\n':
            out.append("\\n", 2);
            return;
        case '\r':
            out.append("\\r", 2);
            return;
        case '\t':
            out.append("\\t", 2);
            return;
        case '\b':
            out.append("\\b", 2);
            return;
        case '\f':
            out.append("\\f", 2);
            return;
        default: {
            static constexpr char HEX[] = "0123456789abcdef";
            char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
            out.append(esc, 6);
        }
    }
}

}  // namespace

namespace {

// The first byte from p on that needs an escape, or end. Eight bytes at a time: a word
// holds such a byte exactly when the "has a byte below n" bit trick fires for w < 0x20 or
// for a zero byte in w ^ '"'... or w ^ '\\'...; the byte loop then finds which byte it is.
const char* find_escape(const char* p, const char* end) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        std::uint64_t quote = w ^ (ONES * '"');
        std::uint64_t slash = w ^ (ONES * '\\');
        std::uint64_t hit = ((w - ONES * 0x20) | (quote - ONES) | (slash - ONES)) & ~w & HIGH;
        // ~w & HIGH leaves out bytes from 0x80 up (UTF-8), which never need an escape; the
        // xors keep bit 7, so it is the same mask for all three tests.
        if (hit) break;
        p += 8;
    }
    for (; p != end; ++p) {
        if (NEEDS_ESCAPE[static_cast<unsigned char>(*p)]) return p;
    }
    return end;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* p = text.data();
    const char* end = p + text.size();
    // Copy runs of plain bytes in one append; most texts have no escapes at all.
    for (;;) {
        const char* hit = find_escape(p, end);
        out.append(p, static_cast<std::size_t>(hit - p));
        if (hit == end) break;
        append_escape(out, static_cast<unsigned char>(*hit));
        p = hit + 1;
    }
    out.push_back('"');
}

// ---------------------------------------------------------------------------
// Numbers

void append_json_int(std::string& out, std::int64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        // JSON has no form for these; writing NaN or Infinity would make the whole body
        // unreadable for the server.
        throw std::invalid_argument(std::isnan(value) ? "cannot serialize NaN" : "cannot serialize infinity");
    }
    // Scientific form with the shortest digits that read back as this double:
    // [-]d[.ddd]e(+|-)XX[X].
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* end = res.ptr;
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
    int exponent = 0;
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
    if (exponent < -4 || exponent > 15) {
        out.append(sci, static_cast<std::size_t>(end - sci));  // already "1e+16", "1.5e-05"
        return;
    }
    // Plain notation from the same digits.
    const char* p = sci;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[20];
    int n = 0;
    for (; p != e; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    if (exponent < 0) {
        out.append("0.", 2);
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, static_cast<std::size_t>(n));
        return;
    }
    int whole = exponent + 1;  // digits before the point
    if (n <= whole) {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(whole - n), '0');
        out.append(".0", 2);
    } else {
        out.append(digits, static_cast<std::size_t>(whole));
        out.push_back('.');
        out.append(digits + whole, static_cast<std::size_t>(n - whole));
    }
}

// ---------------------------------------------------------------------------
// Values

namespace {

// Every row carries a date; writing its digits in place saves a string per value. Same text
// as Date::iso and DateTime::iso.
char* put_digits(char* p, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + width;
}

char* put_date(char* p, const Date& d) {
    p = put_digits(p, d.year, 4);
    *p++ = '-';
    p = put_digits(p, d.month, 2);
    *p++ = '-';
    return put_digits(p, d.day, 2);
}

void append_date(std::string& out, const Date& d) {
    char buf[12];
    char* p = buf;
    *p++ = '"';
    p = put_date(p, d);
    *p++ = '"';
    out.append(buf, static_cast<std::size_t>(p - buf));
}

void append_date_time(std::string& out, const DateTime& dt) {
    char buf[21];
    char* p = buf;
    *p++ = '"';
    p = put_date(p, dt.date);
    *p++ = ' ';
    p = put_digits(p, dt.hour, 2);
    *p++ = ':';
    p = put_digits(p, dt.minute, 2);
    *p++ = ':';
    p = put_digits(p, dt.second, 2);
    *p++ = '"';
    out.append(buf, static_cast<std::size_t>(p - buf));
}

struct Writer {
    std::string& out;

    void operator()(std::nullptr_t) const { out.append("null", 4); }
    void operator()(bool b) const { b ? out.append("true", 4) : out.append("false", 5); }
    void operator()(std::int64_t i) const { append_json_int(out, i); }
    void operator()(double d) const { append_json_double(out, d); }
    void operator()(const Decimal& d) const { append_json_double(out, d.to_double()); }
    void operator()(const Date& d) const { append_date(out, d); }
    void operator()(const DateTime& dt) const { append_date_time(out, dt); }
    void operator()(const std::string& s) const { append_json_string(out, s); }
    void operator()(const Json::Array& items) const {
        out.push_back('[');
        bool first = true;
        for (const auto& item : items) {
            if (!first) out.append(", ", 2);
            first = false;
            append_json(out, item);
        }
        out.push_back(']');
    }
    void operator()(const Json::Object& members) const {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, value] : members) {
            if (!first) out.append(", ", 2);
            first = false;
            append_json_string(out, key);
            out.append(": ", 2);
            append_json(out, value);
        }
        out.push_back('}');
    }
};

}  // namespace

void append_json(std::string& out, const Json& value) {
    const auto& v = value.storage();
    if (v.valueless_by_exception()) throw std::invalid_argument("cannot serialize valueless Json");
    std::visit(Writer{out}, v);
}

void append_json(std::string& out, const Value& value) {
    // The row path: no tree, straight into the buffer.
    switch (value.index()) {
        case 0:
            append_json_string(out, *std::get_if<std::string>(&value));
            return;
        case 1:
            append_json_int(out, *std::get_if<std::int64_t>(&value));
            return;
        case 2:
            append_json_double(out, std::get_if<Decimal>(&value)->to_double());
            return;
        case 3:
            append_date(out, *std::get_if<Date>(&value));
            return;
        case 4:
            append_date_time(out, *std::get_if<DateTime>(&value));
            return;
        default:
            throw std::invalid_argument("cannot serialize valueless Value");
    }
}

std::string dump(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

// ---------------------------------------------------------------------------
// The indented, ASCII-only layout

namespace {

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    char esc[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    out.append(esc, 6);
}

void append_ascii_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        // A byte that starts no character stands as U+FFFD.
        char32_t cp = text::next_code_point(text, i);
        if (cp == '"' || cp == '\\' || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t') {
            append_escape(out, static_cast<unsigned char>(cp));
        } else if (cp >= 0x20 && cp <= 0x7E) {
            out.push_back(static_cast<char>(cp));
        } else if (cp > 0xFFFF) {
            char32_t v = cp - 0x10000;
            append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
    }
    out.push_back('"');
}

struct IndentedWriter {
    std::string& out;
    std::string_view line_end;
    int depth = 0;

    void new_line() {
        out.append(line_end);
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void write(const Json& value) {
        const auto& v = value.storage();
        if (v.valueless_by_exception()) throw std::invalid_argument("cannot serialize valueless Json");
        if (const auto* s = std::get_if<std::string>(&v)) {
            append_ascii_string(out, *s);
        } else if (const auto* items = std::get_if<Json::Array>(&v)) {
            if (items->empty()) {
                out.append("[]", 2);
                return;
            }
            out.push_back('[');
            ++depth;
            for (std::size_t i = 0; i < items->size(); ++i) {
                if (i) out.push_back(',');
                new_line();
                write((*items)[i]);
            }
            --depth;
            new_line();
            out.push_back(']');
        } else if (const auto* members = std::get_if<Json::Object>(&v)) {
            if (members->empty()) {
                out.append("{}", 2);
                return;
            }
            out.push_back('{');
            ++depth;
            for (std::size_t i = 0; i < members->size(); ++i) {
                if (i) out.push_back(',');
                new_line();
                append_ascii_string(out, (*members)[i].first);
                out.append(": ", 2);
                write((*members)[i].second);
            }
            --depth;
            new_line();
            out.push_back('}');
        } else {
            // Numbers, booleans, null, and dates (ASCII already) as in the compact form.
            append_json(out, value);
        }
    }
};

}  // namespace

std::string dump_indented(const Json& value, std::string_view line_end) {
    std::string out;
    IndentedWriter{out, line_end}.write(value);
    return out;
}

// ---------------------------------------------------------------------------
// Rows

namespace {

// Each member's text before its value: "\"company\": ", ", \"name\": ", ... Made once per
// batch rather than escaping every column name of every row.
std::vector<std::string> member_prefixes(const Table& table) {
    std::vector<std::string> prefixes;
    prefixes.reserve(table.width());
    for (std::size_t i = 0; i < table.width(); ++i) {
        std::string p = i ? ", " : "";
        append_json_string(p, table.columns[i].name);
        p.append(": ", 2);
        prefixes.push_back(std::move(p));
    }
    return prefixes;
}

void append_row(std::string& out, const Table& table, const std::vector<std::string>& prefixes, const Row& row) {
    if (row.size() != table.width()) {
        throw std::invalid_argument("row of " + std::to_string(row.size()) + " values for table " +
                                    std::string(table.name) + " of " + std::to_string(table.width()) + " columns");
    }
    out.push_back('{');
    for (std::size_t i = 0; i < row.size(); ++i) {
        out.append(prefixes[i]);
        append_json(out, row[i]);
    }
    out.push_back('}');
}

}  // namespace

std::string json_lines(const Table& table, const Rows& rows) { return json_lines(table, std::span<const Row>(rows)); }

std::string json_lines(const Table& table, std::span<const Row> rows) {
    std::string out;
    if (!rows.empty()) {
        const std::vector<std::string> prefixes = member_prefixes(table);
        // A first row's size times the batch is a close guess; it saves the regrowth copies.
        append_row(out, table, prefixes, rows.front());
        out.reserve(out.size() * rows.size() + rows.size() * 16);
        for (std::size_t i = 1; i < rows.size(); ++i) {
            out.push_back('\n');
            append_row(out, table, prefixes, rows[i]);
        }
    }
    return out;
}

std::string json_lines(std::string_view table_name, const Rows& rows) { return json_lines(table(table_name), rows); }

}  // namespace orvane
