#include <gtest/gtest.h>

#include <string>

#include "extract_fixture.h"
#include "orvane/extract/convert.h"
#include "orvane/extract/source.h"
#include "orvane/text/trim.h"

namespace orvane::extract {
namespace {

using orvane::testing::ListSource;

// Every conversion of a Tally text, as one table. The result is written the way a row
// holds it: a decimal with its places, a quantity as amount and unit, a date in ISO form.
struct ConversionCase {
    const char* operation;
    const char* input;
    const char* expected;
};

std::string convert(std::string_view operation, std::string_view input) {
    if (operation == "number") return number(input).to_string();
    if (operation == "debit") return debit(input).to_string();
    if (operation == "rate") return rate(input).to_string();
    if (operation == "quantity") {
        Quantity q = quantity(input);
        return q.amount.to_string() + " [" + q.unit + "]";
    }
    if (operation == "to_date") return to_date(input).iso();
    if (operation == "to_int") return std::to_string(to_int(input));
    return "unknown operation";
}

TEST(ExtractConversions, TallyTextsBecomeExactValues) {
    const ConversionCase cases[] = {
        {"number", "-9901.00", "-9901.00"},
        {"number", "12 Prs", "12"},
        {"number", "414.12/Prs", "414.12"},
        {"number", "(-)5 Prs", "-5"},
        {"number", "1,23,456.50", "123456.50"},
        {"number", "", "0"},
        {"number", "Nil", "0"},
        {"number", " 0.500 ", "0.500"},            // places as written
        {"number", "Rs. -3.25 only", "-3.25"},     // the first number anywhere
        {"number", "5.", "5"},                     // a point without digits is not part of it
        {"number", "-,5", "-5"},                   // commas go before the search
        {"number", "(-)-5", "5"},                  // "(-)" negates what was read
        {"debit", "-9901.00", "9901.00"},
        {"debit", "250", "-250.00"},
        {"debit", "12.345", "-12.34"},             // tie to the even digit
        {"debit", "12.355", "-12.36"},
        {"debit", "0.005", "0.00"},                // not a negative zero
        {"debit", "-0.004", "0.00"},
        {"debit", "", "0.00"},
        {"debit", "-1180.00", "1180.00"},
        {"quantity", "12 Prs", "12.0000 [Prs]"},
        {"quantity", "(-)5 Prs", "-5.0000 [Prs]"},
        {"quantity", "12", "12.0000 []"},
        {"quantity", "", "0.0000 []"},
        {"quantity", "12.3456789 kg", "12.3457 [kg]"},
        {"quantity", "5 Box 10", "5.0000 []"},     // the last word is a number
        {"quantity", "5 Box 10.5", "5.0000 []"},
        {"quantity", " 10 Nos", "10.0000 [Nos]"},
        {"quantity", "12.500\tKgs", "12.5000 [Kgs]"},
        {"quantity", "-5 Nos", "-5.0000 [Nos]"},
        {"quantity", "12\xC2\xA0Nos\xE3\x80\x80", "12.0000 [Nos]"},  // no-break and ideographic spaces
        {"quantity", "12\xE2\x80\x8BNos", "12.0000 []"},              // a zero-width space is not white space
        {"quantity", "0.00005 Nos", "0.0000 [Nos]"},  // tie to even at 4 places
        {"quantity", "0.00015 Nos", "0.0002 [Nos]"},
        {"rate", "100.00/Nos", "100.0000"},
        {"rate", "", "0.0000"},
        {"rate", "3.14159", "3.1416"},
        {"to_date", "20240401", "2024-04-01"},
        {"to_date", " 20240229 ", "2024-02-29"},
        {"to_date", "", "1970-01-01"},
        {"to_date", "1-Apr-2024", "1970-01-01"},
        {"to_date", "20230229", "1970-01-01"},      // no such day
        {"to_date", "2024041", "1970-01-01"},
        {"to_int", "7.9", "7"},
        {"to_int", "(-)7.9", "-7"},
        {"to_int", " 123", "123"},
        {"to_int", "", "0"},
        // Absurd inputs have defined results: more than 20 digits before the point read as
        // 0, and places beyond those kept still round as one rounding would.
        {"number", "123456789012345678901", "0"},
        {"debit", "-99999999999999999999.99", "99999999999999999999.99"},
        {"quantity", "0.000049999999999999999999 Nos", "0.0000 [Nos]"},
        {"quantity", "0.000250000000000000000001 Nos", "0.0003 [Nos]"},
        {"quantity", "0.000249999999999999999999 Nos", "0.0002 [Nos]"},
        {"to_int", "99999999999999999999", "0"},    // beyond 64 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert(c.operation, c.input), c.expected) << c.operation << "(\"" << c.input << "\")";
    }
}

// Which texts read as their kind. Those that do not give 0 or 1970-01-01 as before, and the
// text itself, so that the run counts them; blanks are Tally's zero and read.
TEST(ExtractConversions, TextsThatDoNotReadAreTold) {
    struct Case {
        const char* operation;
        const char* input;
        bool reads;
        const char* value;
    } cases[] = {
        {"number", "", true, "0"},
        {"number", "  ", true, "0"},
        {"number", "-1180.00", true, "-1180.00"},
        {"number", "1,23,456.50", true, "123456.50"},
        {"number", "414.12/Prs", true, "414.12"},
        {"number", "(-)5 Prs", true, "-5"},
        {"number", "5e", true, "5"},  // no exponent without its digits
        {"number", "-", false, "0"},
        {"number", "NaN", false, "0"},
        {"number", "Infinity", false, "0"},
        {"number", "1e309", false, "0"},  // not 1: the text means another number
        {"number", "2.5E-3", false, "0"},
        {"number", "-7e+2 Nos", false, "0"},
        {"number", "123456789012345678901", false, "0"},  // 21 digits
        {"number", "12345678901234567890", true, "12345678901234567890"},  // 20 digits read (the row's check bounds them)
        {"debit", "1e309", false, "0.00"},
        {"debit", "-", false, "0.00"},
        {"debit", "-99.999", true, "100.00"},
        {"rate", "NaN/Nos", false, "0.0000"},
        {"quantity", "NaN Nos", false, "0.0000 [Nos]"},
        {"quantity", " 10 Nos", true, "10.0000 [Nos]"},
        {"to_date", "", true, "1970-01-01"},
        {"to_date", "20240229", true, "2024-02-29"},
        {"to_date", "20240231", false, "1970-01-01"},
        {"to_date", "2024-04-01", false, "1970-01-01"},
        {"to_date", "1-Apr-2024", false, "1970-01-01"},
        {"to_int", " 123", true, "123"},
        {"to_int", "9223372036854775807", true, "9223372036854775807"},
        {"to_int", "99999999999999999999", false, "0"},  // beyond 64 bits
        {"to_int", "x", false, "0"},
    };
    for (const auto& c : cases) {
        std::string_view input = c.input;
        std::string value, unread;
        if (std::string_view(c.operation) == "number") {
            auto r = read_number(input);
            value = r.value.to_string(), unread = r.unread;
        } else if (std::string_view(c.operation) == "debit") {
            auto r = read_debit(input);
            value = r.value.to_string(), unread = r.unread;
        } else if (std::string_view(c.operation) == "rate") {
            auto r = read_rate(input);
            value = r.value.to_string(), unread = r.unread;
        } else if (std::string_view(c.operation) == "quantity") {
            auto r = read_quantity(input);
            value = r.value.amount.to_string() + " [" + r.value.unit + "]", unread = r.unread;
        } else if (std::string_view(c.operation) == "to_date") {
            auto r = read_date(input);
            value = r.value.iso(), unread = r.unread;
        } else {
            auto r = read_int(input);
            value = std::to_string(r.value), unread = r.unread;
        }
        EXPECT_EQ(value, c.value) << c.operation << "(\"" << c.input << "\")";
        EXPECT_EQ(unread, c.reads ? "" : text::trim(input)) << c.operation << "(\"" << c.input << "\")";
        EXPECT_EQ(convert(c.operation, c.input), c.value) << "the plain form agrees: " << c.operation;
    }
}

TEST(ExtractConversions, TextAndFlagReadTrimmedTextsAtPaths) {
    Element e = test::xml(
        "<LEDGER><PARENT> Sundry Debtors\r\n</PARENT><PARENT>second</PARENT><EMPTY/>"
        "<ISBILLWISEON>Yes</ISBILLWISEON><ISDEEMEDPOSITIVE>yes</ISDEEMEDPOSITIVE><A><B>x</B></A>"
        "<A><B> deep </B></A><RUPEE>\xC2\xA0\xE2\x82\xB9 Cash\xE2\x80\xAF</RUPEE></LEDGER>");
    EXPECT_EQ(text(e, "RUPEE"), "\xE2\x82\xB9 Cash");  // Unicode white space trims, the rupee sign stays
    EXPECT_EQ(text(e, "PARENT"), "Sundry Debtors");  // the first one, trimmed
    EXPECT_EQ(text(e, "EMPTY"), "");
    EXPECT_EQ(text(e, "MISSING"), "");
    EXPECT_EQ(text(e, "A/B"), "x");
    EXPECT_EQ(text(nullptr, "PARENT"), "");
    EXPECT_EQ(flag(e, "ISBILLWISEON"), 1);
    EXPECT_EQ(flag(e, "ISDEEMEDPOSITIVE"), 0);  // case counts
    EXPECT_EQ(flag(e, "MISSING"), 0);
}

TEST(ExtractConversions, NameFallsBackFromAttributeToLanguageNameToNameChild) {
    struct Case {
        const char* xml;
        const char* expected;
    } cases[] = {
        {"<GROUP NAME=\" Cash \"><NAME>other</NAME></GROUP>", "Cash"},
        {"<GROUP NAME=\"  \"><LANGUAGENAME.LIST><NAME.LIST><NAME>Bank</NAME><NAME>Alias</NAME></NAME.LIST>"
         "</LANGUAGENAME.LIST><NAME>other</NAME></GROUP>",
         "Bank"},
        {"<GROUP><LANGUAGENAME.LIST><NAME.LIST><NAME/></NAME.LIST></LANGUAGENAME.LIST><NAME> Plain </NAME></GROUP>",
         "Plain"},
        {"<GROUP RESERVEDNAME=\"\"/>", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(name(test::xml(c.xml)), c.expected) << c.xml;
}

TEST(ExtractConversions, LatestEntryByApplicableFrom) {
    Element e = test::xml(
        "<LEDGER>"
        "<LEDGSTREGDETAILS.LIST><GSTIN>none</GSTIN></LEDGSTREGDETAILS.LIST>"
        "<LEDGSTREGDETAILS.LIST><APPLICABLEFROM>20190401</APPLICABLEFROM><GSTIN>b</GSTIN></LEDGSTREGDETAILS.LIST>"
        "<LEDGSTREGDETAILS.LIST><APPLICABLEFROM>20170701</APPLICABLEFROM><GSTIN>a</GSTIN></LEDGSTREGDETAILS.LIST>"
        "<LEDGSTREGDETAILS.LIST><APPLICABLEFROM>20190401</APPLICABLEFROM><GSTIN>c</GSTIN></LEDGSTREGDETAILS.LIST>"
        "</LEDGER>");
    EXPECT_EQ(text(latest(e, "LEDGSTREGDETAILS.LIST"), "GSTIN"), "b");  // greatest, first of equals
    EXPECT_EQ(latest(e, "LEDMAILINGDETAILS.LIST"), nullptr);
    Element only_undated = test::xml("<L><X.LIST><V>1</V></X.LIST><X.LIST><V>2</V></X.LIST></L>");
    EXPECT_EQ(text(latest(only_undated, "X.LIST"), "V"), "1");
}

TEST(ExtractConversions, NamedAndWithNamesDropUnnamedElements) {
    Element root = test::xml(
        "<ENVELOPE><BODY><DATA><COLLECTION>"
        "<GROUP NAME=\"A\"><GUID>g-1</GUID><ALTERID> 12</ALTERID></GROUP>"
        "<GROUP><GROUP NAME=\"Inner\"/></GROUP>"
        "<GROUP NAME=\"\"/>"
        "</COLLECTION></DATA></BODY></ENVELOPE>");
    auto pairs = named(root, "GROUP");
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].name, "A");
    EXPECT_EQ(pairs[1].name, "Inner");  // any depth, document order
    MasterIds ids = master_ids(*pairs[0].element);
    EXPECT_EQ(ids.guid, "g-1");
    EXPECT_EQ(ids.alter_id.value, 12);

    const Element* collection = root.find("BODY/DATA/COLLECTION");
    ASSERT_NE(collection, nullptr);
    ListSource source = test::children_of(*collection, "GROUP");
    WithNames with_names(source);
    auto first = with_names.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "A");
    EXPECT_FALSE(with_names.next());  // the nameless outer group and the empty one are dropped
}

TEST(ExtractConversions, FinancialYearStartsOnFirstApril) {
    EXPECT_EQ(financial_year_start(Date{2024, 3, 31}), (Date{2023, 4, 1}));
    EXPECT_EQ(financial_year_start(Date{2024, 4, 1}), (Date{2024, 4, 1}));
    EXPECT_EQ(financial_year_start(Date{2024, 12, 31}), (Date{2024, 4, 1}));
    EXPECT_EQ(financial_year_start(Date{2025, 1, 1}), (Date{2024, 4, 1}));
}

}  // namespace
}  // namespace orvane::extract
