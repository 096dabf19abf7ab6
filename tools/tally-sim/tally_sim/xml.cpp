/*
 * Builds an answer as UTF-8 text in buf_ and hands it to the sink in converted pieces. The writing
 * methods only append to buf_; nothing goes out until the caller calls maybe_flush or flush, and a
 * last flush is needed for what is left below a full piece. Conversion to UTF-16LE or to single
 * bytes happens in flush alone, so the rest of the code works on plain UTF-8. The free functions
 * at the end append numbers and dates in Tally's forms to a string of the caller's, working on
 * integers throughout so that no rounding creeps in.
 */
#include "tally_sim/xml.h"

#include <charconv>

#include "tally_sim/text.h"

namespace orvane::sim {

// maybe_flush acts only once piece_ is reached, so buf_ can run past it; the extra 64 KiB takes
// that up without a new allocation. wide_ gets twice the room because an ASCII byte becomes two
// bytes in UTF-16.
XmlOut::XmlOut(Sink sink, std::size_t piece) : sink_(std::move(sink)), piece_(piece) {
    buf_.reserve(piece_ + 64 * 1024);
    wide_.reserve(2 * (piece_ + 64 * 1024));
}

void XmlOut::indent(int depth) {
    static constexpr std::string_view BLANKS = "\r\n                                ";
    // Depth 2 gives the line end and two blanks. substr stops at the end of BLANKS, so a deeper
    // level gets just the blanks there are.
    buf_.append(BLANKS.substr(0, 2 + static_cast<std::size_t>(depth)));
}

void XmlOut::line(int depth, std::string_view raw) {
    indent(depth);
    buf_.append(raw);
}

void XmlOut::open(int depth, std::string_view tag) {
    indent(depth);
    buf_ += '<';
    buf_.append(tag);
    buf_ += '>';
}

void XmlOut::close(int depth, std::string_view tag) {
    indent(depth);
    buf_ += "</";
    buf_.append(tag);
    buf_ += '>';
}

// Copies the runs between special characters whole; start is the first byte not yet copied. For
// "a<b" the loop appends "a" and "&lt;" and sets start to 2, and the last append adds "b". Line
// ends become character references because an XML parser would otherwise normalise them.
void XmlOut::escaped(std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* rep = nullptr;
        switch (text[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&quot;"; break;
            case '\'': rep = "&apos;"; break;
            case '\r': rep = "&#13;"; break;
            case '\n': rep = "&#10;"; break;
            default: continue;
        }
        buf_.append(text.substr(start, i - start));
        buf_.append(rep);
        start = i + 1;
    }
    buf_.append(text.substr(start));
}

void XmlOut::field_open(int depth, std::string_view tag, std::string_view type) {
    indent(depth);
    buf_ += '<';
    buf_.append(tag);
    if (!type.empty()) {
        buf_.append(" TYPE=\"");
        buf_.append(type);
        buf_ += '"';
    }
    buf_ += '>';
}

void XmlOut::field_close(std::string_view tag) {
    buf_.append("</");
    buf_.append(tag);
    buf_ += '>';
}

const std::string* XmlOut::replacement(std::string_view tag) {
    for (auto& [t, text] : replacements_) {
        if (t == tag) {
            // Emptying the tag marks the entry as used but leaves it in place, so the returned
            // pointer stays good until replace_first adds another. Two entries for one tag serve
            // two fields in turn.
            t.clear();
            return &text;
        }
    }
    return nullptr;
}

void XmlOut::field_raw(int depth, std::string_view tag, std::string_view type, std::string_view raw) {
    field_open(depth, tag, type);
    // A replacement is plain text, so it is escaped even where the field's own value is already
    // XML. The empty check spares the search in the usual case.
    if (const std::string* text = replacements_.empty() ? nullptr : replacement(tag)) {
        escaped(*text);
    } else {
        buf_.append(raw);
    }
    field_close(tag);
}

void XmlOut::field(int depth, std::string_view tag, std::string_view type, std::string_view value) {
    field_open(depth, tag, type);
    const std::string* text = replacements_.empty() ? nullptr : replacement(tag);
    escaped(text ? std::string_view(*text) : value);
    field_close(tag);
}

// A refusal is final: ok_ is not set back, and later calls return false without touching the sink.
// An empty buffer does not reach the sink either.
bool XmlOut::flush() {
    if (!ok_) return false;
    if (buf_.empty()) return true;
    wide_.clear();
    if (single_byte_) {
        for (std::size_t i = 0; i < buf_.size(); ++i) {
            auto c = static_cast<unsigned char>(buf_[i]);
            // A lead byte gives the question mark and the continuation bytes (10xxxxxx) give
            // nothing: E2 82 B9 comes out as a single "?".
            if (c < 0x80) {
                wide_ += static_cast<char>(c);
            } else if ((c & 0xc0) != 0x80) {
                wide_ += '?';  // one mark per character, not per byte
            }
        }
    } else {
        append_utf16le(wide_, buf_);
    }
    buf_.clear();
    // Counted before the sink replies, so a refused piece is included.
    bytes_ += wide_.size();
    ok_ = sink_(wide_.data(), wide_.size());
    return ok_;
}

namespace {
void append_int(std::string& out, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
// Writes v / 10^places with its zeros kept: 118005 with 2 places gives 1180, then the remainder 5
// is written as "0" (5 / 10) and "5" (5 / 1), so "1180.05".
void append_fixed(std::string& out, std::uint64_t v, int places) {
    std::uint64_t scale = 1;
    for (int i = 0; i < places; ++i) scale *= 10;
    append_int(out, v / scale);
    if (places > 0) {
        out += '.';
        std::uint64_t frac = v % scale;
        for (std::uint64_t s = scale / 10; s > 0; s /= 10) {
            out += static_cast<char>('0' + frac / s);
            frac %= s;
        }
    }
}
std::uint64_t magnitude(std::int64_t v) {
    // Negating the lowest int64 would overflow; adding 1 first and putting it back as unsigned
    // gives 2^63 correctly.
    return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}
}  // namespace

void append_amount(std::string& out, std::int64_t debit_paise) {
    // Tally writes credits positive: a debit is negative.
    if (debit_paise > 0) out += '-';
    append_fixed(out, magnitude(debit_paise), 2);
}

void append_quantity(std::string& out, std::int64_t milli, int decimals, std::string_view unit) {
    if (milli < 0) {
        out += "(-)";
    } else {
        out += ' ';
    }
    std::uint64_t m = magnitude(milli);
    if (decimals >= 3) {
        append_fixed(out, m, 3);
    } else {
        // Drops the thousandths that are not shown: 12500 with one decimal is divided by 100 and
        // 125 is written as "12.5". Further digits are cut, not rounded.
        std::uint64_t div = decimals == 2 ? 10 : (decimals == 1 ? 100 : 1000);
        append_fixed(out, m / div, decimals);
    }
    if (!unit.empty()) {
        out += ' ';
        out.append(unit);
    }
}

void append_rate(std::string& out, std::int64_t paise, std::string_view unit) {
    // The sign is the value's own here, not turned round as in append_amount: -5 gives
    // "-0.05/Nos".
    if (paise < 0) out += '-';
    append_fixed(out, magnitude(paise), 2);
    out += '/';
    out.append(unit);
}

// Each digit is worked out by itself, which keeps leading zeros: 2024, 4, 1 gives "20240401".
// Month and day must lie within 0 to 99 to come out as digits.
void append_date(std::string& out, int year, int month, int day) {
    char buf[9];
    buf[0] = static_cast<char>('0' + (year / 1000) % 10);
    buf[1] = static_cast<char>('0' + (year / 100) % 10);
    buf[2] = static_cast<char>('0' + (year / 10) % 10);
    buf[3] = static_cast<char>('0' + year % 10);
    buf[4] = static_cast<char>('0' + month / 10);
    buf[5] = static_cast<char>('0' + month % 10);
    buf[6] = static_cast<char>('0' + day / 10);
    buf[7] = static_cast<char>('0' + day % 10);
    out.append(buf, 8);
}

void append_number(std::string& out, std::int64_t value) {
    // The blank comes before the sign, so -5 gives " -5".
    out += ' ';
    if (value < 0) out += '-';
    append_int(out, magnitude(value));
}

}  // namespace orvane::sim
