/*
 * Pins down the value types: exact decimals, calendar dates with times, and the error classes.
 * Most tests run a table of inputs and expected results through one call, and name the failing row
 * in the message. The decimal tests build their numbers from text with dec, so they rely on
 * parsing as well as on the operation they check.
 */
#include <gtest/gtest.h>

#include "orvane/values/date.h"
#include "orvane/values/decimal.h"
#include "orvane/values/errors.h"
#include "support/exact_text.h"

namespace orvane {
namespace {

using testing::exact;

// A text that does not parse fails the test but still returns a default Decimal, so the caller
// goes on without reading an empty optional. ASSERT_TRUE could not be used here, as it returns no
// value.
Decimal dec(const char* text) {
    auto d = Decimal::parse(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d.value_or(Decimal{});
}

TEST(Decimal, RoundsTiesToEvenAtBothScales) {
    // 12.345 lies midway between 12.34 and 12.35 and goes to the even 4, while 12.355 goes up to
    // 12.36. 12.3450001 is past the middle, so it is no tie and rounds up. Values with fewer
    // places are filled with zeros.
    struct Case {
        const char* in;
        int places;
        const char* out;
    } cases[] = {
        {"12.345", 2, "12.34"},   {"12.355", 2, "12.36"},     {"12.3450001", 2, "12.35"},
        {"-12.345", 2, "-12.34"}, {"-12.355", 2, "-12.36"},   {"0.00005", 4, "0.0000"},
        {"0.00015", 4, "0.0002"}, {"1.23456", 4, "1.2346"},   {"7", 2, "7.00"},
        {"-0.004", 2, "0.00"},    {"-0.00005", 4, "0.0000"},  {"1500", 2, "1500.00"},
        {"-0.5", 2, "-0.50"},     {"12", 4, "12.0000"},       {"999.995", 2, "1000.00"},
    };
    for (const auto& c : cases) {
        // Compared as text because equality ignores trailing zeros: 7 and 7.00 would count as the
        // same.
        EXPECT_EQ(dec(c.in).rounded(c.places).to_string(), c.out) << c.in << " to " << c.places;
    }
}

TEST(Decimal, NegativeZeroBecomesZero) {
    Decimal z = dec("-0.001").rounded(2);
    EXPECT_TRUE(z.is_zero());
    EXPECT_FALSE(z.is_negative());
    EXPECT_EQ(z.to_string(), "0.00");
    // Parsing drops the sign of a zero too, not only rounding.
    EXPECT_EQ(dec("-0.00").to_string(), "0.00");
}

TEST(Decimal, SumsAreExact) {
    Decimal sum = Decimal::from_int(0, 2);
    // 0.10 has no exact binary form, so the same thousand additions in double could drift away
    // from 100.
    for (int i = 0; i < 1000; ++i) sum += dec("0.10");
    EXPECT_EQ(sum.to_string(), "100.00");
    EXPECT_EQ((dec("1180.00") - dec("1000.00") - dec("180.00")).to_string(), "0.00");
    // The operands have one and four places; the sum keeps the larger scale, as 0.1000 + 0.0002.
    EXPECT_EQ((dec("0.1") + dec("0.0002")).to_string(), "0.1002");
    EXPECT_TRUE(dec("1.50") == dec("1.5"));
    EXPECT_TRUE(dec("-2") < dec("1.99"));
}

TEST(Decimal, TooManyDigitsIsDefined) {
    // 36 significant digits read; 37 do not (callers treat that as "not a number").
    EXPECT_TRUE(Decimal::parse("123456789012345678901234567890123456").has_value());
    EXPECT_FALSE(Decimal::parse("1234567890123456789012345678901234567").has_value());
    EXPECT_FALSE(Decimal::parse("99999999999999999999999999999999999999999999999999").has_value());
    // Leading zeros are not significant.
    EXPECT_TRUE(Decimal::parse("0000000000000000000000000000000000000001.5").has_value());
    // Arithmetic that leaves the range throws instead of wrapping.
    Decimal big = dec("999999999999999999999999999999999999");
    // big is 36 nines, so adding one needs a 37th digit.
    EXPECT_THROW(big + dec("1"), std::overflow_error);
    // Four more places would need 40 digits, more than a signed 128-bit integer can hold.
    EXPECT_THROW(big.with_scale(4), std::overflow_error);
    // Comparing values whose alignment would pass 128 bits still orders them.
    EXPECT_TRUE(big > dec("0.000000000000000001"));
    // Lining these two up at 18 places would take 54 digits, so the comparison must find the order
    // without doing so, and reverse it for negative values.
    EXPECT_TRUE(-big < dec("-0.000000000000000001"));
}

TEST(Decimal, ParseRejectsWhatIsNotANumber) {
    for (const char* bad : {"", "-", ".", "1.2.3", "1e5", " 1", "1,000", "abc", "+", "--1"}) {
        EXPECT_FALSE(Decimal::parse(bad).has_value()) << "'" << bad << "'";
    }
    // Digits may be missing on one side of the point but not on both, as the refused "." shows.
    EXPECT_EQ(dec(".5").to_string(), "0.5");
    EXPECT_EQ(dec("7.").to_string(), "7");
    EXPECT_EQ(dec("+3.10").to_string(), "3.10");
}

TEST(Decimal, ToDoubleIsNearest) {
    EXPECT_EQ(dec("414.12").to_double(), 414.12);
    EXPECT_EQ(dec("0.1000").to_double(), 0.1);
    // Without its point this number is far above 2^53, so turning it into a double and then
    // dividing by 100 would round twice and could miss the nearest value. EXPECT_EQ allows no
    // difference, not even in the last bit.
    EXPECT_EQ(dec("12345678901234567.89").to_double(), 12345678901234567.89);
    EXPECT_EQ(dec("-1180.00").to_double(), -1180.0);
}

TEST(Date, CalendarRoundTrips) {
    // The range runs from about the year 327 to about 4160. The step of 997 days is no multiple of
    // 7, so the dates fall on changing weekdays, months and leap years.
    for (std::int64_t d = -600000; d < 800000; d += 997) {
        Date date = Date::from_days(d);
        ASSERT_EQ(date.days(), d);
        ASSERT_TRUE(Date::valid(date.year, date.month, date.day));
    }
    EXPECT_EQ((Date{1970, 1, 1}.days()), 0);
    EXPECT_EQ((Date{2024, 3, 1}.plus_days(-1)), (Date{2024, 2, 29}));
    EXPECT_EQ((Date{2024, 4, 1}.iso_weekday()), 1);
    EXPECT_EQ((Date{1900, 1, 1}.iso()), "1900-01-01");
    EXPECT_EQ((DateTime{Date{2024, 4, 1}, 9, 5, 7}.iso()), "2024-04-01 09:05:07");
    EXPECT_EQ(Date::parse_iso("2023-02-29"), std::nullopt);
    EXPECT_EQ(Date::parse_iso("2024-02-29"), (Date{2024, 2, 29}));
    // Month and day need both digits here.
    EXPECT_EQ(Date::parse_iso("2024-4-01"), std::nullopt);
}

TEST(DateTime, SecondsCarryAcrossDaysMonthsYearsAndBefore1970) {
    struct Case {
        DateTime from;
        std::int64_t plus;
        DateTime want;
    };
    const Case cases[] = {
        {{{2024, 2, 28}, 23, 59, 59}, 1, {{2024, 2, 29}, 0, 0, 0}},
        {{{2024, 12, 31}, 20, 0, 0}, 4 * 3600, {{2025, 1, 1}, 0, 0, 0}},
        {{{2024, 3, 1}, 0, 30, 0}, -3600, {{2024, 2, 29}, 23, 30, 0}},
        {{{1970, 1, 1}, 0, 0, 0}, -1, {{1969, 12, 31}, 23, 59, 59}},
        {{{1969, 12, 31}, 12, 0, 0}, -86400 * 365, {{1968, 12, 31}, 12, 0, 0}},
    };
    for (const Case& c : cases) {
        // Before 1970 the division into days must round down: second -1 belongs to day -1 at 86399
        // seconds, which is 23:59:59, whereas plain integer division would give day 0.
        EXPECT_EQ(c.from.plus_seconds(c.plus), c.want) << c.from.iso() << " + " << c.plus;
        // The difference taken through seconds() must agree with plus_seconds, so an error in one
        // of them shows.
        EXPECT_EQ(c.want.seconds() - c.from.seconds(), c.plus) << c.from.iso();
    }
}

TEST(Date, ParseIso8601ReadsCalendarAndWeekDates) {
    // ISO week 1 is the week that holds 4 January, and weeks start on Monday. 1 January 2024 was a
    // Monday, so week 14 starts 13 * 7 = 91 days later, on 1 April. A week without a day means its
    // Monday.
    struct Case {
        const char* text;
        std::optional<Date> date;
    } cases[] = {
        {"2024-04-01", Date{2024, 4, 1}},
        {"20240401", Date{2024, 4, 1}},
        {"2024-02-29", Date{2024, 2, 29}},
        {"0001-01-01", Date{1, 1, 1}},
        {"9999-12-31", Date{9999, 12, 31}},
        {"2024-W14-1", Date{2024, 4, 1}},
        {"2024-W14", Date{2024, 4, 1}},
        {"2024W141", Date{2024, 4, 1}},
        {"2024W14", Date{2024, 4, 1}},
        {"2024-W14-7", Date{2024, 4, 7}},
        {"2025-W01-1", Date{2024, 12, 30}},  // week 1 can start in the year before
        {"2021-W01-1", Date{2021, 1, 4}},
        {"2020-W53-5", Date{2021, 1, 1}},   // 2020 began on a Wednesday and was a leap year
        {"2015-W53-1", Date{2015, 12, 28}},  // 2015 began on a Thursday
        {"2021-W53-1", std::nullopt},        // 2021 has 52 weeks
        {"2024-W00-1", std::nullopt},
        {"2024-W54", std::nullopt},
        {"2024-W14-0", std::nullopt},
        {"2024-W14-8", std::nullopt},
        {"2024-W141", std::nullopt},   // separators mixed
        {"2024W14-1", std::nullopt},
        {"2024-W1", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"2023-02-29", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-00-10", std::nullopt},
        {"0000-01-01", std::nullopt},
        {"2024-4-1", std::nullopt},
        {"2024-0401", std::nullopt},
        {"202404-01", std::nullopt},
        {"2024/04/01", std::nullopt},
        {"01-04-2024", std::nullopt},
        {"2024-04-01T00:00", std::nullopt},
        {"2024-04-01 ", std::nullopt},
        {"2024", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = Date::parse_iso8601(exact(c.text).view());
        EXPECT_EQ(got, c.date) << "'" << c.text << "' gave " << (got ? got->iso() : "nothing");
    }
    // The system's own form is the extended calendar date alone.
    for (const char* other : {"20240401", "2024-W14-1", "2024-W14", "2024W141"}) {
        // All four are accepted by parse_iso8601 above, so the two parsers are not
        // interchangeable.
        EXPECT_EQ(Date::parse_iso(exact(other).view()), std::nullopt) << other;
    }
}

TEST(Errors, KindNames) {
    // The names appear in messages (a kept company's line names its error kind).
    struct Case {
        // A reference keeps the derived object whole, so kind() answers for the real class; a copy
        // into Error would lose it. Bound in a braced initialiser, the temporaries live as long as
        // the array.
        const Error& error;
        const char* kind;
    } cases[] = {
        {TallyError("x"), "TallyError"},     {SyncError("x"), "SyncError"},
        {ClickHouseError("x"), "ClickHouseError"}, {ClickHouseUnreachable("x"), "ClickHouseUnreachable"},
        {UploadError("x"), "UploadError"},   {UploadRejected("x"), "UploadRejected"},
        {AppError("x"), "AppError"},         {Cancelled("x"), "Cancelled"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.kind(), c.kind);
        EXPECT_STREQ(c.error.what(), "x") << c.kind;
    }
    // The indexes 3 and 5 follow the order of the rows above, so a new row belongs at the end. The
    // cast works on pointers to give null, not an exception, when the type does not match.
    EXPECT_NE(dynamic_cast<const ClickHouseError*>(&cases[3].error), nullptr) << "unreachable is a ClickHouse error";
    EXPECT_NE(dynamic_cast<const UploadError*>(&cases[5].error), nullptr) << "rejected is an upload error";
    UploadError unreachable("y", true);
    EXPECT_TRUE(unreachable.unreachable());
    UploadRejected rejected("z");
    EXPECT_STREQ(rejected.kind(), "UploadRejected");
    EXPECT_FALSE(rejected.unreachable());
    EXPECT_EQ(rejected.refusal(), "z") << "without the server's own words, the whole message";
    // With a second argument, refusal() gives the server's words and leaves out the HTTP prefix of
    // the full message.
    EXPECT_EQ(UploadRejected("HTTP 409: busy", "busy").refusal(), "busy");
    const Error& as_base = rejected;
    EXPECT_STREQ(as_base.kind(), "UploadRejected");
    EXPECT_STREQ(as_base.what(), "z");
    // Sub-kinds told apart by their type keep the name of their kind.
    TallyUnreachable unanswered("Tally at http://localhost:9000 did not answer: x");
    // kind() cannot tell this from a plain TallyError, so code that needs the difference must
    // catch or cast by type.
    EXPECT_STREQ(unanswered.kind(), "TallyError");
    EXPECT_NE(dynamic_cast<const TallyError*>(&unanswered), nullptr);
    NothingExported nothing("no company could be exported; nothing swapped in");
    EXPECT_STREQ(nothing.kind(), "SyncError");
    EXPECT_NE(dynamic_cast<const SyncError*>(&nothing), nullptr);
}

}  // namespace
}  // namespace orvane
