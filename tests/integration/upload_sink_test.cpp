// The upload sync session against both upload servers, the strict stand-in and orvane-server:
// the requests in order with their numbers, the batches, the counts, keeping, aborting,
// pairing. What only the stand-in shows (the requests as it received them) is checked where it
// runs; failures that need its fault switches run against it alone.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "orvane/json/writer.h"
#include "orvane/log/log.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/sinks/upload/batch.h"
#include "orvane/sinks/upload/pairing.h"
#include "orvane/sinks/upload/upload_sink.h"
#include "orvane/text/utf8.h"
#include "support/fake_clock.h"
#include "support/memory_log.h"
#include "support/raw_server.h"
#include "support/sink_rows.h"
#include "support/upload_body.h"
#include "support/upload_target.h"
#include "upload_server.h"

namespace orvane {
namespace {

using testing::UploadServerKind;
using testing::sorted_lines;
using upload_server::Fault;
using testing::json_row;

constexpr const char* TOKEN = "device-token-1";
constexpr const char* ACCOUNT = "acme-books";

// The name, both amounts, the guid and alter_id all come from i, so rows with different i differ
// and a lost or doubled row shows when live rows are compared.
Row group(const std::string& company, int i) {
    return Row{company, "Group " + std::to_string(i), std::string("Primary"), std::string("Primary"),
               std::string("Assets"), std::int64_t{0}, std::int64_t{1}, Decimal::from_int(i * 100 + 5, 2),
               Decimal::from_int(-i, 2), "g-" + std::to_string(i), std::int64_t{i}};
}

// Rows from up to from + n - 1: groups("Acme", 2, 3) gives rows 3 and 4, which carry on where
// groups("Acme", 3) stopped.
Rows groups(const std::string& company, int n, int from = 0) {
    Rows rows;
    for (int i = from; i < from + n; ++i) rows.push_back(group(company, i));
    return rows;
}

// The columns of units in order, company to guid and then two integers; FailuresCarryNoRowData
// fills the same seven by hand.
Row unit(const std::string& company, const std::string& name) {
    return Row{company, name, std::string("Numbers"), std::string("NOS"), "u-" + name, std::int64_t{3},
               std::int64_t{0}};
}

// The seq header of each request ("" when none).
std::vector<std::string> seqs(const std::vector<upload_server::Received>& requests) {
    std::vector<std::string> out;
    // Keeps a place for requests without a number, so the list lines up index by index with
    // requests() and endpoints().
    for (auto& r : requests) out.push_back(r.header("X-Sync-Seq").value_or(""));
    return out;
}

// zlib's gzip form (window bits 15 + 16) at a level: what a batch body must be.
std::string zlib_gzip(const std::string& data, int level) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives an upper limit for this stream's settings, so it is asked after
    // deflateInit2. With that much room a single deflate call with Z_FINISH can write the whole
    // member.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    // zlib declares its input pointer without const but does not write through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer from the upper limit to the bytes written; otherwise zero bytes would follow
    // the member and the comparison would fail.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Inflates the gzip format only (no zlib or raw stream), and nothing may follow the member.
std::string strict_gunzip(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    // Each round fills the buffer at most once and appends the part used. Input that stops short
    // ends in Z_BUF_ERROR, and damaged input in another error, so only a whole member reaches
    // Z_STREAM_END.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (rc == Z_BUF_ERROR) break;
    }
    EXPECT_EQ(rc, Z_STREAM_END) << "not one whole gzip member";
    // inflate stops at the end of the member and leaves what follows unread, so a second member or
    // stray bytes would show here.
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
    inflateEnd(&z);
    return out;
}

// Matches a line break, the name and a colon, so the name inside a value doesn't count. The case
// of the letters must agree.
std::size_t header_lines(const std::string& head, const std::string& name) {
    std::size_t n = 0;
    for (std::size_t at = head.find("\r\n" + name + ":"); at != std::string::npos;
         at = head.find("\r\n" + name + ":", at + 1))
        ++n;
    return n;
}

// The bytes as they go out, where the upload test server's HTTP library would tidy them up
// first (it trims header values and inflates the batches): an empty token keeps the blank
// after "Bearer", and a batch is one gzip member of the JSON lines at level 6.
TEST(Wire, AnEmptyTokenAndABatchAsTheyAreSent) {
    testing::RawServer raw;
    testing::FakeClock clock;
    Log log;
    Api unpaired(raw.url(), "", log, 60, clock);
    unpaired.call("POST", "pair", Json::object({{"code", "AB-12"}, {"device", "PC"}}));
    // The base address ends in a slash here and not above; the request lines below must come out
    // with the same single slash either way.
    Api api(raw.url() + "/", TOKEN, log, REQUEST_TIMEOUT, clock);
    UploadSink sink(api, {"Acme"}, "t", log);
    sink.begin();
    sink.begin_company("Acme");
    // 3000 rows stay under the default batch of 5000, so the write makes one request.
    Rows rows = groups("Acme", 3000);
    // Column 1 is the name. Quotes need escaping and the accented letter and rupee sign are
    // multi-byte, so the batch covers more than plain ASCII.
    rows[3][1] = std::string("Caf\u00e9 \"Sundry\" \u20b9");
    sink.write("groups", rows);

    auto got = raw.requests();
    // pair, start, company/begin and one batch.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].request_line(), "POST /api/v1/pair HTTP/1.1");
    EXPECT_EQ(got[0].header("Authorization"), "Bearer ");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].body, R"({"code": "AB-12", "device": "PC"})");
    EXPECT_EQ(got[1].request_line(), "POST /api/v1/sync/start HTTP/1.1");
    EXPECT_FALSE(got[1].header("X-Sync-Seq"));
    EXPECT_EQ(got[2].header("X-Sync-Seq"), "1");

    const auto& batch = got[3];
    EXPECT_EQ(batch.request_line(), "POST /api/v1/sync/" + *sink.session() + "/rows?table=groups HTTP/1.1");
    EXPECT_EQ(batch.header("Authorization"), std::string("Bearer ") + TOKEN);
    EXPECT_EQ(batch.header("X-Sync-Seq"), "2");
    EXPECT_EQ(batch.header("Content-Type"), "application/x-ndjson");
    // A lookup by name could hide a second header of that name, so the lines are counted in the
    // raw head.
    EXPECT_EQ(header_lines(batch.head, "Content-Type"), 1u) << batch.head;
    EXPECT_EQ(batch.header("Content-Encoding"), "gzip");
    const std::string lines = json_lines("groups", rows);
    EXPECT_EQ(strict_gunzip(batch.body), lines);
    // Equal text after inflating would not show the level; comparing the compressed bytes does.
    EXPECT_EQ(batch.body, zlib_gzip(lines, 6));
    // The test helper must build the same bytes as the sink, so tests that post its batches send
    // what a real run sends.
    EXPECT_EQ(batch.body, testing::gzip_rows("groups", rows));
}

// One upload server with an account, and an API client with its device token.
class SinkFixture {
protected:
    explicit SinkFixture(UploadServerKind kind) : server(testing::UploadTarget::start(kind, ACCOUNT)) {}

    // Members are initialised in the order they stand: received and api read from server, and
    // memory and api need log and clock before them. Moving server or log down would use them
    // before they exist.
    std::unique_ptr<testing::UploadTarget> server;
    // The stand-in's record of what it received; null against orvane-server.
    upload_server::Server* received = server->stand_in();
    testing::FakeClock clock;
    Log log;
    testing::MemoryLog memory{log};
    Api api{server->url(), server->token(), log, REQUEST_TIMEOUT, clock};
};

// Against each server.
class SinkTest : public ::testing::TestWithParam<UploadServerKind>, public SinkFixture {
protected:
    // GetParam() works in the constructor because gtest sets the parameter before it builds the
    // fixture.
    SinkTest() : SinkFixture(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Servers, SinkTest, testing::every_upload_server(), testing::upload_server_name);

// Against the stand-in, for its fault switches.
class SinkFaults : public ::testing::Test, public SinkFixture {
protected:
    SinkFaults() : SinkFixture(UploadServerKind::stand_in) {}
    // The server that received points to, as a reference, since this fixture runs against no other
    // kind.
    upload_server::Server& stand_in = *server->stand_in();
};

// Walks one run with both endings, Acme committed and Beta kept. Start has no number; Acme takes 1
// to 5 (begin, three batches, commit), Beta 6 to 8 (begin, batch, keep), finish 9 and report 10.
TEST_P(SinkTest, SessionOfACommittedAndAKeptCompany) {
    auto beta = testing::earlier_run("Beta", 2, 1);
    server->set_live({{"Beta", beta}});
    UploadSink sink(api, {"Acme", "Beta"}, "Orvane test 1.0", log);
    EXPECT_EQ(sink.batch_rows(), BATCH_ROWS);
    // The session id exists only once begin has been called.
    EXPECT_FALSE(sink.session());
    sink.begin();
    ASSERT_TRUE(sink.session());
    sink.begin_company("Acme");
    auto acme_groups = groups("Acme", 3);
    sink.write("groups", acme_groups);
    // No rows, so no request goes out, yet the table is noted and the commit names it with 0.
    sink.write("ledgers", {});
    sink.write("units", {unit("Acme", "Nos")});
    sink.write("groups", groups("Acme", 2, 3));  // the same table again adds to its first entry
    sink.commit_company("Acme");
    sink.begin_company("Beta");
    sink.write("groups", groups("Beta", 4));
    // The 2 is the number of vouchers kept from the earlier run, taken from the server's answer,
    // not the four groups just sent.
    EXPECT_EQ(sink.keep_company("Beta"), 2);
    EXPECT_EQ(sink.company_rows(), (RowCounts{{"groups", 4}})) << "keeping changes nothing on the PC";
    sink.finish();
    sink.report("partial", "Acme: line one\nAcme: line two", "kept from the last run: Beta");
    EXPECT_EQ(sink.seq(), 10);
    // Totals of the committed company only: 3 + 2 groups of Acme. Beta's four were kept back and
    // are not added.
    EXPECT_EQ(sink.rows(), (RowCounts{{"groups", 5}, {"ledgers", 0}, {"units", 1}}));

    // The server holds exactly what was sent for Acme, and Beta's rows of the last run.
    auto all_acme = acme_groups;
    for (auto& r : groups("Acme", 2, 3)) all_acme.push_back(r);
    EXPECT_EQ(server->live_rows("Acme", "groups"), sorted_lines("groups", all_acme));
    EXPECT_EQ(server->live_rows("Acme", "units"), sorted_lines("units", {unit("Acme", "Nos")}));
    EXPECT_EQ(server->live_rows("Beta", "groups"), sorted_lines("groups", beta["groups"]));
    EXPECT_EQ(server->live_rows("Beta", "vouchers"), sorted_lines("vouchers", beta["vouchers"]));
    auto reports = server->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].session, *sink.session());
    EXPECT_EQ(reports[0].status, "partial");
    EXPECT_EQ(reports[0].checks, "Acme: line one\nAcme: line two");
    EXPECT_EQ(reports[0].message, "kept from the last run: Beta");

    if (!received) return;
    EXPECT_EQ(received->endpoints(), (std::vector<std::string>{"start", "begin", "rows", "rows", "rows", "commit",
                                                               "begin", "rows", "keep", "finish", "report"}));
    EXPECT_EQ(seqs(received->requests()),
              (std::vector<std::string>{"", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
    // ordered_json keeps the members as they were sent, so dump() also shows their order; the
    // default json type would sort them by name.
    auto start = nlohmann::ordered_json::parse(received->requests()[0].body);
    EXPECT_EQ(start.dump(), R"({"session":")" + *sink.session() +
                                R"(","companies":["Acme","Beta"],"client":"Orvane test 1.0"})");
    // Request 5 is Acme's commit. Its body is compared as raw text: tables in the order first
    // written, and the two groups batches as one count of 5.
    EXPECT_EQ(received->requests()[5].body,
              R"({"company": "Acme", "rows": {"groups": 5, "ledgers": 0, "units": 1}})");
    EXPECT_EQ(received->requests()[2].path, "sync/" + *sink.session() + "/rows?table=groups");
    EXPECT_EQ(received->requests()[2].header("Content-Type"), "application/x-ndjson");
    EXPECT_EQ(received->requests()[2].header("Content-Encoding"), "gzip");
    ASSERT_EQ(received->keeps().size(), 1u);
    EXPECT_EQ(received->keeps()[0].set_aside.at("groups"), 4u);
}

TEST_P(SinkTest, BatchesOfBatchRows) {
    UploadSink sink(api, {"Acme"}, "t", log);
    sink.begin();
    sink.begin_company("Acme");
    // Two full batches of 5000 and a rest of 2500.
    auto rows = groups("Acme", 12500);
    sink.write("groups", rows);
    if (received) {
        auto requests = received->requests();
        ASSERT_EQ(requests.size(), 5u);
        std::vector<std::size_t> sizes;
        for (std::size_t i = 2; i < 5; ++i) {
            auto& body = requests[i].body;
            // The rows of a batch are joined by line feeds with none at the end, so there is one
            // more row than line feeds. The recorded body is the inflated text.
            sizes.push_back(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
        }
        EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000, 2500}));
        EXPECT_EQ(seqs(requests), (std::vector<std::string>{"", "1", "2", "3", "4"}));
    }
    EXPECT_EQ(sink.seq(), 4) << "three batches";
    // The server took the count the commit names.
    sink.commit_company("Acme");
    sink.finish();
    sink.report("ok");
    EXPECT_EQ(server->live_rows("Acme", "groups"), sorted_lines("groups", rows));
    if (received) {
        // The commit names one total for the table, not a count for each batch.
        EXPECT_EQ(received->commits().at(0).rows, (std::vector<std::pair<std::string, std::int64_t>>{{"groups", 12500}}));
    }

    // A batch size of one's own.
    Api again(server->url(), server->token(), log, REQUEST_TIMEOUT, clock);
    // The account can open a second session because the first one ended with its report. With two
    // rows to a batch, five rows go as 2, 2 and 1.
    UploadSink small(again, {"Acme"}, "t", log, 2);
    small.begin();
    small.begin_company("Acme");
    small.write("groups", groups("Acme", 5));
    EXPECT_EQ(small.seq(), 4) << "company/begin and three batches";
    small.commit_company("Acme");
    if (received) {
        auto kinds = received->endpoints();
        // The record still holds the first session's requests, so only the last six belong to this
        // one.
        EXPECT_EQ(std::vector<std::string>(kinds.end() - 6, kinds.end()),
                  (std::vector<std::string>{"start", "begin", "rows", "rows", "rows", "commit"}));
    }
}

// The sink can't tell a lost answer from a lost request, so it sends again with the same number.
// The server knows number 2 and answers from memory, which keeps the rows from being counted
// twice.
TEST_F(SinkFaults, RetriedRowsAreCountedOnce) {
    // The first rows request is taken, but its answer is lost on the way back.
    stand_in.add_fault(Fault::dropped("rows", 1, /*after_work=*/true));
    UploadSink sink(api, {"Acme"}, "t", log);
    sink.begin();
    sink.begin_company("Acme");
    sink.write("groups", groups("Acme", 3));
    sink.write("units", {unit("Acme", "Nos")});
    sink.commit_company("Acme");
    EXPECT_EQ(stand_in.endpoints(), (std::vector<std::string>{"start", "begin", "rows", "rows", "rows", "commit"}));
    EXPECT_EQ(seqs(stand_in.requests()), (std::vector<std::string>{"", "1", "2", "2", "3", "4"}));
    EXPECT_TRUE(stand_in.requests()[3].repeated);
    // Three groups and one unit; counting the repeat as new would give 7, and the commit would
    // then be refused.
    EXPECT_EQ(stand_in.rows_received(), 4u);
    EXPECT_EQ(clock.sleeps(), std::vector<double>{10});
    EXPECT_EQ(stand_in.commits().size(), 1u) << "the counts agree with the rows held";
}

// keep_company turns an answer that names no vouchers into 0 and does not fail: first an empty
// body, then JSON without the member, then a company with nothing live. It needs no begin_company
// before it.
TEST_F(SinkFaults, KeepAnswersWithoutVouchersKeepNone) {
    stand_in.add_fault(Fault::blank_answer("keep", 1));
    stand_in.add_fault(Fault::odd_answer("keep", 2, R"({"kept": true})"));
    UploadSink sink(api, {"Acme", "Beta", "Gamma"}, "t", log);
    sink.begin();
    EXPECT_EQ(sink.keep_company("Acme"), 0);
    EXPECT_EQ(sink.keep_company("Beta"), 0);
    EXPECT_EQ(sink.keep_company("Gamma"), 0) << "a company with no data of the last run";
}

// Asking for the loaded companies is a GET outside the numbering. If it took a number, the commit
// would go out with 3 instead of 2.
TEST_P(SinkTest, LoadedCompaniesAreUnnumbered) {
    server->set_live({{"Acme", testing::earlier_run("Acme", 1)}, {"Old", testing::earlier_run("Old", 1)}});
    UploadSink sink(api, {"Acme"}, "t", log);
    sink.begin();
    sink.begin_company("Acme");
    // These are the companies live from the last run: Old is listed though this session does not
    // announce it.
    EXPECT_EQ(sink.loaded_companies(), (std::vector<std::string>{"Acme", "Old"}));
    EXPECT_EQ(sink.seq(), 1);
    sink.commit_company("Acme");
    EXPECT_EQ(sink.seq(), 2) << "the server took the commit with the number after company/begin's";
    if (!received) return;
    EXPECT_EQ(seqs(received->requests()), (std::vector<std::string>{"", "1", "", "2"}));
    EXPECT_EQ(received->requests()[2].method, "GET");
}

TEST_F(SinkFaults, LoadedAnswersThatCannotBeReadFailOutsideTheUploadKinds) {
    stand_in.add_fault(Fault::odd_answer("loaded", 1, R"({"names": []})"));
    stand_in.add_fault(Fault::blank_answer("loaded", 2));
    stand_in.add_fault(Fault::odd_answer("loaded", 3, "companies: Acme"));
    UploadSink sink(api, {"Acme"}, "t", log);
    sink.begin();
    // One round for each odd answer: JSON without "companies", an empty body, and text that is not
    // JSON.
    for (int i = 1; i <= 3; ++i) {
        try {
            sink.loaded_companies();
            ADD_FAILURE() << "answer " << i << ": no failure";
        } catch (const UploadError& e) {
            // UploadError is caught first because handlers are tried in order; below
            // std::exception it could pass as the expected failure.
            ADD_FAILURE() << "answer " << i << ": " << e.what();
        } catch (const std::exception&) {
        }
    }
    // One start and three queries: an answer that arrived but can't be read does not lead to
    // another try.
    EXPECT_EQ(stand_in.requests().size(), 4u) << "none of them retried";
}

TEST_P(SinkTest, ReportCutsItsMessageButSendsTheChecksWhole) {
    UploadSink sink(api, {"Acme"}, "t", log);
    sink.begin();
    sink.begin_company("Acme");
    sink.write("units", {unit("Acme", "Nos")});
    sink.commit_company("Acme");
    sink.finish();
    std::string checks;
    // Some 4400 characters, well past the limit of 1000 for a message, so a cut would show.
    for (int i = 0; i < 300; ++i) checks += "Acme: line " + std::to_string(i) + "\n";
    std::string message = "kept from the last run: ";
    // The opening words are 24 characters. With 400 rupee signs the cut at 1000 leaves 576 of the
    // letters; counted in bytes, the 1224 before the letters would already be over the limit.
    for (int i = 0; i < 400; ++i) message += "\u20b9";
    message += std::string(1000, 'k');
    sink.report("partial", checks, message);
    auto reports = server->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].checks, checks);
    EXPECT_EQ(reports[0].message, text::cut_chars(message, 1000));
}

TEST_P(SinkTest, AbortRules) {
    // Before begin: nothing to abort.
    UploadSink idle(api, {"Acme"}, "t", log);
    // Returns without a request, as the empty records below confirm.
    idle.abort("whatever");
    EXPECT_THROW(idle.begin_company("Acme"), std::logic_error) << "no request for a session never begun";
    EXPECT_THROW(idle.loaded_companies(), std::logic_error);
    // A call refused on the client's side uses up no number.
    EXPECT_EQ(idle.seq(), 0);
    if (received) {
        EXPECT_TRUE(received->requests().empty());
    }
    EXPECT_TRUE(server->aborts().empty());

    // A long message is cut to 1000 characters (characters, not bytes).
    UploadSink sink(api, {"Acme"}, "t", log);
    sink.begin();
    std::string message(400, 'a');
    // 1100 characters in 2500 bytes. The cut leaves the 400 letters and 600 rupee signs, 2200
    // bytes.
    for (int i = 0; i < 700; ++i) message += "₹";
    sink.abort(message);
    EXPECT_EQ(sink.seq(), 1);
    auto aborts = server->aborts();
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].session, *sink.session());
    EXPECT_EQ(aborts[0].message, text::cut_chars(message, 1000));
    if (received) {
        EXPECT_EQ(received->requests().back().header("X-Sync-Seq"), "1");
    }
}

// An abort runs when something has already failed, so its own failure must not replace the first
// error.
TEST_F(SinkFaults, AbortNeverFailsWithAnUploadError) {
    stand_in.add_fault(Fault::with_status("abort", 1, 503, 8));
    UploadSink sink(api, {"Acme"}, "t", log);
    sink.begin();
    EXPECT_NO_THROW(sink.abort("run failed"));
    // Seven waits between eight tries, 300 seconds on the fake clock, after which the sink gives
    // up quietly.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{10, 20, 30, 60, 60, 60, 60}));
    EXPECT_TRUE(stand_in.aborts().empty());
    EXPECT_NO_THROW(sink.abort("again")) << "a refusal is swallowed too";
}

TEST_P(SinkTest, AbortAfterAFailedStartNamesTheSession) {
    UploadSink first(api, {"Acme"}, "t", log);
    first.begin();  // leaves a session open
    UploadSink second(api, {"Acme"}, "t", log);
    // The account already has the first sink's session open, so the server refuses this start with
    // 409.
    EXPECT_THROW(second.begin(), UploadRejected);
    // The id stays set after the refused start, so the abort below can name it.
    ASSERT_TRUE(second.session());
    EXPECT_NE(*second.session(), *first.session());
    second.abort("UploadRejected: HTTP 409: another sync");
    EXPECT_TRUE(server->aborts().empty()) << "the server never knew that session";
    // Neither the 409 to the start nor the 404 to the abort is retried: a refusal would be the
    // same the next time.
    EXPECT_TRUE(clock.sleeps().empty());
    if (!received) return;
    auto last = received->requests().back();
    EXPECT_EQ(last.path, "sync/" + *second.session() + "/abort");
    EXPECT_EQ(last.status, 404);
}

// Rows of another company are refused by the server; its error names the column only.
TEST_P(SinkTest, FailuresCarryNoRowData) {
    // On the stand-in the first batch also meets a server error first: the retry's warning
    // carries no row data either.
    if (received) received->add_fault(Fault::with_status("rows", 1, 500));
    UploadSink sink(api, {"Acme"}, "t", log);
    sink.begin();
    sink.begin_company("Acme");
    // Each text column except company carries the mark, so a leak of any of them into an error or
    // log line is found.
    Rows rows = {Row{std::string("Acme"), std::string("SECRET-NAME"), std::string("SECRET-FORMAL"),
                     std::string("SECRET-UQC"), std::string("SECRET-GUID"), std::int64_t{1}, std::int64_t{0}}};
    sink.write("units", rows);
    // Column 0 is the company. The batch before was valid; this change alone makes the server
    // refuse the next one.
    rows[0][0] = std::string("SECRET-COMPANY");
    try {
        sink.write("units", rows);
        ADD_FAILURE() << "no failure";
    } catch (const UploadRejected& e) {
        EXPECT_EQ(std::string(e.what()), "HTTP 400: rows for units: line 1: column 'company' is not the open company");
    }
    // Covers all that was logged in the run, not just the exception's text.
    for (auto& line : memory.messages()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_P(SinkTest, Pairing) {
    const std::string code = server->pairing_code();
    // No token exists yet, so this client sends an empty one; the server takes that for pairing.
    Api unpaired(server->url(), "", log, 60, clock);
    std::string host(130, 'h');
    // The blanks and the tab around the code are trimmed before it is sent, and the host name of
    // 130 letters is cut to 100.
    auto pairing = pair_device(unpaired, "  " + code + " \t", host);
    EXPECT_EQ(pairing.friend_name, ACCOUNT);
    EXPECT_FALSE(pairing.token.empty());
    EXPECT_EQ(server->paired_devices(), std::vector<std::string>{std::string(100, 'h')});
    if (received) {
        EXPECT_EQ(received->requests().back().body,
                  R"({"code": ")" + code + R"(", "device": ")" + std::string(100, 'h') + R"("})");
    }

    // The new token is accepted.
    Api paired(server->url(), pairing.token, log, REQUEST_TIMEOUT, clock);
    UploadSink sink(paired, {"Acme"}, "t", log);
    EXPECT_NO_THROW(sink.begin());

    // A used code is refused.
    EXPECT_THROW(pair_device(unpaired, code, "pc"), UploadRejected);

    // A host name outside ASCII is cut to 100 characters, not bytes.
    std::string wide;
    // Two bytes a character, 260 in all. Cutting at 100 bytes would leave only 50 characters.
    for (int i = 0; i < 130; ++i) wide += "\u00e9";
    // Asks the server for another code, since the first has been exchanged.
    EXPECT_EQ(pair_device(unpaired, server->pairing_code(), wide).friend_name, ACCOUNT);
    EXPECT_EQ(server->paired_devices().back(), text::cut_chars(wide, 100));
    // The used code was refused at once, with no wait and no second try.
    EXPECT_TRUE(clock.sleeps().empty());
}

// An answer without a token is no pairing.
TEST_F(SinkFaults, APairingAnswerWithoutATokenIsNoPairing) {
    stand_in.add_pairing_code("CD-34", ACCOUNT);
    // Status 200 and valid JSON with the account's name, but no token, so the client itself must
    // notice what is absent.
    stand_in.add_fault(Fault::odd_answer("pair", 1, R"({"friend": "acme-books"})"));
    Api unpaired(server->url(), "", log, 60, clock);
    try {
        pair_device(unpaired, "CD-34", "pc");
        ADD_FAILURE() << "no failure";
    } catch (const UploadError& e) {
        // Caught ahead of runtime_error so that an upload failure can't be taken for the expected
        // one.
        ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the upload server's answer to pair holds no \"token\"");
    }
}

}  // namespace
}  // namespace orvane
