// tally-sim over loopback: its answers are well-formed UTF-16 XML in Tally's forms, periods
// filter vouchers exactly, the books it serves are consistent (checked here from the
// answers alone, not with the export's own code), and every fault switch does what it says.
#include <expat.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "orvane/checks/checks.h"
#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/source.h"
#include "orvane/extract/vouchers.h"
#include "orvane/tally/client.h"
#include "orvane/tally/element.h"
#include "orvane/tally/periods.h"
#include "orvane/values/date.h"
#include "orvane/values/decimal.h"
#include "support/list_source.h"
#include "tally_sim/request.h"
#include "tally_sim/simulator.h"
#include "tally_sim/text.h"

namespace {

using orvane::Date;
using orvane::Decimal;
using orvane::Element;
using namespace orvane::sim;

// A dotted name asks for a field of a sub-list of the ledger: LedMailingDetails.State comes back
// inside a LEDMAILINGDETAILS.LIST element, which may stand several times under one ledger.
const char* const MASTER_FETCH_LEDGER =
    "Name, GUID, AlterID, Parent, OpeningBalance, ClosingBalance, IsBillWiseOn, PartyGSTIN, LedStateName, "
    "LedGSTRegDetails.ApplicableFrom, LedGSTRegDetails.GSTIN, LedGSTRegDetails.GSTRegistrationType, "
    "LedMailingDetails.ApplicableFrom, LedMailingDetails.State, LedMailingDetails.PinCode, LedMailingDetails.Country, "
    "BillAllocations.Name, BillAllocations.BillDate, BillAllocations.OpeningBalance, BillAllocations.BillCreditPeriod, "
    "BillAllocations.IsAdvance";
// Opening and closing figures are fetched together so that one answer is enough to test opening
// plus movement against closing, and rate times quantity against value.
const char* const MASTER_FETCH_ITEM =
    "Name, GUID, AlterID, Parent, Category, BaseUnits, OpeningBalance, OpeningRate, OpeningValue, ClosingBalance, "
    "ClosingRate, ClosingValue, HSNDetails.ApplicableFrom, HSNDetails.HSNCode, GSTDetails.ApplicableFrom, "
    "GSTDetails.HSNCode, BatchAllocations.GodownName, BatchAllocations.BatchName, BatchAllocations.OpeningBalance, "
    "BatchAllocations.OpeningRate, BatchAllocations.OpeningValue";
// Closing fields only. expect_consistent asserts that no OPENINGBALANCE comes back for this list,
// so adding an opening field here would make that test fail.
const char* const STOCK_CLOSING_FETCH = "Name, ClosingBalance, ClosingRate, ClosingValue";

// The list is put together in code because the same inventory fields are wanted under three
// different entry lists.
std::string voucher_fetch() {
    std::string f =
        "GUID, MasterID, AlterID, Date, VoucherTypeName, VoucherNumber, Reference, PartyLedgerName, PartyGSTIN, "
        "PlaceOfSupply, Narration, IsOptional, IsCancelled, IsPostDated, IsInvoice";
    // Each name gets the list in front of it, so LedgerName is sent as ",
    // AllLedgerEntries.LedgerName". The leading comma continues the header fields above, which end
    // without one.
    for (const char* l : {"LedgerName", "Amount", "IsPartyLedger", "BillAllocations.Name", "BillAllocations.BillType",
                          "BillAllocations.Amount", "CategoryAllocations.Category",
                          "CategoryAllocations.CostCentreAllocations.Name",
                          "CategoryAllocations.CostCentreAllocations.Amount"})
        f += std::string(", AllLedgerEntries.") + l;
    // Sixteen fields for each of three lists, 48 in all. read_period adds up quantities over the
    // same three lists, so dropping one here would lose its movements and the closing quantities
    // would no longer agree.
    for (const char* list : {"AllInventoryEntries", "InventoryEntriesIn", "InventoryEntriesOut"})
        for (const char* l : {"StockItemName", "ActualQty", "BilledQty", "Rate", "Discount", "Amount", "IsDeemedPositive",
                              "GSTHSNName", "RateDetails.GSTRateDutyHead", "RateDetails.GSTRate",
                              "AccountingAllocations.LedgerName", "BatchAllocations.GodownName",
                              "BatchAllocations.DestinationGodownName", "BatchAllocations.BatchName",
                              "BatchAllocations.ActualQty", "BatchAllocations.Amount"})
            f += std::string(", ") + list + "." + l;
    return f;
}

// The request document a client sends, UTF-16LE with its byte-order mark.
std::string request_body(const std::string& type, const std::string& fetch, const std::optional<std::string>& company,
                         std::optional<Date> from = {}, std::optional<Date> to = {}) {
    std::string sv = "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>";
    // Without a company no SVCURRENTCOMPANY is sent, as when listing the companies; an empty
    // string would still send the element.
    if (company) {
        std::string esc;
        // The name goes into element text, so only these three characters need escaping: "Sharma &
        // Sons" is sent as "Sharma &amp; Sons". The type and the fetch list are inserted as given
        // and must hold none of them.
        for (char c : *company) esc += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
        sv += "<SVCURRENTCOMPANY>" + esc + "</SVCURRENTCOMPANY>";
    }
    // Both ends are written when from is set, and to is read without a check of its own, so
    // callers pass both dates or neither.
    if (from) {
        sv += "<SVFROMDATE TYPE=\"Date\">" + orvane::tally::tally_date(*from) + "</SVFROMDATE><SVTODATE TYPE=\"Date\">" +
              orvane::tally::tally_date(*to) + "</SVTODATE>";
    }
    // One name serves as the ID asked for and as the name of the collection defined in the TDL
    // below. The two must agree, since the ID is what picks the collection to export.
    std::string n = "Orvane" + type;
    std::string doc = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>" +
                      n + "</ID></HEADER><BODY><DESC><STATICVARIABLES>" + sv +
                      "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"" + n + "\" ISMODIFY=\"No\"><TYPE>" + type +
                      "</TYPE><FETCH>" + fetch + "</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
    // The two bytes of the mark come first and append_utf16le adds the document after them. A test
    // that needs the bare document cuts them off again with substr(2).
    std::string body = "\xff\xfe";
    append_utf16le(body, doc);
    return body;
}

// What a client saw of one exchange, kept even when it broke off. A refused connection leaves
// answered false; a body cut short leaves answered true, complete false and the bytes that did
// arrive in body.
struct Answer {
    bool answered = false;  // a status line arrived
    int status = 0;
    std::string content_type;
    std::string body;
    bool complete = false;  // the body arrived whole
};

// Sends through a Request with its own handlers rather than the library's plain Post, because a
// failed Post hands back no response, and the tests need the status and the partial body of a
// failed transfer.
Answer post_raw(const Simulator& sim, const std::string& body, int read_timeout_ms = 30000) {
    httplib::Client client("127.0.0.1", sim.port());
    client.set_read_timeout(std::chrono::milliseconds(read_timeout_ms));
    Answer a;
    httplib::Request req;
    req.method = "POST";
    req.path = "/";
    req.headers = {{"Content-Type", "text/xml; charset=utf-16"}};
    req.body = body;
    // Runs once the status line and headers are in and before the body, so the status is recorded
    // even if the body never finishes. Returning false would cancel the transfer.
    req.response_handler = [&](const httplib::Response& res) {
        a.answered = true;
        a.status = res.status;
        a.content_type = res.get_header_value("Content-Type");
        return true;
    };
    // Pieces are added as they arrive, which is what lets the test of the cut fault count exactly
    // 1001 bytes of an unfinished body.
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
        a.body.append(data, size);
        return true;
    };
    auto result = client.send(req);
    // The result is false for a failed transfer, not for an error status: a 503 whose body arrives
    // whole is complete, so tests of a status must look at status itself.
    a.complete = static_cast<bool>(result);
    return a;
}

Answer post(const Simulator& sim, const std::string& type, const std::string& fetch,
            const std::optional<std::string>& company, std::optional<Date> from = {}, std::optional<Date> to = {}) {
    return post_raw(sim, request_body(type, fetch, company, from, to));
}

// Well-formedness checked with expat directly on the decoded answer; only the reserved-name
// mark (a control character XML forbids) is taken out first. Undeclared prefixes are plain
// names to a parser without namespaces.
std::string well_formed_error(const std::string& body) {
    // In UTF-16LE the mark would be the bytes FF FE, so looking at the first byte is enough. The
    // cast matters where char is signed, since 0xff would otherwise compare as -1.
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0xff) return "starts with a byte-order mark";
    // UTF-16 is made of two-byte units, so an odd length means a character was split. This is
    // tested before decoding, which works on whole units.
    if (body.size() % 2) return "odd number of bytes";
    std::string text = utf16le_to_utf8(body);
    std::string cleaned;
    cleaned.reserve(text.size());
    // The mark comes in two spellings, the raw control byte and the reference &#4;, and expat
    // refuses both, so both are dropped. Any other forbidden character stays in and still fails
    // the parse.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x04') continue;
        if (text.compare(i, 4, "&#4;") == 0) {
            // Three here and one from the loop's own step pass over the four characters of "&#4;".
            i += 3;
            continue;
        }
        cleaned += text[i];
    }
    // Naming the encoding overrides whatever the document declares about itself, which is needed
    // because the text has already been turned into UTF-8.
    XML_Parser p = XML_ParserCreate("UTF-8");
    // The last argument marks this as the final piece, so an element left open at the end is an
    // error instead of a wait for more input.
    bool ok = XML_Parse(p, cleaned.data(), static_cast<int>(cleaned.size()), 1) == XML_STATUS_OK;
    // The message and line number are read from the parser, so this has to come before it is
    // freed.
    std::string error = ok ? "" : std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                                      std::to_string(XML_GetCurrentLineNumber(p));
    XML_ParserFree(p);
    return error;
}

// The checks are EXPECT, not ASSERT, because ASSERT may only be used in functions returning void.
// A bad answer is therefore reported and still handed to the parser.
Element parsed(const Answer& a) {
    EXPECT_TRUE(a.complete);
    EXPECT_EQ(well_formed_error(a.body), "");
    return orvane::tally::parse(a.body);
}

// Gives the text at a slash-separated path with the spaces around it removed; numbers such as
// ALTERID are sent with a leading space. A missing element and an empty one both give "", so tests
// that must tell them apart use find or descendants_tagged.
std::string at(const Element& e, std::string_view path) {
    auto t = e.text_at(path);
    // The view points into the element, so the text is copied before trimming and the result can
    // outlive the tree.
    std::string s(t ? *t : std::string_view());
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Tally's forms, read here independently of the export's conversions.
Decimal amount(std::string_view t) {  // credit positive in, debit positive out
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    // A zero amount is sent as an empty element, so no text counts as 0.00 and not as a failure.
    if (t.empty()) return Decimal::from_int(0, 2);
    auto d = Decimal::parse(t);
    EXPECT_TRUE(d.has_value()) << "amount '" << t << "'";
    // The sign is turned round: "-1500.00", a debit on the wire, becomes 1500.00, and "1500.00", a
    // credit, becomes -1500.00. Text that does not parse has already failed the check above and
    // goes on as zero.
    return -d.value_or(Decimal());
}
Decimal qty(std::string_view t) {  // " 12.500 Kgs", "(-)5 Nos"
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    // "(-)5 Nos" has its first three characters taken off, is cut at the space to "5", and is
    // negated at the end to -5.
    bool negative = t.substr(0, 3) == "(-)";
    if (negative) t.remove_prefix(3);
    // Drops the unit. Without a space find gives npos and the whole text is kept, so a bare number
    // also works.
    t = t.substr(0, t.find(' '));
    // Empty text is a quantity of zero.
    if (t.empty()) return Decimal::from_int(0, 3);
    auto d = Decimal::parse(t);
    EXPECT_TRUE(d.has_value()) << "quantity '" << t << "'";
    return negative ? -d.value_or(Decimal()) : d.value_or(Decimal());
}

// A date that cannot be read fails the test here and continues as a default Date, so later
// comparisons may fail as well; the first message is the one to read.
Date date(std::string_view t) {
    auto d = parse_tally_date(t);
    EXPECT_TRUE(d.has_value()) << "date '" << t << "'";
    return d.value_or(Date{});
}

// Small books with a fixed seed, so each run sees the same data. The lower limits in the tests,
// such as 30 ledgers, 20 stock items and exactly two companies, rest on these sizes, and changing
// one means going over those limits.
Options small(int vouchers_per_day = 12) {
    Options o;
    o.seed = 11;
    o.companies = 2;
    o.vouchers_per_day = vouchers_per_day;
    o.ledgers = 40;
    o.stock_items = 20;
    return o;
}

// Holds one simulator for each test. A test calls start first, with the options it wants; until
// then sim and company are null.
class SimTest : public ::testing::Test {
protected:
    void start(Options o) {
        sim = std::make_unique<Simulator>(std::move(o));
        sim->start();
        // A plain pointer into the books that the simulator owns, to the first company. It is good
        // only as long as sim holds this simulator.
        company = &*sim->books().companies().front();
    }
    // sim is null if a test ended before start. The stall test has already stopped the server
    // itself, so stop must bear being called a second time.
    void TearDown() override {
        if (sim) sim->stop();
    }
    std::unique_ptr<Simulator> sim;
    const Company* company = nullptr;
};

// ---------------------------------------------------------------------------

TEST_F(SimTest, EveryCollectionIsWellFormedUtf16InTallysForm) {
    start(small());
    // One collection to ask for: the type as requested, the tag its objects carry in the answer,
    // the fields, and the fewest real objects that must come back.
    struct Row {
        const char* type;
        const char* tag;
        std::string fetch;
        std::size_t at_least;
    };
    const Row rows[] = {
        {"Company", "COMPANY", "Name, GUID, BooksFrom, StartingFrom", 2},
        {"Group", "GROUP", "Name, GUID, AlterID, Parent, IsRevenue, IsDeemedPositive, AffectsGrossProfit, OpeningBalance, ClosingBalance", 28},
        {"Ledger", "LEDGER", MASTER_FETCH_LEDGER, 30},
        {"VoucherType", "VOUCHERTYPE", "Name, GUID, AlterID, Parent, IsActive", 24},
        {"CostCentre", "COSTCENTRE", "Name, GUID, AlterID, Parent, Category", 3},
        {"Godown", "GODOWN", "Name, GUID, AlterID, Parent", 3},
        {"Unit", "UNIT", "Name, GUID, AlterID, OriginalName, GSTRepUOM, DecimalPlaces", 3},
        {"StockGroup", "STOCKGROUP", "Name, GUID, AlterID, Parent", 3},
        {"StockCategory", "STOCKCATEGORY", "Name, GUID, AlterID, Parent", 3},
        {"StockItem", "STOCKITEM", MASTER_FETCH_ITEM, 20},
        {"Voucher", "VOUCHER", voucher_fetch(), 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        // Both ends count, so plus nine days makes a period of ten. It is sent for masters too,
        // not only for vouchers.
        Date from = company->books_from(), to = from.plus_days(9);
        Answer a = post(*sim, row.type, row.fetch, company->name(), from, to);
        ASSERT_TRUE(a.complete);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.content_type, "text/xml; charset=utf-16");
        ASSERT_GE(a.body.size(), 2u);
        // The length is given because the literal holds a zero byte, at which a C string would
        // end. "<" in UTF-16LE is the byte 3C followed by 00.
        EXPECT_EQ(a.body.substr(0, 2), std::string("<\0", 2)) << "UTF-16LE without a byte-order mark";
        EXPECT_EQ(well_formed_error(a.body), "");
        Element root = orvane::tally::parse(a.body);
        EXPECT_EQ(root.tag, "ENVELOPE");
        std::size_t named = 0;
        for (const Element* e : root.descendants_tagged(row.tag)) {
            auto name = e->attribute("NAME");
            // Vouchers are counted by their GUID and other objects by their NAME attribute. Either
            // way the empty closing object is left out of the count.
            if (row.tag == std::string_view("VOUCHER") ? !at(*e, "GUID").empty() : (name && !name->empty())) ++named;
        }
        EXPECT_GE(named, row.at_least);
        // Collections end with one empty object, as Tally's do.
        auto all = root.descendants_tagged(row.tag);
        // An ASSERT, since taking back() of an empty list on the next line would be undefined.
        ASSERT_FALSE(all.empty());
        EXPECT_TRUE(all.back()->children.empty());
    }
}

TEST_F(SimTest, TallysMarksAndValueFormsAppearOnTheWire) {
    start(small());
    Date from = company->books_from(), to = from.plus_days(30);
    // The decoded text is searched instead of a parsed tree, because parsing would hide what is
    // tested here: how the marks, empty elements and spaces are written.
    std::string groups = utf16le_to_utf8(post(*sim, "Group", "Name, Parent", company->name()).body);
    EXPECT_NE(groups.find("<PARENT TYPE=\"String\">&#4; Primary</PARENT>"), std::string::npos);
    EXPECT_NE(groups.find("\x04 Sundry Debtors"), std::string::npos) << "a raw mark too";
    std::string vouchers = utf16le_to_utf8(post(*sim, "Voucher", voucher_fetch(), company->name(), from, to).body);
    // Each piece only has to occur somewhere in the 31 days asked for. They cover user-defined
    // fields, line breaks inside text, the separate in and out stock lists, the three status
    // flags, both forms of GST duty head, and currency and units in values.
    for (const char* piece : {"<UDF:SALESMAN.LIST DESC=\"`Salesman`\" ISLIST=\"YES\"", "&#13;&#10;",
                              "<ALTERID TYPE=\"Number\"> ", "<INVENTORYENTRIESIN.LIST>", "<INVENTORYENTRIESOUT.LIST>",
                              "<ISOPTIONAL TYPE=\"Logical\">Yes</ISOPTIONAL>", "<ISCANCELLED TYPE=\"Logical\">Yes</ISCANCELLED>",
                              "<ISPOSTDATED TYPE=\"Logical\">Yes</ISPOSTDATED>", "<GSTRATEDUTYHEAD TYPE=\"String\">IGST",
                              "<GSTRATEDUTYHEAD TYPE=\"String\">SGST/UTGST", "<BILLTYPE TYPE=\"String\">Agst Ref",
                              "<COSTCENTREALLOCATIONS.LIST>", "₹", "/Nos</RATE>", " Nos</ACTUALQTY>"}) {
        EXPECT_NE(vouchers.find(piece), std::string::npos) << piece;
    }
    // Zero amounts as empty elements, debits with a minus sign; and stock that has run short
    // in Tally's "(-)" form at some month end.
    std::string ledgers = utf16le_to_utf8(post(*sim, "Ledger", MASTER_FETCH_LEDGER, company->name()).body);
    EXPECT_NE(ledgers.find("<OPENINGBALANCE TYPE=\"Amount\"></OPENINGBALANCE>"), std::string::npos);
    EXPECT_NE(ledgers.find("<OPENINGBALANCE TYPE=\"Amount\">-"), std::string::npos);
    // One item short at one month end is enough. Each request runs from the start of the books, so
    // the closing quantities carry the movements of the months before.
    bool short_stock = false;
    for (const auto& month : orvane::tally::month_periods(company->books_from(), company->ending_at())) {
        std::string stock = utf16le_to_utf8(
            post(*sim, "StockItem", STOCK_CLOSING_FETCH, company->name(), company->books_from(), month.last).body);
        short_stock = short_stock || stock.find("<CLOSINGBALANCE TYPE=\"Quantity\">(-)") != std::string::npos;
    }
    EXPECT_TRUE(short_stock);
    // Every base type the export treats differently is there.
    Element root = orvane::tally::parse(post(*sim, "Voucher", "VoucherTypeName", company->name(), from, to).body);
    // Types are collected by name, not by base type, so "Sales - Retail" has to turn up beside
    // "Sales".
    std::set<std::string> types;
    for (const Element* v : root.descendants_tagged("VOUCHER")) types.insert(at(*v, "VOUCHERTYPENAME"));
    for (const char* t : {"Sales", "Sales - Retail", "Purchase", "Payment", "Receipt", "Journal", "Contra", "Credit Note",
                          "Debit Note", "Delivery Note", "Receipt Note", "Sales Order", "Purchase Order", "Stock Journal",
                          "Manufacturing Journal"})
        EXPECT_TRUE(types.count(t)) << t;
}

TEST_F(SimTest, MastersCarryTheirSubListsAndCompanyGuids) {
    start(small());
    Element root = parsed(post(*sim, "Ledger", MASTER_FETCH_LEDGER, company->name()));
    int several_mailing = 0, bills = 0, registrations = 0;
    for (const Element* l : root.descendants_tagged("LEDGER")) {
        // The empty object that closes the collection has no GUID to check.
        if (l->children.empty()) continue;
        // rfind with position 0 tests for a prefix: it can match only at the very start and gives
        // 0 when it does.
        EXPECT_EQ(at(*l, "GUID").rfind(company->guid() + "-", 0), 0u) << at(*l, "GUID");
        // Nine characters more than the company's GUID: the dash and eight after it.
        EXPECT_EQ(at(*l, "GUID").size(), company->guid().size() + 9);
        // The comparison counts as 0 or 1, so this is the number of ledgers with more than one
        // mailing record, the case a reader that takes only the first would get wrong.
        several_mailing += l->children_tagged("LEDMAILINGDETAILS.LIST").size() > 1;
        bills += !l->children_tagged("BILLALLOCATIONS.LIST").empty();
        registrations += !l->children_tagged("LEDGSTREGDETAILS.LIST").empty();
    }
    EXPECT_GT(several_mailing, 0);
    EXPECT_GT(bills, 0);
    EXPECT_GT(registrations, 0);
    Element items = parsed(post(*sim, "StockItem", MASTER_FETCH_ITEM, company->name()));
    int batches = 0, hsn = 0;
    for (const Element* it : items.descendants_tagged("STOCKITEM")) {
        batches += !it->children_tagged("BATCHALLOCATIONS.LIST").empty();
        hsn += !it->children_tagged("HSNDETAILS.LIST").empty();
    }
    EXPECT_GT(batches, 0);
    EXPECT_GT(hsn, 0);
    // Only what is fetched is sent.
    Element bare = parsed(post(*sim, "Ledger", "Name, GUID", company->name()));
    EXPECT_TRUE(bare.descendants_tagged("CLOSINGBALANCE").empty());
    // Shows that objects did come back, so the missing closing balances are not simply due to an
    // empty answer.
    EXPECT_FALSE(bare.descendants_tagged("GUID").empty());
}

TEST_F(SimTest, CompaniesAreListedAndAnUnknownCompanyIsNotLoaded) {
    start(small());
    // The list of companies is asked for without naming one.
    Element root = parsed(post(*sim, "Company", "Name, GUID, BooksFrom, StartingFrom", std::nullopt));
    std::vector<std::string> names;
    for (const Element* c : root.descendants_tagged("COMPANY"))
        if (auto n = c->attribute("NAME"); n && !n->empty()) names.emplace_back(*n);
    ASSERT_EQ(names.size(), 2u);
    // The ampersand makes this name test escaping both ways: here in the answer's attribute, and
    // further down when the name is sent as the current company.
    EXPECT_EQ(names[1], "Sharma & Sons");
    Answer a = post(*sim, "Ledger", "Name", std::string("No Such Company"));
    // An unknown company is reported inside a complete, well-formed envelope, so parsed raises no
    // failure and the error has to be read from its fields.
    Element err = parsed(a);
    EXPECT_EQ(at(err, "BODY/DATA/LINEERROR"), "Could not set 'SVCurrentCompany' to 'No Such Company'");
    EXPECT_EQ(at(err, "HEADER/STATUS"), "0");
    // The second company answers with its own GUIDs.
    Element second = parsed(post(*sim, "Ledger", "Name, GUID", std::string("Sharma & Sons")));
    const std::string& guid = sim->books().companies()[1]->guid();
    int named = 0;
    for (const Element* l : second.descendants_tagged("LEDGER")) {
        if (l->attribute("NAME").value_or("").empty()) continue;  // the counts in CMPINFO, the closing empty one
        EXPECT_EQ(at(*l, "GUID").rfind(guid + "-", 0), 0u);
        ++named;
    }
    // Without this count the loop would also pass on an answer with no ledgers at all.
    EXPECT_GT(named, 30);
}

TEST_F(SimTest, PeriodsFilterVouchersExactly) {
    // More vouchers a day than in the other tests, so a voucher lost or added at the edge of a
    // period has more chances to show.
    start(small(20));
    Date b = company->books_from();
    struct Row {
        const char* what;
        Date from, to;
    };
    const Row rows[] = {
        {"one day", b.plus_days(3), b.plus_days(3)},
        {"a week across a month end", Date{2024, 4, 27}, Date{2024, 5, 3}},
        {"a month", Date{2024, 6, 1}, Date{2024, 6, 30}},
        {"before the books", Date{2023, 1, 1}, Date{2023, 12, 31}},
        {"across the books' start", Date{2024, 3, 25}, Date{2024, 4, 2}},
        {"across the books' end", Date{2025, 3, 28}, Date{2025, 4, 5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Element root = parsed(post(*sim, "Voucher", "GUID, Date", company->name(), row.from, row.to));
        int expected = 0;
        // The expected number is the sum of the books' own daily counts, both end days included:
        // 27 April to 3 May adds up seven days. Days outside the books are asked for in the same
        // way.
        for (Date d = row.from; d <= row.to; d = d.plus_days(1)) expected += company->voucher_count(d);
        int seen = 0;
        std::set<std::string> guids;
        for (const Element* v : root.descendants_tagged("VOUCHER")) {
            if (at(*v, "GUID").empty()) continue;
            ++seen;
            Date d = date(at(*v, "DATE"));
            EXPECT_GE(d, row.from);
            EXPECT_LE(d, row.to);
            // insert reports false when the GUID is already there, so a voucher sent twice in one
            // answer fails here.
            EXPECT_TRUE(guids.insert(at(*v, "GUID")).second);
        }
        EXPECT_EQ(seen, expected);
    }
    // Chunks of days give exactly the vouchers of the whole month, in the same order.
    auto guids_of = [&](Date from, Date to) {
        std::vector<std::string> out;
        Element root = orvane::tally::parse(post(*sim, "Voucher", "GUID", company->name(), from, to).body);
        for (const Element* v : root.descendants_tagged("VOUCHER"))
            if (!at(*v, "GUID").empty()) out.push_back(at(*v, "GUID"));
        return out;
    };
    // The parts are joined in the order of their periods and compared as lists, not sets, so a
    // voucher missing, doubled or out of place at the seam between two chunks is noticed.
    std::vector<std::string> chunks;
    for (const auto& p : orvane::tally::day_periods(Date{2024, 7, 1}, Date{2024, 7, 31}, 7)) {
        auto part = guids_of(p.first, p.last);
        chunks.insert(chunks.end(), part.begin(), part.end());
    }
    EXPECT_EQ(chunks, guids_of(Date{2024, 7, 1}, Date{2024, 7, 31}));
    // Two empty lists would also be equal, so the month must have had vouchers.
    EXPECT_FALSE(chunks.empty());
}

TEST_F(SimTest, SameSeedSameBooksOtherSeedOtherBooks) {
    start(small());
    Date from{2024, 5, 1}, to{2024, 5, 7};
    std::string first = post(*sim, "Voucher", voucher_fetch(), company->name(), from, to).body;
    // Whole answers are compared byte for byte, so nothing in them may depend on the time or on
    // how many requests came before.
    EXPECT_EQ(first, post(*sim, "Voucher", voucher_fetch(), company->name(), from, to).body);
    // A second server runs beside the fixture's; post reaches the right one through its own port.
    Simulator again(small());
    again.start();
    EXPECT_EQ(first, post(again, "Voucher", voucher_fetch(), company->name(), from, to).body);
    Options other = small();
    // Only the seed differs, so the change in the answer must come from it.
    other.seed = 12;
    Simulator different(other);
    different.start();
    EXPECT_NE(first, post(different, "Voucher", voucher_fetch(), company->name(), from, to).body);
}

// The whole year, read as the export reads it, checked against the rules of the books:
// every voucher balances, every ledger and stock item closes at its opening plus its lines,
// and every month end's stock is the opening plus the lines up to it.
struct YearCheck {
    // Ledger movements are debit positive and stock movements inward positive, the same signs that
    // amount and qty give to opening and closing figures, so they can be added straight to an
    // opening.
    std::map<std::string, Decimal> ledger_move, item_move;
    // The key is the month alone, without a year. April of two different years would fall
    // together, so the figures by month hold only for periods of up to one year.
    std::map<std::string, std::map<int, Decimal>> item_month_move;  // month number -> movement
    int vouchers = 0, unbalanced = 0;
};

// The vouchers of first .. last, read month by month.
YearCheck read_period(const Simulator& sim, const Company& c, Date first, Date last) {
    // Base voucher types by walking parents, from the VoucherType answer.
    Element types = orvane::tally::parse(post(sim, "VoucherType", "Name, Parent", c.name()).body);
    // Maps each voucher type to its parent. The empty closing object is left out, or it would add
    // an entry with no name.
    std::map<std::string, std::string> parent;
    for (const Element* t : types.descendants_tagged("VOUCHERTYPE"))
        if (auto n = t->attribute("NAME"); n && !n->empty()) parent[std::string(*n)] = at(*t, "PARENT");
    auto base = [&](std::string t) {
        // Climbs until the parent is the type itself or is not in the list. "Sales - Retail" under
        // "Sales" moves up to "Sales", and a type not listed is returned unchanged. At most ten
        // steps are taken, so a ring of parents cannot hang the test; count is asked first so that
        // the lookup by [] adds no entry.
        for (int i = 0; i < 10 && parent.count(t) && parent[t] != t && parent.count(parent[t]); ++i) t = parent[t];
        return parent.count(t) ? parent[t] : t;
    };
    // Entries on these types do not move the accounts, so their ledger lines are not added up.
    // Their sum stays zero and they count as balanced.
    const std::set<std::string> no_ledgers = {"Delivery Note", "Receipt Note", "Sales Order", "Purchase Order", "Memorandum"};
    // Orders move no stock either. Delivery and receipt notes are missing here on purpose of the
    // sums: goods move with them although the accounts do not.
    const std::set<std::string> no_stock = {"Sales Order", "Purchase Order"};
    YearCheck y;
    for (const auto& month : orvane::tally::month_periods(first, last)) {
        Element root = orvane::tally::parse(post(sim, "Voucher", voucher_fetch(), c.name(), month.first, month.last).body);
        for (const Element* v : root.descendants_tagged("VOUCHER")) {
            // Optional vouchers are not part of the balances, so their lines would upset the
            // totals. Cancelled ones are not skipped; they go through the same sums as the rest.
            if (at(*v, "GUID").empty() || at(*v, "ISOPTIONAL") == "Yes") continue;
            ++y.vouchers;
            std::string b = base(at(*v, "VOUCHERTYPENAME"));
            Decimal sum = Decimal::from_int(0, 2);
            if (!no_ledgers.count(b)) {
                for (const Element* l : v->children_tagged("ALLLEDGERENTRIES.LIST")) {
                    if (at(*l, "LEDGERNAME").empty()) continue;
                    Decimal a = amount(at(*l, "AMOUNT"));
                    // Debits are positive and credits negative here, so a sale of 118.00 to a
                    // party, with 100.00 to sales and 18.00 to tax, gives 118 - 100 - 18 = 0.
                    sum += a;
                    y.ledger_move[at(*l, "LEDGERNAME")] += a;
                }
            }
            if (!sum.is_zero()) ++y.unbalanced;
            // This stands after the balance check, so orders are still counted as vouchers and
            // only their stock lines are passed over.
            if (no_stock.count(b)) continue;
            int m = date(at(*v, "DATE")).month;
            for (const char* list : {"ALLINVENTORYENTRIES.LIST", "INVENTORYENTRIESIN.LIST", "INVENTORYENTRIESOUT.LIST"}) {
                for (const Element* i : v->children_tagged(list)) {
                    std::string item = at(*i, "STOCKITEMNAME");
                    if (item.empty()) continue;
                    Decimal q = qty(at(*i, "ACTUALQTY"));
                    // "Yes" marks goods coming in. The quantity of a sale of 5 Nos is marked
                    // otherwise and counts as -5.
                    if (at(*i, "ISDEEMEDPOSITIVE") != "Yes") q = -q;
                    y.item_move[item] += q;
                    y.item_month_move[item][m] += q;
                }
            }
        }
    }
    return y;
}

YearCheck read_year(const Simulator& sim, const Company& c) { return read_period(sim, c, c.books_from(), c.ending_at()); }

// Recomputes the closings from the vouchers of the year and compares them with the closings the
// masters report. stock_in_accounts must match the option the simulator was started with, since it
// decides what the Stock-in-Hand ledgers are held to.
void expect_consistent(const Simulator& sim, const Company& c, bool stock_in_accounts) {
    YearCheck y = read_year(sim, c);
    EXPECT_GT(y.vouchers, 1000);
    EXPECT_EQ(y.unbalanced, 0);

    // The masters are asked for over the same period as the vouchers, as their closings belong to
    // the end of the period requested.
    Element ledgers = parsed(post(sim, "Ledger", MASTER_FETCH_LEDGER, c.name(), c.books_from(), c.ending_at()));
    Element items = parsed(post(sim, "StockItem", MASTER_FETCH_ITEM, c.name(), c.books_from(), c.ending_at()));
    std::map<std::string, Decimal> item_opening, item_value;
    Decimal stock_value = Decimal::from_int(0, 2);
    int checked_items = 0;
    for (const Element* it : items.descendants_tagged("STOCKITEM")) {
        std::string name(it->attribute("NAME").value_or(""));
        if (name.empty()) continue;
        // Kept for the month ends below, whose answers carry no opening of their own.
        item_opening[name] = qty(at(*it, "OPENINGBALANCE"));
        stock_value += amount(at(*it, "CLOSINGVALUE"));
        // An item without any lines gets a zero movement from the map, so its closing must equal
        // its opening.
        EXPECT_EQ(item_opening[name] + y.item_move[name], qty(at(*it, "CLOSINGBALANCE"))) << name;
        ++checked_items;
    }
    EXPECT_GT(checked_items, 10);
    int checked = 0, moved = 0;
    for (const Element* l : ledgers.descendants_tagged("LEDGER")) {
        std::string name(l->attribute("NAME").value_or(""));
        if (name.empty() || at(*l, "PARENT") == "Primary") continue;  // the computed profit
        Decimal opening = amount(at(*l, "OPENINGBALANCE")), closing = amount(at(*l, "CLOSINGBALANCE"));
        // With stock outside the accounts this ledger closes at the total value of the items, not
        // at its opening plus its entries. The second check makes sure the two really differ; if
        // they agreed, the case would prove nothing.
        if (at(*l, "PARENT") == "Stock-in-Hand" && !stock_in_accounts) {
            EXPECT_EQ(closing, stock_value) << "kept at the stock's value";
            EXPECT_NE(closing, opening + y.ledger_move[name]);
            continue;
        }
        EXPECT_EQ(opening + y.ledger_move[name], closing) << name;
        ++checked;
        // Counts the ledgers that had any movement. If the voucher lines were never read, openings
        // could still equal closings in idle books, and the limit below rules that out.
        moved += !y.ledger_move[name].is_zero();
    }
    EXPECT_GT(checked, 30);
    EXPECT_GT(moved, 20);

    // Month ends, each valued from the start of its financial year.
    for (const auto& month : orvane::tally::month_periods(c.books_from(), c.ending_at())) {
        Element root = parsed(post(sim, "StockItem", STOCK_CLOSING_FETCH, c.name(), c.books_from(), month.last));
        for (const Element* it : root.descendants_tagged("STOCKITEM")) {
            std::string name(it->attribute("NAME").value_or(""));
            if (name.empty()) continue;
            Decimal expected = item_opening[name];
            for (const auto& [m, q] : y.item_month_move[name]) {
                // Months are counted from April: April is 0, January (1 - 4 + 12) % 12 = 9, March
                // 11. For the end of June last is 2, so April to June are added and January to
                // March, though lower as calendar months, are not.
                int offset = (m - 4 + 12) % 12, last = (month.last.month - 4 + 12) % 12;
                if (offset <= last) expected += q;
            }
            EXPECT_EQ(expected, qty(at(*it, "CLOSINGBALANCE"))) << month.last.iso() << " " << name;
            EXPECT_FALSE(it->find("OPENINGBALANCE")) << "only the closing fields are fetched";
        }
    }
}

TEST_F(SimTest, BooksAreConsistent) {
    start(small(8));
    expect_consistent(*sim, *company, true);
}

TEST_F(SimTest, StockOutsideTheAccountsClosesTheStockLedgerAtTheStockValue) {
    Options o = small(6);
    // The argument false to expect_consistent goes with this option; the two have to change
    // together.
    o.stock_in_accounts = false;
    start(o);
    expect_consistent(*sim, *company, false);
}

// Balances are those of the requested period's end, whatever day that is: the opening plus
// the voucher lines up to and including it. A day inside a month is worked out from that
// month's days rather than from whole months, so it is checked apart from month ends.
TEST_F(SimTest, ClosingsAreThoseOfThePeriodsEnd) {
    start(small(6));
    const Date b = company->books_from();
    struct Row {
        const char* what;
        Date end;
    };
    // The days cover the edges of the reckoning: the middle of a month, a period of one day, a
    // full month, a month short by its last day, and an end later than the books.
    const Row rows[] = {
        {"a day inside a month", Date{2024, 8, 17}},
        {"the books' first day", b},
        {"a month end", Date{2024, 11, 30}},
        {"the day before a month end", Date{2025, 1, 30}},
        {"after the books' end", Date{2025, 6, 30}},
    };
    std::map<std::string, std::string> year_end;
    for (const Element* l : parsed(post(*sim, "Ledger", MASTER_FETCH_LEDGER, company->name(), b, company->ending_at()))
                                .descendants_tagged("LEDGER"))
        year_end[std::string(l->attribute("NAME").value_or(""))] = at(*l, "CLOSINGBALANCE");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Vouchers are read only as far as the books go, while the requests below send the day
        // itself. For 30 June 2025 the closings must therefore be those of the books' last day.
        YearCheck y = read_period(*sim, *company, b, std::min(row.end, company->ending_at()));
        int checked = 0, unlike_year_end = 0;
        Element ledgers = parsed(post(*sim, "Ledger", MASTER_FETCH_LEDGER, company->name(), b, row.end));
        for (const Element* l : ledgers.descendants_tagged("LEDGER")) {
            std::string name(l->attribute("NAME").value_or(""));
            if (name.empty() || at(*l, "PARENT") == "Primary") continue;
            EXPECT_EQ(amount(at(*l, "OPENINGBALANCE")) + y.ledger_move[name], amount(at(*l, "CLOSINGBALANCE"))) << name;
            ++checked;
            // The texts are compared as sent. The count shows that the day asked for made a
            // difference and that the closings are not simply the year's.
            unlike_year_end += at(*l, "CLOSINGBALANCE") != year_end[name];
        }
        EXPECT_GT(checked, 30);
        // Left out for an end beyond the books, where the balances are meant to be those of the
        // year's end.
        if (row.end < company->ending_at()) {
            EXPECT_GT(unlike_year_end, 5) << "balances of that day, not of the year";
        }
        Element items = parsed(post(*sim, "StockItem", MASTER_FETCH_ITEM, company->name(), b, row.end));
        int items_checked = 0;
        for (const Element* it : items.descendants_tagged("STOCKITEM")) {
            std::string name(it->attribute("NAME").value_or(""));
            if (name.empty()) continue;
            Decimal closing = qty(at(*it, "CLOSINGBALANCE"));
            EXPECT_EQ(qty(at(*it, "OPENINGBALANCE")) + y.item_move[name], closing) << name;
            // The value is the quantity at the rate, to the paisa; no rate without stock.
            std::string rate = at(*it, "CLOSINGRATE");
            Decimal value = amount(at(*it, "CLOSINGVALUE"));
            // Without stock the rate has to be empty, so it must not be parsed, and the value must
            // be zero.
            if (closing.is_zero()) {
                EXPECT_EQ(rate, "") << name;
                EXPECT_TRUE(value.is_zero()) << name;
            } else {
                // "12.50/Nos" is cut at the slash to 12.50. With 3 in stock the value must be
                // 37.50 after the sign change in amount; with stock short by 2 it must be -25.00.
                auto per_unit = Decimal::parse(rate.substr(0, rate.find('/')));
                ASSERT_TRUE(per_unit.has_value()) << name << " rate '" << rate << "'";
                EXPECT_EQ((closing * *per_unit).rounded(2), value) << name;
            }
            ++items_checked;
        }
        EXPECT_GT(items_checked, 10);
    }
}

TEST_F(SimTest, ThroughEndsTheVouchersAndTheLastVoucherDate) {
    Options o = small();
    o.through = Date{2024, 11, 15};
    start(o);
    // At most the date given, not equal to it, because the last day itself need not hold a
    // voucher.
    EXPECT_LE(company->last_voucher_date(), Date(2024, 11, 15));
    Element root = parsed(post(*sim, "Company", "Name, LastVoucherDate, EndingAt", company->name()));
    // Points into root, which has to stay alive while c is used.
    const Element* c = nullptr;
    for (const Element* e : root.descendants_tagged("COMPANY"))
        if (e->attribute("NAME") == company->name()) c = e;
    ASSERT_TRUE(c);
    EXPECT_EQ(date(at(*c, "LASTVOUCHERDATE")), company->last_voucher_date());
    // The year still ends on 31 March: through stops the vouchers and leaves the financial year as
    // it is.
    EXPECT_EQ(at(*c, "ENDINGAT"), "20250331");
    Element later = parsed(post(*sim, "Voucher", "GUID", company->name(), Date{2024, 11, 16}, Date{2025, 3, 31}));
    // Only objects without a GUID may come back for the days after the last voucher, such as the
    // empty one that closes the collection.
    for (const Element* v : later.descendants_tagged("VOUCHER")) EXPECT_EQ(at(*v, "GUID"), "");
}

TEST_F(SimTest, AUtf8RequestGetsQuestionMarksForCharactersBeyondAscii) {
    Options o = small();
    o.company_names = {"Café Corner"};
    start(o);
    std::string body = request_body("Company", "Name", std::nullopt);
    // The byte-order mark is cut off and the rest turned back into UTF-8, so the same request goes
    // out in a single-byte form. The answer follows the encoding of the request.
    std::string doc = utf16le_to_utf8(body.substr(2));
    Answer a = post_raw(*sim, doc);
    EXPECT_EQ(a.content_type, "text/xml; charset=utf-8");
    // One question mark for the character, although é takes two bytes in UTF-8.
    EXPECT_NE(a.body.find("NAME=\"Caf? Corner\""), std::string::npos);
}

TEST_F(SimTest, GetSaysTheServerIsRunningAndBadRequestsAreRefused) {
    start(small());
    httplib::Client client("127.0.0.1", sim->port());
    auto res = client.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "<RESPONSE>TallyPrime Server is Running</RESPONSE>");
    // The body has neither a byte-order mark nor any XML, and the refusal comes as a plain
    // RESPONSE element instead of an ENVELOPE.
    Answer a = post_raw(*sim, "not xml at all");
    EXPECT_EQ(a.body.substr(0, 10), "<RESPONSE>") << "a single-byte request gets a single-byte answer";
}

// ---------------------------------------------------------------------------
// Faults

TEST(FaultSpec, ParsesEveryKindAndRefusesNonsense) {
    struct Row {
        const char* spec;
        FaultKind kind;
        const char* type;
        int nth, times, millis;
        std::uint64_t bytes;
        int status;
        const char* text;
    };
    // A spec reads kind, type, which request, how many times, then a detail whose meaning depends
    // on the kind. Parts left out or empty take defaults: the first request, once, status 500.
    // Some kinds also fill in the type they apply to, so "unbalance" means Voucher. The detail may
    // hold colons itself, as "Bad: really" does.
    const Row rows[] = {
        {"refuse", FaultKind::refuse, "", 1, 1, 0, 0, 500, ""},
        {"stall:Voucher:3:2:1500", FaultKind::stall, "Voucher", 3, 2, 1500, 0, 500, ""},
        {"cut:Ledger:1:0:100", FaultKind::cut, "Ledger", 1, 0, 0, 100, 500, ""},
        {"http-error::2:1:503", FaultKind::http_error, "", 2, 1, 0, 0, 503, ""},
        {"line-error:Group:1:1:Bad: really", FaultKind::line_error, "Group", 1, 1, 0, 0, 500, "Bad: really"},
        {"outside-period", FaultKind::outside_period, "Voucher", 1, 1, 0, 0, 500, ""},
        {"repeat-guid::4", FaultKind::repeat_guid, "Voucher", 4, 1, 0, 0, 500, ""},
        {"foreign-guids:Ledger", FaultKind::foreign_guids, "Ledger", 1, 1, 0, 0, 500, ""},
        {"unbalance", FaultKind::unbalance, "Voucher", 1, 1, 0, 0, 500, ""},
        {"ledger-closing:::1:Cash", FaultKind::ledger_closing, "Ledger", 1, 1, 0, 0, 500, "Cash"},
        {"value:Ledger:1:1:OPENINGBALANCE=1e309", FaultKind::value, "Ledger", 1, 1, 0, 0, 500, "OPENINGBALANCE=1e309"},
        {"value:Company:::BOOKSFROM=", FaultKind::value, "Company", 1, 1, 0, 0, 500, "BOOKSFROM="},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.spec);
        Fault f = parse_fault(r.spec);
        EXPECT_EQ(f.kind, r.kind);
        EXPECT_EQ(f.object_type, r.type);
        EXPECT_EQ(f.nth, r.nth);
        EXPECT_EQ(f.times, r.times);
        // Only a stall uses the delay, so it is compared for that kind alone; the zeros in the
        // other rows are fillers. The same goes for bytes and cut below.
        if (r.kind == FaultKind::stall) {
            EXPECT_EQ(f.millis, r.millis);
        }
        if (r.kind == FaultKind::cut) {
            EXPECT_EQ(f.bytes, r.bytes);
        }
        EXPECT_EQ(f.status, r.status);
        if (*r.text) {
            EXPECT_EQ(f.text, r.text);
        }
    }
    // In turn: an unknown kind, a request number that is no number, request zero when counting
    // starts at one, a detail on a kind that takes none, a negative status, and a value fault with
    // no detail, with no equals sign and with no tag.
    for (const char* bad : {"explode", "stall:Voucher:x", "cut:Ledger:0", "refuse:::1:5", "http-error::1:1:-4",
                            "value:Ledger", "value:Ledger:1:1:no-tag", "value:Ledger:1:1:=x"}) {
        EXPECT_THROW(parse_fault(bad), std::invalid_argument) << bad;
    }
}

TEST_F(SimTest, TransportFaultsHitTheNthRequestOfTheirType) {
    start(small());
    auto ledger = [&] { return post(*sim, "Ledger", "Name, GUID", company->name()); };
    auto group = [&] { return post(*sim, "Group", "Name", company->name()); };

    // Requests are counted from the moment the fault is added, and only those of its type. The
    // later faults in this test say 1 and strike the very next ledger request, although many have
    // gone before.
    sim->add_fault(parse_fault("refuse:Ledger:2"));
    EXPECT_TRUE(ledger().complete);
    EXPECT_TRUE(group().complete) << "other types do not count";
    Answer refused = ledger();
    EXPECT_FALSE(refused.answered);
    EXPECT_TRUE(refused.body.empty());
    EXPECT_TRUE(ledger().complete) << "only the second one";
    sim->clear_faults();

    // From the first request, two times: both give 503 and the third is answered normally.
    sim->add_fault(parse_fault("http-error:Ledger:1:2:503"));
    EXPECT_EQ(ledger().status, 503);
    EXPECT_EQ(ledger().status, 503);
    EXPECT_EQ(ledger().status, 200);
    sim->clear_faults();

    // The status is already sent when the body breaks off, so the client sees a 200 with a short
    // body. 1001 is odd, so the cut also falls inside a two-byte character.
    sim->add_fault(parse_fault("cut:Ledger:1:1:1001"));
    Answer cut = ledger();
    EXPECT_TRUE(cut.answered);
    EXPECT_EQ(cut.status, 200);
    EXPECT_FALSE(cut.complete);
    EXPECT_EQ(cut.body.size(), 1001u);
    sim->clear_faults();

    sim->add_fault(parse_fault("line-error:Ledger:1:1:Unknown collection"));
    Element err = parsed(ledger());
    EXPECT_EQ(at(err, "BODY/DATA/LINEERROR"), "Unknown collection");
    sim->clear_faults();

    // A stall that ends is followed by the whole answer, as Tally's long computations are.
    sim->add_fault(parse_fault("stall:Ledger:1:1:300"));
    // A steady clock, because a wall clock could be set back during the wait and make the stall
    // look too short.
    auto started = std::chrono::steady_clock::now();
    Answer late = ledger();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_TRUE(late.complete);
    // The fault applies once, so the second request runs undisturbed and its body shows what the
    // late one should have been.
    EXPECT_EQ(late.body, ledger().body);
    sim->clear_faults();

    // A stall holds back the headers: a client that waits less gets nothing; stopping the
    // server ends the stall at once.
    sim->add_fault(parse_fault("stall:Ledger:1:1:600000"));
    Answer stalled = post_raw(*sim, request_body("Ledger", "Name", company->name()), 300);
    EXPECT_FALSE(stalled.answered);
    sim->stop();
}

TEST_F(SimTest, ContentFaultsSpoilExactlyWhatTheyName) {
    start(small());
    Date from{2024, 5, 8}, to{2024, 5, 14};
    auto vouchers = [&](Date f, Date t) {
        return parsed(post(*sim, "Voucher", voucher_fetch(), company->name(), f, t));
    };
    auto guids = [&](const Element& root) {
        std::vector<std::string> out;
        for (const Element* v : root.descendants_tagged("VOUCHER"))
            if (!at(*v, "GUID").empty()) out.push_back(at(*v, "GUID"));
        return out;
    };
    // The week just before the period under test. Its last voucher is the one whose GUID the
    // repeat-guid fault is expected to bring back.
    std::vector<std::string> before = guids(vouchers(Date{2024, 5, 1}, Date{2024, 5, 7}));
    std::vector<std::string> clean = guids(vouchers(from, to));
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(clean.empty());

    sim->add_fault(parse_fault("repeat-guid"));
    std::vector<std::string> repeated = guids(vouchers(from, to));
    EXPECT_EQ(repeated.front(), before.back());
    // From the second voucher on the list must be the same as without the fault: one GUID is
    // replaced, and none is added or lost.
    EXPECT_EQ(std::vector<std::string>(repeated.begin() + 1, repeated.end()),
              std::vector<std::string>(clean.begin() + 1, clean.end()));
    sim->clear_faults();

    sim->add_fault(parse_fault("outside-period"));
    Element outside = vouchers(from, to);
    int late = 0;
    for (const Element* v : outside.descendants_tagged("VOUCHER"))
        if (!at(*v, "GUID").empty() && date(at(*v, "DATE")) == to.plus_days(1)) ++late;
    // One voucher dated 15 May, the day after the period ends on the 14th; the others keep their
    // dates.
    EXPECT_EQ(late, 1);
    sim->clear_faults();

    // Zero times means on every request until the faults are cleared, and no type means any that
    // fits, so both the voucher request and the ledger request after it are spoilt.
    sim->add_fault(parse_fault("foreign-guids::1:0"));
    for (const auto& g : guids(vouchers(from, to))) EXPECT_NE(g.rfind(company->guid(), 0), 0u) << g;
    Element led = parsed(post(*sim, "Ledger", "Name, GUID", company->name()));
    for (const Element* l : led.descendants_tagged("LEDGER"))
        if (!at(*l, "GUID").empty()) {
            EXPECT_NE(at(*l, "GUID").rfind(company->guid(), 0), 0u);
        }
    sim->clear_faults();

    sim->add_fault(parse_fault("unbalance"));
    int unbalanced = 0;
    Element spoilt = vouchers(from, to);
    for (const Element* v : spoilt.descendants_tagged("VOUCHER")) {
        Decimal sum;
        // Unlike read_period this leaves out no voucher type, so in this week the ledger lines of
        // orders and notes must also sum to zero for the count to be exactly one.
        for (const Element* l : v->children_tagged("ALLLEDGERENTRIES.LIST")) sum += amount(at(*l, "AMOUNT"));
        unbalanced += !sum.is_zero();
    }
    EXPECT_EQ(unbalanced, 1);
    sim->clear_faults();

    // Closing balances by ledger name, as the text sent, so that a spoilt value which is no number
    // can be compared too.
    auto closings = [&] {
        std::map<std::string, std::string> out;
        Element root = parsed(post(*sim, "Ledger", "Name, ClosingBalance", company->name()));
        for (const Element* l : root.descendants_tagged("LEDGER"))
            out[std::string(l->attribute("NAME").value_or(""))] = at(*l, "CLOSINGBALANCE");
        return out;
    };
    auto right = closings();
    // The detail names the ledger to spoil, and the other closings must come back the same as
    // before.
    sim->add_fault(parse_fault("ledger-closing:Ledger:1:1:HDFC Bank"));
    auto wrong = closings();
    int differing = 0;
    for (const auto& [name, value] : right) {
        if (wrong[name] != value) {
            ++differing;
            EXPECT_EQ(name, "HDFC Bank");
        }
    }
    EXPECT_EQ(differing, 1);
    sim->clear_faults();

    // The value fault: the first field of its tag holds the text, escaped; the rest are as they were.
    sim->add_fault(parse_fault("value:Ledger:1:1:CLOSINGBALANCE=1e309 & <more>"));
    auto odd = closings();
    differing = 0;
    for (const auto& [name, value] : right) {
        if (odd[name] != value) {
            ++differing;
            EXPECT_EQ(odd[name], "1e309 & <more>");
        }
    }
    EXPECT_EQ(differing, 1);
    EXPECT_EQ(closings(), right) << "one request only";
}

TEST_F(SimTest, TheRequestLogRecordsWhatWasAsked) {
    start(small());
    post(*sim, "Voucher", "GUID, Date", company->name(), Date{2024, 4, 1}, Date{2024, 4, 7});
    auto log = sim->requests();
    // Exactly one entry: starting the server and reading the books directly leave nothing in the
    // log. The ASSERT protects the log[0] below.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].understood);
    EXPECT_EQ(log[0].object_type, "Voucher");
    EXPECT_EQ(log[0].fetch, "GUID, Date");
    EXPECT_EQ(log[0].company, company->name());
    // The extra brackets are needed because the macro would take the commas inside the braces as
    // separating its arguments.
    EXPECT_EQ(log[0].from, (Date{2024, 4, 1}));
    EXPECT_EQ(log[0].to, (Date{2024, 4, 7}));
}

}  // namespace

// ---------------------------------------------------------------------------
// The books as the export reads them: the Tally answers turned into rows by the export's
// extraction and judged by its consistency checks pass every check; the content faults
// that spoil balances make them fail.

namespace {

// Runs the export's steps in the order they depend on each other: groups before ledgers, which
// need their info, and voucher types before vouchers, which need the base types. The period is the
// whole span of the books, so books of several years work too.
orvane::CheckReport export_checks(const Simulator& sim, const Company& c) {
    const std::string& name = c.name();
    Date from = c.books_from(), to = c.ending_at();
    // The field list is looked up by the same type name, so these requests ask for what the export
    // itself asks for.
    auto whole = [&](const char* type) {
        return orvane::tally::parse(post(sim, type, std::string(orvane::extract::master_fetch(type)), name, from, to).body);
    };
    Element group_root = whole("Group");
    orvane::extract::GroupRows groups = orvane::extract::groups(group_root, name);
    Element ledger_root = whole("Ledger");
    // The source is given pointers into ledger_root, so the tree is kept in a variable of its own
    // for as long as the source is read. The same holds for the other sources here.
    orvane::testing::ListSource ledger_source(ledger_root.descendants_tagged("LEDGER"));
    orvane::extract::LedgerRows ledgers = orvane::extract::ledgers(ledger_source, name, groups.info);
    Element item_root = whole("StockItem");
    orvane::testing::ListSource item_source(item_root.descendants_tagged("STOCKITEM"));
    orvane::extract::StockItemRows items = orvane::extract::stock_items(item_source, name);
    Element type_root = whole("VoucherType");
    auto base = orvane::extract::base_voucher_types(orvane::extract::voucher_type_parents(orvane::extract::voucher_types(type_root, name)));
    orvane::Checks checks;
    for (const auto& month : orvane::tally::month_periods(from, to)) {
        // Vouchers are fetched in chunks of up to seven days inside each month and handed to the
        // checks piece by piece. A fault aimed at the ninth voucher request therefore strikes the
        // ninth chunk.
        for (const auto& chunk : orvane::tally::day_periods(month.first, month.last, 7)) {
            Element root = orvane::tally::parse(post(sim, "Voucher", orvane::extract::VOUCHER_FETCH, name, chunk.first, chunk.last).body);
            orvane::testing::ListSource source(root.descendants_tagged("VOUCHER"));
            orvane::extract::VoucherRows rows = orvane::extract::vouchers(source, name, base);
            checks.add_vouchers(rows.rows("vouchers"), rows.rows("voucher_ledger_entries"),
                                rows.rows("voucher_inventory_entries"));
        }
        // Stock is valued from the start of the financial year, but never from before the books
        // begin. In books of two years from April 2024, the end of June 2024 is valued from 1
        // April 2024 and the end of June 2025 from 1 April 2025.
        Date valued_from = std::max(from, orvane::extract::financial_year_start(month.last));
        Element root = orvane::tally::parse(post(sim, "StockItem", STOCK_CLOSING_FETCH, name, valued_from, month.last).body);
        orvane::testing::ListSource source(root.descendants_tagged("STOCKITEM"));
        checks.add_stock_closing(name, month.last, orvane::extract::stock_closing(source, name, month.last, valued_from));
    }
    return checks.report(ledgers.ledgers, items.items, true);
}

// Ends each line with a newline, for failure messages and for searching the report. A text
// searched for has to lie within one line.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(SimWithExportChecks, TheBooksPassEveryCheckOfTheExport) {
    struct Row {
        const char* what;
        bool in_accounts;
        int years;
    };
    const Row rows[] = {
        {"stock in the accounts", true, 1},
        {"stock outside the accounts", false, 1},
        // Numbers restart and stock is valued from a new financial year's start.
        {"two financial years", true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool in_accounts = row.in_accounts;
        Options o = small(5);
        o.stock_in_accounts = in_accounts;
        o.years = row.years;
        Simulator sim(o);
        sim.start();
        orvane::CheckReport report = export_checks(sim, *sim.books().companies().front());
        EXPECT_TRUE(report.passed) << joined(report.lines);
        // The report must mention this exemption exactly when stock is kept outside the accounts;
        // a pass alone would not show that the special rule was applied, or that it was wrongly
        // applied to ordinary books.
        bool exemption = joined(report.lines).find("Stock-in-Hand ledgers (Closing Stock)") != std::string::npos;
        EXPECT_EQ(exemption, !in_accounts) << joined(report.lines);
    }
}

// Books that keep no inventory, or keep it thin, are generated and served like any others:
// every collection comes whole and well-formed, no voucher names goods that do not exist,
// and the export's own extraction and checks pass. These smallest sizes are where a kind of
// voucher can find no item of the sort it needs.
TEST(SimWithExportChecks, BooksWithoutStockOrWithLittleAreServedWhole) {
    struct Row {
        const char* what;
        int stock_items, godowns, batches;
        bool stock_in_accounts;
    };
    const Row rows[] = {
        {"no stock items", 0, 3, 2, true},
        {"no stock items, stock outside the accounts", 0, 3, 2, false},
        {"no stock items, godowns or batches", 0, 0, 0, true},
        {"one stock item", 1, 3, 2, true},
        {"one stock item, no godowns or batches", 1, 0, 0, true},
        {"two stock items", 2, 1, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Options o = small(6);
        o.companies = 1;
        o.stock_items = row.stock_items;
        o.godowns = row.godowns;
        o.batches = row.batches;
        o.stock_in_accounts = row.stock_in_accounts;
        Simulator sim(o);
        sim.start();
        const Company& c = *sim.books().companies().front();
        for (const auto& fetch : orvane::extract::MASTER_FETCH) {
            SCOPED_TRACE(fetch.object_type);
            Element root = parsed(post(sim, std::string(fetch.object_type), std::string(fetch.fetch), c.name(),
                                       c.books_from(), c.ending_at()));
            EXPECT_EQ(root.tag, "ENVELOPE");
        }
        Element items = parsed(post(sim, "StockItem", MASTER_FETCH_ITEM, c.name(), c.books_from(), c.ending_at()));
        std::set<std::string> item_names;
        for (const Element* it : items.descendants_tagged("STOCKITEM"))
            if (auto n = it->attribute("NAME"); n && !n->empty()) item_names.insert(std::string(*n));
        // With sizes this small the number of items must be exactly the one asked for, not just a
        // lower limit.
        EXPECT_EQ(item_names.size(), static_cast<std::size_t>(row.stock_items));
        if (row.stock_items == 0) {
            const std::pair<const char*, const char*> inventory_masters[] = {
                {"Unit", "UNIT"}, {"StockGroup", "STOCKGROUP"}, {"StockCategory", "STOCKCATEGORY"}};
            for (const auto& [type, tag] : inventory_masters) {
                Element none = parsed(post(sim, type, std::string(orvane::extract::master_fetch(type)), c.name()));
                // named is used because the collection may still hold its empty closing object,
                // which must not count as a master.
                EXPECT_EQ(orvane::extract::named(none, tag).size(), 0u) << type;
            }
        }

        // The whole year in one answer: every voucher of the plan, none naming a missing item.
        Answer a = post(sim, "Voucher", voucher_fetch(), c.name(), c.books_from(), c.ending_at());
        Element vouchers = parsed(a);
        int planned = 0;
        // The books' own plan, day by day. Optional vouchers are in the answer as well and are not
        // skipped here as they are in read_period, so the served count must equal the plan in
        // full.
        for (Date d = c.books_from(); d <= c.ending_at(); d = d.plus_days(1)) planned += c.voucher_count(d);
        int served = 0, with_goods = 0, unknown_goods = 0, invoices = 0;
        for (const Element* v : vouchers.descendants_tagged("VOUCHER")) {
            if (at(*v, "GUID").empty()) continue;
            ++served;
            invoices += at(*v, "ISINVOICE") == "Yes";
            bool goods = false;
            for (const char* list : {"ALLINVENTORYENTRIES.LIST", "INVENTORYENTRIESIN.LIST", "INVENTORYENTRIESOUT.LIST"}) {
                for (const Element* i : v->children_tagged(list)) {
                    std::string item = at(*i, "STOCKITEMNAME");
                    if (item.empty()) continue;
                    // Set once for a voucher however many lines it has, while unknown_goods counts
                    // lines.
                    goods = true;
                    unknown_goods += !item_names.count(item);
                }
            }
            with_goods += goods;
        }
        EXPECT_GT(planned, 1000);
        EXPECT_EQ(served, planned);
        // Invoices must still be made when there are no items to sell.
        EXPECT_GT(invoices, 100);
        EXPECT_EQ(unknown_goods, 0);
        // Works both ways: books with items must have vouchers that move goods, and books without
        // items must have none.
        EXPECT_EQ(with_goods > 0, row.stock_items > 0);

        orvane::CheckReport report = export_checks(sim, c);
        EXPECT_TRUE(report.passed) << joined(report.lines);
    }
}

TEST(SimWithExportChecks, BalanceFaultsFailTheChecksTheyAimAt) {
    struct Row {
        const char* fault;
        const char* line;
    };
    // Each fault is paired with a piece of the line its own check writes. The first spoils one
    // voucher in the ninth voucher request, so the report must count exactly one; the second
    // changes the closing of one named ledger.
    const Row rows[] = {
        {"unbalance:Voucher:9", "unbalanced: 1"},
        {"ledger-closing:Ledger:1:1:HDFC Bank", "  HDFC Bank (Bank Accounts): Tally closing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        Simulator sim(small(3));
        sim.start();
        // Added before the first request, so the counting covers the requests export_checks makes
        // from its start.
        sim.add_fault(parse_fault(row.fault));
        orvane::CheckReport report = export_checks(sim, *sim.books().companies().front());
        EXPECT_FALSE(report.passed);
        // A failed report is not enough: the line must show that the check aimed at is the one
        // that failed.
        EXPECT_NE(joined(report.lines).find(row.line), std::string::npos) << joined(report.lines);
    }
}

}  // namespace
