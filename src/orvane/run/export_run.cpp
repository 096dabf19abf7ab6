// The export run: companies one after the other, each read from Tally as masters, vouchers
// in chunks of days and the closing stock of every month end, guarded, checked and written
// table by table into the sink.
#include "orvane/run/export_run.h"

#include <algorithm>
#include <map>

#include "orvane/checks/checks.h"
#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/row_checks.h"
#include "orvane/extract/row_rules.h"
#include "orvane/extract/source.h"
#include "orvane/extract/vouchers.h"
#include "orvane/http/client.h"
#include "orvane/platform/memory.h"
#include "orvane/run/company_parts.h"
#include "orvane/run/guards.h"
#include "orvane/run/incremental.h"
#include "orvane/run/guid_set.h"
#include "orvane/run/tally_reads.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/held_data.h"
#include "orvane/tally/client.h"
#include "orvane/tally/periods.h"
#include "orvane/text/join.h"
#include "orvane/text/quote.h"
#include "orvane/text/utf8.h"

namespace orvane {

namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> open_names(const Element& company_root) {
    std::vector<std::string> names;
    for (const extract::Named& named : extract::named(company_root, "COMPANY")) {
        if (!named.name.empty() && !listed(names, named.name)) names.push_back(named.name);
    }
    return names;
}

// The vouchers the destination holds for the company, when it can tell.
std::optional<std::int64_t> held_vouchers_of(Sink& sink, const std::string& company) {
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> held = sink.held_vouchers();
    if (!held) return std::nullopt;
    for (const auto& [name, n] : *held) {
        if (name == company) return n;
    }
    return 0;
}

std::size_t voucher_index(std::string_view name) {
    for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) {
        if (VOUCHER_TABLES[i] == name) return i;
    }
    throw std::out_of_range("not a voucher table");
}

// What the full reading of a company gave: its check report and the vouchers written.
struct FullRead {
    CheckReport report;
    std::int64_t vouchers = 0;
};

// The full reading of a company's vouchers and month ends, after its masters. Without
// `allow_empty`, a reading that gives no vouchers for a company of which the destination holds
// some is refused (SyncError): an empty period is far more often a slip than a wish. Values
// whose texts did not read are counted in `unread`.
FullRead read_in_full(const Settings& settings, Tally& tally, Sink& sink, Log& log, const detail::CompanyHead& head,
                      bool allow_empty, extract::Unread& unread, Clock& clock) {
    Checks checks;
    GuidSet seen(head.info.guid);
    const std::size_t vouchers_at = voucher_index("vouchers"), ledger_lines_at = voucher_index("voucher_ledger_entries"),
                      item_lines_at = voucher_index("voucher_inventory_entries");

    const std::vector<Period> months = tally::month_periods(head.first, head.last);
    sink.run_event(CompanyPeriod{head.company, head.info.books_from, head.first, head.last, months});
    std::int64_t vouchers = 0;
    for (std::size_t month_index = 0; month_index < months.size(); ++month_index) {
        const Period& month = months[month_index];
        const double month_started = clock.monotonic();
        detail::MonthCounts counts;
        for (const Period& chunk : tally::day_periods(month.first, month.last, static_cast<int>(settings.chunk_days()))) {
            extract::VoucherRows rows;
            {
                ElementStream stream = tally.stream("Voucher", extract::VOUCHER_FETCH, "VOUCHER", chunk.first, chunk.last);
                auto source = extract::source_of(stream);
                rows = extract::vouchers(source, head.company, head.base_types, &unread);
            }
            guard_chunk(rows.tables[vouchers_at], chunk, seen, head.info.guid);
            for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) detail::write(sink, VOUCHER_TABLES[i], rows.tables[i]);
            checks.add_vouchers(rows.tables[vouchers_at], rows.tables[ledger_lines_at], rows.tables[item_lines_at]);
            counts.add(rows);
            counts.add_read(tally);
        }
        // The log line and whoever shows progress take the same numbers.
        const MonthRead read{head.company,
                             month,
                             static_cast<int>(month_index + 1),
                             static_cast<int>(months.size()),
                             counts.rows[vouchers_at],
                             counts.rows[ledger_lines_at],
                             counts.rows[item_lines_at],
                             counts.statistics,
                             counts.bytes,
                             counts.waited,
                             clock.monotonic() - month_started,
                             static_cast<std::int64_t>(peak_memory_mb())};
        vouchers += read.vouchers;
        log.info("%s", month_line(read).c_str());
        sink.run_event(read);
        detail::closing_stock(tally, sink, checks, log, head, month, unread, clock);
    }

    if (vouchers == 0 && !allow_empty) {
        if (std::optional<std::int64_t> held = held_vouchers_of(sink, head.company); held && *held > 0) {
            throw SyncError("Tally gave no vouchers for " + head.first.iso() + " .. " + head.last.iso() +
                            ", but the last run left " + std::to_string(*held) +
                            "; an export that leaves the company without vouchers must be allowed "
                            "(orvane-export --allow-empty)");
        }
    }
    detail::write(sink, "companies", {detail::companies_row(head, clock)});
    return FullRead{detail::report(checks, head), vouchers};
}

}  // namespace

// ---------------------------------------------------------------------------

namespace detail {

void MonthCounts::add(const extract::VoucherRows& chunk) {
    for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) rows[i] += static_cast<std::int64_t>(chunk.tables[i].size());
    for (const auto& [name, n] : chunk.counters) statistics[name] += n;
}

void MonthCounts::add_read(const Tally& tally) {
    bytes += tally.last_bytes();
    waited += tally.last_wait();
}

std::string statistics_text(const std::map<std::string, std::int64_t>& statistics) {
    std::string text;  // std::map orders the names by code point
    for (const auto& [name, n] : statistics) text += ", " + name + " " + std::to_string(n);
    return text;
}

std::string month_text(Date day) { return day.iso().substr(0, 7); }

void write(Sink& sink, std::string_view table_name, const Rows& rows) {
    check_value_sizes(table_name, rows);
    sink.write(table_name, rows);
}

CompanyHead read_head(const Settings& settings, Tally& tally, Log& log, const std::string& company,
                      std::optional<Date> from_date, Date to_date, extract::Unread& unread, Clock& clock) {
    const std::string shown_company = shown_value(company);
    const char* co = shown_company.c_str();
    Element company_root = tally.collection("Company", std::string(extract::master_fetch("Company")), std::nullopt, std::nullopt);
    std::optional<extract::CompanyInfo> info = extract::company_info(company_root, company);
    if (!info) throw SyncError(not_open_message(company, open_names(company_root)));

    // A company without its books' first date would be exported from 1970, month by month.
    if (info->books_from_text.empty()) {
        throw SyncError("Tally gave no books start (BOOKSFROM) for " + orvane::quoted(company));
    }
    if (!extract::read_date(info->books_from_text).read()) {
        throw SyncError("the books start of " + orvane::quoted(company) + " does not read as a date: " +
                        orvane::quoted(text::cut_chars(info->books_from_text, 40)));
    }
    CompanyHead head;
    head.company = company;
    head.shown = shown_company;
    head.info = *info;
    const Date books_from = info->books_from;
    head.first = from_date ? *from_date : settings.from_date() ? *settings.from_date() : books_from;
    head.last = to_date;
    const std::optional<Date> end = books_end(tally, company);
    guard_period(head.first, to_date, books_from, end);
    // Nothing is dated before the books begin, and month-end stock valued before then would
    // be made up: an earlier first date means the books' first day.
    head.first = std::max(head.first, books_from);
    if (end && *end < head.last) {
        log.info("%s: last voucher / period end %s", co, end->iso().c_str());
        head.last = *end;
    }
    log.info("%s: books from %s, exporting %s .. %s", co, books_from.iso().c_str(), head.first.iso().c_str(),
             head.last.iso().c_str());
    // Dates no destination holds (books from 1850) fail the company before anything is read.
    extract::check_values(table("companies"), Row{company, info->guid, books_from, head.first, head.last, clock.now_local()},
                          {}, nullptr);
    const double masters_started = clock.monotonic();

    // Tally computes the closing balances for the end of this period, the export's last date.
    head.masters = fetch_masters(tally, company, books_from, head.last, unread);
    const Rows& ledger_rows = head.masters.rows("ledgers");
    if (ledger_rows.empty()) throw SyncError("Tally returned no ledgers for " + orvane::quoted(company));
    check_company("ledgers", ledger_rows, "guid", info->guid, "ledgers");
    std::string counts;
    for (std::size_t i = 0; i < MASTER_TABLES.size(); ++i) {
        if (i) counts += ", ";
        counts += std::string(MASTER_TABLES[i]) + " " + std::to_string(head.masters.tables[i].size());
    }
    log.info("%s: masters loaded (%s) in %.0fs", co, counts.c_str(), clock.monotonic() - masters_started);
    head.base_types = extract::base_voucher_types(extract::voucher_type_parents(head.masters.rows("voucher_types")));
    return head;
}

void write_masters(Sink& sink, const CompanyHead& head) {
    for (std::size_t i = 0; i < MASTER_TABLES.size(); ++i) write(sink, MASTER_TABLES[i], head.masters.tables[i]);
}

void closing_stock(Tally& tally, Sink& sink, Checks& checks, Log& log, const CompanyHead& head, const Period& month,
                   extract::Unread& unread, Clock& clock) {
    const std::size_t closing_value_at = table("stock_item_monthly_closing").index("closing_value");
    const double stock_started = clock.monotonic();
    const Date valued_from = std::max(head.info.books_from, extract::financial_year_start(month.last));
    Rows closing;
    {
        ElementStream stream =
            tally.stream("StockItem", std::string(extract::STOCK_CLOSING_FETCH), "STOCKITEM", valued_from, month.last);
        auto source = extract::source_of(stream);
        closing = extract::stock_closing(source, head.company, month.last, valued_from, &unread);
    }
    write(sink, "stock_item_monthly_closing", closing);
    checks.add_stock_closing(head.company, month.last, closing);
    Decimal value;  // the digit 0 alone when there is no row
    for (const Row& row : closing) value += std::get<Decimal>(row[closing_value_at]);
    log.info("%s %s: closing stock as of %s: %lld items, value %s (%.0fs)", head.shown.c_str(),
             month_text(month.first).c_str(), month.last.iso().c_str(), static_cast<long long>(closing.size()),
             value.to_string().c_str(), clock.monotonic() - stock_started);
}

Row companies_row(const CompanyHead& head, Clock& clock) {
    return Row{head.company, head.info.guid, head.info.books_from, head.first, head.last, clock.now_local()};
}

CheckReport report(const Checks& checks, const CompanyHead& head) {
    return checks.report(head.masters.rows("ledgers"), head.masters.rows("stock_items"), head.first <= head.info.books_from);
}

}  // namespace detail

namespace {

// What one company's export gave.
struct CompanyExport {
    CheckReport report;  // lines without the company prefix
    bool incremental = false;
    std::int64_t tally_bytes = 0;  // read from Tally for the company
    // What a full reload of it reads: these bytes after a full reload, the recorded figure
    // after an incremental one; 0 when not known.
    std::int64_t full_reload_bytes = 0;
    std::int64_t vouchers = 0;  // written: read, or read and carried over
};

// One company, between the sink's begin_company and commit_company (which run_export calls),
// read as the settings' TALLY_MODE says: in full, or incrementally when the sink holds rows
// of it that can be trusted (else in full, with a log line saying why).
CompanyExport export_company(const Settings& settings, Sink& sink, Log& log, const std::string& company,
                             std::optional<Date> from_date, Date to_date, bool allow_empty, Clock& clock) {
    Tally tally(settings::tally_url(settings, company), company, settings.tally_timeout(), clock);
    // Every wait for Tally is told: in the log, and to whoever shows the run's progress.
    const std::string shown_company = shown_value(company);
    tally.on_retry([&](const TallyRetry& retry) {
        log.warning("%s: %s", shown_company.c_str(), tally::retry_text(retry).c_str());
        sink.run_event(TallyRetrying{company, retry.url, retry.attempt, retry.attempts, retry.wait, retry.reason});
    });
    // The values whose texts did not read, told once the company is read: those of its masters,
    // then those of whichever reading of its vouchers and month ends stands.
    extract::Unread masters_unread;
    detail::CompanyHead head = detail::read_head(settings, tally, log, company, from_date, to_date, masters_unread, clock);
    detail::write_masters(sink, head);
    auto warn_unread = [&](const extract::Unread& unread) {
        if (unread.count() > 0) log.warning("%s: %s", head.shown.c_str(), unread.summary().c_str());
    };
    HeldData* held = sink.held_data();

    CompanyExport out;
    if (settings.tally_mode() == TallyMode::incremental) {
        if (!held) {
            log.info("%s: read in full: the destination holds no rows to carry over", head.shown.c_str());
        } else {
            extract::Unread unread = masters_unread;
            IncrementalOutcome tried = read_incrementally(settings, tally, sink, *held, log, head, unread, clock);
            if (tried.report) {
                out.report = std::move(*tried.report);
                out.incremental = true;
                out.tally_bytes = tally.bytes_read();
                out.full_reload_bytes = tried.full_reload_bytes;
                out.vouchers = tried.vouchers;
                held->record(company, {extract::ROW_RULES, tried.full_reload_bytes});
                warn_unread(unread);
                return out;
            }
            log.info("%s: read in full: %s", head.shown.c_str(), tried.fallback.c_str());
            if (tried.wrote) {
                // What the attempt wrote and carried goes; the masters read already stand.
                held->discard(company);
                sink.run_event(CompanyRowsDropped{company});
                detail::write_masters(sink, head);
            }
        }
    }
    // A reading in full after an incremental attempt counts from the masters' values again: the
    // attempt's vouchers are read once more.
    extract::Unread unread = masters_unread;
    FullRead full = read_in_full(settings, tally, sink, log, head, allow_empty, unread, clock);
    out.report = std::move(full.report);
    out.vouchers = full.vouchers;
    out.tally_bytes = tally.bytes_read();
    out.full_reload_bytes = out.tally_bytes;
    if (held) held->record(company, {extract::ROW_RULES, out.full_reload_bytes});
    warn_unread(unread);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string month_line(const MonthRead& m) {
    return format("%s %s: %lld vouchers, %lld ledger lines, %lld item lines%s (%.0f MB from Tally, waited for Tally "
                  "%.0fs, total %.0fs, peak memory %lld MB)",
                  shown_value(m.company).c_str(), detail::month_text(m.month.first).c_str(), static_cast<long long>(m.vouchers),
                  static_cast<long long>(m.ledger_lines), static_cast<long long>(m.item_lines),
                  detail::statistics_text(m.statistics).c_str(), static_cast<double>(m.bytes) / 1e6, m.waited, m.seconds,
                  static_cast<long long>(m.peak_memory_mb));
}

std::vector<std::string> run_companies(const Settings& settings, const std::vector<std::string>& only,
                                       const std::string& settings_file) {
    const auto& configured = settings.companies();
    if (configured.empty()) {
        throw SyncError("TALLY_COMPANY is not set in the settings file" +
                        (settings_file.empty() ? "" : " " + settings_file));
    }
    std::vector<std::string> unknown;
    for (const auto& name : only) {
        if (!listed(configured, name)) unknown.push_back(name);
    }
    if (!unknown.empty()) {
        throw SyncError("not in TALLY_COMPANY: " + text::join(unknown, "; ") +
                        (settings_file.empty() ? "" : " (settings file " + settings_file + ")"));
    }
    std::vector<std::string> companies;
    for (const auto& name : configured) {
        if ((only.empty() || listed(only, name)) && !listed(companies, name)) companies.push_back(name);
    }
    return companies;
}

RunResult run_export(const Settings& settings, Sink& sink, Log& log, std::optional<Date> from_date,
                     std::optional<Date> to_date, const std::vector<std::string>& only, Clock& clock) {
    return run_export(settings, sink, log, RunOptions{from_date, to_date, only, false}, clock);
}

RunResult run_export(const Settings& settings, Sink& sink, Log& log, const RunOptions& options, Clock& clock) {
    const std::vector<std::string>& only = options.only;
    const std::vector<std::string> companies = run_companies(settings, only);
    const Date last = options.to_date ? *options.to_date : clock.today();
    // A destination that cannot carry rows over refuses an incremental run before it begins.
    if (settings.tally_mode() == TallyMode::incremental) {
        if (std::optional<std::string> refused = sink.incremental_refused()) throw SyncError(*refused);
    }

    RunResult result;
    bool full_known = true;
    std::int64_t full_bytes = 0;
    sink.begin();
    sink.run_event(RunStarted{companies, options.from_date, last});
    for (const std::string& company : companies) {
        sink.begin_company(company);
        const std::string shown = shown_value(company);  // a name from Tally may be of any length
        std::optional<CompanyExport> report;
        std::string kind, message, unreachable;
        // Only Tally's failures and the run's own refusals of one company keep it; anything
        // else (the sink, a cancellation) leaves the run at once.
        try {
            report = export_company(settings, sink, log, company, options.from_date, last, options.allow_empty, clock);
        } catch (const TallyUnreachable& e) {
            kind = e.kind(), message = e.what(), unreachable = http::shown_url(settings::tally_url(settings, company));
        } catch (const TallyError& e) {
            kind = e.kind(), message = e.what();
        } catch (const SyncError& e) {
            kind = e.kind(), message = e.what();
        }
        if (!report) {
            log.error("%s: %s: %s; keeping its data of the last successful run", shown.c_str(), kind.c_str(),
                      message.c_str());
            sink.run_event(CompanyKept{company, kind + ": " + message, unreachable});
            std::int64_t n = sink.keep_company(company);
            result.lines.push_back(shown + ": NOT EXPORTED (" + kind + ": " + message + "); kept its " +
                                   std::to_string(n) + " vouchers of the last successful run");
            result.kept.push_back(company);
            result.companies.push_back({company, "kept", kind + ": " + message, n});
            result.ok = false;
            continue;
        }
        sink.commit_company(company);
        for (const auto& line : report->report.lines) result.lines.push_back(shown + ": " + line);
        result.ok = result.ok && report->report.passed;
        if (report->incremental) result.incremental.push_back(company);
        result.companies.push_back({company, "exported", "", report->vouchers});
        result.tally_bytes += report->tally_bytes;
        full_bytes += report->full_reload_bytes;
        full_known = full_known && report->full_reload_bytes > 0;
    }
    if (result.kept.size() == companies.size()) throw NothingExported("no company could be exported; nothing swapped in");

    if (!only.empty()) {
        for (const std::string& company : sink.loaded_companies()) {
            if (listed(companies, company)) continue;
            std::int64_t n = sink.keep_company(company);
            result.lines.push_back(shown_value(company) + ": not in this run, kept its " + std::to_string(n) +
                                   " vouchers of the last run");
            result.companies.push_back({company, "not in this run", "", n});
        }
    } else if (auto held = sink.held_vouchers()) {
        // A full reload drops every company the settings no longer name (renamed, removed, a
        // typo): never without a word.
        for (const auto& [company, n] : *held) {
            if (listed(companies, company)) continue;
            std::string line = shown_value(company) + ": no longer in the settings, its " + std::to_string(n) +
                               " vouchers of the last run are removed";
            log.warning("%s", line.c_str());
            result.lines.push_back(std::move(line));
            result.companies.push_back({company, "removed", "", n});
        }
    }
    sink.check_report(result.lines, result.ok, log);
    sink.finish();
    // The run's last line: what it asked of Tally against what full reloads ask.
    const double read_mb = static_cast<double>(result.tally_bytes) / 1e6;
    if (full_known && full_bytes > 0) {
        result.full_reload_bytes = full_bytes;
        log.info("read %.1f MB from Tally; a full reload of the same companies reads %.1f MB (%.1f%%)", read_mb,
                 static_cast<double>(full_bytes) / 1e6, 100.0 * static_cast<double>(result.tally_bytes) / static_cast<double>(full_bytes));
    } else {
        log.info("read %.1f MB from Tally (what a full reload reads is not known yet)", read_mb);
    }
    return result;
}

}  // namespace orvane
