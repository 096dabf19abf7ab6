/*
 * Turns a parsed request into the XML of its answer, written piece by piece to an XmlOut.
 * write_collection makes a Writer for the one request; it pins a snapshot of the company, writes
 * the envelope's head, picks a method by the requested object type and closes the envelope. The
 * request's Fetch decides which fields and sub-lists appear, apart from a few written regardless,
 * and the Hit says which deliberate faults to work into the data. The helpers share one scratch
 * string, and the long collections stop as soon as the output reports a failed flush. The two
 * functions at the end write the answers that need no books.
 */
#include "tally_sim/answers.h"

#include <cstdio>
#include <map>
#include <unordered_map>

#include "tally_sim/formula.h"

namespace orvane::sim {

namespace {

// Objects of a collection stand at this depth below ENVELOPE/BODY/DATA/COLLECTION.
constexpr int OBJ = 4;

// The cast matters: std::toupper is undefined for a negative char, which any byte of a non-ASCII
// name can be.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Eight digits with leading zeros and the terminating NUL fill the buffer exactly; 255 gives
// "000000ff".
std::string hex8(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Serves one request and is then dropped, since its remembered answers belong to that request's
// fetch. It keeps references to everything it is given, so those objects must outlive it.
class Writer {
public:
    // Members are initialised in the order they are declared, not the order listed here. `now_`
    // has to stay declared before `company_`, which is a reference into the snapshot that `now_`
    // holds.
    Writer(const Books& books, const Company& company, const Request& request, const Hit& hit, XmlOut& out)
        : books_(books),
          now_(company.now()),
          company_(*now_),
          req_(request),
          hit_(hit),
          out_(out),
          fetch_(request.fetch) {}

    bool run();

private:
    // Whether a field or sub-list is fetched. Called with string literals only: the answer
    // asks the same few dozen questions for every voucher, so they are remembered by the
    // literal's address instead of hashing the text each time.
    bool f(const char* field) const { return memo(field, false); }
    // Fields and lists share one memo, so the same name must not be asked for both ways: equal
    // literals may have the same address, and the first answer would then serve for both
    // questions.
    bool list(const char* name) const { return memo(name, true); }
    bool memo(const char* key, bool is_list) const {
        // The lookup compares addresses, not text. The same name at two addresses merely costs a
        // second entry, but a buffer reused for another name would get the old answer. Names built
        // at run time therefore go to `fetch_` directly, as in item_list.
        auto it = memo_.find(key);
        if (it != memo_.end()) return it->second;
        bool v = is_list ? fetch_.has_list(key) : fetch_.has(key);
        memo_.emplace(key, v);
        return v;
    }
    // The day closing balances are worked out for: the end of the requested period, or the end of
    // the company's books when the request gives none.
    Date as_of() const {
        Date to = req_.to.value_or(company_.ending_at());
        return to;
    }
    // The prefix is shared by all objects of a company and the id makes it unique; id 300 ends in
    // "-0000012c". With the foreign-GUID fault only the prefix changes, so ids still match those
    // of a normal answer.
    std::string guid(std::uint32_t id) const {
        return (hit_.foreign_guids ? books_.foreign_guid() : company_.guid()) + "-" + hex8(id);
    }

    // Writes the opening tag in pieces because only the two names need escaping; the tag and the
    // quotes around them must go out as they are. The name stands in the attribute whether or not
    // the request fetches it.
    void begin_object(std::string_view tag, std::string_view name, std::string_view reserved_name) {
        s_.clear();
        s_ += '<';
        s_.append(tag);
        s_ += " NAME=\"";
        out_.line(OBJ, s_);
        out_.escaped(name);
        out_.raw("\" RESERVEDNAME=\"");
        out_.escaped(reserved_name);
        out_.raw("\">");
    }
    // The fetched name goes into a nested list just before the closing tag, so each begin_object
    // needs its end_object with the same tag and name, after all other fields.
    void end_object(std::string_view tag, std::string_view name) {
        if (f("name")) {
            out_.open(OBJ + 1, "LANGUAGENAME.LIST");
            out_.line(OBJ + 2, "<NAME.LIST TYPE=\"String\">");
            out_.field(OBJ + 3, "NAME", "", name);
            out_.close(OBJ + 2, "NAME.LIST");
            out_.field_raw(OBJ + 2, "LANGUAGEID", "Number", " 1033");
            out_.close(OBJ + 1, "LANGUAGENAME.LIST");
        }
        out_.close(OBJ, tag);
    }
    // An `alter` of 0 means there is no separate alteration number, and ALTERID then repeats the
    // object's own id. Masters that carry no such number rely on the default argument.
    void ids(std::uint32_t id, std::uint32_t alter = 0) {
        if (f("guid")) out_.field(OBJ + 1, "GUID", "String", guid(id));
        if (f("alterid")) number(OBJ + 1, "ALTERID", alter ? alter : id);
    }
    void number(int depth, std::string_view tag, std::int64_t v) {
        s_.clear();
        append_number(s_, v);
        out_.field_raw(depth, tag, "Number", s_);
    }
    // Amounts are held with debits positive; append_amount turns them into text. With
    // `empty_for_zero` a zero balance still gets its element, but with nothing inside.
    void amount(int depth, std::string_view tag, Money debit, bool empty_for_zero = false) {
        s_.clear();
        if (!(empty_for_zero && debit == 0)) append_amount(s_, debit);
        out_.field_raw(depth, tag, "Amount", s_);
    }
    void date(int depth, std::string_view tag, Date d) {
        s_.clear();
        append_date(s_, d.year, d.month, d.day);
        out_.field_raw(depth, tag, "Date", s_);
    }
    void logical(int depth, std::string_view tag, bool v) { out_.field_raw(depth, tag, "Logical", v ? "Yes" : "No"); }
    // A reference to one of Tally's own names carries the reserved-name mark: "&#4; " as a
    // character reference, or the raw control character as some releases write it.
    void marked(int depth, std::string_view tag, std::string_view name, bool reserved, bool raw_mark = false) {
        // No name means the object hangs directly under the top, which is one of the reserved
        // names, so the mark is forced whatever the caller passed.
        if (name.empty()) name = "Primary", reserved = true;
        if (!reserved) {
            out_.field(depth, tag, "String", name);
            return;
        }
        s_.clear();
        s_ += '<';
        s_.append(tag);
        s_.append(" TYPE=\"String\">");
        // The mark goes out with the opening tag, since escaping would turn "&#4;" into
        // "&amp;#4;". XML 1.0 allows character 4 in neither form, so a strict parser refuses such
        // an answer and a client has to deal with the mark first.
        s_.append(raw_mark ? "\x04 " : "&#4; ");
        out_.line(depth, s_);
        out_.escaped(name);
        s_.assign("</");
        s_.append(tag);
        s_ += '>';
        out_.raw(s_);
    }
    // `unit` is an index into the company's units and is not checked, so it must be a valid one.
    // The unit supplies both the number of decimals and the name after the figure.
    void quantity(int depth, std::string_view tag, Qty q, int unit) {
        const Unit& u = company_.units()[static_cast<std::size_t>(unit)];
        s_.clear();
        append_quantity(s_, q, u.decimals, u.name);
        out_.field_raw(depth, tag, "Quantity", s_);
    }
    // A rate of 0 gives an empty element with no unit. Callers use this by passing 0 when there is
    // no stock to have a rate.
    void rate(int depth, std::string_view tag, Money r, int unit) {
        s_.clear();
        if (r != 0) append_rate(s_, r, company_.units()[static_cast<std::size_t>(unit)].name);
        out_.field_raw(depth, tag, "Rate", s_);
    }
    // Writes an add-on field as a list holding one element of the same name. Only the value is
    // escaped: `name` becomes part of the tag and `desc` part of an attribute, so both must be
    // plain text that is valid there.
    void udf(int depth, std::string_view name, std::string_view desc, int index, std::string_view value) {
        s_.assign("<UDF:");
        s_.append(name);
        s_.append(".LIST DESC=\"`");
        s_.append(desc);
        s_.append("`\" ISLIST=\"YES\" TYPE=\"String\" INDEX=\"");
        s_.append(std::to_string(index));
        s_.append("\">");
        out_.line(depth, s_);
        s_.assign("<UDF:");
        s_.append(name);
        s_.append(" DESC=\"`");
        s_.append(desc);
        s_.append("`\">");
        out_.line(depth + 1, s_);
        out_.escaped(value);
        s_.assign("</UDF:");
        s_.append(name);
        s_ += '>';
        out_.raw(s_);
        s_.assign("</UDF:");
        s_.append(name);
        s_.append(".LIST>");
        out_.line(depth, s_);
    }
    // Called after the last object of a collection, also when there were none, so a client meets
    // an element without a name or fields unless the option turns it off.
    void empty_object(std::string_view tag) {
        if (!books_.options().empty_object) return;
        out_.open(OBJ, tag);
        out_.close(OBJ, tag);
    }

    void companies();
    void groups();
    void ledgers();
    void voucher_types();
    void cost_centres();
    void simple(std::string_view tag, const std::vector<SimpleMaster>& masters, bool empty_parent_is_primary);
    void units();
    void stock_items();
    void vouchers();
    void voucher_summary();
    // A voucher must pass every filter, and the first that fails settles it. A request without
    // filters lets all vouchers through.
    bool wanted(const Voucher& v) const {
        for (const auto& filter : req_.filters) {
            if (!filter->holds(v)) return false;
        }
        return true;
    }
    void voucher(const Voucher& v);
    void item_list(std::string_view tag, const std::string& prefix, const std::vector<ItemLine>& lines);

    const Books& books_;
    // The books as they stood when the request came: an edit landing meanwhile does not
    // change the answer half-way.
    std::shared_ptr<const Snapshot> now_;
    // The pinned snapshot, not the live company: balances, vouchers and masters read through it
    // belong to one state of the books. The live object is reached with company_.company().
    const Snapshot& company_;
    const Request& req_;
    const Hit& hit_;
    XmlOut& out_;
    const Fetch& fetch_;
    // Mutable because f() and list() are const questions that fill it as they go.
    mutable std::unordered_map<const char*, bool> memo_;
    // The fetch's answers for one kind of inventory list, one flag per field or sub-list, so that
    // the names need not be built and looked up again for each item line.
    struct ItemFields {
        bool any, name, hsn, deemed, rate, discount, amount, actual, billed, rd, rd_head, rd_rate, batches, b_godown,
            b_dest, b_batch, b_qty, b_amount, acc, acc_ledger;
    };
    // Keyed by the list's name in lower case, such as "inventoryentriesin"; voucher() uses three
    // of them.
    std::unordered_map<std::string, ItemFields> item_fields_;
    // Scratch text that most helpers clear and refill, reused to save an allocation per field.
    // Nothing kept in it survives a call to such a helper, and a view into it must not be passed
    // to one.
    std::string s_;
};

// Writes the whole envelope around one collection. The counts in CMPINFO come from the snapshot
// and are written whatever type was asked for, so they agree with the masters a client reads in
// the same answer.
bool Writer::run() {
    out_.raw("<ENVELOPE>");
    out_.open(1, "HEADER");
    out_.field_raw(2, "VERSION", "", "1");
    out_.field_raw(2, "STATUS", "", "1");
    out_.close(1, "HEADER");
    out_.open(1, "BODY");
    out_.open(2, "DESC");
    out_.open(3, "CMPINFO");
    number(4, "COMPANY", 0);
    number(4, "GROUP", static_cast<std::int64_t>(company_.groups().size()));
    number(4, "LEDGER", static_cast<std::int64_t>(company_.ledgers().size()));
    number(4, "STOCKITEM", static_cast<std::int64_t>(company_.stock_items().size()));
    out_.close(3, "CMPINFO");
    out_.close(2, "DESC");
    out_.open(2, "DATA");
    out_.open(3, "COLLECTION");
    // Lower case here lets the request spell the type in any case; the names below must be lower
    // case too.
    std::string type = lower(req_.object_type);
    // The summary test has to stand before the plain voucher one, as both have the type "voucher"
    // and the first match wins.
    if (type == "company") companies();
    else if (type == "group") groups();
    else if (type == "ledger") ledgers();
    else if (type == "vouchertype") voucher_types();
    else if (type == "costcentre") cost_centres();
    else if (type == "godown") simple("GODOWN", company_.godowns(), false);
    else if (type == "unit") units();
    else if (type == "stockgroup") simple("STOCKGROUP", company_.stock_groups(), true);
    else if (type == "stockcategory") simple("STOCKCATEGORY", company_.stock_categories(), true);
    else if (type == "stockitem") stock_items();
    else if (type == "voucher" && req_.summary) voucher_summary();
    else if (type == "voucher") vouchers();
    // Any other type: Tally answers with an empty collection.
    out_.close(3, "COLLECTION");
    out_.close(2, "DATA");
    out_.close(1, "BODY");
    out_.line(0, "</ENVELOPE>\r\n");
    // A method that gave up after a failed flush also comes through here, and the closing tags are
    // still added. The result of this last flush is what the caller gets.
    return out_.flush();
}

void Writer::companies() {
    for (const auto& company : books_.companies()) {
        // The company being answered for uses the pinned snapshot, so its dates agree with the
        // rest of the answer; the others take their state of this moment. The shared pointer keeps
        // that state alive while it is written.
        std::shared_ptr<const Snapshot> c = company.get() == &company_.company() ? now_ : company->now();
        begin_object("COMPANY", c->name(), "");
        // A company's GUID is the bare prefix, so guid(), which adds an object's id, is not used.
        if (f("guid")) out_.field(OBJ + 1, "GUID", "String", hit_.foreign_guids ? books_.foreign_guid() : c->guid());
        if (f("booksfrom")) date(OBJ + 1, "BOOKSFROM", c->books_from());
        if (f("startingfrom")) date(OBJ + 1, "STARTINGFROM", c->books_from());
        if (f("lastvoucherdate")) date(OBJ + 1, "LASTVOUCHERDATE", c->last_voucher_date());
        if (f("endingat")) date(OBJ + 1, "ENDINGAT", c->ending_at());
        end_object("COMPANY", c->name());
    }
    empty_object("COMPANY");
}

// Groups store no balances of their own. They are summed from the ledgers first, in one pass, and
// the groups are written afterwards from the totals.
void Writer::groups() {
    const auto& groups = company_.groups();
    const auto& ledgers = company_.ledgers();
    std::vector<Money> opening(groups.size(), 0), closing(groups.size(), 0);
    bool want_closing = f("closingbalance");
    std::vector<Money> ledger_closing;
    // Closing balances are worked out for all ledgers at once and only when fetched; otherwise the
    // vector stays empty and must not be indexed.
    if (want_closing) ledger_closing = company_.ledger_closing(as_of());
    for (std::size_t i = 0; i < ledgers.size(); ++i) {
        // Climbs from the ledger's group to the top, so a group's total includes its subgroups:
        // 500 in a ledger of B, which lies under A, adds 500 to both. The climb ends at a negative
        // index, and a ledger outside all groups adds to none. It relies on the parents forming no
        // cycle.
        for (int g = ledgers[i].group; g >= 0; g = groups[static_cast<std::size_t>(g)].parent_index) {
            opening[static_cast<std::size_t>(g)] += ledgers[i].opening;
            if (want_closing) closing[static_cast<std::size_t>(g)] += ledger_closing[i];
        }
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Group& g = groups[i];
        begin_object("GROUP", g.name, g.reserved ? g.name : "");
        ids(g.id);
        // Groups of the user's name their predefined parent with a raw mark, as some Tally
        // releases write it.
        if (f("parent")) marked(OBJ + 1, "PARENT", g.parent, g.parent_reserved, !g.reserved);
        if (f("isrevenue")) logical(OBJ + 1, "ISREVENUE", g.is_revenue);
        if (f("isdeemedpositive")) logical(OBJ + 1, "ISDEEMEDPOSITIVE", g.deemed_positive);
        if (f("affectsgrossprofit")) logical(OBJ + 1, "AFFECTSGROSSPROFIT", g.affects_gross_profit);
        if (f("openingbalance")) amount(OBJ + 1, "OPENINGBALANCE", opening[i], true);
        if (want_closing) amount(OBJ + 1, "CLOSINGBALANCE", closing[i], true);
        end_object("GROUP", g.name);
        // False means the output cannot go on, so the rest of the collection is given up, the
        // empty object included. The other long collections do the same.
        if (!out_.maybe_flush()) return;
    }
    empty_object("GROUP");
}

void Writer::ledgers() {
    const auto& ledgers = company_.ledgers();
    bool want_closing = f("closingbalance");
    std::vector<Money> closing;
    if (want_closing) closing = company_.ledger_closing(as_of());
    // The fault that makes one ledger's closing disagree with its lines.
    int wrong = -1;
    // A set but empty name picks the first customer, a given name the first ledger called that. If
    // nothing matches, `wrong` stays -1, equals no index and leaves all figures right.
    if (hit_.ledger_closing) {
        for (std::size_t i = 0; i < ledgers.size() && wrong < 0; ++i) {
            bool named = !hit_.ledger_closing->empty() && ledgers[i].name == *hit_.ledger_closing;
            bool first_party = hit_.ledger_closing->empty() && ledgers[i].role == Role::customer;
            if (named || first_party) wrong = static_cast<int>(i);
        }
    }
    const auto& groups = company_.groups();
    for (std::size_t i = 0; i < ledgers.size(); ++i) {
        const Ledger& l = ledgers[i];
        begin_object("LEDGER", l.name, l.reserved ? l.name : "");
        ids(l.id, l.alter);
        if (f("parent")) {
            // A negative group marks a ledger that stands directly under the top, and there is no
            // group entry to index.
            if (l.group < 0) {
                marked(OBJ + 1, "PARENT", "Primary", true);
            } else {
                const Group& g = groups[static_cast<std::size_t>(l.group)];
                marked(OBJ + 1, "PARENT", g.name, g.reserved);
            }
        }
        if (f("openingbalance")) amount(OBJ + 1, "OPENINGBALANCE", l.opening, true);
        // The error is added only while writing this one figure. The totals in groups() are summed
        // separately and stay right, so the ledger also disagrees with its group.
        if (want_closing) amount(OBJ + 1, "CLOSINGBALANCE", closing[i] + (static_cast<int>(i) == wrong ? 100000 : 0), true);
        if (f("isbillwiseon")) logical(OBJ + 1, "ISBILLWISEON", l.bill_wise);
        // An empty tax number leaves the element out altogether, while the state below is written
        // even when empty. A client has to cope with both forms.
        if (f("partygstin") && !l.party_gstin.empty()) out_.field(OBJ + 1, "PARTYGSTIN", "String", l.party_gstin);
        if (f("ledstatename")) out_.field(OBJ + 1, "LEDSTATENAME", "String", l.state);
        // Written without asking the fetch, like the add-on fields of vouchers.
        if (l.role == Role::customer && !l.salesman.empty()) udf(OBJ + 1, "SALESMAN", "Salesman", 30, l.salesman);
        if (list("ledgstregdetails")) {
            // Each dated registration becomes a list element of its own, side by side under the
            // ledger with no wrapper around them. The mailing details and bills below follow the
            // same pattern.
            for (const auto& r : l.gst) {
                out_.open(OBJ + 1, "LEDGSTREGDETAILS.LIST");
                if (f("ledgstregdetails.applicablefrom")) date(OBJ + 2, "APPLICABLEFROM", r.from);
                if (f("ledgstregdetails.gstregistrationtype")) out_.field(OBJ + 2, "GSTREGISTRATIONTYPE", "String", r.type);
                if (f("ledgstregdetails.gstin") && !r.gstin.empty()) out_.field(OBJ + 2, "GSTIN", "String", r.gstin);
                out_.close(OBJ + 1, "LEDGSTREGDETAILS.LIST");
            }
        }
        if (list("ledmailingdetails")) {
            for (const auto& m : l.mailing) {
                out_.open(OBJ + 1, "LEDMAILINGDETAILS.LIST");
                // The address comes only when everything is fetched; a request that names its
                // fields gets the mailing details without it.
                if (fetch_.all()) {
                    out_.line(OBJ + 2, "<ADDRESS.LIST TYPE=\"String\">");
                    out_.field(OBJ + 3, "ADDRESS", "String", m.address);
                    out_.close(OBJ + 2, "ADDRESS.LIST");
                }
                if (f("ledmailingdetails.applicablefrom")) date(OBJ + 2, "APPLICABLEFROM", m.from);
                if (f("ledmailingdetails.pincode")) out_.field(OBJ + 2, "PINCODE", "String", m.pincode);
                if (f("ledmailingdetails.state")) out_.field(OBJ + 2, "STATE", "String", m.state);
                if (f("ledmailingdetails.country")) out_.field(OBJ + 2, "COUNTRY", "String", m.country);
                out_.close(OBJ + 1, "LEDMAILINGDETAILS.LIST");
            }
        }
        if (list("billallocations")) {
            for (const auto& b : l.bills) {
                out_.open(OBJ + 1, "BILLALLOCATIONS.LIST");
                if (f("billallocations.name")) out_.field(OBJ + 2, "NAME", "String", b.name);
                if (f("billallocations.billdate")) date(OBJ + 2, "BILLDATE", b.date);
                if (f("billallocations.openingbalance")) amount(OBJ + 2, "OPENINGBALANCE", b.amount);
                // A period of 30 gives "30 Days"; 0 means none was agreed and gives an empty
                // element.
                if (f("billallocations.billcreditperiod")) {
                    out_.field(OBJ + 2, "BILLCREDITPERIOD", "",
                               b.credit_days ? std::to_string(b.credit_days) + " Days" : std::string());
                }
                if (f("billallocations.isadvance")) logical(OBJ + 2, "ISADVANCE", b.advance);
                out_.close(OBJ + 1, "BILLALLOCATIONS.LIST");
            }
        }
        end_object("LEDGER", l.name);
        if (!out_.maybe_flush()) return;
    }
    empty_object("LEDGER");
}

void Writer::voucher_types() {
    for (const auto& t : company_.voucher_types()) {
        begin_object("VOUCHERTYPE", t.name, t.reserved ? t.name : "");
        ids(t.id);
        if (f("parent")) {
            // The type stores its parent's name but not whether that name is reserved, so the
            // parent is looked up in the same list. A name that is not found there goes out
            // unmarked.
            bool parent_reserved = false;
            for (const auto& p : company_.voucher_types())
                if (p.name == t.parent) parent_reserved = p.reserved;
            marked(OBJ + 1, "PARENT", t.parent, parent_reserved);
        }
        if (f("isactive")) logical(OBJ + 1, "ISACTIVE", t.active);
        end_object("VOUCHERTYPE", t.name);
    }
    empty_object("VOUCHERTYPE");
}

void Writer::cost_centres() {
    for (const auto& c : company_.cost_centres()) {
        begin_object("COSTCENTRE", c.name, "");
        ids(c.id);
        if (f("parent")) marked(OBJ + 1, "PARENT", c.parent, c.parent.empty());
        // The category is known as reserved by its name alone, there being no flag for it on the
        // cost centre.
        if (f("category")) marked(OBJ + 1, "CATEGORY", c.category, c.category == "Primary Cost Category");
        end_object("COSTCENTRE", c.name);
    }
    empty_object("COSTCENTRE");
}

// Shared by the masters that have just a name and a parent. They differ at the top level: a godown
// without a parent gets an empty PARENT, a stock group or category the marked "Primary".
void Writer::simple(std::string_view tag, const std::vector<SimpleMaster>& masters, bool empty_parent_is_primary) {
    for (const auto& m : masters) {
        begin_object(tag, m.name, m.reserved ? m.name : "");
        ids(m.id);
        if (f("parent")) {
            if (m.parent.empty() && !empty_parent_is_primary) {
                out_.field(OBJ + 1, "PARENT", "String", "");
            } else {
                marked(OBJ + 1, "PARENT", m.parent, m.parent_reserved || m.parent.empty());
            }
        }
        end_object(tag, m.name);
    }
    empty_object(tag);
}

void Writer::units() {
    for (const auto& u : company_.units()) {
        begin_object("UNIT", u.name, "");
        ids(u.id);
        // A unit without a formal name is taken for a compound one. When everything is fetched it
        // is described as a box of 10 pieces, with fixed text, so a compound unit of another
        // make-up would need these lines changed.
        bool compound = u.formal.empty();
        if (f("originalname")) out_.field(OBJ + 1, "ORIGINALNAME", "String", u.formal);
        if (f("gstrepuom")) out_.field(OBJ + 1, "GSTREPUOM", "String", u.uqc);
        if (f("decimalplaces")) number(OBJ + 1, "DECIMALPLACES", u.decimals);
        if (fetch_.all()) {
            logical(OBJ + 1, "ISSIMPLEUNIT", !compound);
            if (compound) {
                out_.field(OBJ + 1, "BASEUNITS", "String", "Box");
                out_.field(OBJ + 1, "ADDITIONALUNITS", "String", "Nos");
                number(OBJ + 1, "CONVERSION", 10);
            }
        }
        end_object("UNIT", u.name);
    }
    empty_object("UNIT");
}

void Writer::stock_items() {
    const auto& items = company_.stock_items();
    // All three closing fields rest on the closing quantity, so asking for any one of them makes
    // it worth computing for every item.
    bool want_closing = f("closingbalance") || f("closingrate") || f("closingvalue");
    std::vector<Qty> closing;
    if (want_closing) closing = company_.item_closing(as_of());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const StockItem& it = items[i];
        begin_object("STOCKITEM", it.name, "");
        ids(it.id, it.alter);
        // The group index is used unchecked, so every item needs a stock group. The category below
        // may be missing, shown by a negative index.
        if (f("parent")) marked(OBJ + 1, "PARENT", company_.stock_groups()[static_cast<std::size_t>(it.group)].name, false);
        if (f("category")) {
            if (it.category < 0) {
                marked(OBJ + 1, "CATEGORY", "Not Applicable", true);
            } else {
                out_.field(OBJ + 1, "CATEGORY", "String", company_.stock_categories()[static_cast<std::size_t>(it.category)].name);
            }
        }
        if (f("baseunits")) out_.field(OBJ + 1, "BASEUNITS", "String", company_.units()[static_cast<std::size_t>(it.unit)].name);
        if (f("openingbalance")) quantity(OBJ + 1, "OPENINGBALANCE", it.opening, it.unit);
        // Without an opening quantity the rate is passed as 0, which rate() writes as an empty
        // element. The closing rate follows the same rule.
        if (f("openingrate")) rate(OBJ + 1, "OPENINGRATE", it.opening ? it.cost : 0, it.unit);
        if (f("openingvalue")) amount(OBJ + 1, "OPENINGVALUE", it.opening_value, true);
        if (want_closing) {
            Qty q = closing[i];
            if (f("closingbalance")) quantity(OBJ + 1, "CLOSINGBALANCE", q, it.unit);
            if (f("closingrate")) rate(OBJ + 1, "CLOSINGRATE", q ? it.cost : 0, it.unit);
            // The value is derived from the item's index and the closing quantity, so the two must
            // belong to the same item.
            if (f("closingvalue")) amount(OBJ + 1, "CLOSINGVALUE", company_.stock_value(static_cast<int>(i), q), true);
        }
        if (list("hsndetails")) {
            // An item has two separate lists of dated HSN codes, this one and `gst_hsn` below, and
            // each is fetched on its own.
            for (const auto& h : it.hsn) {
                out_.open(OBJ + 1, "HSNDETAILS.LIST");
                if (f("hsndetails.applicablefrom")) date(OBJ + 2, "APPLICABLEFROM", h.from);
                if (f("hsndetails.hsncode")) out_.field(OBJ + 2, "HSNCODE", "String", h.code);
                out_.close(OBJ + 1, "HSNDETAILS.LIST");
            }
        }
        if (list("gstdetails")) {
            for (const auto& h : it.gst_hsn) {
                out_.open(OBJ + 1, "GSTDETAILS.LIST");
                if (f("gstdetails.applicablefrom")) date(OBJ + 2, "APPLICABLEFROM", h.from);
                if (f("gstdetails.hsncode")) out_.field(OBJ + 2, "HSNCODE", "String", h.code);
                if (fetch_.all()) out_.field(OBJ + 2, "TAXABILITY", "String", it.gst_rate ? "Taxable" : "Exempt");
                out_.close(OBJ + 1, "GSTDETAILS.LIST");
            }
        }
        if (list("batchallocations")) {
            for (const auto& b : it.opening_batches) {
                out_.open(OBJ + 1, "BATCHALLOCATIONS.LIST");
                if (f("batchallocations.godownname"))
                    out_.field(OBJ + 2, "GODOWNNAME", "String", company_.godowns()[static_cast<std::size_t>(b.godown)].name);
                if (f("batchallocations.batchname")) out_.field(OBJ + 2, "BATCHNAME", "String", b.batch);
                if (f("batchallocations.openingbalance")) quantity(OBJ + 2, "OPENINGBALANCE", b.qty, it.unit);
                // Batches have their own quantity and value, but the rate is the item's cost for
                // all of them.
                if (f("batchallocations.openingrate")) rate(OBJ + 2, "OPENINGRATE", it.cost, it.unit);
                if (f("batchallocations.openingvalue")) amount(OBJ + 2, "OPENINGVALUE", b.value);
                out_.close(OBJ + 1, "BATCHALLOCATIONS.LIST");
            }
        }
        end_object("STOCKITEM", it.name);
        if (!out_.maybe_flush()) return;
    }
    empty_object("STOCKITEM");
}

// Walks the period day by day, so vouchers come in date order. The faults that change vouchers are
// worked in on the way, and one outside the period is added at the end.
void Writer::vouchers() {
    Date first = req_.from.value_or(company_.books_from());
    Date last = req_.to.value_or(company_.ending_at());
    // The period is cut to the company's books. When it lies wholly outside them, first ends up
    // after last and the loop runs for no day.
    if (first < company_.books_from()) first = company_.books_from();
    if (last > company_.ending_at()) last = company_.ending_at();

    std::optional<std::uint32_t> repeated;  // a GUID of the chunk before this one
    if (hit_.repeat_guid) {
        // Searches back from the day before the period to the start of the books and takes the
        // last voucher it meets. For a period from 1 May that is the last one of 30 April, or of
        // an earlier day if 30 April has none. A period that begins with the books finds nothing,
        // and no GUID is repeated.
        for (Date d = first.plus_days(-1); d >= company_.books_from() && !repeated; d = d.plus_days(-1)) {
            auto before = company_.vouchers_on(d);
            if (!before.empty()) repeated = before.back().id;
        }
    }
    bool unbalance = hit_.unbalance;
    bool first_written = true;
    std::optional<Voucher> sample;
    for (Date d = first; d <= last; d = d.plus_days(1)) {
        for (auto& v : company_.vouchers_on(d)) {
            if (first_written && repeated) v.id = *repeated;
            first_written = false;
            // Picks the first voucher whose imbalance would count: it needs two lines or more,
            // must not be optional and must be of a kind that posts to ledgers. Clearing the flag
            // limits the fault to that one. The change comes before the filters are applied, so
            // they judge the altered voucher.
            if (unbalance && v.lines.size() >= 2 && !v.optional && posts_ledgers(v.kind)) {
                v.lines.front().amount += 10000;
                unbalance = false;
            }
            if (!wanted(v)) continue;
            // Keeps the first voucher that is written, in case no later one exists to serve as the
            // one outside the period.
            if (hit_.outside_period && !sample) sample = v;
            voucher(v);
            if (!out_.maybe_flush()) return;
        }
    }
    if (hit_.outside_period) {
        // A voucher of a later day, dated the day after the period.
        Date outside = last.plus_days(1);
        std::optional<Voucher> extra;
        // Prefers a real voucher from after the period. If the period reaches the end of the books
        // the loop does not run, and the sample takes its place.
        for (Date d = outside; d <= company_.ending_at() && !extra; d = d.plus_days(1)) {
            auto later = company_.vouchers_on(d);
            if (!later.empty()) extra = later.front();
        }
        if (!extra && sample) {
            extra = sample;
            // Sets a high bit so that the copy gets another GUID and MASTERID than the voucher it
            // was copied from: id 5 becomes 0x40000005. This holds as long as ordinary ids stay
            // below that bit.
            extra->id |= 0x40000000;
        }
        if (extra) {
            // Redated so that it misses the period by exactly one day. With a period to 31 May, a
            // voucher of 3 June goes out dated 1 June.
            extra->date = outside;
            voucher(*extra);
        }
    }
    empty_object("VOUCHER");
}

// A summary of the period's vouchers (those the source's filters let through), one object
// per day that has any, in date order: the day and the aggregates the request asks for.
// Tally writes the aggregate objects as objects of their source's type.
void Writer::voucher_summary() {
    // Dereferenced without a check, because run() comes here only for a request that has a
    // summary.
    const Summary& summary = *req_.summary;
    Date first = std::max(req_.from.value_or(company_.books_from()), company_.books_from());
    Date last = std::min(req_.to.value_or(company_.ending_at()), company_.ending_at());
    // Finds the number an aggregate works on. The name may carry a leading "$", which is dropped.
    // The voucher's own methods come first, then the values the request computes, the same for
    // every voucher; an unknown name counts as 0.
    auto method = [&](const Voucher& v, const std::string& name) -> std::int64_t {
        std::string_view m = name;
        if (!m.empty() && m.front() == '$') m.remove_prefix(1);
        std::int64_t x = 0;
        if (voucher_method(v, m, x)) return x;
        for (const auto& [computed, value] : summary.computed) {
            // Only the name asked for is put in lower case here, so the computed names must
            // already be so.
            if (computed == lower(m)) return value;
        }
        return 0;
    };
    for (Date d = first; d <= last; d = d.plus_days(1)) {
        // Fresh totals for each day, one per aggregate and in the same order, which is what pairs
        // them again when they are written.
        std::vector<std::int64_t> totals(summary.aggregates.size());
        bool any = false;
        for (const auto& v : company_.vouchers_on(d)) {
            if (!wanted(v)) continue;
            for (std::size_t i = 0; i < summary.aggregates.size(); ++i) {
                const auto& a = summary.aggregates[i];
                std::int64_t x = method(v, a.method);
                // `any` is still false for the day's first voucher, so max and min start from its
                // value and not from 0: for 7 and 9 the minimum is 7. An aggregate that is none of
                // sum, max or min keeps the last voucher's value.
                std::int64_t& t = totals[i];
                if (a.kind == "sum") t += x;
                else if (a.kind == "max") t = any ? std::max(t, x) : x;
                else if (a.kind == "min") t = any ? std::min(t, x) : x;
                else t = x;  // last
            }
            // Set after all aggregates have seen the voucher. Inside the inner loop it would make
            // the second aggregate compare its first value with 0.
            any = true;
        }
        if (!any) continue;
        out_.open(OBJ, "VOUCHER");
        for (const auto& by : summary.by) {
            // The day is the only grouping there is, so each fetched grouping field gets the date.
            // Names are looked up in lower case and written as tags in upper case.
            if (fetch_.has(lower(by.name))) date(OBJ + 1, upper(by.name), d);
        }
        for (std::size_t i = 0; i < summary.aggregates.size(); ++i) {
            if (fetch_.has(lower(summary.aggregates[i].name))) number(OBJ + 1, upper(summary.aggregates[i].name), totals[i]);
        }
        out_.close(OBJ, "VOUCHER");
        if (!out_.maybe_flush()) return;
    }
    empty_object("VOUCHER");
}

// Writes one voucher: its head, then the ledger lines, then up to three inventory lists. The
// indices it holds for type, ledgers and cost centres point into the snapshot's lists, so it must
// come from that same snapshot.
void Writer::voucher(const Voucher& v) {
    const auto& ledgers = company_.ledgers();
    const VoucherType& type = company_.voucher_types()[static_cast<std::size_t>(v.type)];
    std::string g = guid(v.id);
    bool invoice_view = v.invoice || !v.items.empty();
    // Goods going in or out make it a stock voucher. That view is tested first below and wins over
    // the invoice view, which any plain item lines would otherwise select.
    bool stock_view = !v.items_in.empty() || !v.items_out.empty();
    s_.assign("<VOUCHER REMOTEID=\"");
    s_ += g;
    s_ += "\" VCHKEY=\"";
    s_ += g;
    s_ += ":00000008\" VCHTYPE=\"";
    out_.line(OBJ, s_);
    out_.escaped(type.name);
    out_.raw(stock_view ? "\" ACTION=\"Create\" OBJVIEW=\"Consumption Voucher View\">"
                        : invoice_view ? "\" ACTION=\"Create\" OBJVIEW=\"Invoice Voucher View\">"
                                       : "\" ACTION=\"Create\" OBJVIEW=\"Accounting Voucher View\">");
    constexpr int D = OBJ + 1;
    if (f("date")) date(D, "DATE", v.date);
    if (f("guid")) out_.field(D, "GUID", "String", g);
    if (f("narration")) out_.field(D, "NARRATION", "String", v.narration);
    const Ledger* party = v.party >= 0 ? &ledgers[static_cast<std::size_t>(v.party)] : nullptr;
    // Only customers and suppliers bring a tax number and a place of supply. A party of another
    // role is still named in PARTYLEDGERNAME.
    bool trade_party = party && (party->role == Role::customer || party->role == Role::supplier);
    if (f("partygstin") && trade_party && !party->party_gstin.empty())
        out_.field(D, "PARTYGSTIN", "String", party->party_gstin);
    if (f("vouchertypename")) out_.field(D, "VOUCHERTYPENAME", "String", type.name);
    if (f("vouchernumber")) {
        s_.clear();
        switch (v.kind) {
            case Kind::sales: {
                char buf[32];
                // Year and month are part of a sales number: voucher 17 of April 2024 is
                // "SI/2404/17".
                std::snprintf(buf, sizeof buf, "SI/%02d%02d/%u", v.date.year % 100, v.date.month, v.number);
                s_ = buf;
                break;
            }
            case Kind::sales_retail: s_ = "R-" + std::to_string(v.number); break;
            case Kind::delivery_note: s_ = "DN/" + std::to_string(v.number); break;
            case Kind::sales_order: s_ = "SO/" + std::to_string(v.number); break;
            case Kind::purchase_order: s_ = "PO/" + std::to_string(v.number); break;
            // The plain kinds are listed one by one, without a default, so that a compiler warning
            // on unhandled enum values points here when a kind is added. Until then such a kind
            // would get the empty text set above.
            case Kind::purchase:
            case Kind::payment:
            case Kind::cash_payment:
            case Kind::receipt:
            case Kind::journal:
            case Kind::salary_journal:
            case Kind::contra:
            case Kind::credit_note:
            case Kind::debit_note:
            case Kind::receipt_note:
            case Kind::stock_journal:
            case Kind::manufacturing:
            case Kind::memorandum:
                s_ = std::to_string(v.number);
                break;
        }
        out_.field(D, "VOUCHERNUMBER", "String", s_);
    }
    if (f("reference") && !v.reference.empty()) out_.field(D, "REFERENCE", "String", v.reference);
    if (f("partyledgername") && party) out_.field(D, "PARTYLEDGERNAME", "String", party->name);
    if (f("placeofsupply") && trade_party && v.invoice) out_.field(D, "PLACEOFSUPPLY", "String", party->state);
    if (f("isoptional")) logical(D, "ISOPTIONAL", v.optional);
    if (f("iscancelled")) logical(D, "ISCANCELLED", v.cancelled);
    if (f("ispostdated")) logical(D, "ISPOSTDATED", v.post_dated);
    if (f("isinvoice")) logical(D, "ISINVOICE", v.invoice);
    // The same id that ends the GUID, so the two can be matched; ALTERID is the one that may
    // differ after an edit.
    if (f("masterid")) number(D, "MASTERID", v.id);
    if (f("alterid")) number(D, "ALTERID", v.alter_id());
    // Add-on fields come whatever the fetch, as they do from Tally with an add-on loaded.
    if (!v.salesman.empty()) udf(D, "SALESMAN", "Salesman", 30, v.salesman);
    if (!v.vehicle.empty()) udf(D, "VEHICLENO", "VehicleNo", 31, v.vehicle);

    if (list("allledgerentries")) {
        for (const auto& line : v.lines) {
            out_.open(D, "ALLLEDGERENTRIES.LIST");
            if (f("allledgerentries.ledgername")) out_.field(D + 1, "LEDGERNAME", "String", ledgers[static_cast<std::size_t>(line.ledger)].name);
            // A positive amount is a debit, which is what the flag states, so the two cannot
            // disagree.
            if (fetch_.all()) logical(D + 1, "ISDEEMEDPOSITIVE", line.amount > 0);
            if (f("allledgerentries.ispartyledger")) logical(D + 1, "ISPARTYLEDGER", line.party);
            if (f("allledgerentries.amount")) amount(D + 1, "AMOUNT", line.amount);
            if (list("allledgerentries.billallocations")) {
                for (const auto& b : line.bills) {
                    out_.open(D + 1, "BILLALLOCATIONS.LIST");
                    if (f("allledgerentries.billallocations.name")) out_.field(D + 2, "NAME", "String", b.name);
                    if (f("allledgerentries.billallocations.billtype")) out_.field(D + 2, "BILLTYPE", "String", b.type);
                    if (f("allledgerentries.billallocations.amount")) amount(D + 2, "AMOUNT", b.amount);
                    out_.close(D + 1, "BILLALLOCATIONS.LIST");
                }
            }
            if (list("allledgerentries.categoryallocations") && !line.costs.empty()) {
                // One category entry per cost category, its centres inside.
                const auto& centres = company_.cost_centres();
                // Collects the distinct categories in the order they first appear. The views point
                // into the snapshot's cost centres, which stay in place while the answer is
                // written.
                std::vector<std::string_view> categories;
                for (const auto& c : line.costs) {
                    std::string_view cat = centres[static_cast<std::size_t>(c.centre)].category;
                    bool seen = false;
                    for (auto x : categories) seen = seen || x == cat;
                    if (!seen) categories.push_back(cat);
                }
                for (auto cat : categories) {
                    out_.open(D + 1, "CATEGORYALLOCATIONS.LIST");
                    if (f("allledgerentries.categoryallocations.category")) out_.field(D + 2, "CATEGORY", "String", cat);
                    // Goes through all the costs again for each category and picks its own. Costs
                    // in categories A, B and A give two entries, the first with two centres.
                    for (const auto& c : line.costs) {
                        const CostCentre& centre = centres[static_cast<std::size_t>(c.centre)];
                        if (centre.category != cat) continue;
                        out_.open(D + 2, "COSTCENTREALLOCATIONS.LIST");
                        if (f("allledgerentries.categoryallocations.costcentreallocations.name"))
                            out_.field(D + 3, "NAME", "String", centre.name);
                        if (f("allledgerentries.categoryallocations.costcentreallocations.amount"))
                            amount(D + 3, "AMOUNT", c.amount);
                        out_.close(D + 2, "COSTCENTREALLOCATIONS.LIST");
                    }
                    out_.close(D + 1, "CATEGORYALLOCATIONS.LIST");
                }
            }
            out_.close(D, "ALLLEDGERENTRIES.LIST");
        }
        // Tally writes an empty list where a voucher has no entries.
        if (v.lines.empty()) {
            out_.open(D, "ALLLEDGERENTRIES.LIST");
            out_.close(D, "ALLLEDGERENTRIES.LIST");
        }
    }
    // Static, so that the strings are built once and not for every voucher. As these are not
    // literals, the fetch is asked directly below and not through list().
    static const std::string ALL = "allinventoryentries", IN = "inventoryentriesin", OUT = "inventoryentriesout";
    item_list("ALLINVENTORYENTRIES.LIST", ALL, v.items);
    // item_list writes nothing for an empty list, so a stock voucher needs this to show the
    // general list empty beside its in and out lists.
    if (stock_view && fetch_.has_list(ALL)) {
        out_.open(D, "ALLINVENTORYENTRIES.LIST");
        out_.close(D, "ALLINVENTORYENTRIES.LIST");
    }
    item_list("INVENTORYENTRIESIN.LIST", IN, v.items_in);
    item_list("INVENTORYENTRIESOUT.LIST", OUT, v.items_out);
    out_.close(OBJ, "VOUCHER");
}

// `p` is the list's name in lower case and serves both as the prefix of its field names and as the
// key of the remembered answers; `tag` is the name that is written. Without lines nothing is
// written, not even an empty list.
void Writer::item_list(std::string_view tag, const std::string& p, const std::vector<ItemLine>& lines) {
    if (lines.empty()) return;
    auto known = item_fields_.find(p);
    if (known == item_fields_.end()) {
        // These build each name from the prefix, such as "allinventoryentries" and ".rate". That
        // is too dear to repeat for every voucher, so it is done once per list and the flags are
        // kept.
        auto has = [&](const char* field) { return fetch_.has(p + field); };
        auto sub = [&](const char* field) { return fetch_.has_list(p + field); };
        ItemFields x{};
        x.any = fetch_.has_list(p);
        x.name = has(".stockitemname");
        x.hsn = has(".gsthsnname");
        x.deemed = has(".isdeemedpositive");
        x.rate = has(".rate");
        x.discount = has(".discount");
        x.amount = has(".amount");
        x.actual = has(".actualqty");
        x.billed = has(".billedqty");
        x.rd = sub(".ratedetails");
        x.rd_head = has(".ratedetails.gstratedutyhead");
        x.rd_rate = has(".ratedetails.gstrate");
        x.batches = sub(".batchallocations");
        x.b_godown = has(".batchallocations.godownname");
        x.b_dest = has(".batchallocations.destinationgodownname");
        x.b_batch = has(".batchallocations.batchname");
        x.b_qty = has(".batchallocations.actualqty");
        x.b_amount = has(".batchallocations.amount");
        x.acc = sub(".accountingallocations");
        x.acc_ledger = has(".accountingallocations.ledgername");
        known = item_fields_.emplace(p, x).first;
    }
    const ItemFields& x = known->second;
    if (!x.any) return;
    constexpr int D = OBJ + 1;
    const bool name = x.name, hsn = x.hsn, deemed = x.deemed, rate_f = x.rate, discount = x.discount,
               amount_f = x.amount, actual = x.actual, billed = x.billed, rd = x.rd, rd_head = x.rd_head,
               rd_rate = x.rd_rate, batches = x.batches, b_godown = x.b_godown, b_dest = x.b_dest,
               b_batch = x.b_batch, b_qty = x.b_qty, b_amount = x.b_amount, acc = x.acc, acc_ledger = x.acc_ledger;
    const auto& items = company_.stock_items();
    const auto& godowns = company_.godowns();
    for (const auto& line : lines) {
        const StockItem& item = items[static_cast<std::size_t>(line.item)];
        out_.open(D, tag);
        if (name) out_.field(D + 1, "STOCKITEMNAME", "String", item.name);
        // Takes the last code in the item's list. The test for an empty list is needed, since
        // back() on an empty vector is undefined.
        if (hsn && !item.gst_hsn.empty()) out_.field(D + 1, "GSTHSNNAME", "String", item.gst_hsn.back().code);
        if (deemed) logical(D + 1, "ISDEEMEDPOSITIVE", line.inward);
        if (rate_f) rate(D + 1, "RATE", line.rate, item.unit);
        if (discount) number(D + 1, "DISCOUNT", line.discount);
        if (amount_f) amount(D + 1, "AMOUNT", line.amount);
        if (actual) quantity(D + 1, "ACTUALQTY", line.qty, item.unit);
        if (billed) quantity(D + 1, "BILLEDQTY", line.billed, item.unit);
        if (rd && line.gst) {
            // Writes one duty head with its rate, given in tenths of a percent so that half a rate
            // needs no fractions. 25 becomes " 2.5" and 90 becomes " 9", the decimal appearing
            // only when it is not 0.
            auto detail = [&](std::string_view head, int rate_x10) {
                out_.open(D + 1, "RATEDETAILS.LIST");
                if (rd_head) out_.field(D + 2, "GSTRATEDUTYHEAD", "String", head);
                if (rd_rate) {
                    s_.assign(" ");
                    s_ += std::to_string(rate_x10 / 10);
                    if (rate_x10 % 10) {
                        s_ += '.';
                        s_ += static_cast<char>('0' + rate_x10 % 10);
                    }
                    out_.field_raw(D + 2, "GSTRATE", "Number", s_);
                }
                out_.close(D + 1, "RATEDETAILS.LIST");
            };
            // Between states the whole rate goes to IGST. Within a state it is split in two, and
            // times 5 is half the rate in tenths: 18 percent gives 90 twice, so 9 and 9, with IGST
            // written as 0. Cess follows as 0 in both cases.
            if (line.interstate) {
                detail("IGST", item.gst_rate * 10);
            } else {
                detail("CGST", item.gst_rate * 5);
                detail("SGST/UTGST", item.gst_rate * 5);
                detail("IGST", 0);
            }
            detail("Cess", 0);
        }
        if (batches) {
            for (const auto& b : line.batches) {
                out_.open(D + 1, "BATCHALLOCATIONS.LIST");
                if (b_godown) out_.field(D + 2, "GODOWNNAME", "String", godowns[static_cast<std::size_t>(b.godown)].name);
                if (b_dest) {
                    // A negative destination means the goods do not move to another godown, so the
                    // field repeats the one they are in.
                    int dest = b.destination >= 0 ? b.destination : b.godown;
                    out_.field(D + 2, "DESTINATIONGODOWNNAME", "String", godowns[static_cast<std::size_t>(dest)].name);
                }
                // A negative index stands for goods without a batch of their own, which go under
                // the name "Primary Batch". Others index the item's own list of batch names.
                if (b_batch)
                    out_.field(D + 2, "BATCHNAME", "String",
                               b.batch < 0 ? std::string("Primary Batch") : item.batch_names[static_cast<std::size_t>(b.batch)]);
                if (b_amount) amount(D + 2, "AMOUNT", b.amount);
                if (b_qty) quantity(D + 2, "ACTUALQTY", b.qty, item.unit);
                out_.close(D + 1, "BATCHALLOCATIONS.LIST");
            }
        }
        // A line that carries no ledger has a negative index and gets no allocation. Otherwise the
        // line's whole amount goes to that one ledger, and the amount is written with the list
        // whether or not it was named.
        if (acc && line.ledger >= 0) {
            out_.open(D + 1, "ACCOUNTINGALLOCATIONS.LIST");
            if (acc_ledger) out_.field(D + 2, "LEDGERNAME", "String", company_.ledgers()[static_cast<std::size_t>(line.ledger)].name);
            amount(D + 2, "AMOUNT", line.amount);
            out_.close(D + 1, "ACCOUNTINGALLOCATIONS.LIST");
        }
        out_.close(D, tag);
    }
}

}  // namespace

// Returns what the final flush returned, so false tells the caller that the answer did not go out
// whole. The Writer, and with it the pinned snapshot, is gone when this returns.
bool write_collection(const Books& books, const Company& company, const Request& request, const Hit& hit, XmlOut& out) {
    Writer w(books, company, request, hit, out);
    return w.run();
}

// Answers with STATUS 0, where a collection has 1, and puts the sentence where the collection
// would stand. The result of the flush is not passed on, so the caller does not learn whether it
// went out.
void write_line_error(XmlOut& out, std::string_view sentence) {
    out.raw("<ENVELOPE>");
    out.open(1, "HEADER");
    out.field_raw(2, "VERSION", "", "1");
    out.field_raw(2, "STATUS", "", "0");
    out.close(1, "HEADER");
    out.open(1, "BODY");
    out.open(2, "DATA");
    out.field(3, "LINEERROR", "", sentence);
    out.close(2, "DATA");
    out.close(1, "BODY");
    out.line(0, "</ENVELOPE>\r\n");
    out.flush();
}

// This answer is a bare RESPONSE element without the envelope, so a client that looks only for
// ENVELOPE or STATUS finds neither.
void write_unknown_request(XmlOut& out) {
    out.raw("<RESPONSE>Unknown Request, cannot be processed</RESPONSE>\r\n");
    out.flush();
}

}  // namespace orvane::sim
