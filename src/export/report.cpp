/*
 * Formats a filled RunReport as text and leaves both the report and the output stream alone: one
 * path returns the summary as a list of lines, the other returns a single JSON object. The summary
 * words each company and the duration through the helpers here, while the JSON keeps plain numbers
 * and puts null where a date or text is absent. Both walk the row counts by position in TABLES, so
 * the counts must be filled in that same order.
 */
#include "report.h"

#include <algorithm>
#include <cmath>

#include "orvane/json/writer.h"
#include "orvane/log/log.h"
#include "orvane/tables/catalogue.h"
#include "orvane/tally/help.h"
#include "progress.h"

namespace orvane::cli {

// Names both settings, because the url alone does not tell which of them gave it.
std::string unreachable_hint(const std::string& url) {
    return tally::not_answering_help(
        tally::port_of(url),
        "The address " + url + " (TALLY_URL, or the address after \" @ \" in TALLY_COMPANY) is the PC where Tally "
        "runs, and the port Tally listens on.");
}

// Rounds before it picks the unit, so 59.6 prints "1 min 0 s" and not "60 s". A negative time
// counts as 0. From one hour on the seconds are cut off: 7530 gives "2 h 5 min".
std::string elapsed_text(double seconds) {
    long long s = std::llround(std::max(0.0, seconds));
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

namespace {

std::string company_text(const RunReport::Company& c) {
    const CompanyOutcome& o = c.outcome;
    std::string text = o.company + ": ";
    if (o.outcome == "exported") {
        text += "exported";
        // The period is left out unless both of its ends are known.
        if (c.first && c.last) text += " " + c.first->iso() + " .. " + c.last->iso();
        text += ", " + with_thousands(o.vouchers) + " vouchers";
        if (c.incremental) text += " (read incrementally)";
    } else if (o.outcome == "kept") {
        text += "NOT EXPORTED, kept its " + with_thousands(o.vouchers) + " vouchers of the last run (" + o.message + ")";
    } else if (o.outcome == "not in this run") {
        text += "not in this run, kept its " + with_thousands(o.vouchers) + " vouchers of the last run";
    } else if (o.outcome == "removed") {
        text += "no longer in the settings, its " + with_thousands(o.vouchers) + " vouchers removed";
    } else {
        // An outcome without wording of its own is printed as it stands.
        text += o.outcome;
    }
    return text;
}

}  // namespace

std::vector<std::string> summary_lines(const RunReport& r) {
    std::vector<std::string> lines;
    std::string where = r.destination == "dump"         ? "written to " + r.dump
                        : r.destination == "clickhouse" ? "loaded into ClickHouse database " + r.database
                                                        : "read, nothing written";
    lines.push_back("summary (" + where + "):");
    lines.push_back("  status     " + r.status);
    for (const auto& c : r.companies) lines.push_back("  company    " + company_text(c));
    // The overall period runs from the earliest first date to the latest last date. Companies read
    // for 2023-04-01 .. 2024-03-31 and 2022-04-01 .. 2023-12-31 give 2022-04-01 .. 2024-03-31. A
    // company without dates does not narrow or widen it.
    std::optional<Date> first, last;
    for (const auto& c : r.companies) {
        if (c.first && (!first || *c.first < *first)) first = c.first;
        if (c.last && (!last || *c.last > *last)) last = c.last;
    }
    if (first && last) lines.push_back("  period     " + first->iso() + " .. " + last->iso());
    // Decimal megabytes: 12345678 bytes show as 12.3 MB.
    lines.push_back(format("  time       %s, %.1f MB of vouchers from Tally", elapsed_text(r.seconds).c_str(),
                           static_cast<double>(r.tally_bytes) / 1e6));
    lines.push_back(r.destination == "dry_run" ? "rows read (nothing written):" : "rows of the companies exported:");
    // The table name is copied into a std::string because %s needs a terminating zero, which a
    // string view does not promise; the cast makes the count match %lld on every platform.
    for (std::size_t i = 0; i < TABLES.size(); ++i)
        lines.push_back(format("  %-28s %12lld", std::string(TABLES[i]).c_str(), static_cast<long long>(r.rows[i])));
    return lines;
}

std::string json_report(const RunReport& r) {
    Json out = Json::object({{"status", r.status}, {"exit_code", r.exit_code}});
    // The key stays in the object with null, so a reader can tell "no error" without testing for a
    // missing key.
    out.set("error", r.error.empty() ? Json() : Json(r.error));
    out.set("version", ORVANE_VERSION);
    out.set("settings_file", r.settings_file);
    out.set("log_file", r.log_file.empty() ? Json() : Json(r.log_file));
    out.set("destination", r.destination);
    // Unlike the nullable keys, these two appear only for their own destination.
    if (r.destination == "dump") out.set("dump", r.dump);
    if (r.destination == "clickhouse") out.set("database", r.database);
    out.set("period", Json::object({{"from", r.from ? Json(*r.from) : Json()}, {"to", r.to ? Json(*r.to) : Json()}}));
    Json companies = Json::array();
    for (const auto& c : r.companies) {
        Json company = Json::object({{"company", c.outcome.company},
                                     {"outcome", c.outcome.outcome},
                                     {"vouchers", c.outcome.vouchers}});
        company.set("first", c.first ? Json(*c.first) : Json());
        company.set("last", c.last ? Json(*c.last) : Json());
        company.set("message", c.outcome.message.empty() ? Json() : Json(c.outcome.message));
        company.set("incremental", c.incremental);
        companies.push(std::move(company));
    }
    out.set("companies", std::move(companies));
    Json rows = Json::object();
    for (std::size_t i = 0; i < TABLES.size(); ++i) rows.set(std::string(TABLES[i]), r.rows[i]);
    out.set("rows", std::move(rows));
    out.set("tally_bytes", r.tally_bytes);
    // Rounded to a tenth: 12.34 becomes 12.3.
    out.set("seconds", std::round(r.seconds * 10) / 10);
    out.set("checks", Json::strings(r.checks));
    return dump(out);
}

}  // namespace orvane::cli
