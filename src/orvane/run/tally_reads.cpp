// What the export run reads from Tally besides the vouchers: the companies Tally has open,
// a company's last date with data and its master tables.
#include "orvane/run/tally_reads.h"

#include <algorithm>

#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/source.h"
#include "orvane/extract/vouchers.h"
#include "orvane/tally/client.h"

namespace orvane {

Rows& MasterRows::rows(std::string_view table_name) {
    for (std::size_t i = 0; i < MASTER_TABLES.size(); ++i) {
        if (MASTER_TABLES[i] == table_name) return tables[i];
    }
    // Table names are matched at run time, so a misspelt one compiles and ends here.
    throw std::out_of_range("not a master table: " + std::string(table_name));
}

const Rows& MasterRows::rows(std::string_view table_name) const {
    // Shedding const lets both overloads share one lookup; this holds only while the other one
    // searches without changing anything.
    return const_cast<MasterRows*>(this)->rows(table_name);
}

std::optional<Date> books_end(Tally& tally, const std::string& company) {
    try {
        Element root = tally.collection("Company", std::string(extract::COMPANY_END_FETCH), std::nullopt, std::nullopt);
        // Only a TallyError becomes "no date"; an exception of another type from the request or
        // the conversion reaches the caller.
        return extract::company_end(root, company);
    } catch (const TallyError&) {
        return std::nullopt;  // the export then runs up to its own last date
    }
}

MasterRows fetch_masters(Tally& tally, const std::string& company, Date books_from, Date to_date,
                         extract::Unread& unread) {
    MasterRows out;
    // Reads a whole collection into memory as one tree, for the object types that are not streamed
    // below. The dates are the same for every master request.
    auto whole = [&](const char* object_type) {
        return tally.collection(object_type, std::string(extract::master_fetch(object_type)), books_from, to_date);
    };

    // Groups come first because the ledgers below are worked out with group_rows.info. Only the
    // rows are moved out, so info is still intact there.
    extract::GroupRows group_rows = extract::groups(whole("Group"), company, &unread);
    out.rows("groups") = std::move(group_rows.rows);
    {
        // The block ends the stream, and the source built on it, before the next request goes to
        // Tally.
        ElementStream stream = tally.stream("Ledger", std::string(extract::master_fetch("Ledger")), "LEDGER", books_from, to_date);
        auto source = extract::source_of(stream);
        // One pass over the stream fills two tables, the ledgers and their opening bills, so Tally
        // is asked once for both.
        extract::LedgerRows ledger_rows = ledgers(source, company, group_rows.info, &unread);
        out.rows("ledgers") = std::move(ledger_rows.ledgers);
        out.rows("ledger_opening_bills") = std::move(ledger_rows.opening_bills);
    }
    {
        ElementStream stream =
            tally.stream("StockItem", std::string(extract::master_fetch("StockItem")), "STOCKITEM", books_from, to_date);
        auto source = extract::source_of(stream);
        // As with the ledgers, the items and their opening batches come from a single pass.
        extract::StockItemRows item_rows = stock_items(source, company, &unread);
        out.rows("stock_items") = std::move(item_rows.items);
        out.rows("stock_item_opening_batches") = std::move(item_rows.opening_batches);
    }
    out.rows("voucher_types") = extract::voucher_types(whole("VoucherType"), company, &unread);
    out.rows("cost_centres") = extract::cost_centres(whole("CostCentre"), company, &unread);
    out.rows("godowns") = extract::godowns(whole("Godown"), company, &unread);
    out.rows("units") = extract::units(whole("Unit"), company, &unread);
    out.rows("stock_groups") = extract::stock_groups(whole("StockGroup"), company, &unread);
    out.rows("stock_categories") = extract::stock_categories(whole("StockCategory"), company, &unread);
    return out;
}

std::vector<std::string> open_companies(const std::string& url, int timeout, Clock& clock, int attempts,
                                        const std::function<void(const TallyRetry&)>& on_retry) {
    // No company is named, as the request is about Tally itself. The attempts and the retry
    // callback must be set before the request below to have an effect on it.
    Tally tally(url, "", timeout, clock);
    tally.set_attempts(attempts);
    if (on_retry) tally.on_retry(on_retry);
    Element root = tally.collection("Company", "Name", std::nullopt, std::nullopt);
    std::vector<std::string> names;
    for (const extract::Named& company : extract::named(root, "COMPANY")) {
        // The first of equal names keeps its place: A, B, A gives A, B. The search is linear,
        // which suits a short list.
        if (std::find(names.begin(), names.end(), company.name) == names.end()) names.push_back(company.name);
    }
    return names;
}

}  // namespace orvane
