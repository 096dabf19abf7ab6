// Parse plus voucher extraction over a generated month of vouchers in Tally's own form
// (UTF-16 little-endian without a mark, indented with CRLF, TYPE attributes, reserved-name
// marks, add-on fields), cut into the 7-day chunks the export run asks for. Prints the
// client's stream alone, stream plus extraction, vouchers per second, MB/s of answer bytes
// and the peak memory, and checks the budget: extraction costs no more than the parse.
// The same is measured over a month that tally-sim writes, when the simulator is built.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "orvane/extract/convert.h"
#include "orvane/extract/masters.h"
#include "orvane/extract/source.h"
#include "orvane/extract/vouchers.h"
#include "orvane/platform/memory.h"
#include "orvane/tally/client.h"
#include "orvane/tally/periods.h"

#if __has_include(<sys/wait.h>) && __has_include(<unistd.h>)
#include <sys/wait.h>
#include <unistd.h>
// Defined only where fork and waitpid can be used. Without it apart() measures both fixtures in
// one process, and the second peak memory figure then includes the first fixture.
#define ORVANE_BENCH_FORK 1
#endif

#if defined(ORVANE_BENCH_WITH_TALLY_SIM)
#include "tally_sim/answers.h"
#include "tally_sim/books.h"
#include "tally_sim/request.h"
#include "tally_sim/text.h"
#include "tally_sim/xml.h"
#endif

namespace {

using namespace orvane;

// --- a month of vouchers

struct Rng {
    // The whole state of a 64-bit linear congruential generator. Unsigned arithmetic wraps modulo
    // 2^64, which is the generator's modulus, so one seed gives the same sequence on every
    // platform.
    std::uint64_t state;
    std::uint64_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat after short periods, so only the top 31 bits are
        // handed out: 0 to 2^31 - 1.
        return state >> 33;
    }
    // Gives 0 to n - 1; n must not be zero. The modulo favours small results slightly, which does
    // not matter for the small ranges drawn here.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// These go into the answer verbatim, so markup characters must already be escaped, as in the first
// name. The last name brings three-byte UTF-8 sequences for utf16le(); the space after its final
// escape also ends that escape, since the A that follows would count as a hex digit.
const char* const PARTIES[] = {"Sharma &amp; Sons", "Ravi Stores", "Kerala Traders Pvt Ltd", "M/s Gupta Hardware",
                               "Sri Lakshmi Enterprises", "\xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE Agencies"};
const char* const ITEMS[] = {"Hex Bolt M8 x 40", "Hex Nut M8", "Washer 8mm", "Steel Rod 12mm", "Paint 1L Red",
                             "PVC Pipe 1 inch", "Cement Bag 50kg", "Copper Wire 1.5 sq mm"};
// Runs parallel to ITEMS and is read with the same index, so a new item needs a unit at the same
// place: Steel Rod 12mm is sold in Kgs.
const char* const UNITS[] = {"Nos", "Nos", "Nos", "Kgs", "Ltr", "Mtr", "Bag", "Mtr"};

// Writes vouchers as UTF-8 into one buffer and converts each finished answer to UTF-16. The
// generator and the serial number carry on from one answer to the next, so identifiers stay unique
// across the chunks, and the data depend on the order of the calls as well as on the seed.
class Month {
public:
    explicit Month(std::uint64_t seed) : rng_{seed} {}

    // The answer for the days [first, last] of April 2024, UTF-16LE without a mark.
    std::string answer(int first, int last, int vouchers_per_day, std::size_t& count) {
        // Only the text starts afresh; resetting serial_ here as well would repeat GUIDs and
        // voucher numbers in the next chunk.
        text_.clear();
        text_ += "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n"
                 " <BODY>\r\n  <DESC>\r\n  </DESC>\r\n  <DATA>\r\n   <COLLECTION>\r\n";
        for (int day = first; day <= last; ++day) {
            for (int i = 0; i < vouchers_per_day; ++i) {
                voucher(day);
                // Added to the caller's count, never reset, so one variable can total several
                // answers.
                ++count;
            }
        }
        text_ += "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
        return utf16le(text_);
    }

private:
    // Appends one element on a line of its own. The value is not escaped here, so callers pass
    // text that is already valid in XML. A null type leaves the TYPE attribute out.
    void field(int depth, const char* tag, const char* type, const std::string& value) {
        text_.append(static_cast<std::size_t>(depth), ' ');
        text_ += '<';
        text_ += tag;
        if (type) {
            text_ += " TYPE=\"";
            text_ += type;
            text_ += '"';
        }
        // An empty value becomes a self-closing element that keeps its TYPE attribute, so the
        // parse meets fields that are present but blank.
        if (value.empty()) {
            text_ += "/>\r\n";
            return;
        }
        text_ += '>';
        text_ += value;
        text_ += "</";
        text_ += tag;
        text_ += ">\r\n";
    }
    // Nothing tracks the nesting: each open() needs a close() with the same tag and depth, written
    // by hand in the caller.
    void open(int depth, const char* tag) {
        text_.append(static_cast<std::size_t>(depth), ' ');
        text_ += '<';
        text_ += tag;
        text_ += ">\r\n";
    }
    void close(int depth, const char* tag) {
        text_.append(static_cast<std::size_t>(depth), ' ');
        text_ += "</";
        text_ += tag;
        text_ += ">\r\n";
    }
    // Formats whole paise with two decimals, so no floating-point rounding enters. The sign is
    // written apart because dividing drops it for small amounts: -5 / 100 is 0, yet the result
    // must be -0.05. Likewise -123456 gives -1234.56.
    static std::string money(long long paise) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%lld.%02lld", paise < 0 ? "-" : "", std::llabs(paise) / 100,
                      std::llabs(paise) % 100);
        return buf;
    }

    // Writes one ledger entry. A negative amount is marked as deemed positive, and the optional
    // bill and cost centre allocations each repeat the full amount, so they always add up to their
    // line.
    void ledger_line(const std::string& ledger, long long paise, bool party, bool bill, bool cost) {
        open(4, "ALLLEDGERENTRIES.LIST");
        field(5, "LEDGERNAME", "String", ledger);
        field(5, "ISDEEMEDPOSITIVE", "Logical", paise < 0 ? "Yes" : "No");
        field(5, "ISPARTYLEDGER", "Logical", party ? "Yes" : "No");
        field(5, "AMOUNT", "Amount", money(paise));
        if (bill) {
            open(5, "BILLALLOCATIONS.LIST");
            // The bill takes the number of the current voucher, which is why voucher() raises
            // serial_ before it writes any line.
            field(6, "NAME", "String", "INV/" + std::to_string(serial_));
            field(6, "BILLTYPE", "String", "New Ref");
            field(6, "AMOUNT", "Amount", money(paise));
            close(5, "BILLALLOCATIONS.LIST");
        }
        if (cost) {
            open(5, "CATEGORYALLOCATIONS.LIST");
            // The reference stands for control character 4, which XML 1.0 does not allow even in
            // this form; the parser under test has to accept it in reserved names.
            field(6, "CATEGORY", "String", "&#4; Primary Cost Category");
            open(6, "COSTCENTREALLOCATIONS.LIST");
            field(7, "NAME", "String", rng_.below(2) ? "North Zone" : "South Zone");
            field(7, "AMOUNT", "Amount", money(paise));
            close(6, "COSTCENTREALLOCATIONS.LIST");
            close(5, "CATEGORYALLOCATIONS.LIST");
        }
        // A list element with no content and no TYPE, on every ledger line, so the extraction also
        // meets lists without entries.
        field(5, "BANKALLOCATIONS.LIST", nullptr, "");
        close(4, "ALLLEDGERENTRIES.LIST");
    }

    // One inventory line; returns its value in paise (positive).
    long long item_line(const char* list, bool inward) {
        // Quantities run from 1 to 50 and rates from 500 to 50499 paise. With 3 Nos at 1250 paise
        // the rate reads 12.50/Nos, the quantity 3 Nos with a leading space, and the value is 3750
        // paise, written 37.50.
        std::size_t item = rng_.below(std::size(ITEMS));
        long long qty = 1 + static_cast<long long>(rng_.below(50));
        long long rate = 500 + static_cast<long long>(rng_.below(50000));
        long long value = qty * rate;
        char q[48];
        std::snprintf(q, sizeof q, " %lld %s", qty, UNITS[item]);
        open(4, list);
        field(5, "STOCKITEMNAME", "String", ITEMS[item]);
        field(5, "ISDEEMEDPOSITIVE", "Logical", inward ? "Yes" : "No");
        field(5, "RATE", "Rate", money(rate) + "/" + UNITS[item]);
        // About one line in four carries a discount; the others get the blank element.
        field(5, "DISCOUNT", "Number", rng_.below(4) ? "" : "2.5");
        // Goods coming in are written as negative amounts, matching ISDEEMEDPOSITIVE above; the
        // batch and accounting allocations below use the same sign.
        field(5, "AMOUNT", "Amount", money(inward ? -value : value));
        field(5, "ACTUALQTY", "Quantity", q);
        field(5, "BILLEDQTY", "Quantity", q);
        field(5, "GSTHSNNAME", "String", "7318");
        open(5, "BATCHALLOCATIONS.LIST");
        field(6, "GODOWNNAME", "String", "&#4; Main Location");
        field(6, "BATCHNAME", "String", "&#4; Primary Batch");
        field(6, "AMOUNT", "Amount", money(inward ? -value : value));
        field(6, "ACTUALQTY", "Quantity", q);
        field(6, "BILLEDQTY", "Quantity", q);
        close(5, "BATCHALLOCATIONS.LIST");
        // Only invoice lines name a ledger and tax rates. The stock journal passes the IN and OUT
        // lists, which skip this block.
        if (std::strcmp(list, "ALLINVENTORYENTRIES.LIST") == 0) {
            open(5, "ACCOUNTINGALLOCATIONS.LIST");
            field(6, "LEDGERNAME", "String", inward ? "Purchase @ 18%" : "Sales @ 18%");
            field(6, "AMOUNT", "Amount", money(inward ? -value : value));
            close(5, "ACCOUNTINGALLOCATIONS.LIST");
            const char* heads[] = {"CGST", "SGST/UTGST", "IGST", "Cess"};
            // Parallel to heads. The rates keep a leading space, and the blank one for Cess
            // becomes a self-closing element.
            const char* rates[] = {" 9", " 9", " 18", ""};
            for (int h = 0; h < 4; ++h) {
                open(5, "RATEDETAILS.LIST");
                field(6, "GSTRATEDUTYHEAD", "String", heads[h]);
                field(6, "GSTRATE", "Number", rates[h]);
                close(5, "RATEDETAILS.LIST");
            }
        }
        close(4, list);
        // Positive for both directions, so the caller can total the lines first and apply the sign
        // of the voucher afterwards.
        return value;
    }

    void voucher(int day) {
        // Comes first because the GUID, voucher number, bill name, MASTERID and ALTERID below are
        // all built from it.
        ++serial_;
        char guid[80];
        std::snprintf(guid, sizeof guid, "6fa0e8b4-5f1d-4b4b-9a8e-2a0a1c7e2f3b-%08llx",
                      static_cast<unsigned long long>(serial_));
        char date[16];
        std::snprintf(date, sizeof date, "202404%02d", day);
        std::size_t kind = rng_.below(10);  // 0-4 sales, 5-6 purchase, 7 receipt, 8 payment, 9 stock journal
        const char* type = kind < 5 ? "Sales" : kind < 7 ? "Purchase" : kind == 7 ? "Receipt" : kind == 8 ? "Payment"
                                                                                                      : "Stock Journal";
        // Drawn for every kind, including the stock journal that leaves the party blank. Making
        // the draw conditional would shift all later random values and so change the fixture.
        std::string party = PARTIES[rng_.below(std::size(PARTIES))];
        text_ += "    <VOUCHER REMOTEID=\"";
        text_ += guid;
        text_ += "\" VCHKEY=\"";
        text_ += guid;
        text_ += ":00000008\" VCHTYPE=\"";
        text_ += type;
        text_ += "\" ACTION=\"Create\" OBJVIEW=\"Invoice Voucher View\">\r\n";
        field(4, "DATE", "Date", date);
        field(4, "GUID", "String", guid);
        // About two vouchers in three have no narration. The rest hold a carriage return and line
        // feed as character references, which the parser must turn into characters inside the
        // value.
        field(4, "NARRATION", "String", rng_.below(3) ? "" : "Being goods sold as per order&#13;&#10;dispatched by road");
        field(4, "VOUCHERTYPENAME", "String", type);
        field(4, "PARTYLEDGERNAME", "String", kind == 9 ? "" : party);
        field(4, "PARTYGSTIN", "String", kind < 7 ? "32ABCDE1234F1Z5" : "");
        field(4, "PLACEOFSUPPLY", "String", kind < 7 ? "Kerala" : "");
        field(4, "VOUCHERNUMBER", "String", std::to_string(serial_));
        field(4, "REFERENCE", "String", kind < 7 ? "PO-" + std::to_string(serial_ % 997) : "");
        field(4, "ISOPTIONAL", "Logical", "No");
        field(4, "ISCANCELLED", "Logical", "No");
        field(4, "ISPOSTDATED", "Logical", "No");
        field(4, "ISINVOICE", "Logical", kind < 7 ? "Yes" : "No");
        char number[32];
        std::snprintf(number, sizeof number, " %llu", static_cast<unsigned long long>(serial_));
        field(4, "MASTERID", "Number", number);
        // The buffer can be used again because field() has already copied the MASTERID into text_.
        std::snprintf(number, sizeof number, " %llu", static_cast<unsigned long long>(serial_ + 100000));
        field(4, "ALTERID", "Number", number);
        // An add-on field with a prefixed name. The envelope declares no namespace for the prefix,
        // so a strictly namespace-aware parser would refuse it.
        text_ += "     <UDF:SALESMAN.LIST DESC=\"`Salesman`\" ISLIST=\"YES\" TYPE=\"String\" INDEX=\"30\">"
                 "<UDF:SALESMAN DESC=\"`Salesman`\">Ravi</UDF:SALESMAN></UDF:SALESMAN.LIST>\r\n";
        if (kind < 7) {
            bool sale = kind < 5;
            std::size_t lines = 1 + rng_.below(4);
            long long total = 0;
            std::vector<long long> values;
            for (std::size_t i = 0; i < lines; ++i) total += item_line("ALLINVENTORYENTRIES.LIST", !sale);
            // Integer division drops the fraction of a paisa. The same rounded tax goes into both
            // tax lines and twice into the party line, so the voucher still balances: a total of
            // 3750 gives tax 337, and a sale has -4424 for the party against 3750 + 337 + 337.
            long long tax = total * 9 / 100;
            // A sale debits the party, which is negative here, and credits sales and tax; a
            // purchase turns all four signs round.
            long long sign = sale ? 1 : -1;
            ledger_line(party, -sign * (total + 2 * tax), true, true, false);
            ledger_line(sale ? "Sales @ 18%" : "Purchase @ 18%", sign * total, false, false, true);
            ledger_line(sale ? "Output CGST 9%" : "Input CGST 9%", sign * tax, false, false, false);
            ledger_line(sale ? "Output SGST 9%" : "Input SGST 9%", sign * tax, false, false, false);
        } else if (kind < 9) {
            // From 10000 to 10009999 paise. The two ledger lines carry it with opposite signs, so
            // they add up to zero; a receipt credits the party and a payment debits it.
            long long amount = 10000 + static_cast<long long>(rng_.below(10000000));
            long long sign = kind == 7 ? 1 : -1;
            ledger_line(party, sign * amount, true, true, false);
            ledger_line("HDFC Bank A/c", -sign * amount, false, false, false);
        } else {
            // A stock journal has two lines going out, one coming in and no ledger lines, so the
            // extraction also meets vouchers with inventory alone. The returned values are not
            // needed.
            item_line("INVENTORYENTRIESOUT.LIST", false);
            item_line("INVENTORYENTRIESOUT.LIST", false);
            item_line("INVENTORYENTRIESIN.LIST", true);
        }
        text_ += "    </VOUCHER>\r\n";
    }

    // Only ASCII and BMP characters are generated.
    static std::string utf16le(const std::string& utf8) {
        std::string out;
        // Twice the input is the upper bound, reached by plain ASCII; two- and three-byte
        // sequences also give two bytes. The string therefore never has to grow in the loop.
        out.reserve(utf8.size() * 2);
        for (std::size_t i = 0; i < utf8.size();) {
            unsigned c = static_cast<unsigned char>(utf8[i]);
            unsigned cp;
            if (c < 0x80) {
                cp = c;
                i += 1;
            } else if ((c >> 5) == 6) {
                // Five bits from the lead byte and six from the next: C3 A9 gives 3 << 6 | 0x29 =
                // E9, written as E9 00. Sequences are not validated, so the input must be
                // well-formed.
                cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F);
                i += 2;
            } else {
                // Four bits, then six and six: E2 82 B9 gives 2000 | 80 | 39 = 20B9 in hex. Longer
                // sequences would also land here and be misread, as surrogate pairs are not
                // produced.
                cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3F) << 6) |
                     (static_cast<unsigned char>(utf8[i + 2]) & 0x3F);
                i += 3;
            }
            // The low byte goes first, which is what makes the result little-endian.
            out += static_cast<char>(cp & 0xFF);
            out += static_cast<char>(cp >> 8);
        }
        return out;
    }

    Rng rng_;
    // The answer being built, in UTF-8 until answer() converts it.
    std::string text_;
    std::uint64_t serial_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

#if defined(ORVANE_BENCH_WITH_TALLY_SIM)
// The same month as tally-sim answers it: its generated books, its answer writer, in process.
std::string sim_answer(const sim::Books& books, const sim::Company& company, std::string_view object_type,
                       std::string_view fetch, Date from, Date to) {
    std::string doc =
        "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>Orvane" +
        std::string(object_type) +
        "</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
        "<SVCURRENTCOMPANY>" + company.name() + "</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">" + tally::tally_date(from) +
        "</SVFROMDATE><SVTODATE TYPE=\"Date\">" + tally::tally_date(to) +
        "</SVTODATE></STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"Orvane" + std::string(object_type) +
        "\" ISMODIFY=\"No\"><TYPE>" + std::string(object_type) + "</TYPE><FETCH>" + std::string(fetch) +
        "</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
    // The UTF-16 little-endian byte order mark. The request carries one, unlike the answers that
    // Month generates.
    std::string body = "\xff\xfe";
    sim::append_utf16le(body, doc);
    sim::Request request = sim::parse_request(body);
    std::string answer;
    sim::XmlOut out([&](const char* data, std::size_t size) {
        answer.append(data, size);
        return true;
    });
    sim::write_collection(books, company, request, sim::Hit{}, out);
    // Must come before the return, so that anything the writer still holds reaches the answer
    // through the callback.
    out.flush();
    return answer;
}
#endif

// Best of three: the client's stream alone, then the stream with voucher extraction.
bool measure(const char* name, const std::vector<std::string>& chunks, const extract::TypeMapping& base_types) {
    std::size_t bytes = 0;
    for (const std::string& c : chunks) bytes += c.size();
    // Larger than any real run, so the first run always replaces both. The minimum is kept because
    // other load on the machine can only add time.
    double stream_best = 1e9, extract_best = 1e9;
    std::size_t vouchers_total = 0, rows_total = 0;
    for (int run = 0; run < 3; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        std::size_t seen = 0;
        for (const std::string& chunk : chunks) {
            // MemoryReader keeps a reference to the chunk, not a copy, so the stream must not
            // outlive it; both end with the loop body.
            ElementStream stream = tally::iter_elements(std::make_unique<orvane::bench::MemoryReader>(chunk), "VOUCHER", "Voucher");
            while (stream.next()) ++seen;
        }
        stream_best = std::min(stream_best, seconds_since(t0));
        vouchers_total = seen;

        t0 = std::chrono::steady_clock::now();
        std::size_t vouchers_rows = 0, optional = 0;
        rows_total = 0;
        for (const std::string& chunk : chunks) {
            ElementStream stream = tally::iter_elements(std::make_unique<orvane::bench::MemoryReader>(chunk), "VOUCHER", "Voucher");
            auto source = extract::source_of(stream);
            extract::VoucherRows rows = vouchers(source, "Acme Traders Private Limited", base_types);
            vouchers_rows += rows.tables[0].size();
            for (const Rows& t : rows.tables) rows_total += t.size();
            // The counter may be absent, which counts as no optional vouchers.
            if (auto it = rows.counters.find("optional_skipped"); it != rows.counters.end()) {
                optional += static_cast<std::size_t>(it->second);
            }
            orvane::bench::keep(rows);
        }
        // Covers counting the rows and freeing them too, since each chunk's rows are destroyed
        // inside the timed loop.
        extract_best = std::min(extract_best, seconds_since(t0));
        // Every voucher gives a row or counts as optional; only the empty object that may end
        // each answer gives neither.
        if (vouchers_rows + optional > vouchers_total || vouchers_rows + optional + chunks.size() < vouchers_total) {
            // With 5 answers and 21600 vouchers accounted for, the stream may have seen 21600 to
            // 21605 elements; anything outside that range ends the measurement as failed.
            std::fprintf(stderr, "extract %s: %zu voucher rows and %zu optional for %zu vouchers\n", name,
                         vouchers_rows, optional, vouchers_total);
            return false;
        }
    }
    double mb = static_cast<double>(bytes) / 1e6;
    // The difference of two separate minima, so noise can move it a little either way. A stream of
    // 0.50 s and 0.90 s with extraction leave 0.40 s, or 80%, within the budget; 1.10 s would
    // leave 0.60 s and fail.
    double extraction = extract_best - stream_best;
    std::printf("extract %s: %zu vouchers in %zu answers, %.1f MB of UTF-16\n", name, vouchers_total, chunks.size(),
                mb);
    std::printf("extract %s: stream alone: %.2f s, %.1f MB/s, %.0f vouchers/s\n", name, stream_best,
                mb / stream_best, static_cast<double>(vouchers_total) / stream_best);
    std::printf("extract %s: stream + vouchers: %.2f s, %.1f MB/s, %.0f vouchers/s, %zu rows\n", name, extract_best,
                mb / extract_best, static_cast<double>(vouchers_total) / extract_best, rows_total);
    std::printf("extract %s: extraction alone %.2f s = %.0f%% of the stream; peak memory %lld MB with the %.0f MB "
                "fixture in memory\n",
                name, extraction, 100.0 * extraction / stream_best, static_cast<long long>(peak_memory_mb()), mb);
    // Puts the figures out ahead of a budget message on stderr when both go to the same place.
    std::fflush(stdout);
    if (extraction > stream_best) {
        std::fprintf(stderr, "extract %s: over budget: extraction costs more than the parse\n", name);
        return false;
    }
    return true;
}

// Each fixture is measured in a process of its own, so that its peak memory is its own.
template <class Work>
bool apart(Work&& work) {
#if defined(ORVANE_BENCH_FORK)
    // The child inherits a copy of whatever is still buffered, and without this flush that text
    // would be printed twice.
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        bool ok = work();
        // _exit() runs no exit handlers and flushes no stdio buffers, so the child's figures would
        // be lost without this line.
        std::fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // If the fork or the wait fails, the work runs in this process instead, so there is still a
    // result, though its peak memory is no longer separate.
    if (child < 0 || waitpid(child, &status, 0) != child) return work();
    // A child ended by a signal has not exited normally and so counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
#else
    return work();
#endif
}

bool generated_month() {
    // A busy month: 30 days, cut like the export run's chunks of 7 days.
    Month month(2024);
    std::vector<std::string> chunks;
    std::size_t count = 0;
    // Starts on days 1, 8, 15, 22 and 29. The last chunk is cut off at day 30 and holds two days;
    // at 720 vouchers a day the month has 21600.
    for (int first = 1; first <= 30; first += 7) {
        chunks.push_back(month.answer(first, std::min(first + 6, 30), 720, count));
    }
    return measure("generated month", chunks,
                   extract::base_voucher_types({{"Sales", "Sales"}, {"Purchase", "Purchase"}, {"Receipt", "Receipt"},
                                       {"Payment", "Payment"}, {"Stock Journal", "Stock Journal"}}));
}

#if defined(ORVANE_BENCH_WITH_TALLY_SIM)
bool sim_month() {
    sim::Options options;
    options.seed = 11;
    // The same daily number as in generated_month(), so the two fixtures are of comparable size.
    options.vouchers_per_day = 720;
    options.ledgers = 400;
    options.stock_items = 300;
    sim::Books books(options);
    // A reference to an object reached through books, which must therefore stay alive until the
    // last answer is written.
    const sim::Company& company = *books.companies().front();
    Date first = company.books_from();
    Date last = first.month_end();
    // The voucher types are asked for and parsed first, because measure() needs each type's base
    // type and here it comes from the books, not from a fixed list.
    Element types = tally::parse(sim_answer(books, company, "VoucherType", extract::master_fetch("VoucherType"), first, last));
    extract::TypeMapping base_types = extract::base_voucher_types(extract::voucher_type_parents(extract::voucher_types(types, company.name())));
    std::vector<std::string> chunks;
    for (const Period& p : tally::day_periods(first, last, 7)) {
        chunks.push_back(sim_answer(books, company, "Voucher", extract::VOUCHER_FETCH, p.first, p.last));
    }
    return measure("tally-sim month", chunks, base_types);
}
#endif

}  // namespace

int main() {
    bool ok = apart(generated_month);
#if defined(ORVANE_BENCH_WITH_TALLY_SIM)
    // apart() stands on the left so that this fixture is measured even when the first one failed;
    // the other way round, && would skip it.
    ok = apart(sim_month) && ok;
#endif
    // A failed count check or an exceeded budget in either fixture gives a non-zero exit code, so
    // a calling script can notice it.
    return ok ? 0 : 1;
}
