#include "support/upload_target.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "orvane/json/row_reader.h"
#include "orvane/json/writer.h"
#include "orvane/log/log.h"
#include "orvane/sinks/clickhouse/schema.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/sinks/upload/pairing.h"
#include "orvane/sinks/upload/upload_sink.h"
#include "sqlite_store.h"
#include "support/ch_front.h"
#include "support/row_builder.h"
#include "support/server_process.h"
#include "support/sink_rows.h"
#include "support/temp_folder.h"

namespace orvane::testing {

namespace {

// The device token of the stand-in's account; the real server's comes from pairing.
constexpr const char* STAND_IN_TOKEN = "device-token-1";

// set_live's companies, each with its row of the companies table.
std::map<std::string, CompanyData> with_company_rows(std::map<std::string, CompanyData> companies) {
    // The map is taken by value, so the caller's data stays as it was. Indexing creates the
    // companies table when it is absent, and a row the test supplied itself is kept.
    for (auto& [company, data] : companies) {
        auto& rows = data["companies"];
        if (rows.empty()) rows.push_back(make_row("companies", {{"company", company}}));
    }
    return companies;
}

// The server lives inside this object and is called directly, without a process or a database. The
// token is fixed in advance instead of being obtained by pairing, so paired_devices() needs no
// baseline here.
class StandIn final : public UploadTarget {
public:
    explicit StandIn(const std::string& account) : UploadTarget(UploadServerKind::stand_in, account) {
        token_ = STAND_IN_TOKEN;
        server_.add_account(account, token_);
        server_.start();
    }

    std::string url() const override { return server_.url(); }
    std::string pairing_code() override {
        // The counter goes up before use, so the codes are CODE-1, CODE-2 and so on, and no code
        // repeats within one target.
        std::string code = "CODE-" + std::to_string(++codes_);
        server_.add_pairing_code(code, account());
        return code;
    }
    std::vector<std::string> paired_devices() override { return server_.paired_devices(); }

    void set_live(const std::map<std::string, CompanyData>& companies) override {
        for (const auto& [company, data] : with_company_rows(companies)) {
            upload_server::CompanyRows lines;
            for (const auto& [table, rows] : data) {
                // The entry is made even for a table without rows; sorted() drops such tables
                // again when live() reads them back.
                auto& out = lines[table];
                for (const auto& row : rows) out.push_back(json_row(orvane::table(table), row));
            }
            server_.set_live(account(), company, lines);
        }
    }
    std::vector<std::string> live_companies() override {
        auto names = server_.live_companies(account());
        // Sorted here to keep the name order that the interface promises, which the real server's
        // query gets from its ORDER BY.
        std::sort(names.begin(), names.end());
        return names;
    }
    CompanyLines live(const std::string& company) override { return sorted(server_.live(account(), company)); }

    std::vector<RecordedRun> reports() override {
        std::vector<RecordedRun> out;
        for (const auto& r : server_.reports()) out.push_back({r.session, r.status, r.checks, r.message});
        return out;
    }
    std::vector<RecordedRun> aborts() override {
        std::vector<RecordedRun> out;
        // An abort carries no status or checks of its own here, so the fixed word "failed" and an
        // empty checks text fill the record's fields.
        for (const auto& a : server_.aborts()) out.push_back({a.session, "failed", "", a.message});
        return out;
    }

    // The pointer stays owned by this target and must not be used after the target is gone.
    upload_server::Server* stand_in() override { return &server_; }

private:
    upload_server::Server server_;
    int codes_ = 0;
};

// orvane-server as a process of its own, its account loading into the database "books" of a
// ClickHouse front of its own. The live data is read from ClickHouse, the runs and devices from
// the server's state through its own store.
class RealServer final : public UploadTarget {
    using Run = server::Run;

public:
    // Builds the whole chain in order: the account is added by command, the server starts, and one
    // device pairs through the client's own code to obtain the token. A failed account command
    // throws with the command's error text.
    explicit RealServer(const std::string& account)
        : UploadTarget(UploadServerKind::orvane_server, account),
          server_(home_.path() / "server", front_.url(), front_.options().user, front_.options().password) {
        auto added = server_.command({"account", "add", account, "--database", DATABASE});
        if (added.status != 0) throw std::runtime_error("account add failed: " + added.err);
        server_.start();
        // The token is empty because pairing is what yields one; set_live() later makes an Api of
        // its own with the real token.
        Api unpaired(server_.url(), "", log_, 60);
        token_ = pair_device(unpaired, server_.pair_code(account), "test PC").token;
        // Counted after the setup's own pairing, so with one device on record paired_devices()
        // starts at index 1 and leaves that device out.
        devices_before_ = state().devices(account_id()).size();
    }

    // A failed test shows the end of the server's log, which goes with its folder.
    ~RealServer() override {
        // The members are still alive while this body runs, so the log can be read before the
        // server and its folder go.
        if (!::testing::Test::HasFailure()) return;
        std::string log = server_.log();
        std::size_t from = log.size();
        // Walks back from the end until the 41st newline. For a log that ends in a newline, that
        // leaves the last 40 lines after the newline where the walk stopped; a shorter log is
        // printed whole.
        for (int lines = 0; from > 0 && lines <= 40; --from) lines += log[from - 1] == '\n';
        std::fprintf(stderr, "the end of orvane-server's log:\n%s", log.substr(from).c_str());
    }
    std::string url() const override { return server_.url(); }
    std::string pairing_code() override { return server_.pair_code(account()); }
    std::vector<std::string> paired_devices() override {
        std::vector<std::string> out;
        auto devices = state().devices(account_id());
        for (std::size_t i = devices_before_; i < devices.size(); ++i) out.push_back(devices[i].name);
        return out;
    }

    // A whole session of the client, as the PC's earlier run.
    void set_live(const std::map<std::string, CompanyData>& companies) override {
        auto data = with_company_rows(companies);
        std::vector<std::string> names;
        for (const auto& [company, rows] : data) names.push_back(company);
        Api api(server_.url(), token_, log_);
        // The sink is told all the company names up front, then takes each company as begin,
        // writes and commit, with finish and report closing the session.
        UploadSink sink(api, names, "earlier run", log_);
        sink.begin();
        for (const auto& [company, tables] : data) {
            sink.begin_company(company);
            for (const auto& [table, rows] : tables) sink.write(table, rows);
            sink.commit_company(company);
        }
        sink.finish();
        sink.report("ok");
        // Taken after the report, so this session's own run falls below the mark and stays out of
        // reports() and aborts().
        runs_before_ = all_runs().size();
    }

    std::vector<std::string> live_companies() override {
        // Asks for the table first, so that an account without any load yet gives an empty list
        // instead of a query on a table that is not there.
        if (!has_tables()) return {};
        return lines_of(front_.query("SELECT DISTINCT company FROM companies ORDER BY company", DATABASE));
    }

    CompanyLines live(const std::string& company) override {
        CompanyLines out;
        if (!has_tables()) return out;
        for (auto name : TABLES) {
            // The settings make ClickHouse write 64-bit integers and decimals as plain JSON
            // numbers rather than quoted strings. A table that returns no lines gets no entry in
            // the result.
            const std::string table(name);
            // JSON lines as ClickHouse writes them, read back into rows and written again
            // as the client writes them.
            auto answer = front_.query("SELECT * FROM " + table + " WHERE company = " + clickhouse::quote(company) +
                                           " SETTINGS output_format_json_quote_64bit_integers = 0, "
                                           "output_format_json_quote_decimals = 0 FORMAT JSONEachRow",
                                       DATABASE);
            for (const auto& line : lines_of(answer))
                out[table].push_back(json_row(orvane::table(table), json::read_row(orvane::table(table), line)));
        }
        // The query has no ORDER BY, so ClickHouse may return the rows in any order; sorting makes
        // the result comparable.
        return sorted(std::move(out));
    }

    // The two filters split the runs by one status word, so a run is in exactly one of the lists.
    std::vector<RecordedRun> reports() override { return runs_where([](const Run& r) { return r.status != "failed"; }); }
    std::vector<RecordedRun> aborts() override { return runs_where([](const Run& r) { return r.status == "failed"; }); }

private:
    static constexpr const char* DATABASE = "books";

    // A final newline adds no empty entry and a missing one loses nothing: "a\nb\n" and "a\nb"
    // both give a and b. An empty line in the middle is kept as an empty string.
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t start = 0; start < text.size();) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }

    bool has_tables() {
        // The answer is compared as raw text, so the newline after the number is part of the
        // comparison.
        return front_.query("SELECT count() FROM system.tables WHERE database = '" + std::string(DATABASE) +
                            "' AND name = 'companies'") != "0\n";
    }

    // The state as the server keeps it; its store may be opened beside the running server.
    server::Store& state() {
        // Opened on first use and kept for later calls; the constructor already needs it to count
        // the devices.
        if (!store_) store_ = server::open_sqlite_store(server_.data() / "state");
        return *store_;
    }
    std::int64_t account_id() {
        auto found = state().find_account(account());
        if (!found) throw std::runtime_error("the account is gone");
        return found->id;
    }
    // Oldest first.
    std::vector<Run> all_runs() {
        auto runs = state().runs(account_id(), 1000000);
        // The order matters because runs_before_ is an index: with 3 runs at the mark, the next
        // run recorded must land at index 3.
        std::reverse(runs.begin(), runs.end());
        return runs;
    }
    template <typename Keep>
    std::vector<RecordedRun> runs_where(Keep keep) {
        std::vector<RecordedRun> out;
        auto runs = all_runs();
        for (std::size_t i = runs_before_; i < runs.size(); ++i) {
            if (keep(runs[i])) out.push_back({runs[i].session, runs[i].status, runs[i].checks, runs[i].message});
        }
        return out;
    }

    // The declaration order is needed: server_ is built from the folder and the front, so both
    // must come before it. Destruction runs the other way, closing the store first and ending the
    // server before its folder and front.
    TempFolder home_;
    ChFront front_;
    ServerProcess server_;
    Log log_;
    std::unique_ptr<server::Store> store_;
    std::size_t devices_before_ = 0;
    std::size_t runs_before_ = 0;
};

}  // namespace

std::unique_ptr<UploadTarget> UploadTarget::start(UploadServerKind kind, const std::string& account) {
    if (kind == UploadServerKind::stand_in) return std::make_unique<StandIn>(account);
    return std::make_unique<RealServer>(account);
}

std::vector<std::string> UploadTarget::live_rows(const std::string& company, const std::string& table) {
    auto lines = live(company);
    auto it = lines.find(table);
    // A table without rows is absent from live(), so a missing entry means no rows, not an error.
    return it == lines.end() ? std::vector<std::string>{} : it->second;
}

CompanyData earlier_run(const std::string& company, int vouchers, int groups) {
    CompanyData data;
    // With 2 vouchers the guids are old-0 and old-1 and the numbers 1 and 2, all on the same date.
    // A count of zero creates no table at all.
    for (int i = 0; i < vouchers; ++i) {
        data["vouchers"].push_back(make_row("vouchers", {{"company", company},
                                                         {"guid", "old-" + std::to_string(i)},
                                                         {"voucher_number", std::to_string(i + 1)},
                                                         {"date", Date{2024, 4, 1}}}));
    }
    for (int i = 0; i < groups; ++i)
        data["groups"].push_back(make_row("groups", {{"company", company}, {"name", "Old group " + std::to_string(i)}}));
    return data;
}

std::vector<std::string> sorted_lines(std::string_view table, const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(json_row(orvane::table(table), row));
    std::sort(out.begin(), out.end());
    return out;
}

CompanyLines sorted(CompanyLines lines) {
    for (auto it = lines.begin(); it != lines.end();) {
        if (it->second.empty()) {
            // erase returns the next element, so the loop must go on without a further step or it
            // would skip a table.
            it = lines.erase(it);
            continue;
        }
        std::sort(it->second.begin(), it->second.end());
        ++it;
    }
    return lines;
}

std::string upload_server_name(const ::testing::TestParamInfo<UploadServerKind>& info) {
    // GoogleTest builds test names from this, so each value must be unique and free of spaces and
    // punctuation.
    return info.param == UploadServerKind::stand_in ? "StandIn" : "OrvaneServer";
}

}  // namespace orvane::testing
