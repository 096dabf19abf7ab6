// The pieces of the export run that do not talk to Tally: the status word, the counting
// sink, the company guard and the quoting of names in messages.
#include <algorithm>
#include <stdexcept>

#include "orvane/run/export_run.h"

namespace orvane {

const char* run_status(bool ok, const std::vector<std::string>& kept) {
    if (!kept.empty()) return "partial";
    return ok ? "ok" : "checks_failed";
}

void DryRunSink::write(std::string_view table_name, const Rows& written) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& entry) { return entry.first == table_name; });
    if (it == rows.end()) {
        rows.emplace_back(std::string(table_name), 0);
        it = rows.end() - 1;
    }
    it->second += static_cast<std::int64_t>(written.size());
}

std::int64_t DryRunSink::count(std::string_view table_name) const {
    for (const auto& [name, n] : rows) {
        if (name == table_name) return n;
    }
    return 0;
}

Rows& MasterRows::rows(std::string_view table_name) {
    for (std::size_t i = 0; i < MASTER_TABLES.size(); ++i) {
        if (MASTER_TABLES[i] == table_name) return tables[i];
    }
    throw std::out_of_range("not a master table: " + std::string(table_name));
}

const Rows& MasterRows::rows(std::string_view table_name) const {
    return const_cast<MasterRows*>(this)->rows(table_name);
}

void check_company(std::string_view table_name, const Rows& rows, std::string_view guid_column,
                   const std::string& company_guid, std::string_view what) {
    if (rows.empty() || company_guid.empty()) return;
    std::size_t at = table(table_name).index(guid_column);
    for (const Row& row : rows) {
        const std::string& guid = std::get<std::string>(row[at]);
        if (guid.compare(0, company_guid.size(), company_guid) == 0) return;  // one match is enough
    }
    throw SyncError(std::string(what) + " returned by Tally do not belong to the company (GUID " + company_guid + ")");
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& code_point) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t n;
    char32_t cp;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not characters.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    code_point = cp;
    return n;
}

void append_hex_escape(std::string& out, unsigned value) {
    static const char HEX[] = "0123456789abcdef";
    out += "\\x";
    out += HEX[(value >> 4) & 0xFu];
    out += HEX[value & 0xFu];
}

}  // namespace

std::string quoted(std::string_view name) {
    bool has_single = name.find('\'') != std::string_view::npos;
    bool has_double = name.find('"') != std::string_view::npos;
    char quote = has_single && !has_double ? '"' : '\'';

    std::string out;
    out.reserve(name.size() + 2);
    out += quote;
    for (std::size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_length(name, i, cp);
        if (n == 0) {  // a byte that is not part of a character: shown, not passed on raw
            append_hex_escape(out, static_cast<unsigned char>(name[i]));
            ++i;
            continue;
        }
        if (cp == '\\') {
            out += "\\\\";
        } else if (cp == static_cast<char32_t>(quote) && quote == '\'') {
            out += "\\'";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {  // control characters, C0, DEL and C1
            append_hex_escape(out, static_cast<unsigned>(cp));
        } else {
            out.append(name.substr(i, n));
        }
        i += n;
    }
    out += quote;
    return out;
}

}  // namespace orvane
