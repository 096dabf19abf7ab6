/*
 * Builds the XML request for one collection, posts it with retries, and reads the answer either
 * whole into a tree or piece by piece through a reader that the element stream pulls from. Both
 * ways go through open(), which returns once an answer's status reports success, so a failure
 * while the body arrives is not retried. HTTP failures leave here as TallyError or
 * TallyUnreachable. The streamed way sends nothing until its first read and keeps the client's
 * stream counters as it goes; the whole way adds only to the total of bytes read.
 */
#include "orvane/tally/client.h"

#include <algorithm>
#include <cstdio>

#include "orvane/http/client.h"
#include "orvane/platform/clock.h"
#include "orvane/tally/error_text.h"
#include "orvane/tally/periods.h"
#include "orvane/text/decoder.h"
#include "orvane/text/utf16.h"

namespace orvane {

// ---------------------------------------------------------------------------
// The request document

namespace {

// "&" first, then "<" and ">"; quotes stay as they are.
std::string escape(std::string_view text) {
    // A single pass, so the "&" of a reference written here is not escaped again. The bytes of
    // multi-byte UTF-8 characters never equal these three characters and pass through unchanged.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// UTF-16LE led by FF FE. Tally must get UTF-16: a single-byte request makes it answer
// every character outside ASCII (the rupee sign among them) as "?".
std::string utf16le_with_mark(std::string_view utf8) {
    // Through the decoder first, so that malformed bytes arrive as U+FFFD.
    std::string decoded;
    TextDecoder decoder(Encoding::utf8);
    decoder.decode(utf8, decoded);
    decoder.finish(decoded);
    return text::utf8_to_utf16(decoded, text::ByteOrder::little_endian, /*mark=*/true);
}

// Words a broken body alike for whole and streamed answers: falling below the rate floor has its
// own text, and every other kind of failure counts as Tally having stopped.
std::string read_failure(const http::Failure& failure) {
    if (failure.kind() == http::FailureKind::too_slow) return "Tally sent too slowly: " + failure.description();
    return std::string("Tally stopped sending: ") + failure.what();
}

// "256 MB", or the bytes of a limit that is no whole number of MB.
std::string limit_text(std::size_t bytes) {
    // 268435456 gives "256 MB", 1000 gives "1000 bytes".
    constexpr std::size_t MB = std::size_t{1} << 20;
    return bytes % MB == 0 ? std::to_string(bytes / MB) + " MB" : std::to_string(bytes) + " bytes";
}

}  // namespace

std::string tally::retry_text(const TallyRetry& retry) {
    char wait[32];
    // Rounded to whole seconds: a wait of 10.0 reads "10".
    std::snprintf(wait, sizeof wait, "%.0f", retry.wait);
    return "Tally at " + retry.url + " did not answer (" + retry.reason + "), trying again in " + wait + " s (attempt " +
           std::to_string(retry.attempt) + " of " + std::to_string(retry.attempts) + ")";
}

// Only the address of the clock is kept, so the clock must outlive the client.
Tally::Tally(std::string url, std::string company, std::int64_t timeout, Clock& clock)
    : url_(std::move(url)), company_(std::move(company)), timeout_(timeout), clock_(&clock) {}

Tally::Tally(std::string url, std::string company, std::int64_t timeout)
    : Tally(std::move(url), std::move(company), timeout, system_clock()) {}

std::string Tally::request(const std::string& object_type, const std::string& fetch, std::optional<Date> from_date,
                           std::optional<Date> to_date) const {
    return request(tally::Query{object_type, fetch, {}, {}, {}, {}}, from_date, to_date);
}

std::string Tally::request(const tally::Query& query, std::optional<Date> from_date, std::optional<Date> to_date) const {
    std::string variables = "<SVEXPORTFORMAT>" + escape("$$SysName:XML") + "</SVEXPORTFORMAT>";
    if (!company_.empty()) variables += "<SVCURRENTCOMPANY>" + escape(company_) + "</SVCURRENTCOMPANY>";
    // A from_date alone asks for that single day: 1 April 2024 puts 20240401 in both variables. A
    // to_date without a from_date is ignored.
    if (from_date) {
        Date last = to_date ? *to_date : *from_date;
        variables += "<SVFROMDATE TYPE=\"Date\">" + tally::tally_date(*from_date) + "</SVFROMDATE>";
        variables += "<SVTODATE TYPE=\"Date\">" + tally::tally_date(last) + "</SVTODATE>";
    }
    const std::string& object_type = query.object_type;
    const bool summary = !query.by.empty();
    // The names the request defines: its collection (named in the header's ID), the source of
    // a summary and the filter's formula.
    const std::string name = std::string(tally::COLLECTION_PREFIX) + object_type + (summary ? "Summary" : "");
    // For "Voucher" the names are "OrvaneVoucher" (or "OrvaneVoucherSummary"),
    // "OrvaneVoucherSource" and "OrvaneVoucherFilter". They differ so that the definitions of one
    // request cannot collide.
    const std::string source = std::string(tally::COLLECTION_PREFIX) + object_type + "Source";
    const std::string formula = std::string(tally::COLLECTION_PREFIX) + object_type + "Filter";
    // One element per item, in list order; an empty list adds nothing to the document.
    auto each = [](const char* tag, const std::vector<std::string>& items) {
        std::string out;
        for (const auto& item : items) out += std::string("<") + tag + ">" + escape(item) + "</" + tag + ">";
        return out;
    };
    const std::string filter = query.filter.empty() ? "" : "<FILTER>" + formula + "</FILTER>";
    std::string collections;
    // A summary takes two collections: the named one groups what the source collection gathers.
    // The filter sits on the source, so objects are sorted out before they are grouped and
    // counted.
    if (summary) {
        collections = "<COLLECTION NAME=\"" + name + "\" ISMODIFY=\"No\"><SOURCECOLLECTION>" + source +
                      "</SOURCECOLLECTION>" + each("BY", query.by) + each("AGGRCOMPUTE", query.aggregates) + "<FETCH>" +
                      query.fetch + "</FETCH></COLLECTION><COLLECTION NAME=\"" + source + "\" ISMODIFY=\"No\"><TYPE>" +
                      object_type + "</TYPE>" + each("COMPUTE", query.computed) + filter + "</COLLECTION>";
    } else {
        collections = "<COLLECTION NAME=\"" + name + "\" ISMODIFY=\"No\"><TYPE>" + object_type + "</TYPE><FETCH>" +
                      query.fetch + "</FETCH>" + filter + "</COLLECTION>";
    }
    // Written under the same condition as the FILTER element above, which refers to this formula
    // by name; one without the other would leave a dangling name or an unused definition.
    if (!query.filter.empty()) {
        collections += "<SYSTEM TYPE=\"Formulae\" NAME=\"" + formula + "\">" + escape(query.filter) + "</SYSTEM>";
    }
    std::string document = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST>"
                           "<TYPE>Collection</TYPE><ID>" +
                           name + "</ID></HEADER><BODY><DESC><STATICVARIABLES>" + variables +
                           "</STATICVARIABLES><TDL><TDLMESSAGE>" + collections +
                           "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
    // Converted last, because escape() and the joining above work on single bytes of UTF-8.
    return utf16le_with_mark(document);
}

// ---------------------------------------------------------------------------
// Sending

struct Tally::Answer {
    http::BodyStream body;
};

// A status other than success and an http::Failure are treated alike: the reason is kept in `last`
// and the next attempt follows. Any other exception leaves at once. No wait follows the final
// attempt; its reason goes into the TallyUnreachable text.
std::unique_ptr<Tally::Answer> Tally::open(const std::string& document) {
    http::Request request{"POST", url_, {{"Content-Type", "text/xml; charset=utf-16"}}, document};
    http::Options options;
    options.timeout = static_cast<double>(timeout_);
    options.min_rate = tally::MIN_RATE;
    // A time-out of 30 s gives a window of 30 s, one of 300 s gives 60 s.
    options.slow_for = std::min(tally::SLOW_FOR, options.timeout);
    std::string last;
    for (int attempt = 1; attempt <= attempts_; ++attempt) {
        if (attempt > 1) {
            // Grows with each attempt: three failing attempts wait 10 s and then 20 s, 30 s in all
            // besides the time the attempts take.
            const double wait = tally::ATTEMPT_WAIT * (attempt - 1);
            if (on_retry_) on_retry_(TallyRetry{http::shown_url(url_), attempt, attempts_, wait, last});
            clock_->sleep(wait);
        }
        try {
            http::BodyStream body = http::open(request, options);
            // The body is still unread here and moves into the Answer, which then owns it. The
            // body of a refused attempt is destroyed at the end of this block, before the next
            // wait.
            if (body.success()) return std::make_unique<Answer>(Answer{std::move(body)});
            last = "HTTP error: " + std::to_string(body.status());
            if (!body.reason().empty()) last += " " + body.reason();
        } catch (const http::Failure& failure) {
            last = failure.what();
        }
    }
    throw TallyUnreachable("Tally at " + http::shown_url(url_) + " did not answer: " + last);
}

// ---------------------------------------------------------------------------
// A whole answer

Element Tally::collection(const std::string& object_type, const std::string& fetch, std::optional<Date> from_date,
                          std::optional<Date> to_date) {
    std::unique_ptr<Answer> answer = open(request(object_type, fetch, from_date, to_date));
    std::string body;
    try {
        char buffer[65536];
        while (std::size_t n = answer->body.read(buffer, sizeof buffer)) {
            // Checked before appending, so body never grows past the limit and the subtraction
            // cannot wrap below zero. An answer of exactly the limit still passes.
            if (n > whole_limit_ - body.size()) {
                throw TallyError(object_type + ": Tally sent XML that cannot be parsed (an answer of more than " +
                                 limit_text(whole_limit_) + " read whole)");
            }
            body.append(buffer, n);
        }
    } catch (const http::Failure& failure) {
        throw TallyError(read_failure(failure));
    }
    answer.reset();  // closes the connection
    bytes_read_ += static_cast<std::int64_t>(body.size());

    Element root;
    try {
        root = tally::parse(body);
    } catch (const XmlError& e) {
        throw TallyError(object_type + ": Tally sent XML that cannot be parsed (" + e.what() + ")");
    }
    // The tree owns its strings, so the raw text is released before the tree is searched; a plain
    // clear() could keep the buffer.
    std::string().swap(body);
    for (const Element& child : root.children) {
        // The first LINEERROR below the root, in document order.
        auto found = child.descendants_tagged("LINEERROR");
        if (found.empty()) continue;
        // Only that first one decides: when it is empty, the search ends and the root is returned
        // as it is.
        if (!found.front()->text.empty()) {
            throw TallyError(object_type + ": Tally error: " + tally::error_text(found.front()->text));
        }
        break;
    }
    return root;
}

// ---------------------------------------------------------------------------
// A streamed answer

// Sends the request at the first read and measures, for the client's counters, the time
// spent sending and reading and the bytes read. Each read fills the buffer it is given
// unless the answer ends first.
class Tally::TimedReader final : public Reader {
public:
    TimedReader(Tally& client, std::string document) : client_(client), document_(std::move(document)) {}

    std::size_t read(char* buffer, std::size_t size) override {
        Clock& clock = *client_.clock_;
        // No answer yet marks the first read. The counters start anew here and not when the stream
        // is made, so a stream that is never read leaves the figures of the one before it.
        if (!answer_) {
            client_.last_bytes_ = 0;
            client_.last_wait_ = 0.0;
            double start = clock.monotonic();
            try {
                answer_ = client_.open(document_);
            } catch (...) {
                // The time spent on failed attempts and the waits between them counts even when no
                // answer came.
                client_.last_wait_ = clock.monotonic() - start;
                throw;
            }
            client_.last_wait_ = clock.monotonic() - start;
            // The request has been sent and is not needed again, so its memory is freed for the
            // rest of the stream.
            std::string().swap(document_);
        }
        if (!failure_.empty()) throw TallyError(failure_);
        double start = clock.monotonic();
        std::size_t total = 0;
        try {
            // One read of the body may bring less than was asked for, so reading goes on until the
            // buffer is full or the body ends.
            while (total < size) {
                std::size_t n = answer_->body.read(buffer + total, size - total);
                if (n == 0) break;
                total += n;
            }
        } catch (const http::Failure& failure) {
            // What came before the break is handed on first; the next read fails.
            failure_ = read_failure(failure);
        }
        // Reached after a break too, so the time and the bytes received before it are counted.
        client_.last_wait_ += clock.monotonic() - start;
        client_.last_bytes_ += static_cast<std::int64_t>(total);
        client_.bytes_read_ += static_cast<std::int64_t>(total);
        // Returning 0 would tell the caller that the answer ended normally, so a break before any
        // byte of this read must throw now.
        if (total == 0 && !failure_.empty()) throw TallyError(failure_);
        return total;
    }

private:
    Tally& client_;
    std::string document_;
    std::unique_ptr<Answer> answer_;
    std::string failure_;
};

ElementStream Tally::stream(const std::string& object_type, const std::string& fetch, const std::string& tag,
                            std::optional<Date> from_date, std::optional<Date> to_date) {
    return stream(tally::Query{object_type, fetch, {}, {}, {}, {}}, tag, from_date, to_date);
}

ElementStream Tally::stream(const tally::Query& query, const std::string& tag, std::optional<Date> from_date,
                            std::optional<Date> to_date) {
    // The document is built here, so later changes to the caller's query have no effect on the
    // stream; sending it waits for the first read.
    auto reader = std::make_unique<TimedReader>(*this, request(query, from_date, to_date));
    return tally::iter_elements(std::move(reader), tag, query.object_type, tally::READ_SIZE);
}

}  // namespace orvane
