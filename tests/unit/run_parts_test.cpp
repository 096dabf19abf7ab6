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

TEST(RunStatus, OfARunAndAsWords) {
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
    for (const char* other : {"", "OK", "checks failed", "stopped", "ok "})
        EXPECT_EQ(status_of_word(other), std::nullopt) << "'" << other << "'";
}

// The one choice of a run's companies, made by the run and, ahead of it, by orvane-export.
TEST(RunCompanies, InTheSettingsOrderEachOnceOrARefusalNamingTheFile) {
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
    sink.write("ledgers", {});
    sink.write("vouchers", {v});
    sink.write("groups", {g});
    sink.commit_company("Acme");
    EXPECT_EQ(sink.keep_company("Other"), 0);
    EXPECT_TRUE(sink.loaded_companies().empty());
    sink.finish();
    sink.abort("ignored");
    ASSERT_EQ(sink.rows.size(), 3u);
    EXPECT_EQ(sink.rows[0], (std::pair<std::string, std::int64_t>{"groups", 3}));
    EXPECT_EQ(sink.rows[1], (std::pair<std::string, std::int64_t>{"ledgers", 0}));
    EXPECT_EQ(sink.rows[2], (std::pair<std::string, std::int64_t>{"vouchers", 1}));
    EXPECT_EQ(sink.count("vouchers"), 1);
    EXPECT_EQ(sink.count("units"), 0);
}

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

TEST(PeakMemory, GrowsWithUse) {
    std::int64_t before = peak_memory_mb();
    EXPECT_GT(before, 0);
    std::vector<char> block(64u * 1000 * 1000, 1);  // touched, so it is resident
    volatile char sink = block[block.size() / 2];
    (void)sink;
    EXPECT_GE(peak_memory_mb(), before + 60);
}

}  // namespace
}  // namespace orvane
