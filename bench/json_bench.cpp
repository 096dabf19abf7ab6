// json_lines over a batch of 20,000 voucher_ledger_entries rows, the size of one ClickHouse
// insert chunk: MB/s of JSON text produced.
#include <cstdio>
#include <string>

#include "bench.h"
#include "orvane/json/writer.h"

namespace {

using namespace orvane;

// Rows shaped like a trading company's books: a handful of ledgers, vouchers of two to five
// lines, amounts from a few rupees to a few lakh with paise, occasional non-ASCII names.
Rows ledger_entries(std::size_t count) {
    const char* ledgers[] = {"Cash", "HDFC Bank A/c", "Sales @ 18%", "Output CGST 9%", "Output SGST 9%",
                             "Sharma & Sons (\xE2\x82\xB9 Party)", "Freight Inward", "Round Off",
                             "Purchase @ 12%", "Input IGST 12%"};
    const char* types[] = {"Sales", "Purchase", "Receipt", "Payment", "Journal"};
    Rows rows;
    rows.reserve(count);
    std::uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return seed >> 33;
    };
    std::size_t voucher = 0;
    while (rows.size() < count) {
        ++voucher;
        char guid[64];
        std::snprintf(guid, sizeof guid, "3f2a9c1e-77b4-4d21-9a0e-5c6d%08zx-%05zu", voucher, voucher % 90000);
        Date date = Date{2024, 4, 1}.plus_days(static_cast<std::int64_t>(voucher % 365));
        const char* type = types[voucher % 5];
        std::size_t lines = 2 + next() % 4;
        for (std::size_t line = 1; line <= lines && rows.size() < count; ++line) {
            auto paise = static_cast<Decimal::Mantissa>(next() % 50000000);
            Decimal amount = Decimal::from_units(line == 1 ? -paise : paise, 2);
            rows.push_back(Row{std::string("Acme Traders Private Limited"), std::string(guid), date,
                               std::string(type), std::string(type), static_cast<std::int64_t>(line),
                               std::string(ledgers[next() % 10]), amount, std::int64_t{line == 1 ? 1 : 0}});
        }
    }
    return rows;
}

}  // namespace

int main() {
    const Table& t = table("voucher_ledger_entries");
    Rows rows = ledger_entries(20000);
    for (const Row& row : rows) check_row(t, row);
    orvane::bench::run("json_lines voucher_ledger_entries 20000 rows", [&] {
        std::string text = json_lines(t, rows);
        orvane::bench::keep(text);
        return text.size();
    });
    return 0;
}
