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
#include "orvane/extract/source.h"
#include "orvane/extract/vouchers.h"
#include "orvane/platform/memory.h"
#include "orvane/run/guards.h"
#include "orvane/run/guid_set.h"
#include "orvane/run/tally_reads.h"
#include "orvane/settings/settings.h"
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

std::string month_text(const Date& day) { return day.iso().substr(0, 7); }

std::size_t voucher_index(std::string_view name) {
    for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) {
        if (VOUCHER_TABLES[i] == name) return i;
    }
    throw std::out_of_range("not a voucher table");
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// One company, between the sink's begin_company and commit_company (which run_export calls).
// Returns its check report, lines without the company prefix.
CheckReport export_company(const Settings& settings, Sink& sink, Log& log, const std::string& company,
                           std::optional<Date> from_date, Date to_date, Clock& clock) {
    const std::string shown_company = shown_value(company);
    const char* co = shown_company.c_str();
    Checks checks;
    // Every row goes to the sink through here: a value too long for any table stops the
    // company before any of it is written.
    auto write = [&sink](std::string_view table_name, const Rows& rows) {
        check_value_sizes(table_name, rows);
        sink.write(table_name, rows);
    };
    Tally tally(settings::tally_url(settings, company), company, settings.tally_timeout(), clock);

    Element company_root = tally.collection("Company", std::string(extract::master_fetch("Company")), std::nullopt, std::nullopt);
    std::optional<extract::CompanyInfo> info = extract::company_info(company_root, company);
    if (!info) throw SyncError("company " + orvane::quoted(company) + " is not open in Tally");

    // A company without its books' first date would be exported from 1970, month by month.
    if (info->books_from_text.empty()) {
        throw SyncError("Tally gave no books start (BOOKSFROM) for " + orvane::quoted(company));
    }
    if (!extract::read_date(info->books_from_text).read()) {
        throw SyncError("the books start of " + orvane::quoted(company) + " does not read as a date: " +
                        orvane::quoted(text::cut_chars(info->books_from_text, 40)));
    }
    const Date books_from = info->books_from;
    extract::Unread unread;
    const Date first = from_date ? *from_date : settings.from_date() ? *settings.from_date() : books_from;
    Date last = to_date;
    if (std::optional<Date> end = books_end(tally, company); end && *end < last) {
        log.info("%s: last voucher / period end %s", co, end->iso().c_str());
        last = *end;
    }
    log.info("%s: books from %s, exporting %s .. %s", co, books_from.iso().c_str(), first.iso().c_str(),
             last.iso().c_str());
    // Dates no destination holds (books from 1850) fail the company before anything is read.
    extract::check_values(table("companies"), Row{company, info->guid, books_from, first, last, clock.now_local()}, {},
                          nullptr);
    const double masters_started = clock.monotonic();

    // Tally computes the closing balances for the end of this period, the export's last date.
    MasterRows masters = fetch_masters(tally, company, books_from, last, unread);
    const Rows& ledger_rows = masters.rows("ledgers");
    if (ledger_rows.empty()) throw SyncError("Tally returned no ledgers for " + orvane::quoted(company));
    check_company("ledgers", ledger_rows, "guid", info->guid, "ledgers");
    std::string counts;
    for (std::size_t i = 0; i < MASTER_TABLES.size(); ++i) {
        write(MASTER_TABLES[i], masters.tables[i]);
        if (i) counts += ", ";
        counts += std::string(MASTER_TABLES[i]) + " " + std::to_string(masters.tables[i].size());
    }
    log.info("%s: masters loaded (%s) in %.0fs", co, counts.c_str(), clock.monotonic() - masters_started);

    const extract::TypeMapping base_types = extract::base_voucher_types(extract::voucher_type_parents(masters.rows("voucher_types")));
    GuidSet seen(info->guid);
    const std::size_t vouchers_at = voucher_index("vouchers"), ledger_lines_at = voucher_index("voucher_ledger_entries"),
                      item_lines_at = voucher_index("voucher_inventory_entries");
    const std::size_t closing_value_at = table("stock_item_monthly_closing").index("closing_value");

    for (const Period& month : tally::month_periods(first, last)) {
        const double month_started = clock.monotonic();
        std::array<std::int64_t, 6> month_rows{};
        std::map<std::string, std::int64_t> statistics;
        std::int64_t bytes = 0;
        double waited = 0;
        for (const Period& chunk : tally::day_periods(month.first, month.last, static_cast<int>(settings.chunk_days()))) {
            extract::VoucherRows rows;
            {
                ElementStream stream = tally.stream("Voucher", extract::VOUCHER_FETCH, "VOUCHER", chunk.first, chunk.last);
                auto source = extract::source_of(stream);
                rows = extract::vouchers(source, company, base_types, &unread);
            }
            guard_chunk(rows.tables[vouchers_at], chunk, seen, info->guid);
            for (std::size_t i = 0; i < VOUCHER_TABLES.size(); ++i) {
                write(VOUCHER_TABLES[i], rows.tables[i]);
                month_rows[i] += static_cast<std::int64_t>(rows.tables[i].size());
            }
            checks.add_vouchers(rows.tables[vouchers_at], rows.tables[ledger_lines_at], rows.tables[item_lines_at]);
            for (const auto& [name, n] : rows.counters) statistics[name] += n;
            bytes += static_cast<std::int64_t>(tally.last_bytes());
            waited += tally.last_wait();
        }
        std::string statistics_text;  // std::map orders the names by code point
        for (const auto& [name, n] : statistics) statistics_text += ", " + name + " " + std::to_string(n);
        log.info("%s %s: %lld vouchers, %lld ledger lines, %lld item lines%s (%.0f MB from Tally, waited for Tally "
                 "%.0fs, total %.0fs, peak memory %lld MB)",
                 co, month_text(month.first).c_str(), static_cast<long long>(month_rows[vouchers_at]),
                 static_cast<long long>(month_rows[ledger_lines_at]), static_cast<long long>(month_rows[item_lines_at]),
                 statistics_text.c_str(), static_cast<double>(bytes) / 1e6, waited, clock.monotonic() - month_started,
                 static_cast<long long>(peak_memory_mb()));

        const double stock_started = clock.monotonic();
        const Date valued_from = std::max(books_from, extract::financial_year_start(month.last));
        Rows closing;
        {
            ElementStream stream =
                tally.stream("StockItem", std::string(extract::STOCK_CLOSING_FETCH), "STOCKITEM", valued_from, month.last);
            auto source = extract::source_of(stream);
            closing = extract::stock_closing(source, company, month.last, valued_from, &unread);
        }
        write("stock_item_monthly_closing", closing);
        checks.add_stock_closing(company, month.last, closing);
        Decimal value;  // the digit 0 alone when there is no row
        for (const Row& row : closing) value += std::get<Decimal>(row[closing_value_at]);
        log.info("%s %s: closing stock as of %s: %lld items, value %s (%.0fs)", co, month_text(month.first).c_str(),
                 month.last.iso().c_str(), static_cast<long long>(closing.size()), value.to_string().c_str(),
                 clock.monotonic() - stock_started);
    }

    if (unread.count() > 0) log.warning("%s: %s", co, unread.summary().c_str());
    write("companies", {Row{company, info->guid, books_from, first, last, clock.now_local()}});
    return checks.report(ledger_rows, masters.rows("stock_items"), first <= books_from);
}

}  // namespace

// ---------------------------------------------------------------------------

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
    const std::vector<std::string> companies = run_companies(settings, only);
    const Date last = to_date ? *to_date : clock.today();

    RunResult result;
    sink.begin();
    for (const std::string& company : companies) {
        sink.begin_company(company);
        const std::string shown = shown_value(company);  // a name from Tally may be of any length
        std::optional<CheckReport> report;
        std::string kind, message;
        // Only Tally's failures and the run's own refusals of one company keep it; anything
        // else (the sink, a cancellation) leaves the run at once.
        try {
            report = export_company(settings, sink, log, company, from_date, last, clock);
        } catch (const TallyError& e) {
            kind = e.kind(), message = e.what();
        } catch (const SyncError& e) {
            kind = e.kind(), message = e.what();
        }
        if (!report) {
            log.error("%s: %s: %s; keeping its data of the last successful run", shown.c_str(), kind.c_str(),
                      message.c_str());
            std::int64_t n = sink.keep_company(company);
            result.lines.push_back(shown + ": NOT EXPORTED (" + kind + ": " + message + "); kept its " +
                                   std::to_string(n) + " vouchers of the last successful run");
            result.kept.push_back(company);
            result.ok = false;
            continue;
        }
        sink.commit_company(company);
        for (const auto& line : report->lines) result.lines.push_back(shown + ": " + line);
        result.ok = result.ok && report->passed;
    }
    if (result.kept.size() == companies.size()) throw NothingExported("no company could be exported; nothing swapped in");

    if (!only.empty()) {
        for (const std::string& company : sink.loaded_companies()) {
            if (listed(companies, company)) continue;
            std::int64_t n = sink.keep_company(company);
            result.lines.push_back(shown_value(company) + ": not in this run, kept its " + std::to_string(n) +
                                   " vouchers of the last run");
        }
    }
    sink.check_report(result.lines, result.ok, log);
    sink.finish();
    return result;
}

}  // namespace orvane
