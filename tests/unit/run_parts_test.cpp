/*
 * Tests the small parts an export run is built from: quoting names for messages, the run's status
 * and its words, the choice of companies, the sink that only counts rows, the guards on rows
 * before they are loaded, and the peak memory reading. The guards and the company choice report a
 * refusal by throwing SyncError, and the tests compare its whole message, since that is what a
 * user gets to read. Most cases stand in tables whose first field names the case in a failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/platform/memory.h"
#include "orvane/run/dry_run_sink.h"
#include "orvane/run/export_run.h"
#include "orvane/run/guards.h"
#include "orvane/run/status.h"
#include "orvane/settings/settings.h"
#include "orvane/text/quote.h"
#include "support/row_builder.h"
#include "support/status_print.h"

namespace orvane {
namespace {

using testing::make_row;

// Single quotes are the rule. A name with an apostrophe and no double quote gets double quotes;
// one with both keeps single quotes and escapes the apostrophe. Control characters show as
// escapes, including U+0085, which appears as \x85 by its code point although it takes two bytes.
TEST(Quoted, NamesInMessages) {
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"Acme Traders", "'Acme Traders'"},
        {"Ravi's Stores", "\"Ravi's Stores\""},
        {"The \"Best\" Shop", "'The \"Best\" Shop'"},
        {"Ravi's \"Best\"", "'Ravi\\'s \"Best\"'"},
        {"A\\B", "'A\\\\B'"},
        {"Tab\there", "'Tab\\there'"},
        {"Line\nfeed\r", "'Line\\nfeed\\r'"},
        {"Bell\x07", "'Bell\\x07'"},
        {"Del\x7f", "'Del\\x7f'"},
        {"\xe2\x82\xb9 Traders \xc3\xa9", "'\xe2\x82\xb9 Traders \xc3\xa9'"},  // printable non-ASCII as it is
        {"C1 \xc2\x85", "'C1 \\x85'"},
        {"Bad \xff byte", "'Bad \\xff byte'"},
        {"", "''"},
    };
    for (const Case& c : cases) EXPECT_EQ(orvane::quoted(c.name), c.expected) << "name: " << c.name;
}

TEST(Quoted, LongValuesAreCutToTwoHundredCharactersWithTheirLength) {
    // 300 characters in 900 bytes, so the cut after 200 characters falls at byte 600. A limit
    // counted in bytes would cut after 66 characters and leave part of one behind.
    const std::string rupees = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "\xe2\x82\xb9";  // ₹, three bytes each
        return s;
    }();
    const std::string ellipsis = "\xe2\x80\xa6";
    // quoted is the form with quotes and escapes, shown the bare form from shown_value, which
    // leaves line feeds and bad bytes as they are. Both count characters of the original value, so
    // 250 line feeds are cut after 200 even though each takes two characters when escaped. The
    // quote style depends on the whole value: an apostrophe beyond the cut still leads to double
    // quotes.
    struct Case {
        const char* name;
        std::string value;
        std::string quoted;
        std::string shown;
    };
    const Case cases[] = {
        {"200 characters", std::string(200, 'a'), "'" + std::string(200, 'a') + "'", std::string(200, 'a')},
        {"201 characters", std::string(201, 'a'), "'" + std::string(200, 'a') + ellipsis + "' (201 characters)",
         std::string(200, 'a') + ellipsis + " (201 characters)"},
        {"a GUID of 200 MB's kind", std::string(5000000, 'g'),
         "'" + std::string(200, 'g') + ellipsis + "' (5000000 characters)",
         std::string(200, 'g') + ellipsis + " (5000000 characters)"},
        {"characters, not bytes", rupees, "'" + rupees.substr(0, 600) + ellipsis + "' (300 characters)",
         rupees.substr(0, 600) + ellipsis + " (300 characters)"},
        {"escapes count as the character", std::string(250, '\n'),
         [] {
             std::string q = "'";
             for (int i = 0; i < 200; ++i) q += "\\n";
             return q + "\xe2\x80\xa6' (250 characters)";
         }(),
         std::string(200, '\n') + ellipsis + " (250 characters)"},
        {"a byte of no character counts as one", std::string(199, 'b') + "\xff\xff",
         "'" + std::string(199, 'b') + "\\xff" + ellipsis + "' (201 characters)",
         std::string(199, 'b') + "\xff" + ellipsis + " (201 characters)"},
        {"the quote of a name cut after its quote", std::string(250, 'x') + "'",
         "\"" + std::string(200, 'x') + ellipsis + "\" (251 characters)", std::string(200, 'x') + ellipsis + " (251 characters)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane::quoted(c.value), c.quoted) << c.name;
        EXPECT_EQ(shown_value(c.value), c.shown) << c.name;
    }
}

TEST(RunStatus, OfARunAndAsWords) {
    // The first argument says whether the checks passed, the second lists companies. A listed
    // company makes the run partial whatever the checks say, so partial outranks checks_failed.
    EXPECT_EQ(run_status(true, {}), RunStatus::ok);
    EXPECT_EQ(run_status(false, {}), RunStatus::checks_failed);
    EXPECT_EQ(run_status(false, {"Acme"}), RunStatus::partial);
    EXPECT_EQ(run_status(true, {"Acme"}), RunStatus::partial);
    // The words that reports, logs and stored summaries carry, and back.
    const std::pair<RunStatus, const char*> words[] = {{RunStatus::ok, "ok"},
                                                       {RunStatus::checks_failed, "checks_failed"},
                                                       {RunStatus::partial, "partial"},
                                                       {RunStatus::failed, "failed"},
                                                       {RunStatus::cancelled, "cancelled"}};
    for (const auto& [status, word] : words) {
        EXPECT_STREQ(status_word(status), word);
        EXPECT_EQ(status_of_word(word), status) << word;
    }
    // Words are matched exactly, without folding case or trimming, and an unknown word gives an
    // empty optional instead of a default status.
    for (const char* other : {"", "OK", "checks failed", "stopped", "ok "})
        EXPECT_EQ(status_of_word(other), std::nullopt) << "'" << other << "'";
}

// The one choice of a run's companies, made by the run and, ahead of it, by orvane-export.
TEST(RunCompanies, InTheSettingsOrderEachOnceOrARefusalNamingTheFile) {
    // "Acme" is listed twice on purpose. An empty choice means every company of the settings; a
    // given choice only filters that list, so repeats in either one vanish and the settings' order
    // stays.
    const Settings settings = settings::make({.companies = std::vector<std::string>{"Acme", "Beta", "Acme", "Gamma"}});
    EXPECT_EQ(run_companies(settings, {}), (std::vector<std::string>{"Acme", "Beta", "Gamma"}));
    EXPECT_EQ(run_companies(settings, {"Gamma", "Acme", "Gamma"}), (std::vector<std::string>{"Acme", "Gamma"}))
        << "the settings' order, not that of the choice";

    struct Case {
        const char* name;
        Settings settings;
        std::vector<std::string> only;
        std::string file;
        const char* message;
    };
    // An empty company setting is reported ahead of unknown names, so choosing "Acme" from nothing
    // gives the first message. Unknown names are listed in the order of the choice, without the
    // known "Acme" between them.
    const Case cases[] = {
        {"no company", settings::make({}), {}, "", "TALLY_COMPANY is not set in the settings file"},
        {"no company, the file named", settings::make({}), {"Acme"}, "/opt/orvane/shop.env",
         "TALLY_COMPANY is not set in the settings file /opt/orvane/shop.env"},
        {"unknown names in their order", settings, {"Zeta", "Acme", "Alpha"}, "", "not in TALLY_COMPANY: Zeta; Alpha"},
        {"unknown, the file named", settings, {"Zeta"}, "/opt/orvane/shop.env",
         "not in TALLY_COMPANY: Zeta (settings file /opt/orvane/shop.env)"},
    };
    for (const Case& c : cases) {
        try {
            run_companies(c.settings, c.only, c.file);
            // Reached only if the call returned; the list it gives is of no interest here.
            ADD_FAILURE() << c.name << ": no refusal";
        } catch (const SyncError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
}

TEST(DryRunSink, CountsRowsInOrderOfFirstWrite) {
    DryRunSink sink;
    Row v = make_row("vouchers", {});
    Row g = make_row("groups", {});
    sink.begin();
    sink.begin_company("Acme");
    sink.write("groups", {g, g});
    // A write without rows still registers its table, so ledgers appears with a count of 0 and
    // keeps its place before vouchers.
    sink.write("ledgers", {});
    sink.write("vouchers", {v});
    // Adds to the entry from the first write: 2 + 1 gives 3, and groups stays first.
    sink.write("groups", {g});
    sink.commit_company("Acme");
    EXPECT_EQ(sink.keep_company("Other"), 0);
    EXPECT_TRUE(sink.loaded_companies().empty());
    sink.finish();
    // An abort after finish leaves the counts as they are, which the checks below rely on.
    sink.abort("ignored");
    // Has to stop the test on a wrong size, as the next lines index into rows.
    ASSERT_EQ(sink.rows.size(), 3u);
    EXPECT_EQ(sink.rows[0], (std::pair<std::string, std::int64_t>{"groups", 3}));
    EXPECT_EQ(sink.rows[1], (std::pair<std::string, std::int64_t>{"ledgers", 0}));
    EXPECT_EQ(sink.rows[2], (std::pair<std::string, std::int64_t>{"vouchers", 1}));
    EXPECT_EQ(sink.count("vouchers"), 1);
    // A table that was never written counts as 0 rather than raising an error.
    EXPECT_EQ(sink.count("units"), 0);
}

// The rows pass if at least one GUID begins with the company's GUID; the others may differ. With
// no rows, or no company GUID to compare, there is nothing to judge and the check passes. The GUID
// has to stand at the start, so "x-" in front of it does not match.
TEST(CheckCompany, GuidGuard) {
    const std::string company_guid = "6fa0e8b4-5f1d";
    auto ledgers = [](std::vector<std::string> guids) {
        Rows rows;
        for (auto& g : guids) rows.push_back(make_row("ledgers", {{"guid", g}}));
        return rows;
    };
    struct Case {
        const char* name;
        Rows rows;
        std::string guid;
        bool passes;
    };
    const Case cases[] = {
        {"all match", ledgers({company_guid + "-00000001", company_guid + "-00000002"}), company_guid, true},
        {"one of many matches", ledgers({"x-1", company_guid + "-00000002", "y-3"}), company_guid, true},
        {"none matches", ledgers({"x-1", "y-2"}), company_guid, false},
        {"empty rows", {}, company_guid, true},
        {"empty company guid", ledgers({"x-1"}), "", true},
        {"prefix only at the start", ledgers({"x-" + company_guid}), company_guid, false},
    };
    for (const Case& c : cases) {
        // Adds the case name to every failure in this pass of the loop, including those from the
        // macros that carry no message of their own.
        SCOPED_TRACE(c.name);
        if (c.passes) {
            EXPECT_NO_THROW(check_company("ledgers", c.rows, "guid", c.guid, "ledgers"));
        } else {
            try {
                check_company("ledgers", c.rows, "guid", c.guid, "ledgers");
                ADD_FAILURE() << "no SyncError";
            } catch (const SyncError& e) {
                EXPECT_STREQ(e.what(), "ledgers returned by Tally do not belong to the company (GUID 6fa0e8b4-5f1d)");
            }
        }
    }
}

TEST(CheckValueSizes, RefusesAValueBeyondOneMBNamingTheTableAndTheObject) {
    // The limit itself is allowed, and one byte more is refused: 1048576 passes and 1048577 does
    // not.
    const std::string limit(MAX_VALUE_BYTES, 'n');
    const std::string over = limit + "n";
    // The tail of a name that is itself too long, as the error quotes it: cut to 200 characters,
    // then the closing quote and the length. The opening quote comes from the case that uses it.
    const std::string long_name = std::string(200, 'L') + "\xe2\x80\xa6' (1048577 characters)";
    struct Case {
        const char* name;
        std::string table;
        Row row;
        std::string failure;
    };
    // The error names the column at fault and identifies the row by another column, which depends
    // on the table: guid for vouchers, voucher_guid for their lines, name for ledgers, stock_item
    // for the monthly stock. If the identifying column is the one too long, it is named once, with
    // its value cut.
    const Case cases[] = {
        {"a narration of 1 MB", "vouchers", make_row("vouchers", {{"guid", "g-1"}, {"narration", limit}}), ""},
        {"a narration beyond", "vouchers", make_row("vouchers", {{"guid", "g-1"}, {"narration", over}}),
         "vouchers: the narration of guid 'g-1' holds 1048577 bytes, more than the 1 MB a value may hold; nothing loaded"},
        {"a voucher line", "voucher_ledger_entries",
         make_row("voucher_ledger_entries", {{"voucher_guid", "g-2"}, {"ledger", over}}),
         "voucher_ledger_entries: the ledger of voucher_guid 'g-2' holds 1048577 bytes, more than the 1 MB a value "
         "may hold; nothing loaded"},
        {"a name, shown cut", "ledgers", make_row("ledgers", {{"name", std::string(over.size(), 'L')}}),
         "ledgers: the name '" + long_name + " holds 1048577 bytes, more than the 1 MB a value may hold; nothing loaded"},
        {"a GUID of a ledger", "ledgers", make_row("ledgers", {{"name", "Cash"}, {"guid", over}}),
         "ledgers: the guid of name 'Cash' holds 1048577 bytes, more than the 1 MB a value may hold; nothing loaded"},
        {"the month-end stock of an item", "stock_item_monthly_closing",
         make_row("stock_item_monthly_closing", {{"stock_item", "Rice"}, {"company", over}}),
         "stock_item_monthly_closing: the company of stock_item 'Rice' holds 1048577 bytes, more than the 1 MB a value "
         "may hold; nothing loaded"},
    };
    for (const Case& c : cases) {
        Rows rows;
        // An ordinary row goes first, so a check that looked only at the first row would miss the
        // value.
        rows.push_back(make_row(c.table, {}));
        rows.push_back(c.row);
        // Stays empty when nothing is thrown, which is what the passing case expects.
        std::string failure;
        try {
            check_value_sizes(c.table, rows);
        } catch (const SyncError& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure) << c.name;
    }
}

TEST(PeakMemory, GrowsWithUse) {
    std::int64_t before = peak_memory_mb();
    EXPECT_GT(before, 0);
    // Larger than the peak so far, touched so that it is resident: freed memory of earlier
    // tests in this process cannot take it, so the peak must rise past it.
    std::vector<char> block(static_cast<std::size_t>(before + 64) * 1000 * 1000, 1);
    // The volatile variable forces a real read from the block, so the compiler cannot drop the
    // allocation as unused.
    volatile char sink = block[block.size() / 2];
    (void)sink;
    // The block is 64 million bytes larger than the earlier peak, and asking for a rise of only 60
    // leaves room for rounding in the reading.
    EXPECT_GE(peak_memory_mb(), before + 60);
}

}  // namespace
}  // namespace orvane
