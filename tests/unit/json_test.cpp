/*
 * Pins the exact text of the JSON writer, from single values up to whole batches and settings
 * files. Scalars are appended to a string by append_json and its double and string variants;
 * to_json turns the same values into Json nodes, which dump writes on one line and dump_indented
 * over several. json_lines writes table rows as one object per line, taking member names and order
 * from the table, so a Row here has to list its values in column order. Expected texts are spelled
 * out byte for byte, because spacing, number notation and escapes are all part of the format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>

#include "orvane/json/writer.h"

namespace orvane {
namespace {

// A text that does not parse is reported here by its content, and the test goes on with a default
// Decimal instead of reading an empty optional.
Decimal dec(const char* text) {
    auto d = Decimal::parse(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d.value_or(Decimal{});
}

// append_json adds to the end of the string it is given, so each call starts with a fresh one.
std::string write(const Value& v) {
    std::string out;
    append_json(out, v);
    return out;
}

// A decimal passes through a double and is written with the fewest digits that read back as that
// double. Trailing zeros go, but one place stays, so 5.00 becomes 5.0. Near 1.2e16 neighbouring
// doubles lie 2 apart, so 12345678901234567.89 lands on 12345678901234568 and is written as
// 1.2345678901234568e+16. Plain notation runs from 0.0001 up to, but not including, 1e16; outside
// that range the exponent has at least two digits, as in 1e-05.
TEST(JsonNumbers, DecimalsAreWrittenAsShortestDoubles) {
    struct Case {
        const char* decimal;
        const char* json;
    } cases[] = {
        {"5.00", "5.0"},
        {"12.50", "12.5"},
        {"0.1000", "0.1"},
        {"414.1200", "414.12"},
        {"0.00", "0.0"},
        {"-0.50", "-0.5"},
        {"1500.00", "1500.0"},
        {"10000000000000000.00", "1e+16"},
        {"12345678901234567.89", "1.2345678901234568e+16"},
        {"9999999999999998.00", "9999999999999998.0"},
        {"1000000000000000.00", "1000000000000000.0"},
        {"0.0001", "0.0001"},
        {"0.0010", "0.001"},
        {"0.00001", "1e-05"},
        {"-0.00001", "-1e-05"},
        {"0.000123", "0.000123"},
        {"0.0000123", "1.23e-05"},
        {"123456789012345678901234567890.12", "1.2345678901234568e+29"},
        {"-99999999999999999999.9999", "-1e+20"},
        {"1180.0000", "1180.0"},
        {"0.07", "0.07"},
        {"18.00", "18.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(dec(c.decimal)), c.json) << "decimal " << c.decimal;
    }
}

TEST(JsonNumbers, DoublesAtTheNotationBoundsAndSigns) {
    struct Case {
        double value;
        const char* json;
    } cases[] = {
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},  // largest double below 1e16, still plain
        {1e-4, "0.0001"},
        {9.9e-5, "9.9e-05"},
        {1e100, "1e+100"},
        {1.5e-300, "1.5e-300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-123.456, "-123.456"},
        {2.5, "2.5"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_double(out, c.value);
        EXPECT_EQ(out, c.json) << "double " << c.json;
    }
}

// JSON has no notation for these values, so the writer has to throw rather than put a word such as
// nan into the output.
TEST(JsonNumbers, NonFiniteDoublesAreRefused) {
    for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        std::string out;
        try {
            append_json_double(out, v);
            ADD_FAILURE() << "no error for " << v;
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 can match only at the very start, so this is a starts-with
            // check; the rest of the message is left open.
            EXPECT_EQ(std::string(e.what()).rfind("cannot serialize ", 0), 0u) << e.what();
        }
    }
}

// Whole numbers get no ".0", unlike decimals. The smallest int64 is included because its magnitude
// does not fit in an int64, so a writer that negates first would overflow.
TEST(JsonNumbers, WholeNumbersAndFlags) {
    EXPECT_EQ(write(std::int64_t{0}), "0");
    EXPECT_EQ(write(std::int64_t{1}), "1");
    EXPECT_EQ(write(std::int64_t{-42}), "-42");
    EXPECT_EQ(write(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(write(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
}

TEST(JsonStrings, EscapesExactlyWhatJsonRequires) {
    // Texts are std::string so that they may contain NUL; the control character case passes its
    // length of 4, since its first byte would otherwise end the literal. The 0x7F literals are
    // split before "b" because a hex escape takes in every hex digit that follows it.
    struct Case {
        const char* name;
        std::string text;
        std::string json;
    } cases[] = {
        {"plain", "Sales A/c", "\"Sales A/c\""},
        {"empty", "", "\"\""},
        {"narration with line break, tab and U+0001", std::string("line one\nline\ttwo\x01"),
         "\"line one\\nline\\ttwo\\u0001\""},
        {"quote and backslash", "say \"hi\" C:\\x", "\"say \\\"hi\\\" C:\\\\x\""},
        {"cr, backspace, form feed", "a\rb\bc\fd", "\"a\\rb\\bc\\fd\""},
        {"other controls lower-case hex", std::string("\x00\x1f\x1b\x0b", 4), "\"\\u0000\\u001f\\u001b\\u000b\""},
        {"rupee sign as three bytes", "\xE2\x82\xB9 1,000", "\"\xE2\x82\xB9 1,000\""},
        {"0x7F unescaped", "a\x7F" "b", "\"a\x7F" "b\""},
        {"U+2028 and U+2029 unescaped", "x\xE2\x80\xA8y\xE2\x80\xA9z", "\"x\xE2\x80\xA8y\xE2\x80\xA9z\""},
        {"4-byte UTF-8", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"slash not escaped", "a/b", "\"a/b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(c.text), c.json) << c.name;
    }
}

TEST(JsonStrings, EveryByteAtEveryPositionOfLongerTexts) {
    // The writer scans eight bytes at a time; put each byte value at each position of texts
    // of several lengths, among neighbours that sit next to the escaped ranges, and compare
    // with the escape that byte alone gets.
    auto alone = [](unsigned char c) {
        std::string out;
        append_json_string(out, std::string(1, static_cast<char>(c)));
        // Drops the opening and closing quotes, leaving only the form of the one byte.
        return out.substr(1, out.size() - 2);
    };
    // 0x21 and 0x23 surround the quote, 0x5B and 0x5D surround the backslash, and 0x20 is the
    // first byte past the controls. 0x7F and 0x80 stand on either side of the high bit, where byte
    // tricks on whole words tend to go wrong.
    const unsigned char fillers[] = {'a', 0x20, 0x21, 0x23, 0x5B, 0x5D, 0x7F, 0x80, 0xFF};
    for (unsigned char filler : fillers) {
        // 7, 8 and 9 lie around one block of eight, 16 and 17 around two, and 31 is three blocks
        // with the longest possible remainder of seven.
        for (std::size_t len : {1u, 7u, 8u, 9u, 16u, 17u, 31u}) {
            for (std::size_t pos = 0; pos < len; ++pos) {
                // The counter is an int because an unsigned char wraps from 255 to 0 and would
                // never end the loop.
                for (int c = 0; c < 256; ++c) {
                    std::string text(len, static_cast<char>(filler));
                    text[pos] = static_cast<char>(c);
                    std::string expected = "\"" + std::string(pos, static_cast<char>(filler)) +
                                           alone(static_cast<unsigned char>(c)) +
                                           std::string(len - pos - 1, static_cast<char>(filler)) + "\"";
                    std::string out;
                    append_json_string(out, text);
                    if (out != expected) {
                        ADD_FAILURE() << "byte " << c << " at " << pos << " of " << len << " among " << int(filler);
                        // Stops at the first mismatch. The loops make about 205,000 comparisons,
                        // and one broken byte could otherwise flood the report.
                        return;
                    }
                }
            }
        }
    }
    // And the single-byte forms themselves.
    EXPECT_EQ(alone('"'), "\\\"");
    // The loops above take their expected form from the writer itself, so they prove only that
    // position and neighbours do not matter. These literals pin what the form actually is.
    EXPECT_EQ(alone('\\'), "\\\\");
    EXPECT_EQ(alone(0x1F), "\\u001f");
    EXPECT_EQ(alone(0x20), " ");
    EXPECT_EQ(alone(0x7F), "\x7F");
}

// Dates and times are quoted text with zero-padded parts: 9, 5, 7 becomes 09:05:07.
TEST(JsonValues, DatesAndDateTimes) {
    EXPECT_EQ(write(Date{2024, 4, 1}), "\"2024-04-01\"");
    EXPECT_EQ(write(DateTime{Date{2024, 4, 1}, 9, 5, 7}), "\"2024-04-01 09:05:07\"");
    EXPECT_EQ(write(Date{1970, 1, 1}), "\"1970-01-01\"");
    // A date-time at midnight is still a date-time, never a bare date.
    EXPECT_EQ(write(DateTime{Date{2024, 4, 1}, 0, 0, 0}), "\"2024-04-01 00:00:00\"");
    // The way through a Json tree is separate from append_json and has to keep the midnight time
    // as well.
    EXPECT_EQ(dump(to_json(Value{DateTime{Date{2024, 4, 1}, 0, 0, 0}})), "\"2024-04-01 00:00:00\"");
}

// A decimal becomes a JSON number here, not a text, so 12.50 equals Json(12.5) and its trailing
// zero is gone.
TEST(JsonValues, ToJsonConvertsTheKindsJsonLacks) {
    EXPECT_EQ(to_json(Value{dec("12.50")}), Json(12.5));
    EXPECT_EQ(to_json(Value{Date{2024, 4, 1}}), Json("2024-04-01"));
    EXPECT_EQ(to_json(Value{DateTime{Date{2024, 4, 1}, 9, 5, 7}}), Json("2024-04-01 09:05:07"));
    EXPECT_EQ(to_json(Value{std::string("x")}), Json("x"));
    EXPECT_EQ(to_json(Value{std::int64_t{7}}), Json(7));
}

TEST(JsonTree, ObjectsKeepInsertionOrderAndSeparators) {
    // Three members out of alphabetical order, so a container that sorts its keys would show.
    Json body = Json::object({{"session", "abc"}, {"companies", Json::strings({"Acme", "Beta \xE2\x82\xB9"})},
                              {"client", "orvane 1.0"}});
    EXPECT_EQ(dump(body), "{\"session\": \"abc\", \"companies\": [\"Acme\", \"Beta \xE2\x82\xB9\"], "
                          "\"client\": \"orvane 1.0\"}");
    EXPECT_EQ(dump(Json::object()), "{}");
    EXPECT_EQ(dump(Json::array()), "[]");
    EXPECT_EQ(dump(Json()), "null");
    EXPECT_EQ(dump(Json::array({true, false, nullptr, 1, -2.5, dec("0.10"), Date{2024, 4, 1}})),
              "[true, false, null, 1, -2.5, 0.1, \"2024-04-01\"]");

    // A default Json is null, and the first set turns it into an object. Setting "vouchers" again
    // changes the value but keeps its first place.
    Json rows;
    rows.set("vouchers", 3).set("groups", 12).set("vouchers", 4);  // replaced in place
    EXPECT_EQ(dump(rows), "{\"vouchers\": 4, \"groups\": 12}");
    // find returns a null pointer for an absent key, so this assertion has to stop the test before
    // the next line dereferences it.
    ASSERT_NE(rows.find("groups"), nullptr);
    EXPECT_EQ(*rows.find("groups"), Json(12));
    EXPECT_EQ(rows.find("nope"), nullptr);
    // The value already is an object, and push does not convert it to a list.
    EXPECT_THROW(rows.push(1), std::logic_error);

    Json nested = Json::object({{"a", Json::object({{"b", Json::array({Json::object()})}})}});
    EXPECT_EQ(dump(nested), "{\"a\": {\"b\": [{}]}}");
    // Keys go through the same escaping as string values.
    EXPECT_EQ(dump(Json::object({{"k\"ey\n", "v"}})), "{\"k\\\"ey\\n\": \"v\"}");
}

Row ledger_entry(int line, const char* amount, const char* ledger = "Cash") {
    return Row{std::string("Acme"),   std::string("guid-1"), Date{2024, 4, 1}, std::string("Sales"),
               std::string("Sales"),  std::int64_t{line},    std::string(ledger), dec(amount),
               std::int64_t{line == 1 ? 1 : 0}};
}

// Line feeds separate rows and do not end them, so one row has none.
TEST(JsonRows, OneRowHasNoLineFeed) {
    const Table& t = table("voucher_ledger_entries");
    std::string text = json_lines(t, Rows{ledger_entry(1, "-1180.00")});
    EXPECT_EQ(text,
              "{\"company\": \"Acme\", \"voucher_guid\": \"guid-1\", \"date\": \"2024-04-01\", "
              "\"voucher_type\": \"Sales\", \"base_voucher_type\": \"Sales\", \"line_no\": 1, "
              "\"ledger\": \"Cash\", \"amount\": -1180.0, \"is_party_ledger\": 1}");
    // The span form, as the sinks call it for a part of a write, gives the same line.
    Row row = ledger_entry(1, "-1180.00");
    EXPECT_EQ(text, json_lines(t, std::span<const Row>(&row, 1)));
}

TEST(JsonRows, ThreeRowsHaveExactlyTwoLineFeeds) {
    Rows rows = {ledger_entry(1, "-1180.00"), ledger_entry(2, "1000.00", "Sales\nA/c"), ledger_entry(3, "180.00")};
    std::string text = json_lines("voucher_ledger_entries", rows);
    const Table& t = table("voucher_ledger_entries");
    // Writes one row by itself as a view into rows, without copying it. The batch must equal these
    // single lines joined by line feeds, which makes a row's text independent of its place.
    auto alone = [&](std::size_t i) { return json_lines(t, std::span<const Row>(rows).subspan(i, 1)); };
    EXPECT_EQ(text, alone(0) + "\n" + alone(1) + "\n" + alone(2));
    EXPECT_EQ(json_lines(t, std::span<const Row>(rows).subspan(1)), alone(1) + "\n" + alone(2));
    // The escaped line break inside the text is no line feed of the batch.
    std::size_t feeds = 0;
    // Each comparison adds 0 or 1. Three rows give two separators; a raw line break from
    // "Sales\nA/c" would make it three.
    for (char c : text) feeds += c == '\n';
    EXPECT_EQ(feeds, 2u);
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.find("\"Sales\\nA/c\""), std::string::npos);
}

// Pins the column order of this table: a row is matched to names by position alone, so swapping
// the last two columns would write 42 as is_active without any type error.
TEST(JsonRows, VoucherTypesWriteIsActiveAfterAlterId) {
    Row row = {std::string("Acme"), std::string("Sales GST"), std::string("Sales"), std::string("g-7"),
               std::int64_t{42}, std::int64_t{1}};
    EXPECT_EQ(json_lines("voucher_types", Rows{row}),
              "{\"company\": \"Acme\", \"name\": \"Sales GST\", \"parent\": \"Sales\", \"guid\": \"g-7\", "
              "\"alter_id\": 42, \"is_active\": 1}");
}

// Three bare dates stand beside one date-time, so the value's kind has to decide whether a time is
// written.
TEST(JsonRows, CompaniesRowWritesDateTimeAsDateTime) {
    Row row = {std::string("Acme"),  std::string("g"),      Date{2020, 4, 1},
               Date{2024, 4, 1},     Date{2025, 3, 31},     DateTime{Date{2024, 4, 1}, 9, 5, 7}};
    EXPECT_EQ(json_lines(table("companies"), Rows{row}),
              "{\"company\": \"Acme\", \"guid\": \"g\", \"books_from\": \"2020-04-01\", "
              "\"synced_from\": \"2024-04-01\", \"synced_to\": \"2025-03-31\", "
              "\"synced_at\": \"2024-04-01 09:05:07\"}");
}

// With names matched by position, two values for six columns cannot be written sensibly; the call
// throws instead of returning a partial line. An unknown table name gives out_of_range, and an
// empty batch gives an empty text without a line feed.
TEST(JsonRows, ARowOfTheWrongWidthIsRefusedWhole) {
    Row short_row = {std::string("Acme"), std::string("x")};
    EXPECT_THROW(json_lines(table("voucher_types"), std::span<const Row>(&short_row, 1)), std::invalid_argument);
    EXPECT_THROW(json_lines("voucher_types", Rows{short_row}), std::invalid_argument);
    EXPECT_THROW(json_lines("no_such_table", Rows{short_row}), std::out_of_range);
    EXPECT_EQ(json_lines("voucher_types", Rows{}), "");
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Empty lists and objects stay on one line as [] and {}, and no line end follows the last brace,
// so a caller that wants one has to add it.
TEST(JsonIndented, SettingsFileLayout) {
    Json settings = Json::object({{"tally_port", 9000},
                                  {"companies", Json::array()},
                                  {"friend", ""},
                                  {"token", ""},
                                  {"server_url", "https://sync.example.net"},
                                  {"last_sync", Json::object()}});
    EXPECT_EQ(dump_indented(settings, "\r\n"),
              "{\r\n"
              "  \"tally_port\": 9000,\r\n"
              "  \"companies\": [],\r\n"
              "  \"friend\": \"\",\r\n"
              "  \"token\": \"\",\r\n"
              "  \"server_url\": \"https://sync.example.net\",\r\n"
              "  \"last_sync\": {}\r\n"
              "}");
    // Each level adds two spaces, and without a second argument the line end is a bare line feed.
    Json nested = Json::object({{"companies", Json::strings({"A", "B"})},
                                {"last_sync", Json::object({{"at", "2024-04-01 09:05:07"}, {"ok", true},
                                                            {"rows", Json::array({1, 2.5, nullptr})}})}});
    EXPECT_EQ(dump_indented(nested),
              "{\n"
              "  \"companies\": [\n"
              "    \"A\",\n"
              "    \"B\"\n"
              "  ],\n"
              "  \"last_sync\": {\n"
              "    \"at\": \"2024-04-01 09:05:07\",\n"
              "    \"ok\": true,\n"
              "    \"rows\": [\n"
              "      1,\n"
              "      2.5,\n"
              "      null\n"
              "    ]\n"
              "  }\n"
              "}");
    EXPECT_EQ(dump_indented(Json::array()), "[]");
    EXPECT_EQ(dump_indented(Json(5)), "5");
}

// Unlike dump, this form escapes DEL and everything outside ASCII. U+1F600 lies above U+FFFF: less
// 0x10000 it is 0xF600, whose upper ten bits 0x3D give d83d and lower ten bits 0x200 give de00.
// Input that is not UTF-8 is not refused; each bad byte in these cases becomes one U+FFFD, so the
// overlong pair C0 AF gives two.
TEST(JsonIndented, OnlyPrintableAsciiIsWrittenAsIs) {
    struct Case {
        const char* name;
        std::string text;
        std::string json;
    } cases[] = {
        {"u umlaut", "M\xC3\xBCller", "\"M\\u00fcller\""},
        {"rupee sign", "\xE2\x82\xB9", "\"\\u20b9\""},
        {"above U+FFFF as a surrogate pair", "\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
        {"two-character escapes", "\"\\\b\f\n\r\t", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
        {"other controls and DEL", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"printable ASCII unchanged", " ~/<>&'", "\" ~/<>&'\""},
        {"U+2028", "\xE2\x80\xA8", "\"\\u2028\""},
        {"bytes that are not UTF-8", "a\xFF" "b\xC3", "\"a\\ufffdb\\ufffd\""},
        {"overlong form", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump_indented(Json(c.text)), c.json) << c.name;
        // The same text is used as a key, since keys have to follow the ASCII rule too.
        EXPECT_EQ(dump_indented(Json::object({{c.text, 1}})), "{\n  " + c.json + ": 1\n}") << c.name << " as a key";
    }
}

}  // namespace
}  // namespace orvane
