// The report views of sql/02_reports.sql on a real ClickHouse engine (chDB behind the front),
// created by the full-reload sink after its swap.
//
// Two kinds of books meet them. Small hand-made companies whose every figure is worked out
// by hand below, each view's answer compared with those figures. And tally-sim's books over
// two financial years, loaded by the export run, where each report must agree with what
// Tally itself says: the ledgers' closing balances, the Profit & Loss A/c, the tax ledgers,
// the debtors' balances and the month-end closing stock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/run/export_run.h"
#include "orvane/run/status.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/clickhouse/clickhouse.h"
#include "orvane/sinks/clickhouse/clickhouse_sink.h"
#include "orvane/tables/catalogue.h"
#include "support/ch_front.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/sink_rows.h"
#include "tally_sim/simulator.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Values = std::vector<std::pair<std::string, std::string>>;

// The sixteen statements of the reports file, one per view.
const std::vector<std::string> VIEWS = {
    "balance_sheet",  "day_book",          "gst_summary",         "ledger_statement",     "payables",
    "profit_and_loss", "purchase_register", "receivables",         "report_ledger_openings", "report_ledgers",
    "report_outstanding", "report_stock_values", "report_voucher_taxes", "sales_register", "stock_summary",
    "trial_balance",
};

// The ground both kinds of books share: a ClickHouse front with a database named books, a fixed
// clock, and a log whose records the tests read back. HandBooks and SimBooks add their own load()
// on top of it and then ask the views through q(). The install folder set here is a setting
// outside the fixture, so it has to be put back after each test.
class ReportsTest : public ::testing::Test {
protected:
    // The install folder is where the SQL files are taken from, here the build tree, whose sql
    // folder also feeds use_reports() and reports_file(). The database has to exist before the
    // first load or q(), since both name it as their database.
    void SetUp() override {
        set_install_folder(fs::path(ORVANE_BINARY_DIR));
        front_.query("CREATE DATABASE books");
    }
    // Clearing the install folder keeps a copy made by use_reports() from reaching the next test
    // in the same process. The copy lies beside the front's data, not inside it, so it is removed
    // here by the same path. The error code overload keeps a failed removal from throwing out of
    // the teardown.
    void TearDown() override {
        set_install_folder(std::nullopt);
        std::error_code ec;
        fs::remove_all(front_.data().string() + "-install", ec);
    }

    // Names in the SQL can stay unqualified because books is the database of the query. The answer
    // is the raw text of the result, a line per row with tabs between columns, and an empty string
    // when there are no rows.
    std::string q(const std::string& sql) { return front_.query(sql, "books"); }

    // The hand-made books are written to the sink without any Tally, so they leave the URL out;
    // SimBooks passes the simulator's. The two companies named here are those of two_years(),
    // while HandBooks::load() gives its own company names straight to the sink. The chunk size
    // also matters to AKeptCompanyKeepsItsReports, which counts voucher requests by the month.
    Settings settings(const std::string& tally_url = "") {
        // A month of vouchers per request: these tests are about the figures, not the chunks.
        return settings::make({.tally_url = tally_url, .companies = std::vector<std::string>{ACME, RAVI},
                               .chunk_days = 31, .clickhouse_url = front_.url(), .clickhouse_user = "default",
                               .clickhouse_password = front_.options().password, .clickhouse_database = "books"});
    }

    // Sorted by name, so the answer can be compared with lines(VIEWS) as one text. VIEWS must
    // therefore stay in byte order: report_ledger_openings comes before report_ledgers because the
    // underscore sorts before the letter s.
    std::string views() {
        return q("SELECT name FROM system.tables WHERE database = 'books' AND engine = 'View' ORDER BY name");
    }
    // Gives the text a one-column query gives for these rows, with a newline after each name, the
    // last one too. An empty list gives an empty string, as a query without rows does.
    static std::string lines(const std::vector<std::string>& names) {
        std::string out;
        for (const auto& n : names) out += n + "\n";
        return out;
    }
    // Reads the whole log since the fixture was made, and nothing clears it between loads. A test
    // that loads twice has to compare counts, or the warnings of its first load would be taken for
    // those of the second.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : memory_.records())
            if (r.level == LogLevel::warning) out.push_back(r.message);
        return out;
    }

    // Points the install folder at a copy whose reports file is `reports` (none: no file).
    void use_reports(const std::optional<std::string>& reports) {
        // The name must match the one TearDown() removes.
        fs::path folder = front_.data().string() + "-install";
        fs::create_directories(folder / "sql");
        // The schema is copied unchanged because the load takes its tables from the same install
        // folder as the reports. A test may call this twice, and without overwrite_existing the
        // second copy would throw.
        fs::copy_file(fs::path(ORVANE_BINARY_DIR) / "sql" / "01_schema.sql", folder / "sql" / "01_schema.sql",
                      fs::copy_options::overwrite_existing);
        // Removed first so that a call without text leaves no reports file even when an earlier
        // call wrote one. Removing a file that is not there is no error.
        fs::remove(folder / "sql" / "02_reports.sql");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before the install folder points at it.
        if (reports) std::ofstream(folder / "sql" / "02_reports.sql") << *reports;
        set_install_folder(folder);
    }
    // The real reports file as text, so that a test can append a statement to it or put it back
    // unchanged. A file that cannot be opened gives an empty text here, not an error.
    static std::string reports_file() {
        std::ifstream in(fs::path(ORVANE_BINARY_DIR) / "sql" / "02_reports.sql");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static inline const std::string ACME = "Acme Traders";
    // The apostrophe is useful in a test of SQL: it has to be escaped in a literal, and ClickHouse
    // escapes it again in tab-separated answers. That is why queries and expected texts below
    // spell the name with a backslash.
    static inline const std::string RAVI = "Ravi's Stores";

    testing::ChFront front_;
    // Two days after 31 March 2026, the last day the tests load, so that no load reaches past
    // today.
    testing::FakeClock clock_{DateTime{Date{2026, 4, 2}, 9, 0, 0}};
    // Declared before memory_, which is built on it. Members are built in this order and destroyed
    // in the reverse one, so the log outlives what listens to it.
    Log log_;
    testing::MemoryLog memory_{log_};
};

// ---------------------------------------------------------------------------
// Hand-made books
//
// Hand Traders keeps its books from 1 April 2024; the load covers them to 30 April 2025, so
// that a financial year ends inside it. Opening: Bank 10000.00, Asha Stores 3000.00 (one
// opening bill OB/1 of 10 March 2024, 30 days' credit), Stock 2000.00 (20 Widgets at 100.00
// in the Main godown), Capital -15000.00.
//   2024-04-05 SI/1  sale to Asha: 10 Widgets at 150.00 = 1500.00, CGST and SGST 9% 135.00
//                    each, 1770.00 to her new bill SI/1
//   2024-04-10 purchase from Kiran Supplies (bill PB/7): 30 Gadgets at 100.00 = 3000.00,
//                    IGST 12% 360.00, 3360.00 to his new bill PB/7
//   2024-04-12 CN/1  Asha returns 2 Widgets: 300.00, CGST and SGST 27.00 each, 354.00 off SI/1
//   2024-04-20       payment of 2000.00 to Kiran against PB/7
//   2024-04-25       stock journal: 5 Gadgets from Main to Annex at 100.00
//   2024-04-28       rent 500.00 from the bank
//   2024-04-29 SI/3  a sale, cancelled (Tally keeps it without lines)
//   2024-04-30       receipt of 1000.00 from Asha against OB/1
//   2025-04-15 SI/2  sale to Asha: 4 Gadgets at 200.00 = 800.00 at 12% (CGST and SGST 48.00
//                    each) and a Widget at 150.00 at 18% (13.50 each): 950.00, tax 61.50
//                    each, 1073.00 to her new bill SI/2
//   2025-04-20       receipt of 100.00 from Asha on account
// Tally values the stock at 100.00 a unit: at every month end of the first year 12 Widgets
// (1200.00) and 30 Gadgets (3000.00), 4200.00 in all; at 30 April 2025 11 Widgets (1100.00)
// and 26 Gadgets (2600.00), 3700.00.
//
// Loose Ends has no Stock-in-Hand ledger, and its opening balances miss zero by 100.00 (Cash
// 1000.00, Capital -900.00); its opening stock is 10 Bolts at 5.00, and it buys 10 more for
// cash on 15 April 2024 (50.00), so its stock is worth 100.00 from April on.
const std::string HAND = "Hand Traders";
// Its figures still add up once the gap is shown. At 1 April 2025 the openings are -900 for
// Capital, 950 for Cash, 50 for stock (its rise from 50.00 to 100.00) and -100 for the difference:
// zero. The balance sheet shows the stock at its full 100.00, so there the difference is 150.00,
// and both sides come to 1050.00.
const std::string LOOSE = "Loose Ends";

// Builds the rows of both companies by table name, in the order they are added. Small helpers
// below fill one kind of row each, and the later ones look up the voucher a row belongs to, so
// that date, type and company are typed once. The views' expected answers are worked out from
// these figures: a changed amount here has to be followed through the ledgers' closings, the
// bills, the stock and the expected texts.
std::map<std::string, Rows, std::less<>> hand_books() {
    std::map<std::string, Rows, std::less<>> rows;
    // The rows of the two companies are mixed in the same list per table; HandBooks::load()
    // separates them again by their first column.
    auto add = [&](const char* table, const std::string& company, Values values) {
        rows[table].push_back(testing::table_row(table, company, values));
    };
    // The last day, 30 April 2025, is also the day of the ledgers' closing balances, the items'
    // closing quantities and the last closing stock rows below. The four have to move together.
    for (const auto& [company, to] : {std::pair{HAND, "2025-04-30"}, std::pair{LOOSE, "2025-04-30"}}) {
        add("companies", company, {{"guid", company + " guid"}, {"books_from", "2024-04-01"},
                                   {"synced_from", "2024-04-01"}, {"synced_to", to},
                                   {"synced_at", "2025-05-01 10:00:00"}});
    }
    // The two flags place a group in the profit and loss account. A revenue group that affects
    // gross profit, such as Sales Accounts, belongs to the Trading Account; Indirect Expenses has
    // the first flag without the second and so comes after it. In April 2024 that is the step from
    // a gross profit of 400 to a net result of -100, the rent of 500 between them.
    auto group = [&](const std::string& company, const char* name, const char* parent, const char* primary,
                     const char* nature, const char* revenue, const char* gross) {
        add("groups", company, {{"name", name}, {"parent", parent}, {"primary_group", primary}, {"nature", nature},
                                {"is_revenue", revenue}, {"affects_gross_profit", gross}});
    };
    // The groups both companies have. Loose Ends gets just one more, for its cash, and no
    // Stock-in-Hand group, so the views have to supply its stock line themselves, marked as no
    // ledger.
    for (const auto& c : {HAND, LOOSE}) {
        group(c, "Capital Account", "Primary", "Capital Account", "Liabilities", "0", "0");
        group(c, "Current Assets", "Primary", "Current Assets", "Assets", "0", "0");
        group(c, "Purchase Accounts", "Primary", "Purchase Accounts", "Expenses", "1", "1");
    }
    group(LOOSE, "Cash-in-Hand", "Current Assets", "Current Assets", "Assets", "0", "0");
    group(HAND, "Current Liabilities", "Primary", "Current Liabilities", "Liabilities", "0", "0");
    group(HAND, "Sundry Debtors", "Current Assets", "Current Assets", "Assets", "0", "0");
    // Asha Stores sits one level below Sundry Debtors. A receivables view that looked for ledgers
    // directly under Sundry Debtors would lose her; the expected answer also names this group as
    // hers.
    group(HAND, "Debtors - Local", "Sundry Debtors", "Current Assets", "Assets", "0", "0");
    group(HAND, "Sundry Creditors", "Current Liabilities", "Current Liabilities", "Liabilities", "0", "0");
    group(HAND, "Bank Accounts", "Current Assets", "Current Assets", "Assets", "0", "0");
    group(HAND, "Stock-in-Hand", "Current Assets", "Current Assets", "Assets", "0", "0");
    group(HAND, "Duties & Taxes", "Current Liabilities", "Current Liabilities", "Liabilities", "0", "0");
    group(HAND, "Sales Accounts", "Primary", "Sales Accounts", "Income", "1", "1");
    group(HAND, "Indirect Expenses", "Primary", "Indirect Expenses", "Expenses", "1", "0");

    // Ledgers with Tally's closing balances on 30 April 2025.
    auto master = [&](const std::string& company, const char* name, const char* parent, const char* primary,
                      const char* nature, const char* revenue, const char* opening, const char* closing,
                      Values more = {}) {
        // Balances follow one sign throughout: debit is positive, credit negative. The text values
        // are turned into column types by table_row().
        Values v = {{"name", name},       {"parent", parent},           {"primary_group", primary},
                    {"nature", nature},   {"is_revenue", revenue},      {"opening_balance", opening},
                    {"closing_balance", closing}};
        // Extra columns for the two parties: bill-wise accounting, tax number and state. The
        // registers take the last two from here when the voucher does not carry them, as for the
        // sales, whose place of supply is left empty.
        v.insert(v.end(), more.begin(), more.end());
        add("ledgers", company, v);
    };
    // The closing is the profit of both years as a credit. Sales of 2150 less purchases of 3000
    // and rent of 500 give -1350, and the stock's rise from 2000 to 3700 adds 1700, which leaves
    // 350. The closings of the other eleven ledgers add up to zero without it.
    master(HAND, "Profit & Loss A/c", "Primary", "Primary", "", "0", "0", "-350");
    master(HAND, "Capital", "Capital Account", "Capital Account", "Liabilities", "0", "-15000", "-15000");
    // 10000 less 2000 paid to the supplier and 500 of rent, plus receipts of 1000 and 100, is
    // 8600.
    master(HAND, "Bank", "Bank Accounts", "Current Assets", "Assets", "0", "10000", "8600");
    master(HAND, "Asha Stores", "Debtors - Local", "Current Assets", "Assets", "0", "3000", "4389",
           {{"is_bill_wise", "1"}, {"gstin", "29ABCDE1234F1Z5"}, {"state", "Karnataka"}});
    master(HAND, "Kiran Supplies", "Sundry Creditors", "Current Liabilities", "Liabilities", "0", "0", "-1360",
           {{"is_bill_wise", "1"}, {"gstin", "27PQRST6789K1Z2"}, {"state", "Maharashtra"}});
    // The closing equals the opening because no voucher posts to this ledger. The value of the
    // stock later on comes from the monthly closing rows, which is how the second year's trial
    // balance can open it at 4200.
    master(HAND, "Stock", "Stock-in-Hand", "Current Assets", "Assets", "0", "2000", "2000");
    master(HAND, "Sales", "Sales Accounts", "Sales Accounts", "Income", "1", "0", "-2150");
    master(HAND, "Purchases", "Purchase Accounts", "Purchase Accounts", "Expenses", "1", "0", "3000");
    master(HAND, "Rent", "Indirect Expenses", "Indirect Expenses", "Expenses", "1", "0", "500");
    // Credits of 135 and 61.50, less the 27 of the credit note, make 169.50. Output SGST has the
    // same lines and so the same closing.
    master(HAND, "Output CGST", "Duties & Taxes", "Current Liabilities", "Liabilities", "0", "0", "-169.50");
    master(HAND, "Output SGST", "Duties & Taxes", "Current Liabilities", "Liabilities", "0", "0", "-169.50");
    master(HAND, "Input IGST", "Duties & Taxes", "Current Liabilities", "Liabilities", "0", "0", "360");
    // No profit and no loss: the purchase of 50 is matched by stock that rises by 50.
    master(LOOSE, "Profit & Loss A/c", "Primary", "Primary", "", "0", "0", "0");
    master(LOOSE, "Cash", "Cash-in-Hand", "Current Assets", "Assets", "0", "1000", "950");
    master(LOOSE, "Capital", "Capital Account", "Capital Account", "Liabilities", "0", "-900", "-900");
    master(LOOSE, "Purchases", "Purchase Accounts", "Purchase Accounts", "Expenses", "1", "0", "50");
    // Thirty days from 10 March 2024 make the bill due on 9 April. On 15 April it is 36 days old
    // and 6 days overdue, and it falls in the 31-60 bucket, so buckets go by age and not by days
    // overdue. The bills of the vouchers have no credit period and are due on their own date.
    add("ledger_opening_bills", HAND, {{"ledger", "Asha Stores"}, {"bill_name", "OB/1"}, {"bill_date", "2024-03-10"},
                                       {"opening_balance", "3000"}, {"credit_period", "30 Days"}});

    add("godowns", HAND, {{"name", "Main"}});
    add("godowns", HAND, {{"name", "Annex"}});
    // Closing quantity: 20 opening, less 10 sold, plus 2 returned, less 1 sold in the second year,
    // is 11. Gadgets start from nothing: 30 bought less 4 sold is 26, and the move between godowns
    // changes neither figure.
    add("stock_items", HAND, {{"name", "Widget"}, {"parent", "Goods"}, {"base_unit", "Nos"}, {"opening_quantity", "20"},
                              {"opening_rate", "100"}, {"opening_value", "2000"}, {"closing_quantity", "11"},
                              {"closing_rate", "100"}, {"closing_value", "1100"}});
    add("stock_items", HAND, {{"name", "Gadget"}, {"parent", "Goods"}, {"base_unit", "Nos"}, {"closing_quantity", "26"},
                              {"closing_rate", "100"}, {"closing_value", "2600"}});
    // No opening batch is given for the Bolts, so nothing says where the first ten lie. The stock
    // summary has to show them on an empty godown instead of dropping them.
    add("stock_items", LOOSE, {{"name", "Bolt"}, {"parent", "Hardware"}, {"base_unit", "Nos"}, {"opening_quantity", "10"},
                               {"opening_rate", "5"}, {"opening_value", "50"}, {"closing_quantity", "20"},
                               {"closing_rate", "5"}, {"closing_value", "100"}});
    add("stock_item_opening_batches", HAND, {{"stock_item", "Widget"}, {"godown", "Main"}, {"opening_quantity", "20"},
                                             {"opening_rate", "100"}, {"opening_value", "2000"}});

    // Filled by position in the list below, so the order of the fields matters. The flag comes
    // last and has a default, which lets the vouchers that are not cancelled leave it out.
    struct Voucher {
        std::string company, guid, date, type, number, reference, party, place, narration, amount;
        bool cancelled = false;
    };
    // The amount is the voucher's total without a sign, so the return of CN/1 is 354 here and
    // turns negative in the sales register. The cancelled SI/3 stands at its place by date,
    // because the day book is read by date and then master id.
    const std::vector<Voucher> vouchers = {
        {HAND, "v1", "2024-04-05", "Sales", "SI/1", "", "Asha Stores", "", "Sold widgets", "1770"},
        {HAND, "v2", "2024-04-10", "Purchase", "1", "PB/7", "Kiran Supplies", "Maharashtra", "Bought gadgets", "3360"},
        {HAND, "v3", "2024-04-12", "Credit Note", "CN/1", "", "Asha Stores", "", "Widgets returned", "354"},
        {HAND, "v4", "2024-04-20", "Payment", "1", "", "Kiran Supplies", "", "Part payment", "2000"},
        {HAND, "v5", "2024-04-25", "Stock Journal", "1", "", "", "", "Gadgets to the annex", "0"},
        {HAND, "v6", "2024-04-28", "Payment", "2", "", "Bank", "", "April rent", "500"},
        {HAND, "v10", "2024-04-29", "Sales", "SI/3", "", "Asha Stores", "", "Cancelled", "0", true},
        {HAND, "v7", "2024-04-30", "Receipt", "1", "", "Asha Stores", "", "Against the opening bill", "1000"},
        {HAND, "v8", "2025-04-15", "Sales", "SI/2", "", "Asha Stores", "", "Gadgets and a widget", "1073"},
        {HAND, "v9", "2025-04-20", "Receipt", "2", "", "Asha Stores", "", "On account", "100"},
        {LOOSE, "l1", "2024-04-15", "Purchase", "1", "", "Cash", "", "Bolts", "50"},
    };
    // Holds pointers into the list above, which is constant and lives as long as the helpers that
    // use them. Copying the list or letting it grow would leave them dangling.
    std::map<std::string, const Voucher*> by_guid;
    int master_id = 0;
    // Master ids are counted over both companies in list order. A sale counts as an invoice by its
    // number's prefix, the cancelled SI/3 included; the credit note and the purchases do not.
    for (const auto& v : vouchers) {
        by_guid[v.guid] = &v;
        add("vouchers", v.company, {{"guid", v.guid}, {"master_id", std::to_string(++master_id)}, {"date", v.date},
                                    {"voucher_type", v.type}, {"base_voucher_type", v.type},
                                    {"voucher_number", v.number}, {"reference", v.reference},
                                    {"party_ledger", v.party}, {"place_of_supply", v.place},
                                    {"narration", v.narration}, {"is_invoice", v.number.starts_with("SI") ? "1" : "0"},
                                    {"is_cancelled", v.cancelled ? "1" : "0"}, {"amount", v.amount}});
    }
    // Puts the columns that a child row repeats from its voucher in front of the row's own and
    // returns the company beside them. A guid that is not in the list throws here, so a typing
    // error cannot make a line without a voucher.
    auto head = [&](const std::string& guid, Values v) {
        const Voucher& h = *by_guid.at(guid);
        v.insert(v.begin(), {{"voucher_guid", guid}, {"date", h.date}, {"voucher_type", h.type},
                             {"base_voucher_type", h.type}});
        return std::pair{h.company, v};
    };
    // Line numbers are given by hand because the bill allocations refer to them. The party flag is
    // set on the customer's or supplier's line alone, and a voucher paid in cash, such as l1, has
    // no such line.
    auto line = [&](const std::string& guid, int no, const char* ledger, const char* amount, bool party = false) {
        auto [company, v] = head(guid, {{"line_no", std::to_string(no)}, {"ledger", ledger}, {"amount", amount},
                                        {"is_party_ledger", party ? "1" : "0"}});
        add("voucher_ledger_entries", company, v);
    };
    // The lines of a voucher add up to zero: 1770 - 1500 - 135 - 135 here, -3360 + 3000 + 360 for
    // the next. The trial balance can come to zero in the end only because of this. The stock
    // journal v5 and the cancelled v10 get no lines.
    line("v1", 1, "Asha Stores", "1770", true);
    line("v1", 2, "Sales", "-1500");
    line("v1", 3, "Output CGST", "-135");
    line("v1", 4, "Output SGST", "-135");
    line("v2", 1, "Kiran Supplies", "-3360", true);
    line("v2", 2, "Purchases", "3000");
    line("v2", 3, "Input IGST", "360");
    // A return has the signs of a sale reversed, which is what makes its taxable value and tax
    // negative in the sales register and takes them off the outward supplies: 1500 - 300 leaves
    // 1200 at 18% in the first year.
    line("v3", 1, "Asha Stores", "-354", true);
    line("v3", 2, "Sales", "300");
    line("v3", 3, "Output CGST", "27");
    line("v3", 4, "Output SGST", "27");
    line("v4", 1, "Kiran Supplies", "2000", true);
    line("v4", 2, "Bank", "-2000");
    line("v6", 1, "Rent", "500");
    line("v6", 2, "Bank", "-500");
    line("v7", 1, "Bank", "1000");
    line("v7", 2, "Asha Stores", "-1000", true);
    // One sales line and one line for each tax cover goods at two rates. The GST summary therefore
    // cannot read the split from the ledgers: it has to share 61.50 over the items, 48.00 to
    // 800.00 at 12% and 13.50 to 150.00 at 18%.
    line("v8", 1, "Asha Stores", "1073", true);
    line("v8", 2, "Sales", "-950");
    line("v8", 3, "Output CGST", "-61.50");
    line("v8", 4, "Output SGST", "-61.50");
    line("v9", 1, "Bank", "100");
    line("v9", 2, "Asha Stores", "-100", true);
    line("l1", 1, "Purchases", "50");
    line("l1", 2, "Cash", "-50");
    // A new reference opens a bill, one against a reference takes from it, and an amount on
    // account has no bill name. The line number is that of the party's ledger line, which is 2 in
    // the two receipts, where the bank comes first.
    auto bill = [&](const std::string& guid, int no, const char* ledger, const char* name, const char* type,
                    const char* amount) {
        auto [company, v] = head(guid, {{"line_no", std::to_string(no)}, {"ledger", ledger}, {"bill_name", name},
                                        {"bill_type", type}, {"amount", amount}});
        add("voucher_bill_allocations", company, v);
    };
    // The bills of a party make up its balance. For Asha Stores on 30 April 2025 that is 2000 left
    // of OB/1, 1770 - 354 = 1416 of SI/1, 1073 of SI/2 and -100 on account: 4389, her closing. For
    // Kiran Supplies 3360 - 2000 leaves 1360, a credit here and positive in the payables view.
    bill("v1", 1, "Asha Stores", "SI/1", "New Ref", "1770");
    bill("v2", 1, "Kiran Supplies", "PB/7", "New Ref", "-3360");
    bill("v3", 1, "Asha Stores", "SI/1", "Agst Ref", "-354");
    bill("v4", 1, "Kiran Supplies", "PB/7", "Agst Ref", "2000");
    bill("v7", 2, "Asha Stores", "OB/1", "Agst Ref", "-1000");
    bill("v8", 1, "Asha Stores", "SI/2", "New Ref", "1073");
    bill("v9", 2, "Asha Stores", "", "On Account", "-100");
    // Writes an inventory entry and one batch allocation with the same line number, so the
    // quantity in the godowns cannot drift from that of the item. Goods coming in are positive,
    // goods going out negative, and the amount has the sign of the ledger line it belongs to.
    auto item = [&](const std::string& guid, int no, const char* stock_item, const char* ledger, const char* quantity,
                    const char* rate, const char* amount, const char* gst, const char* godown,
                    const char* destination = "") {
        auto [company, v] = head(guid, {{"line_no", std::to_string(no)}, {"stock_item", stock_item}, {"ledger", ledger},
                                        {"quantity", quantity}, {"billed_quantity", quantity}, {"unit", "Nos"},
                                        {"rate", rate}, {"amount", amount}, {"gst_rate", gst}});
        add("voucher_inventory_entries", company, v);
        auto [c2, b] = head(guid, {{"line_no", std::to_string(no)}, {"stock_item", stock_item}, {"godown", godown},
                                   {"destination_godown", destination}, {"quantity", quantity}, {"amount", amount}});
        add("voucher_batch_allocations", c2, b);
    };
    item("v1", 1, "Widget", "Sales", "-10", "150", "-1500", "18", "Main");
    item("v2", 1, "Gadget", "Purchases", "30", "100", "3000", "12", "Main");
    item("v3", 1, "Widget", "Sales", "2", "150", "300", "18", "Main");
    // A transfer is two lines that cancel out: 5 into Annex and 5 out of Main, the second naming
    // Annex as its destination. The arrival is already the first line; counting the destination as
    // well would put 10 in Annex instead of 5. Neither line has a ledger, so the accounts do not
    // move.
    item("v5", 1, "Gadget", "", "5", "100", "500", "0", "Annex");
    item("v5", 2, "Gadget", "", "-5", "100", "-500", "0", "Main", "Annex");
    // Four of the five Gadgets in Annex are sold, which leaves 1 there and 25 in Main at the end.
    // The two items of this voucher add up to its sales line, -800 - 150 = -950.
    item("v8", 1, "Gadget", "Sales", "-4", "200", "-800", "12", "Annex");
    item("v8", 2, "Widget", "Sales", "-1", "150", "-150", "18", "Main");
    // Without a godown, like the opening ten, so the view's row for the empty godown holds 20
    // Bolts worth 100.00.
    item("l1", 1, "Bolt", "Purchases", "10", "5", "50", "18", "");

    // Tally's closing stock at each month end of the first year, then at 30 April 2025.
    auto closing = [&](const std::string& company, const std::string& as_of, const char* from, const char* stock_item,
                       const char* quantity, const char* rate, const char* value) {
        // The start of valuation is the first day of the financial year the closing falls in, so
        // it changes to 1 April 2025 for the last rows.
        add("stock_item_monthly_closing", company, {{"as_of", as_of}, {"valued_from", from}, {"stock_item", stock_item},
                                                    {"closing_quantity", quantity}, {"closing_rate", rate},
                                                    {"closing_value", value}});
    };
    // A day past a month end is the first of the next month, whose end is the next step: 30 April,
    // 1 May, 31 May. That makes twelve month ends up to 31 March 2025. The figures repeat because
    // no stock moves after April in that year: Widgets 20 - 10 + 2 = 12, Gadgets 30, Bolts 20.
    for (Date end{2024, 4, 30}; end <= Date{2025, 3, 31}; end = end.plus_days(1).month_end()) {
        closing(HAND, end.iso(), "2024-04-01", "Widget", "12", "100", "1200");
        closing(HAND, end.iso(), "2024-04-01", "Gadget", "30", "100", "3000");
        closing(LOOSE, end.iso(), "2024-04-01", "Bolt", "20", "5", "100");
    }
    // The load ends in the first month of the new year, so this year has one closing. Against 4200
    // at the year end the stock has fallen by 500, which with sales of 950 gives the 450 of the
    // current period.
    closing(HAND, "2025-04-30", "2025-04-01", "Widget", "11", "100", "1100");
    closing(HAND, "2025-04-30", "2025-04-01", "Gadget", "26", "100", "2600");
    closing(LOOSE, "2025-04-30", "2025-04-01", "Bolt", "20", "5", "100");
    return rows;
}

// The hand-made books in the same sink a real run uses, but without Tally or the export run, so a
// wrong figure points to the views or to the rows above.
class HandBooks : public ReportsTest {
protected:
    // A whole direct load of the hand-made companies; `finish` creates the views.
    void load() {
        // The client and the sink are made anew for each call, while the database stays. A second
        // load in one test therefore meets the tables and views of the first, as a later run
        // would.
        ClickHouse ch(settings(), log_, clock_);
        ClickHouseSink sink(ch, log_);
        sink.begin();
        // Not constant, because the lookup by table name below inserts an empty list for a table
        // the books do not fill. Such a table is then written without rows and not skipped.
        auto books = hand_books();
        for (const auto& company : {HAND, LOOSE}) {
            sink.begin_company(company);
            for (auto t : TABLES) {
                Rows rows;
                // The first column of a row is the company's name, held as a string; reading it as
                // another type would throw. Without this filter the rows of one company would be
                // written while the other is open.
                for (const auto& row : books[std::string(t)])
                    if (std::get<std::string>(row[0]) == company) rows.push_back(row);
                sink.write(t, rows);
            }
            // The sink is driven in the order it expects: open a company, write its tables, commit
            // it, then the next, and finish once after the last.
            sink.commit_company(company);
        }
        sink.finish();
    }
};

// One question to a view and its whole answer. The texts are compared byte for byte, so each query
// with more than one row orders them, and decimals appear without trailing zeros: 61.50 is written
// 61.5.
struct ViewCase {
    const char* name;
    std::string sql;
    std::string expected;  // TabSeparated
};

// Loads once and asks the views afterwards, since none of the queries changes anything. The first
// year's loss is 1200 of sales less 3000 and 500, plus a rise of stock from 2000 to 4200: -100.
// From 1 April 2025 that loss is an opening debit of 100, and income and expenses begin again at
// zero.
TEST_F(HandBooks, EveryViewGivesTheFiguresWorkedOutByHand) {
    load();
    EXPECT_EQ(views(), lines(VIEWS));
    // Opens the WHERE clause, so a case that needs another condition goes on with AND.
    const std::string hand = " WHERE company = 'Hand Traders'";
    // Two cross-checks for whoever edits a figure. Current assets of 12989 are the bank's 8600 and
    // the debtor's 4389, and with stock of 3700 they come to 16689; the liabilities are 450 - 100
    // + 15000 + 1339. In the profit and loss account the range's net of 350 is -100 + 450, but its
    // stock lines are the first opening and the last closing, not sums of months.
    const std::vector<ViewCase> cases = {
        {"trial balance, first year: the year's loss of 100.00 apart on the Profit & Loss A/c",
         "SELECT ledger, kind, period_from, opening, debit, credit, closing, closing_debit, closing_credit, current_period "
         "FROM trial_balance(as_of = '2025-03-31')" + hand + " ORDER BY ledger",
         "Asha Stores\tledger\t2024-04-01\t3000\t1770\t1354\t3416\t3416\t0\t0\n"
         "Bank\tledger\t2024-04-01\t10000\t1000\t2500\t8500\t8500\t0\t0\n"
         "Capital\tledger\t2024-04-01\t-15000\t0\t0\t-15000\t0\t15000\t0\n"
         "Input IGST\tledger\t2024-04-01\t0\t360\t0\t360\t360\t0\t0\n"
         "Kiran Supplies\tledger\t2024-04-01\t0\t2000\t3360\t-1360\t0\t1360\t0\n"
         "Output CGST\tledger\t2024-04-01\t0\t27\t135\t-108\t0\t108\t0\n"
         "Output SGST\tledger\t2024-04-01\t0\t27\t135\t-108\t0\t108\t0\n"
         "Profit & Loss A/c\tprofit and loss\t2024-04-01\t0\t0\t0\t0\t0\t0\t100\n"
         "Purchases\tledger\t2024-04-01\t0\t3000\t0\t3000\t3000\t0\t0\n"
         "Rent\tledger\t2024-04-01\t0\t500\t0\t500\t500\t0\t0\n"
         "Sales\tledger\t2024-04-01\t0\t300\t1500\t-1200\t0\t1200\t0\n"
         "Stock\tstock\t2024-04-01\t2000\t0\t0\t2000\t2000\t0\t0\n"},
        {"trial balance, second year: income and expenses start at zero, the loss is carried, the stock opens at "
         "4200.00",
         "SELECT ledger, period_from, opening, debit, credit, closing, current_period "
         "FROM trial_balance(as_of = '2025-04-30')" + hand + " ORDER BY ledger",
         "Asha Stores\t2025-04-01\t3416\t1073\t100\t4389\t0\n"
         "Bank\t2025-04-01\t8500\t100\t0\t8600\t0\n"
         "Capital\t2025-04-01\t-15000\t0\t0\t-15000\t0\n"
         "Input IGST\t2025-04-01\t360\t0\t0\t360\t0\n"
         "Kiran Supplies\t2025-04-01\t-1360\t0\t0\t-1360\t0\n"
         "Output CGST\t2025-04-01\t-108\t0\t61.5\t-169.5\t0\n"
         "Output SGST\t2025-04-01\t-108\t0\t61.5\t-169.5\t0\n"
         "Profit & Loss A/c\t2025-04-01\t100\t0\t0\t100\t-450\n"
         "Purchases\t2025-04-01\t0\t0\t0\t0\t0\n"
         "Rent\t2025-04-01\t0\t0\t0\t0\t0\n"
         "Sales\t2025-04-01\t0\t0\t950\t-950\t0\n"
         "Stock\t2025-04-01\t4200\t0\t0\t4200\t0\n"},
        {"trial balance without a stock ledger and with openings that miss zero",
         "SELECT ledger, kind, is_ledger, opening FROM report_ledger_openings(day = '2025-04-01') "
         "WHERE company = 'Loose Ends' ORDER BY ledger",
         "Capital\tledger\t1\t-900\n"
         "Cash\tledger\t1\t950\n"
         "Difference in opening balances\tdifference\t0\t-100\n"
         "Profit & Loss A/c\tprofit and loss\t1\t0\n"
         "Purchases\tledger\t1\t0\n"
         "Stock-in-Hand\tstock\t0\t50\n"},
        {"profit and loss, by month and for the range",
         "SELECT scope, month, period_from, period_to, section, line, is_total, amount "
         "FROM profit_and_loss(from = '2024-04-01', to = '2025-04-30')" + hand +
             " AND (scope = 'range' OR month IN ('2024-04-01', '2025-04-01')) ORDER BY scope, month, line_order, line",
         "month\t2024-04-01\t2024-04-01\t2024-04-30\tTrading Account\tOpening Stock\t0\t-2000\n"
         "month\t2024-04-01\t2024-04-01\t2024-04-30\tTrading Account\tPurchase Accounts\t0\t-3000\n"
         "month\t2024-04-01\t2024-04-01\t2024-04-30\tTrading Account\tSales Accounts\t0\t1200\n"
         "month\t2024-04-01\t2024-04-01\t2024-04-30\tTrading Account\tClosing Stock\t0\t4200\n"
         "month\t2024-04-01\t2024-04-01\t2024-04-30\tTrading Account\tGross Profit\t1\t400\n"
         "month\t2024-04-01\t2024-04-01\t2024-04-30\tProfit & Loss A/c\tIndirect Expenses\t0\t-500\n"
         "month\t2024-04-01\t2024-04-01\t2024-04-30\tProfit & Loss A/c\tNet Profit\t1\t-100\n"
         "month\t2025-04-01\t2025-04-01\t2025-04-30\tTrading Account\tOpening Stock\t0\t-4200\n"
         "month\t2025-04-01\t2025-04-01\t2025-04-30\tTrading Account\tPurchase Accounts\t0\t0\n"
         "month\t2025-04-01\t2025-04-01\t2025-04-30\tTrading Account\tSales Accounts\t0\t950\n"
         "month\t2025-04-01\t2025-04-01\t2025-04-30\tTrading Account\tClosing Stock\t0\t3700\n"
         "month\t2025-04-01\t2025-04-01\t2025-04-30\tTrading Account\tGross Profit\t1\t450\n"
         "month\t2025-04-01\t2025-04-01\t2025-04-30\tProfit & Loss A/c\tIndirect Expenses\t0\t0\n"
         "month\t2025-04-01\t2025-04-01\t2025-04-30\tProfit & Loss A/c\tNet Profit\t1\t450\n"
         "range\t2024-04-01\t2024-04-01\t2025-04-30\tTrading Account\tOpening Stock\t0\t-2000\n"
         "range\t2024-04-01\t2024-04-01\t2025-04-30\tTrading Account\tPurchase Accounts\t0\t-3000\n"
         "range\t2024-04-01\t2024-04-01\t2025-04-30\tTrading Account\tSales Accounts\t0\t2150\n"
         "range\t2024-04-01\t2024-04-01\t2025-04-30\tTrading Account\tClosing Stock\t0\t3700\n"
         "range\t2024-04-01\t2024-04-01\t2025-04-30\tTrading Account\tGross Profit\t1\t850\n"
         "range\t2024-04-01\t2024-04-01\t2025-04-30\tProfit & Loss A/c\tIndirect Expenses\t0\t-500\n"
         "range\t2024-04-01\t2024-04-01\t2025-04-30\tProfit & Loss A/c\tNet Profit\t1\t350\n"},
        {"profit and loss: a quiet month opens and closes with the same stock",
         "SELECT line, amount FROM profit_and_loss(from = '2024-05-01', to = '2024-05-31')" + hand +
             " AND scope = 'month' ORDER BY line_order, line",
         "Opening Stock\t-4200\nPurchase Accounts\t0\nSales Accounts\t0\nClosing Stock\t4200\nGross Profit\t0\n"
         "Indirect Expenses\t0\nNet Profit\t0\n"},
        {"balance sheet, second year",
         "SELECT side, primary_group, line, amount FROM balance_sheet(as_of = '2025-04-30')" + hand +
             " ORDER BY side DESC, line_order, line",
         "Liabilities\tProfit & Loss A/c\tCurrent Period\t450\n"
         "Liabilities\tProfit & Loss A/c\tOpening Balance\t-100\n"
         "Liabilities\tCapital Account\tCapital Account\t15000\n"
         "Liabilities\tCurrent Liabilities\tCurrent Liabilities\t1339\n"
         "Assets\tCurrent Assets\tCurrent Assets\t12989\n"
         "Assets\tCurrent Assets\tClosing Stock\t3700\n"},
        {"balance sheet with a difference in opening balances (100.00 of ledgers and 50.00 of stock)",
         "SELECT side, line, amount FROM balance_sheet(as_of = '2025-04-30') WHERE company = 'Loose Ends' "
         "ORDER BY side DESC, line_order, line",
         "Liabilities\tCurrent Period\t0\n"
         "Liabilities\tOpening Balance\t0\n"
         "Liabilities\tCapital Account\t900\n"
         "Liabilities\tDifference in opening balances\t150\n"
         "Assets\tCurrent Assets\t950\n"
         "Assets\tClosing Stock\t100\n"},
        {"ledger statement of a party over the year end",
         "SELECT seq, row_kind, date, voucher_type, voucher_number, particulars, debit, credit, balance "
         "FROM ledger_statement(ledger = 'Asha Stores', from = '2024-04-01', to = '2025-04-30') ORDER BY seq",
         "0\topening\t2024-04-01\t\t\t\t0\t0\t3000\n"
         "1\tline\t2024-04-05\tSales\tSI/1\tSales\t1770\t0\t4770\n"
         "2\tline\t2024-04-12\tCredit Note\tCN/1\tSales\t0\t354\t4416\n"
         "3\tline\t2024-04-30\tReceipt\t1\tBank\t0\t1000\t3416\n"
         "4\tline\t2025-04-15\tSales\tSI/2\tSales\t1073\t0\t4489\n"
         "5\tline\t2025-04-20\tReceipt\t2\tBank\t0\t100\t4389\n"
         "6\tclosing\t2025-04-30\t\t\t\t2843\t1454\t4389\n"},
        {"ledger statement of an income ledger: the lines before `from` in its year open it, a new year opens at zero",
         "SELECT from_day, seq, row_kind, date, debit, credit, balance FROM ("
         "SELECT '2024-04-10' AS from_day, * FROM ledger_statement(ledger = 'Sales', from = '2024-04-10', "
         "to = '2024-04-30') UNION ALL SELECT '2025-04-01', * FROM ledger_statement(ledger = 'Sales', "
         "from = '2025-04-01', to = '2025-04-30')) ORDER BY from_day, seq",
         "2024-04-10\t0\topening\t2024-04-10\t0\t0\t-1500\n"
         "2024-04-10\t1\tline\t2024-04-12\t300\t0\t-1200\n"
         "2024-04-10\t2\tclosing\t2024-04-30\t300\t0\t-1200\n"
         "2025-04-01\t0\topening\t2025-04-01\t0\t0\t0\n"
         "2025-04-01\t1\tline\t2025-04-15\t0\t950\t-950\n"
         "2025-04-01\t2\tclosing\t2025-04-30\t0\t950\t-950\n"},
        {"day book of April 2024, the cancelled sale at 0",
         "SELECT date, voucher_type, voucher_number, party_ledger, amount, is_cancelled "
         "FROM day_book(from = '2024-04-01', to = '2024-04-30')" + hand + " ORDER BY date, master_id",
         "2024-04-05\tSales\tSI/1\tAsha Stores\t1770\t0\n"
         "2024-04-10\tPurchase\t1\tKiran Supplies\t3360\t0\n"
         "2024-04-12\tCredit Note\tCN/1\tAsha Stores\t354\t0\n"
         "2024-04-20\tPayment\t1\tKiran Supplies\t2000\t0\n"
         "2024-04-25\tStock Journal\t1\t\t0\t0\n"
         "2024-04-28\tPayment\t2\tBank\t500\t0\n"
         "2024-04-29\tSales\tSI/3\tAsha Stores\t0\t1\n"
         "2024-04-30\tReceipt\t1\tAsha Stores\t1000\t0\n"},
        {"sales register: the return negative, the GSTIN and state from the party",
         "SELECT date, voucher_number, party_gstin, place_of_supply, taxable_value, igst, cgst, sgst, total_tax, "
         "invoice_total, is_cancelled FROM sales_register" + hand + " ORDER BY date",
         "2024-04-05\tSI/1\t29ABCDE1234F1Z5\tKarnataka\t1500\t0\t135\t135\t270\t1770\t0\n"
         "2024-04-12\tCN/1\t29ABCDE1234F1Z5\tKarnataka\t-300\t0\t-27\t-27\t-54\t-354\t0\n"
         "2024-04-29\tSI/3\t29ABCDE1234F1Z5\tKarnataka\t0\t0\t0\t0\t0\t0\t1\n"
         "2025-04-15\tSI/2\t29ABCDE1234F1Z5\tKarnataka\t950\t0\t61.5\t61.5\t123\t1073\t0\n"},
        {"purchase register: the supplier's bill number and the voucher's place of supply",
         "SELECT company, date, reference, party_gstin, place_of_supply, taxable_value, igst, cgst, total_tax, "
         "invoice_total FROM purchase_register ORDER BY company, date",
         "Hand Traders\t2024-04-10\tPB/7\t27PQRST6789K1Z2\tMaharashtra\t3000\t360\t0\t360\t3360\n"
         "Loose Ends\t2024-04-15\t\t\t\t50\t0\t0\t0\t50\n"},
        {"GST summary of each year: tax shared over the rates of a voucher's items",
         "SELECT year, direction, gst_rate, vouchers, taxable_value, igst, cgst, sgst, total_tax FROM ("
         "SELECT 1 AS year, * FROM gst_summary(from = '2024-04-01', to = '2025-03-31') UNION ALL "
         "SELECT 2, * FROM gst_summary(from = '2025-04-01', to = '2025-04-30'))" + hand +
             " ORDER BY year, direction, gst_rate",
         "1\tinward\t12\t1\t3000\t360\t0\t0\t360\n"
         "1\toutward\t18\t2\t1200\t0\t108\t108\t216\n"
         "2\toutward\t12\t1\t800\t0\t48\t48\t96\n"
         "2\toutward\t18\t1\t150\t0\t13.5\t13.5\t27\n"},
        {"receivables before and after the receipt against the opening bill, and a year on",
         "SELECT as_of, party_group, kind, bill_name, bill_date, due_date, credit_days, outstanding, age_days, "
         "overdue_days, age_bucket FROM (SELECT * FROM receivables(as_of = '2024-04-15') UNION ALL "
         "SELECT * FROM receivables(as_of = '2024-04-30') UNION ALL SELECT * FROM receivables(as_of = "
         "'2025-04-30')) ORDER BY as_of, bill_date, bill_name",
         "2024-04-15\tDebtors - Local\tBill\tOB/1\t2024-03-10\t2024-04-09\t30\t3000\t36\t6\t31-60\n"
         "2024-04-15\tDebtors - Local\tBill\tSI/1\t2024-04-05\t2024-04-05\t0\t1416\t10\t10\t0-30\n"
         "2024-04-30\tDebtors - Local\tBill\tOB/1\t2024-03-10\t2024-04-09\t30\t2000\t51\t21\t31-60\n"
         "2024-04-30\tDebtors - Local\tBill\tSI/1\t2024-04-05\t2024-04-05\t0\t1416\t25\t25\t0-30\n"
         "2025-04-30\tDebtors - Local\tBill\tOB/1\t2024-03-10\t2024-04-09\t30\t2000\t416\t386\tover 90\n"
         "2025-04-30\tDebtors - Local\tBill\tSI/1\t2024-04-05\t2024-04-05\t0\t1416\t390\t390\tover 90\n"
         "2025-04-30\tDebtors - Local\tBill\tSI/2\t2025-04-15\t2025-04-15\t0\t1073\t15\t15\t0-30\n"
         "2025-04-30\tDebtors - Local\tOn Account\t\t2025-04-20\t2025-04-20\t0\t-100\t10\t10\t0-30\n"},
        {"payables before and after the part payment, credit positive",
         "SELECT as_of, party, kind, bill_name, bill_date, outstanding, age_bucket FROM (SELECT * FROM "
         "payables(as_of = '2024-04-15') UNION ALL SELECT * FROM payables(as_of = '2024-04-30')) ORDER BY as_of",
         "2024-04-15\tKiran Supplies\tBill\tPB/7\t2024-04-10\t3360\t0-30\n"
         "2024-04-30\tKiran Supplies\tBill\tPB/7\t2024-04-10\t1360\t0-30\n"},
        {"stock summary: opening stock before the first month end, then by godown after the transfer and the sale",
         "SELECT as_of, valued_at, stock_item, stock_group, unit, godown, quantity, rate, value FROM ("
         "SELECT * FROM stock_summary(as_of = '2024-04-10') UNION ALL SELECT * FROM stock_summary(as_of = "
         "'2024-04-30') UNION ALL SELECT * FROM stock_summary(as_of = '2025-04-30'))" + hand +
             " ORDER BY as_of, stock_item, godown",
         "2024-04-10\t2024-03-31\tWidget\tGoods\tNos\tMain\t20\t100\t2000\n"
         "2024-04-30\t2024-04-30\tGadget\tGoods\tNos\tAnnex\t5\t100\t500\n"
         "2024-04-30\t2024-04-30\tGadget\tGoods\tNos\tMain\t25\t100\t2500\n"
         "2024-04-30\t2024-04-30\tWidget\tGoods\tNos\tMain\t12\t100\t1200\n"
         "2025-04-30\t2025-04-30\tGadget\tGoods\tNos\tAnnex\t1\t100\t100\n"
         "2025-04-30\t2025-04-30\tGadget\tGoods\tNos\tMain\t25\t100\t2500\n"
         "2025-04-30\t2025-04-30\tWidget\tGoods\tNos\tMain\t11\t100\t1100\n"},
        {"stock summary: what the batches do not place stays on an empty godown",
         "SELECT godown, quantity, value FROM stock_summary(as_of = '2025-04-30') WHERE company = 'Loose Ends'",
         "\t20\t100\n"},
    };
    // The name of the case is put on a failure, and an unequal answer does not stop the loop, so
    // one run shows which views are wrong together.
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(q(c.sql), c.expected);
    }
    EXPECT_THAT(memory_.lines(), ::testing::Contains("INFO report views created: 16 statements of 02_reports.sql"));
    // The text after the check is evaluated just when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(warnings().empty()) << warnings().front();
}

// The load has swapped its data in before the views are made: a reports file that is missing
// or has a view that fails leaves the load a success, with a warning naming what is missing.
TEST_F(HandBooks, AMissingReportsFileIsAWarningAndTheLoadStands) {
    // Before load(), because the views are created by the finish() at its end.
    use_reports(std::nullopt);
    ASSERT_NO_THROW(load());
    // Ten vouchers of Hand Traders, the cancelled one among them, and one of Loose Ends: the data
    // is in place although no view could be made.
    EXPECT_EQ(q("SELECT count() FROM vouchers"), "11\n");
    EXPECT_EQ(views(), "");
    // Stops the test here if the count is wrong, since the next checks read the first warning.
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_THAT(warnings()[0], HasSubstr("the report views were not created: cannot read "));
    EXPECT_THAT(warnings()[0], HasSubstr("02_reports.sql"));
}

// Makes two views fail in different ways, one by a fault of the front and one by its own SQL, and
// expects the other fifteen to be created. A second load with the proper file then has to fill the
// gap.
TEST_F(HandBooks, AViewThatFailsIsAWarningAndTheOthersAreMade) {
    // The engine refuses one view; a view that names a table the schema lacks fails too.
    front_.set_faults({{"fail-text", "1:CREATE OR REPLACE VIEW balance_sheet"}});
    // Appended after the real statements, so it is tried last and its warning comes second. It
    // also shows that a failure early in the file does not stop the statements after it.
    use_reports(reports_file() + "\nCREATE OR REPLACE VIEW broken AS SELECT * FROM no_such_table;\n");
    ASSERT_NO_THROW(load());
    front_.set_faults({});
    // Both the number and the order of the warnings are checked. The first must match as a whole;
    // the second goes on with the engine's own text, which is left open.
    EXPECT_THAT(warnings(), ::testing::ElementsAre(
                                "the report view balance_sheet was not created: HTTP 500, Code 1001 STD_EXCEPTION",
                                HasSubstr("the report view broken was not created: HTTP 404, Code 60 UNKNOWN_TABLE")));
    std::vector<std::string> made;
    // The broken view is not in VIEWS, so this list also demands that nothing of it was left
    // behind.
    for (const auto& v : VIEWS)
        if (v != "balance_sheet") made.push_back(v);
    EXPECT_EQ(views(), lines(made));

    // The next load makes every view again, over its own data.
    const std::size_t warned = warnings().size();
    use_reports(reports_file());
    load();
    // The log still holds the two warnings of the first load; an unchanged count means that the
    // second load added none.
    EXPECT_EQ(warnings().size(), warned);
    EXPECT_EQ(views(), lines(VIEWS));
    // Asks the view that was missing, to show that it works and does not just exist. Both sides
    // are the 16689 of the case above.
    EXPECT_EQ(q("SELECT sum(amount) FROM balance_sheet(as_of = '2025-04-30') WHERE company = 'Hand Traders' GROUP BY "
                "side ORDER BY side"),
              "16689\n16689\n");
}

// ---------------------------------------------------------------------------
// tally-sim's books over two financial years

sim::Options two_years() {
    // The fixed seed gives the same books in every run. The names repeat those of the fixture,
    // which a free function cannot reach because they are protected there; they must stay equal,
    // or settings() would ask for companies the simulator does not have.
    sim::Options o;
    o.seed = 17;
    o.companies = 2;
    o.company_names = {"Acme Traders", "Ravi's Stores"};
    // Together with the simulator's start on 1 April 2024 this puts a year end inside the books,
    // where income and expenses restart and the stock is carried over.
    o.years = 2;
    o.vouchers_per_day = 3;
    o.ledgers = 40;
    o.stock_items = 8;
    return o;
}

// Books too large to work out by hand. The expected figures come from what the simulated Tally
// reports itself, and the tests look for rows where a view disagrees with it.
class SimBooks : public ReportsTest {
protected:
    SimBooks() : sim_(two_years()) {}
    // The base has to run first, as it creates the database. The simulator must be running before
    // load() asks for its URL.
    void SetUp() override {
        ReportsTest::SetUp();
        sim_.start();
    }

    // One run to `last`, as the direct load runs it.
    RunResult load(Date last) {
        Settings s = settings(sim_.url());
        ClickHouse ch(s, log_, clock_);
        ClickHouseSink sink(ch, log_);
        // A run that throws leaves a load half done in the sink. It is aborted and the exception
        // passed on, so the test still fails with the real reason.
        try {
            return run_export(s, sink, log_, std::nullopt, last, {}, clock_);
        } catch (...) {
            sink.abort("");
            throw;
        }
    }

    // A number of rows of a check query that should have none, with the first few.
    std::string differences(const std::string& sql) {
        // The limit is put at the end, so the SQL must end in a place where LIMIT can follow. A
        // check like this also passes when its tables are empty, which is why the tests set counts
        // beside them that prove there was something to compare.
        std::string rows = q(sql + " LIMIT 5");
        return rows.empty() ? "" : "differs:\n" + rows;
    }

    sim::Simulator sim_;
};

// The books' first day, a day inside the first year, both sides of the year end, the last day.
const std::vector<std::string> DATES_TRIED = {"2024-04-01", "2024-09-17", "2025-03-31", "2025-04-01", "2026-03-31"};

// Loads both years once and then compares the views with each other and with Tally's figures.
// Amounts are compared exactly, without a tolerance, so a rounding of a single paisa would show.
TEST_F(SimBooks, TwoYearsOfBooksAgreeWithTallysOwnFigures) {
    RunResult run = load(Date{2026, 3, 31});
    // A partial run would leave a company without rows or with old ones, and the comparisons after
    // it would mean little.
    ASSERT_EQ(run_status(run.ok, run.kept), RunStatus::ok);
    EXPECT_EQ(views(), lines(VIEWS));

    for (const auto& day : DATES_TRIED) {
        SCOPED_TRACE(day);
        // The day as a quoted literal. The third check below derives the start of its financial
        // year in SQL: the year less one when the month is before April, so 31 March 2025 gives 1
        // April 2024 and 1 April 2025 gives itself. The sign is turned there because the trial
        // balance holds a profit as a credit.
        const std::string d = "'" + day + "'";
        // The trial balance adds up to zero, in every column.
        EXPECT_EQ(differences("SELECT company, sum(opening), sum(debit) - sum(credit), sum(closing), "
                              "sum(closing_debit) - sum(closing_credit) FROM trial_balance(as_of = " + d +
                              ") GROUP BY company HAVING sum(opening) != 0 OR sum(debit) != sum(credit) OR "
                              "sum(closing) != 0 OR sum(closing_debit) != sum(closing_credit)"),
                  "");
        // The balance sheet balances.
        EXPECT_EQ(differences("SELECT company, sumIf(amount, side = 'Assets'), sumIf(amount, side = 'Liabilities') "
                              "FROM balance_sheet(as_of = " + d + ") GROUP BY company "
                              "HAVING sumIf(amount, side = 'Assets') != sumIf(amount, side = 'Liabilities')"),
                  "");
        // The trial balance's profit of the year is the profit and loss account's.
        EXPECT_EQ(differences("SELECT t.company, t.current_period, p.net FROM trial_balance(as_of = " + d +
                              ") AS t INNER JOIN (SELECT company, sumIf(amount, line = 'Net Profit') AS net FROM "
                              "profit_and_loss(from = makeDate32(toYear(toDate32(" + d + ")) - (toMonth(toDate32(" + d +
                              ")) < 4), 4, 1), to = " + d + ") WHERE scope = 'range' GROUP BY company) AS p "
                              "ON p.company = t.company WHERE t.kind = 'profit and loss' AND t.current_period != -p.net"),
                  "");
    }
    // Both companies have rows, so the empty answers above were not due to an empty view.
    EXPECT_EQ(q("SELECT count(DISTINCT company) FROM trial_balance(as_of = '2026-03-31')"), "2\n");

    // Each ledger's closing is Tally's (the ledgers table, which the load's checks compared
    // with Tally): balance-sheet ledgers at once; the Profit & Loss A/c with the year's
    // profit; income and expense ledgers, which start again in the second year, over both
    // years; the stock ledger before the stock of the first year is carried into it.
    EXPECT_EQ(differences(R"(
        SELECT l.company, l.name, l.closing_balance, y2.closing, y2.current_period, y1.closing
        FROM ledgers AS l
        INNER JOIN trial_balance(as_of = '2026-03-31') AS y2 ON y2.company = l.company AND y2.ledger = l.name
        INNER JOIN trial_balance(as_of = '2025-03-31') AS y1 ON y1.company = l.company AND y1.ledger = l.name
        WHERE l.closing_balance != multiIf(y2.kind = 'profit and loss', y2.closing + y2.current_period,
                                           y2.is_revenue = 1, y1.closing + y2.closing,
                                           y2.kind = 'stock', y1.closing,
                                           y2.closing))"),
              "");
    // The inner joins above would pass over a ledger that the trial balance lacks. Equal counts
    // rule that out, and also show that these books need no added line for stock or for a
    // difference in openings, as Loose Ends does.
    EXPECT_EQ(q("SELECT count() FROM ledgers"), q("SELECT count() FROM trial_balance(as_of = '2026-03-31')"));

    // The net profit of the whole books is what Tally's Profit & Loss A/c closed with.
    EXPECT_EQ(differences("SELECT l.company, l.closing_balance - l.opening_balance, p.net FROM ledgers AS l INNER JOIN "
                          "(SELECT company, sumIf(amount, line = 'Net Profit') AS net FROM profit_and_loss(from = "
                          "'2024-04-01', to = '2026-03-31') WHERE scope = 'range' GROUP BY company) AS p ON p.company = "
                          "l.company WHERE l.parent = 'Primary' AND l.closing_balance - l.opening_balance != -p.net"),
              "");
    // Two companies with 24 months and one range each give 50 net profit rows at the most; more
    // than 40 have to be other than zero.
    EXPECT_EQ(q("SELECT count() > 40 FROM profit_and_loss(from = '2024-04-01', to = '2026-03-31') WHERE line = "
                "'Net Profit' AND amount != 0"),
              "1\n") << "the months have profits to compare";

    // The GST summary is the tax ledgers' movements, for each kind of tax and any range.
    for (const auto& [from, to] : {std::pair{"2024-04-01", "2026-03-31"}, std::pair{"2025-04-01", "2025-09-30"}}) {
        SCOPED_TRACE(std::string(from) + " to " + to);
        const std::string range = std::string("from = '") + from + "', to = '" + to + "'";
        // The summary gives output tax as positive, while the ledger lines hold it as a credit,
        // hence the turned sign for outward rows. The kind of tax is the first four letters of the
        // ledger's name. A full join fills the side that has no match with default values, so the
        // tests for an empty company name catch a tax that appears on one side alone.
        EXPECT_EQ(differences(
                      "SELECT s.company, s.kind, s.tax, m.tax FROM (SELECT company, t.1 AS kind, sum(if(direction = "
                      "'outward', -t.2, t.2)) AS tax FROM gst_summary(" + range + ") ARRAY JOIN [('IGST', igst), "
                      "('CGST', cgst), ('SGST', sgst)] AS t GROUP BY company, kind) AS s FULL JOIN (SELECT company, "
                      "substring(ledger, 1, 4) AS kind, sum(amount) AS tax FROM voucher_ledger_entries WHERE ledger IN "
                      "('IGST Output', 'IGST Input', 'CGST Output', 'CGST Input', 'SGST Output', 'SGST Input') AND "
                      "date >= '" + from + "' AND date <= '" + to + "' GROUP BY company, kind) AS m ON m.company = "
                      "s.company AND m.kind = s.kind WHERE s.tax != m.tax OR s.company = '' OR m.company = ''"),
                  "");
    }
    // Sales both between states and within one occur, so the comparison covered IGST as well as
    // the CGST and SGST pair.
    EXPECT_EQ(q("SELECT countIf(igst != 0) > 0, countIf(cgst != 0) > 0 FROM gst_summary(from = '2024-04-01', to = "
                "'2026-03-31') WHERE direction = 'outward'"),
              "1\t1\n");

    // Receivables are the debtors' closing balances, payables the creditors'; every party
    // line of these books carries its bills, so the named bills make up the balances.
    for (const auto& [view, sign, groups] :
         {std::tuple{"receivables", "", "'Sundry Debtors', 'Sundry Debtors - North', 'Sundry Debtors - South', "
                                         "'Bengaluru Retailers'"},
          std::tuple{"payables", "-", "'Sundry Creditors', 'Local Suppliers'"}}) {
        SCOPED_TRACE(view);
        // The subgroups are listed because the parent of a ledger is its direct group. A party
        // without a row in the view joins with 0 owed, so it agrees just when its closing is zero
        // too. Payables are positive in the view and credits in the ledgers, which is what the
        // sign is for.
        EXPECT_EQ(differences(std::string("SELECT l.company, l.name, l.closing_balance, r.owed FROM ledgers AS l "
                                          "LEFT JOIN (SELECT company, party, sum(outstanding) AS owed FROM ") +
                              view + "(as_of = '2026-03-31') GROUP BY company, party) AS r ON r.company = l.company "
                              "AND r.party = l.name WHERE l.parent IN (" + groups + ") AND l.closing_balance != " +
                              sign + "r.owed"),
                  "");
        // Guards the comparison: most of the rows must be named bills and more than two parties
        // must appear. Otherwise a view that put each balance on account could pass.
        EXPECT_EQ(q(std::string("SELECT countIf(kind = 'On Account') < count() / 4, uniqExact(party) > 2 FROM ") + view +
                    "(as_of = '2026-03-31')"),
                  "1\t1\n");
    }

    // The stock summary is Tally's month-end closing stock, item by item, and its godowns
    // (the opening batches and the batch allocations) place all of it.
    for (const auto& day : {"2024-04-30", "2025-03-31", "2025-10-31", "2026-03-31"}) {
        SCOPED_TRACE(day);
        // The view has a row per godown and Tally one per item, so the view is summed by item
        // first. The full join lets an item that is missing on either side show up as a difference
        // from 0, and a row with an empty godown fails the check even when the totals agree.
        EXPECT_EQ(differences(std::string("SELECT m.company, m.stock_item, m.closing_quantity, s.quantity, "
                                          "m.closing_value, s.value FROM (SELECT * FROM stock_item_monthly_closing "
                                          "WHERE as_of = '") + day + "') AS m FULL JOIN (SELECT company, stock_item, "
                              "sum(quantity) AS quantity, sum(value) AS value, countIf(godown = '') AS unplaced FROM "
                              "stock_summary(as_of = '" + day + "') GROUP BY company, stock_item) AS s ON s.company = "
                              "m.company AND s.stock_item = m.stock_item WHERE m.closing_quantity != s.quantity OR "
                              "m.closing_value != s.value OR s.unplaced > 0"),
                  "");
    }
    // With stock in one place alone the sums by godown would prove nothing.
    EXPECT_EQ(q("SELECT uniqExact(godown) > 1 FROM stock_summary(as_of = '2026-03-31')"), "1\n");
}

// A second load swaps new tables in under the views, which go on answering, now from the
// new data; a load that ends within the first year has closings that are Tally's for
// every ledger, and stock valued on its last day, which is not a month end.
TEST_F(SimBooks, ASecondLoadAndAShorterOneKeepTheReportsRight) {
    ASSERT_TRUE(load(Date{2026, 3, 31}).ok);
    // Kept as the answer of the first load; the same question is put again after the second.
    const std::string before = q("SELECT company, sum(closing_debit) FROM trial_balance(as_of = '2026-03-31') "
                                 "GROUP BY company ORDER BY company");

    // The second run ends earlier than the first. If rows of the longer load were left behind,
    // they would show in the last synced day and in the closings.
    ASSERT_TRUE(load(Date{2025, 2, 14}).ok);
    EXPECT_EQ(views(), lines(VIEWS));
    EXPECT_EQ(q("SELECT DISTINCT synced_to FROM companies"), "2025-02-14\n");
    // The same view and the same day give another answer, so the view reads the tables that were
    // swapped in and not those it was created over.
    EXPECT_NE(q("SELECT company, sum(closing_debit) FROM trial_balance(as_of = '2026-03-31') GROUP BY company ORDER BY "
                "company"),
              before);
    // One formula serves for each kind of ledger here, unlike after two years: nothing has started
    // again and no stock has been carried over. The current period adds the result so far to the
    // Profit & Loss A/c.
    EXPECT_EQ(differences("SELECT l.company, l.name, l.closing_balance, t.closing, t.current_period FROM ledgers AS l "
                          "INNER JOIN trial_balance(as_of = '2025-02-14') AS t ON t.company = l.company AND t.ledger = "
                          "l.name WHERE l.closing_balance != t.closing + t.current_period"),
              "");
    EXPECT_EQ(differences("SELECT company, sum(opening), sum(closing) FROM trial_balance(as_of = '2025-02-14') GROUP BY "
                          "company HAVING sum(opening) != 0 OR sum(closing) != 0"),
              "");
    // Compare the hand-made books, where 10 April 2024 was valued at 31 March because no closing
    // existed for that day. Here the load's last day has closings of its own, and they are used.
    EXPECT_EQ(q("SELECT DISTINCT valued_at FROM stock_summary(as_of = '2025-02-14')"), "2025-02-14\n");
    EXPECT_EQ(differences("SELECT m.company, m.stock_item FROM stock_item_monthly_closing AS m LEFT JOIN (SELECT "
                          "company, stock_item, sum(quantity) AS quantity, sum(value) AS value FROM stock_summary(as_of "
                          "= '2025-02-14') GROUP BY company, stock_item) AS s ON s.company = m.company AND s.stock_item "
                          "= m.stock_item WHERE m.as_of = '2025-02-14' AND (m.closing_quantity != s.quantity OR "
                          "m.closing_value != s.value)"),
              "");
}

// A partial run keeps a company that cannot be read with its rows of the last run: its
// reports stay exactly as they were, the other company's show the new run.
TEST_F(SimBooks, AKeptCompanyKeepsItsReports) {
    // The first run ends on 30 September; the second is asked for three months more, and that is
    // the difference a kept company must not show.
    ASSERT_TRUE(load(Date{2024, 9, 30}).ok);
    // Joins three reports into one text. Each query is ordered, so equal data gives equal text.
    // The day asked for lies after the end of both runs, so new vouchers of either run would be
    // seen. The company goes into an SQL literal as it is, so the caller has to escape an
    // apostrophe.
    auto reports_of = [&](const std::string& company) {
        const std::string c = " WHERE company = '" + company + "'";
        return q("SELECT ledger, closing FROM trial_balance(as_of = '2025-03-31')" + c + " ORDER BY ledger") +
               q("SELECT month, line, amount FROM profit_and_loss(from = '2024-04-01', to = '2025-03-31')" + c +
                 " ORDER BY scope, month, line_order, line") +
               q("SELECT party, bill_name, outstanding FROM receivables(as_of = '2025-03-31')" + c +
                 " ORDER BY party, bill_name, bill_date, outstanding");
    };
    // Taken before the fault is set and before the second run replaces the tables.
    const std::string ravi = reports_of("Ravi\\'s Stores"), acme = reports_of(ACME);

    // Ravi's Stores fails at Tally in the second run: Acme's nine months come first, then
    // Ravi's July and every request after it fails.
    sim::Fault f;
    f.kind = sim::FaultKind::http_error;
    f.object_type = "Voucher";
    // Counts on one voucher request per month, which settings() arranges. April to December are
    // requests 1 to 9 for Acme Traders, and April to June are 10 to 12 for the other company, so
    // 13 is its July. Another chunk size or last day would move the fault to another place, even
    // into the first company.
    f.nth = 13;
    // Zero leaves the fault on from then on, so asking again does not get past it.
    f.times = 0;
    sim_.add_fault(f);
    RunResult run = load(Date{2024, 12, 31});
    // The run itself must succeed as a partial one; an exception from load() would mean that
    // nothing was swapped in.
    ASSERT_EQ(run_status(run.ok, run.kept), RunStatus::partial);
    ASSERT_THAT(run.kept, ::testing::ElementsAre(RAVI));

    EXPECT_EQ(views(), lines(VIEWS));
    // Compares the text of three reports before and after, so even a changed order of bills or a
    // lost line would be seen.
    EXPECT_EQ(reports_of("Ravi\\'s Stores"), ravi);
    EXPECT_NE(reports_of(ACME), acme);
    // The two companies now stand at different last days in the same tables. The backslash in the
    // expected text is how ClickHouse writes the apostrophe in a tab-separated answer.
    EXPECT_EQ(q("SELECT company, max(date) FROM day_book(from = '2024-04-01', to = '2025-03-31') GROUP BY company "
                "ORDER BY company"),
              "Acme Traders\t2024-12-31\nRavi\\'s Stores\t2024-09-30\n");
    // Asked for the new last day of both companies, three months after the kept one's data ends:
    // its balance sheet still has to balance from the rows it has.
    EXPECT_EQ(differences("SELECT company FROM balance_sheet(as_of = '2024-12-31') GROUP BY company HAVING "
                          "sumIf(amount, side = 'Assets') != sumIf(amount, side = 'Liabilities')"),
              "");
}

}  // namespace
}  // namespace orvane
