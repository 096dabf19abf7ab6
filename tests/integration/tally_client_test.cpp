// The Tally client against a scripted Tally on loopback: the request document, attempts
// and waits, whole and streamed answers, and every failure message.
#include <gtest/gtest.h>

#include <functional>

#include "orvane/tally/client.h"
#include "support/fake_clock.h"
#include "support/scripted_server.h"
#include "support/text_util.h"

namespace orvane {
namespace {

using testing::dump;
using testing::FakeClock;
using testing::ScriptedAnswer;
using testing::ScriptedServer;
using testing::to_utf16le;

// Encodes the text as UTF-16LE, so byte counts elsewhere in these tests are twice the character
// count for ASCII text. The status defaults to 200; the content type stays at whatever
// ScriptedAnswer starts with.
ScriptedAnswer answer_of(const std::string& text, int status = 200) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.body = to_utf16le(text);
    return answer;
}

// The body is plain text rather than UTF-16 XML. The failure messages expected below name the
// status, such as "500 Internal Server Error", and leave this body out.
ScriptedAnswer error_answer(int status) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.content_type = "text/plain";
    answer.body = "busy";
    return answer;
}

// Whether the last failure_of met a Tally that did not answer at all (TallyUnreachable), as
// against an answer that went wrong.
bool last_unreachable = false;

// Runs f and turns a TallyError into its message, so that a table can list "no failure" beside
// real messages. The flag is reset on entry, so read last_unreachable before the next call
// overwrites it. Exceptions of other types pass through and fail the test.
std::string failure_of(const std::function<void()>& f) {
    last_unreachable = false;
    try {
        f();
    } catch (const TallyError& e) {
        // The cast is on a pointer, so an error of another kind gives null instead of throwing.
        // Catching by reference keeps the thrown type, without which the cast could not tell the
        // two apart.
        last_unreachable = dynamic_cast<const TallyUnreachable*>(&e) != nullptr;
        return e.what();
    }
    return "no failure";
}

// Takes the stream by value, so it is destroyed on return or when next() throws. Each element is
// dumped before the following call to next(), so no element pointer is kept. On a failure the
// dumps collected so far are lost; tests that need the count run their own loop.
std::vector<std::string> drain(ElementStream stream) {
    std::vector<std::string> out;
    while (const Element* e = stream.next()) out.push_back(dump(*e));
    return out;
}

// Holds the awkward parts of an answer: a line break written as character references, a UDF:
// prefix that is never declared, and &#4;, which XML 1.0 does not allow. Several tests depend on
// its exact layout, by character offset or by the line and column in a message, so an edit here
// changes their expected values.
const std::string VOUCHERS =
    "<ENVELOPE>\r\n <BODY><DATA><COLLECTION>\r\n"
    "  <VOUCHER><NARRATION>one&#13;&#10;two</NARRATION><UDF:NAME>x</UDF:NAME></VOUCHER>\r\n"
    "  <VOUCHER><PARENT>&#4; Primary</PARENT></VOUCHER>\r\n"
    " </COLLECTION></DATA></BODY>\r\n</ENVELOPE>\r\n";

TEST(TallyClient, SendsTheRequestDocumentByteForByte) {
    ScriptedServer server({answer_of("<ENVELOPE/>")});
    FakeClock clock;
    Tally tally(server.url(), "A & B", 5, clock);
    // The answer is an empty envelope because this test looks at the request alone. The call
    // returns after the exchange, so the request is already recorded when received() is read.
    tally.collection("Voucher", "Date,VoucherNumber,AllLedgerEntries.LedgerName", Date{2024, 4, 1}, Date{2024, 4, 7});

    const std::string expected =
        "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
        "<ID>OrvaneVoucher</ID></HEADER><BODY><DESC><STATICVARIABLES>"
        "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT><SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY>"
        "<SVFROMDATE TYPE=\"Date\">20240401</SVFROMDATE><SVTODATE TYPE=\"Date\">20240407</SVTODATE>"
        "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"OrvaneVoucher\" ISMODIFY=\"No\"><TYPE>Voucher</TYPE>"
        "<FETCH>Date,VoucherNumber,AllLedgerEntries.LedgerName</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY>"
        "</ENVELOPE>";
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/");
    EXPECT_EQ(got[0].header("Content-Type"), "text/xml; charset=utf-16");
    // The document is ASCII, so each character takes two bytes, and the byte order mark adds the
    // leading 2. A character outside ASCII in the expected text would break this sum, since size()
    // counts UTF-8 bytes.
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(2 + 2 * expected.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints the short note instead of two long
    // UTF-16 strings.
    EXPECT_TRUE(got[0].body == to_utf16le(expected, true)) << "the document differs";
    EXPECT_EQ(got[0].body.substr(0, 2), "\xff\xfe");
}

// An empty company or an absent date must leave its whole element out, not send it empty. The
// company cases also fix the escaping: <, > and & become entities while both kinds of quote go
// through unchanged, and text beyond ASCII is sent as itself, not as character references.
TEST(TallyClient, SendsOnlyTheVariablesItHas) {
    struct Case {
        const char* name;
        std::string company;
        std::optional<Date> from, to;
        std::string variables;
    } cases[] = {
        {"no company, no dates", "", std::nullopt, std::nullopt, "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"},
        {"dates without company", "", Date{2024, 2, 1}, Date{2024, 2, 29},
         "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT><SVFROMDATE TYPE=\"Date\">20240201</SVFROMDATE>"
         "<SVTODATE TYPE=\"Date\">20240229</SVTODATE>"},
        {"quotes stay, brackets go", "Sharma \"<&>\" Sons's", std::nullopt, std::nullopt,
         "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
         "<SVCURRENTCOMPANY>Sharma \"&lt;&amp;&gt;\" Sons's</SVCURRENTCOMPANY>"},
        {"beyond ASCII", "शर्मा ₹ 😀", std::nullopt, std::nullopt,
         "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT><SVCURRENTCOMPANY>शर्मा ₹ 😀</SVCURRENTCOMPANY>"},
    };
    for (const Case& c : cases) {
        // A new server for each case keeps got[0] the request of that case. The size is asserted
        // first, since indexing an empty list would be undefined.
        ScriptedServer server({answer_of("<ENVELOPE/>")});
        FakeClock clock;
        Tally tally(server.url("/xml"), c.company, 5, clock);
        tally.collection("Ledger", "Name", c.from, c.to);
        auto got = server.received();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].path, "/xml") << c.name;
        // The collection name appears three times: with the Orvane prefix in ID and NAME, and bare
        // in TYPE. Only the variables differ between cases, so a failure here points to that part
        // or to its encoding.
        std::string expected = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>"
                               "<TYPE>Collection</TYPE><ID>OrvaneLedger</ID></HEADER><BODY><DESC><STATICVARIABLES>" +
                               c.variables +
                               "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"OrvaneLedger\" ISMODIFY=\"No\">"
                               "<TYPE>Ledger</TYPE><FETCH>Name</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY>"
                               "</ENVELOPE>";
        EXPECT_TRUE(got[0].body == to_utf16le(expected, true)) << c.name;
    }
}

// Three ways of getting no usable answer must look the same to a caller: the same exception type,
// the same opening words and the same waits, whether the answer is read whole or streamed. The
// waits fall between attempts, so three attempts make two waits and none follows the last.
TEST(TallyClient, GivesUpAfterThreeAttemptsWithWaitsOfTenAndTwentySeconds) {
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(ScriptedServer::closed_port());
    // One scripted answer serves all six requests made to this server, so the script repeats its
    // last entry once it runs out.
    ScriptedServer failing({error_answer(500)});
    testing::HangUpServer hanging_up(false);
    struct Case {
        const char* name;
        std::string url;
        std::string failure_start;
    } cases[] = {
        {"refused", refused_url, "Tally at " + refused_url + " did not answer: connection refused: "},
        {"HTTP 500", failing.url(), "Tally at " + failing.url() + " did not answer: HTTP error: 500 Internal Server Error"},
        {"hung up", hanging_up.url(), "Tally at " + hanging_up.url() + " did not answer: connection reset: "},
    };
    for (const Case& c : cases) {
        for (bool streamed : {false, true}) {
            // A new clock and client for each run, since sleeps() accumulates and the exact list
            // is compared below.
            FakeClock clock;
            Tally tally(c.url, "", 5, clock);
            std::string failure = failure_of([&] {
                if (streamed) {
                    // The stream must be drained inside the lambda: making it sends nothing, so
                    // the attempts and their failure happen in next().
                    drain(tally.stream("Voucher", "Date", "VOUCHER"));
                } else {
                    tally.collection("Voucher", "Date");
                }
            });
            std::string what = std::string(c.name) + (streamed ? ", stream" : ", collection");
            // Only the start is compared, because for the refused and reset connections more text
            // follows the colon. The whole message is printed if the start differs.
            EXPECT_EQ(failure.substr(0, c.failure_start.size()), c.failure_start) << what << ": " << failure;
            EXPECT_NE(failure.find("did not answer"), std::string::npos) << what;
            EXPECT_TRUE(last_unreachable) << what;
            EXPECT_EQ(clock.sleeps(), (std::vector<double>{10.0, 20.0})) << what;
            if (streamed) {
                // For a stream, last_wait() is the sum of the waits before the answer or the final
                // failure: 10 + 20 = 30.
                EXPECT_DOUBLE_EQ(tally.last_wait(), 30.0) << what;
            }
        }
    }
    // Two ways of reading times three attempts gives 6, which shows that a 500 and a hang-up are
    // both tried again in full.
    EXPECT_EQ(failing.received().size(), 6u);
    EXPECT_EQ(hanging_up.connections(), 6);
}

TEST(TallyClient, MessagesShowTheAddressWithoutItsUserAndPassword) {
    // libcurl sends the user and password to Tally; the message that names the address does
    // not show them, whichever form they take.
    ScriptedServer failing({error_answer(500)});
    const std::string host = "127.0.0.1:" + std::to_string(failing.port());
    // The forms are user with password, user alone, password alone, and both with percent-encoded
    // characters. The last also has a bare colon inside the password, so cutting at the wrong
    // colon or at an encoded @ would leave part of it in the message.
    for (const char* credentials : {"ravi:s3cret@", "ravi@", ":s3cret@", "ra%40vi:s3%40cr:et@"}) {
        FakeClock clock;
        Tally tally(std::string("http://") + credentials + host + "/xml", "", 5, clock);
        EXPECT_EQ(failure_of([&] { tally.collection("Company", "Name"); }),
                  "Tally at http://" + host + "/xml did not answer: HTTP error: 500 Internal Server Error")
            << credentials;
    }
    // Request 0 is the first attempt of the first case. It shows that the credentials are removed
    // from the message only and still reach the server.
    EXPECT_EQ(failing.received().at(0).header("Authorization"), "Basic cmF2aTpzM2NyZXQ=");
}

TEST(TallyClient, ASilentTallyTimesOutBeforeItsHeaders) {
    ScriptedAnswer stall;
    // Far longer than the client's time-out of 1, so each of the three attempts ends by the
    // time-out. Those time-outs pass in real time; only the waits between attempts go through the
    // fake clock.
    stall.stall = 60;
    ScriptedServer server({stall});
    FakeClock clock;
    Tally tally(server.url(), "", 1, clock);
    EXPECT_EQ(failure_of([&] { tally.collection("Company", "Name"); }),
              "Tally at " + server.url() + " did not answer: timed out: no data for 1 seconds");
    EXPECT_TRUE(last_unreachable);
    EXPECT_EQ(server.received().size(), 3u);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{10.0, 20.0}));
}

TEST(TallyClient, AnAnswerTricklingInTimesOutWithItsOwnMessage) {
    // 8 bytes every 0.1 s keeps every wait far below the time-out of 1 s; the floor of 1024
    // bytes a second, measured over the time-out where it is shorter than a minute, stops it.
    ScriptedAnswer trickle = answer_of(VOUCHERS);
    // VOUCHERS is 218 characters, so 436 bytes. At 80 bytes a second it would take over 5 seconds,
    // well past the 1 second over which the speed is measured.
    for (std::size_t s = 8; s < trickle.body.size(); s += 8) trickle.splits.push_back(s);
    trickle.pause = 0.1;
    ScriptedServer server({trickle});
    const std::string start = "Tally sent too slowly: fewer than 1024 bytes a second for 1 seconds, after ";
    for (bool streamed : {false, true}) {
        FakeClock clock;
        Tally tally(server.url(), "", 1, clock);
        std::string failure = failure_of([&] {
            if (streamed) {
                drain(tally.stream("Voucher", "Date", "VOUCHER"));
            } else {
                tally.collection("Voucher", "Date");
            }
        });
        // rfind with position 0 tests for a prefix. The text after "after " is left open because
        // it depends on timing.
        EXPECT_EQ(failure.rfind(start, 0), 0u) << failure;
        EXPECT_FALSE(last_unreachable) << failure;
        EXPECT_TRUE(clock.sleeps().empty()) << failure;  // an answer that came is not tried again
    }
    // One request for each way of reading: once an answer has begun, its failure is final.
    EXPECT_EQ(server.received().size(), 2u);
}

TEST(TallyClient, AnAnswerReadWholeIsRefusedBeyondItsLimitAsItComes) {
    // 40000 groups, about 2.7 MB in UTF-16, sent without a length: up to the limit it is read,
    // beyond it the answer is refused before it is decoded or parsed.
    std::string groups = "<ENVELOPE>";
    for (int i = 0; i < 40000; ++i) groups += "<GROUP NAME=\"Group " + std::to_string(i) + "\"/>";
    groups += "</ENVELOPE>";
    ScriptedAnswer answer = answer_of(groups);
    // Without a declared length the client cannot refuse the answer from its headers and has to
    // count the bytes as they arrive.
    answer.chunked = true;
    ScriptedServer server({answer});
    const std::size_t size = answer.body.size();
    // The limit is inclusive: an answer of exactly that many bytes passes and one byte more than
    // the limit fails. The message gives the limit in MB when it is 1 << 20 and in bytes for size
    // - 1.
    struct Case {
        std::size_t limit;
        std::string failure;
    } cases[] = {
        {size, "no failure"},
        {size - 1, "Group: Tally sent XML that cannot be parsed (an answer of more than " + std::to_string(size - 1) +
                       " bytes read whole)"},
        {std::size_t{1} << 20, "Group: Tally sent XML that cannot be parsed (an answer of more than 1 MB read whole)"},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        Tally tally(server.url(), "", 5, clock);
        // Fixes the default of 256 MB, so it must be read before the setter replaces it.
        EXPECT_EQ(tally.whole_answer_limit(), std::size_t{256} << 20);
        tally.set_whole_answer_limit(c.limit);
        EXPECT_EQ(failure_of([&] { tally.collection("Group", "Name"); }), c.failure) << c.limit;
    }
}

TEST(TallyClient, RetriesUntilAnAttemptIsAnsweredAndStaysUsableAfterAFailure) {
    // The script is used up in order: 500, 503 and an answer for the first call, 500, 500 and 502
    // for the second, and the vouchers for the stream. That makes 3 + 3 + 1 = 7 requests.
    ScriptedServer server({error_answer(500), error_answer(503), answer_of("<ENVELOPE><A>1</A></ENVELOPE>"),
                           error_answer(500), error_answer(500), error_answer(502), answer_of(VOUCHERS)});
    FakeClock clock;
    Tally tally(server.url(), "", 5, clock);
    EXPECT_EQ(dump(tally.collection("Company", "Name")), "ENVELOPE{A\"1\"}");
    // Checked before the next call, which adds its own waits to the same clock.
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{10.0, 20.0}));
    // The message names the status of the last attempt, 502, not that of the first.
    EXPECT_EQ(failure_of([&] { tally.collection("Company", "Name"); }),
              "Tally at " + server.url() + " did not answer: HTTP error: 502 Bad Gateway");
    EXPECT_EQ(drain(tally.stream("Voucher", "Date", "VOUCHER")).size(), 2u);
    EXPECT_EQ(server.received().size(), 7u);
}

TEST(TallyClient, EmptyAndCutAnswersFailWithTheParseMessage) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        std::string whole_failure;
        std::string streamed_failure;
        std::size_t streamed;
    } cases[] = {
        {"empty", answer_of(""), "Voucher: Tally sent XML that cannot be parsed (no element found: line 1, column 0)",
         "Voucher: Tally sent XML that cannot be parsed (no element found: line 1, column 0)", 0},
        {"XML cut short", answer_of(VOUCHERS.substr(0, 150)),
         "Voucher: Tally sent XML that cannot be parsed (no element found: line 4, column 23)",
         "Voucher: Tally sent XML that cannot be parsed (no element found: line 4, column 23)", 1},
        {"not XML", answer_of("Tally is busy"),
         "Voucher: Tally sent XML that cannot be parsed (syntax error: line 1, column 0)",
         "Voucher: Tally sent XML that cannot be parsed (syntax error: line 1, column 0)", 0},
    };
    for (Case& c : cases) {
        ScriptedServer server({c.answer});
        FakeClock clock;
        Tally tally(server.url(), "", 5, clock);
        EXPECT_EQ(failure_of([&] { tally.collection("Voucher", "Date"); }), c.whole_failure) << c.name;
        // Made outside failure_of because nothing is sent until next() is called. The count lives
        // outside the lambda so that it survives the exception.
        auto stream = tally.stream("Voucher", "Date", "VOUCHER");
        std::size_t got = 0;
        EXPECT_EQ(failure_of([&] {
                      while (stream.next()) ++got;
                  }),
                  c.streamed_failure)
            << c.name;
        EXPECT_EQ(got, c.streamed) << c.name;
    }
}

TEST(TallyClient, AnAnswerBrokenOffBeforeItsLengthFailsAsStoppedSending) {
    ScriptedAnswer answer = answer_of(VOUCHERS);
    // The first </VOUCHER> starts at character 111. Adding 15 covers its 10 characters, the line
    // break and the first 3 characters of the next line, so the cut is at character 126, byte 252
    // of 436.
    const std::size_t cut = 2 * (VOUCHERS.find("</VOUCHER>") + 15);
    answer.cut_at = cut;
    ScriptedServer server({answer});
    FakeClock clock;
    Tally tally(server.url(), "", 5, clock);
    std::string whole = failure_of([&] { tally.collection("Voucher", "Date"); });
    EXPECT_EQ(whole.rfind("Tally stopped sending: answer cut short: ", 0), 0u) << whole;
    EXPECT_FALSE(last_unreachable) << "Tally answered, if not whole";

    auto stream = tally.stream("Voucher", "Date", "VOUCHER");
    std::size_t got = 0;
    std::string streamed = failure_of([&] {
        while (stream.next()) ++got;
    });
    EXPECT_EQ(streamed.rfind("Tally stopped sending: answer cut short: ", 0), 0u) << streamed;
    EXPECT_FALSE(last_unreachable);
    EXPECT_EQ(got, 1u) << "the voucher that came whole is delivered first";
    // Counts the bytes received before the break, in UTF-16 as sent, although the stream ended in
    // a failure.
    EXPECT_EQ(tally.last_bytes(), static_cast<std::int64_t>(cut));
}

// The two ways of reading differ on purpose-built cases: a whole read prefixes the collection name
// and lets an empty first LINEERROR pass, even when a later one has text, while a stream fails on
// any LINEERROR it meets here. Both trim the blanks around the text and keep at most 200
// characters of it.
TEST(TallyClient, LineErrorsFailBothWays) {
    struct Case {
        const char* name;
        std::string answer;
        std::string whole_failure;
        std::string streamed_failure;
    } cases[] = {
        {"with text", "<ENVELOPE><BODY><LINEERROR>\r\n Could not find Collection 'X'\r\n</LINEERROR></BODY></ENVELOPE>",
         "Voucher: Tally error: Could not find Collection 'X'", "Tally error: Could not find Collection 'X'"},
        {"blanks only", "<ENVELOPE><LINEERROR>   </LINEERROR></ENVELOPE>", "Voucher: Tally error: ", "Tally error: "},
        {"empty", "<ENVELOPE><LINEERROR></LINEERROR><VOUCHER/></ENVELOPE>", "no failure", "Tally error: "},
        {"300 characters", "<ENVELOPE><LINEERROR>" + std::string(300, 'e') + "</LINEERROR></ENVELOPE>",
         "Voucher: Tally error: " + std::string(200, 'e'), "Tally error: " + std::string(200, 'e')},
        {"the first one counts", "<ENVELOPE><A><LINEERROR/></A><LINEERROR>second</LINEERROR></ENVELOPE>", "no failure",
         "Tally error: "},
    };
    for (const Case& c : cases) {
        ScriptedServer server({answer_of(c.answer)});
        FakeClock clock;
        Tally tally(server.url(), "", 5, clock);
        EXPECT_EQ(failure_of([&] { tally.collection("Voucher", "Date"); }), c.whole_failure) << c.name;
        EXPECT_FALSE(last_unreachable) << c.name;
        EXPECT_EQ(failure_of([&] { drain(tally.stream("Voucher", "Date", "VOUCHER")); }), c.streamed_failure) << c.name;
        EXPECT_FALSE(last_unreachable) << c.name;
    }
}

TEST(TallyClient, StreamsAnAnswerSentInPiecesAndCountsItsBytesAndWaits) {
    ScriptedAnswer answer = answer_of(VOUCHERS);
    // Splits at 1, 14, 27 and so on fall on odd offsets as well as even ones, so some pieces end
    // in the middle of a two-byte UTF-16 unit. The decoder has to carry the odd byte over to the
    // next piece.
    for (std::size_t s = 1; s < answer.body.size(); s += 13) answer.splits.push_back(s);
    ScriptedServer server({error_answer(500), answer});
    FakeClock clock;
    Tally tally(server.url(), "Co", 5, clock);
    // The parsed tree gives the reference for the stream. It is kept in a local variable because
    // the element pointers below refer to it.
    Element root = tally::parse(answer.body);
    auto expected = root.descendants_tagged("VOUCHER");
    std::vector<std::string> want;
    for (const Element* e : expected) want.push_back(dump(*e));

    auto stream = tally.stream("Voucher", "Date", "VOUCHER", Date{2024, 4, 1}, Date{2024, 4, 30});
    EXPECT_TRUE(server.received().empty()) << "nothing is sent before the first element is asked for";
    EXPECT_EQ(drain(std::move(stream)), want);
    // Only the answer that was accepted is counted; the body of the 500 before it is not. The
    // single wait before the second attempt gives the 10 below.
    EXPECT_EQ(tally.last_bytes(), static_cast<std::int64_t>(answer.body.size()));
    EXPECT_DOUBLE_EQ(tally.last_wait(), 10.0);
    // Written out so that a mistake shared by the parser and the stream cannot pass. The line
    // break from the references survives, the colon in UDF:NAME becomes an underscore, and on the
    // next line &#4; is gone while the space after it stays.
    EXPECT_EQ(want[0], "VOUCHER{NARRATION\"one\r\ntwo\"UDF_NAME\"x\"}");
    EXPECT_EQ(want[1], "VOUCHER{PARENT\" Primary\"}");
}

TEST(TallyClient, AStreamDroppedEarlyClosesTheConnectionAndCountsWhatWasRead) {
    // About 64 MB of vouchers: more than one read and more than the loopback socket buffers can
    // take in (the receiving side grows to tens of MB), so the server is still writing when the
    // stream is dropped and sees the connection close.
    std::string text = "<ENVELOPE><COLLECTION>";
    while (text.size() < (32u << 20)) text += "<VOUCHER><NARRATION>" + std::string(100, 'n') + "</NARRATION></VOUCHER>";
    text += "</COLLECTION></ENVELOPE>";
    ScriptedAnswer answer = answer_of(text);
    for (std::size_t s = 65536; s < answer.body.size(); s += 65536) answer.splits.push_back(s);
    ScriptedServer server({answer, answer});
    FakeClock clock;
    Tally tally(server.url(), "", 5, clock);

    // A full stream first, so that the counters hold something.
    EXPECT_GT(drain(tally.stream("Voucher", "Narration", "VOUCHER")).size(), 1000u);
    EXPECT_EQ(tally.last_bytes(), static_cast<std::int64_t>(answer.body.size()));
    {
        // Leaving the block destroys the stream without a call to next(). The counters must still
        // describe the full stream before it.
        auto never = tally.stream("Voucher", "Narration", "VOUCHER");
    }
    EXPECT_EQ(server.received().size(), 1u) << "a stream never read sends nothing";
    EXPECT_EQ(tally.last_bytes(), static_cast<std::int64_t>(answer.body.size())) << "and leaves the counters";
    {
        auto stream = tally.stream("Voucher", "Narration", "VOUCHER");
        // The first voucher is complete within the first read, so one call is enough to open the
        // connection and leave most of the answer unread when the block ends.
        ASSERT_NE(stream.next(), nullptr);
    }
    // The server notices the close on its own side, some time after the stream is gone, so its
    // outcome can be read only once both answers have finished.
    ASSERT_TRUE(server.wait_finished(2));
    EXPECT_TRUE(server.outcomes().at(1).client_closed);
    EXPECT_EQ(tally.last_bytes(), static_cast<std::int64_t>(tally::READ_SIZE)) << "one read of 1 MiB";
}

TEST(TallyClient, AConsumersOwnFailureClosesTheConnectionAndGoesOn) {
    // Larger than the loopback buffers can take in, as above, so the close is seen by the server.
    std::string text = "<ENVELOPE>";
    while (text.size() < (32u << 20)) text += "<VOUCHER>" + std::string(100, 'v') + "</VOUCHER>";
    text += "</ENVELOPE>";
    ScriptedAnswer answer = answer_of(text);
    for (std::size_t s = 65536; s < answer.body.size(); s += 65536) answer.splits.push_back(s);
    ScriptedServer server({answer});
    FakeClock clock;
    Tally tally(server.url(), "", 5, clock);
    // The exception comes from the consumer's loop, not from the client. Unwinding destroys the
    // stream, which has to close the connection, and the Cancelled must arrive with its type
    // unchanged.
    EXPECT_THROW(
        {
            auto stream = tally.stream("Voucher", "Date", "VOUCHER");
            while (stream.next()) throw Cancelled("stop");
        },
        Cancelled);
    ASSERT_TRUE(server.wait_finished(1));
    EXPECT_TRUE(server.outcomes().at(0).client_closed);
}

}  // namespace
}  // namespace orvane
