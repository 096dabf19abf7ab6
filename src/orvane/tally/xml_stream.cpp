#include "orvane/tally/xml_stream.h"

// Parsing Tally's answers with expat into Element trees, whole or streamed.
#include <expat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>

#include "orvane/log/log.h"
#include "orvane/tally/clean.h"
#include "orvane/tally/error_text.h"
#include "orvane/text/decoder.h"
#include "orvane/text/trim.h"
#include "orvane/text/utf8.h"
#include "orvane/values/errors.h"

namespace orvane {

namespace {

constexpr std::string_view LINEERROR = "LINEERROR";

// Longest slice handed to expat at once (its lengths are int).
constexpr std::size_t MAX_FEED = std::size_t{1} << 30;

// A single item of an answer (a tag, a reference, a run of bytes without any event, an
// attribute's value, an element's text) is refused beyond this size: Tally's items are small,
// and bytes that never finish one would otherwise pile up without end, in expat, in the text
// carried between chunks or in the element that collects them.
constexpr std::size_t MAX_ITEM = std::size_t{16} << 20;

// Open elements at once, at most. Tally nests a few levels; every open element costs far
// more memory than its few bytes of markup, so an answer that only opens elements would
// otherwise grow the memory many times faster than it arrives.
constexpr std::size_t MAX_DEPTH = 10000;

// Cleaned text parsed at once in a stream, before the elements it completed are handed out.
constexpr std::size_t PARSE_SLICE = std::size_t{64} << 10;

std::string long_item_message(unsigned long line) {
    return format("a single item of more than %zu MB: line %lu", MAX_ITEM >> 20, line);
}

std::string parser_message(XML_Parser parser) {
    return format("%s: line %lu, column %lu", XML_ErrorString(XML_GetErrorCode(parser)),
                  static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                  static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)));
}

// Builds elements from expat's events. Open elements live in their parent's children
// (the document node holds the root), so finishing one moves nothing; only the last child
// of an element is ever open, so pointers to open elements stay valid while their parents
// grow.
//
// Whole mode keeps everything. Stream mode keeps only what a consumer can see: an element
// with the wanted tag is moved to the ready queue when it ends, leaving behind (when an
// enclosing element has the wanted tag too) the tag alone, as a delivered and cleared
// element looks; elements outside every wanted element are dropped when they end, so an
// answer of any length holds no more than its open elements and the ready queue.
//
// A delivered element the consumer is done with comes back as a spare (`reuse`), and the
// next wanted element is built over it: each child element, string and list is written
// over its old counterpart in place, keeping its buffers, and what is left over is dropped
// when the element ends. A stream of similar elements (vouchers after vouchers) is then
// built without going back to the allocator, which otherwise costs about as much as
// parsing.
class Builder {
public:
    struct Ready {
        Element element;
        bool error = false;  // a LINEERROR: element.text is its text
    };

    explicit Builder(const std::string* wanted) : wanted_(wanted) {
        parser_ = XML_ParserCreate("UTF-8");
        if (!parser_) throw std::bad_alloc();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &Builder::on_start, &Builder::on_end);
        XML_SetCharacterDataHandler(parser_, &Builder::on_text);
        XML_SetDefaultHandlerExpand(parser_, &Builder::on_other);
        frames_.push_back(Frame{&document_, wanted_ == nullptr, false, false, false, false, 0});
    }
    ~Builder() { XML_ParserFree(parser_); }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // Parses the next piece; false on a parse failure (see message()). An exception
    // raised while building (out of memory) is passed on.
    //
    // The parser stops at the end of the root element, and what follows is read here: it may
    // only be white space. After the root, expat takes a name or a CR that ends what it was
    // given as complete ("junk after document element" at the name where the whole text
    // gives "invalid token" after it; a CR and the LF after it as two lines), so its failure
    // would depend on where the answer's pieces broke.
    bool feed(const char* data, std::size_t size, bool final) {
        if (root_ended_) return after_root(data, size);
        do {
            std::size_t n = std::min(size, MAX_FEED);
            bool last = final && n == size;
            event_ = false;
            XML_Status status = XML_Parse(parser_, data, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
            if (failure_) std::rethrow_exception(failure_);
            if (too_deep_) {
                message_ = format("elements nested more than %zu deep: line %lu", MAX_DEPTH, line());
                return false;
            }
            if (too_long_) {
                message_ = long_item_message(line());
                return false;
            }
            if (root_ended_) {
                const auto used = static_cast<std::size_t>(root_end_at_ - fed_);
                return after_root(data + used, size - used);
            }
            fed_ += n;
            if (status != XML_STATUS_OK) {
                message_ = parser_message(parser_);
                return false;
            }
            // Expat keeps an unfinished token (a tag, a name) until it ends and scans it
            // again with every piece: bytes that never finish one would pile up without
            // end, and take time that grows with their square. Tally's items are small.
            pending_ = event_ ? 0 : pending_ + n;
            if (wanted_ && pending_ > MAX_ITEM) {
                message_ = long_item_message(line());
                return false;
            }

            data += n;
            size -= n;
        } while (size > 0);
        return true;
    }
    const std::string& message() const { return message_; }
    unsigned long line() const { return static_cast<unsigned long>(XML_GetCurrentLineNumber(parser_)); }

    // A delivered element the consumer has moved on from; it is left empty.
    void reuse(Element& e) {
        if (spares_.size() < MAX_SPARES && (e.children.capacity() > 0 || e.attributes.capacity() > 0)) {
            spares_.push_back(std::move(e));
        }
        e = Element{};
    }

    Element take_root() {
        if (document_.children.empty()) return Element{};
        return std::move(document_.children.front());
    }
    std::deque<Ready>& ready() { return ready_; }

private:
    struct Frame {
        Element* element;
        bool keep;     // attributes, text and children are kept
        bool wanted;   // its tag is the wanted one (stream mode)
        bool text;     // its text is collected
        bool child;    // a child element has started (text after it is not the element's)
        bool reused;   // built over a spare: children beyond `used` are old ones
        std::size_t used;
    };

    // Spare delivered elements kept for reuse: about as many as one chunk delivers.
    static constexpr std::size_t MAX_SPARES = 4096;

    // Once the parser has been stopped, expat may still deliver an event or two (the end of
    // an empty element whose start stopped it): they are ignored, the frames no longer match.
    bool stopped() const { return failure_ || too_deep_ || too_long_ || root_ended_; }

    // The root element has just ended: where its end tag ends, in bytes and as a position,
    // and the parser stopped there.
    void at_root_end() {
        root_ended_ = true;
        const int length = XML_GetCurrentByteCount(parser_);
        root_end_at_ = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_)) + static_cast<std::uint64_t>(length);
        after_line_ = static_cast<unsigned long>(XML_GetCurrentLineNumber(parser_));
        after_column_ = static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser_));
        int offset = 0, size = 0;
        if (const char* context = XML_GetInputContext(parser_, &offset, &size); context && offset + length <= size) {
            advance(context + offset, static_cast<std::size_t>(length));
        }
        XML_StopParser(parser_, XML_FALSE);
    }

    // Counts lines and columns as expat does: CR, LF and CR LF end a line; a character of
    // several UTF-8 bytes is one column.
    void advance(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c == '\n' && after_cr_) {
                after_cr_ = false;
            } else if (c == '\r' || c == '\n') {
                ++after_line_;
                after_column_ = 0;
                after_cr_ = c == '\r';
            } else {
                after_cr_ = false;
                if ((c & 0xC0) != 0x80) ++after_column_;
            }
        }
    }

    // Text after the root element: white space, or a failure at the first other character.
    bool after_root(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            advance(data, i);
            message_ = format("%s: line %lu, column %lu", XML_ErrorString(XML_ERROR_JUNK_AFTER_DOC_ELEMENT),
                              after_line_, after_column_);
            return false;
        }
        advance(data, size);
        return true;
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
        auto* self = static_cast<Builder*>(data);
        self->event_ = true;
        if (self->stopped()) return;
        try {
            self->start(name, atts);
        } catch (...) {
            self->abort();
        }
    }
    static void on_end(void* data, const XML_Char*) {
        auto* self = static_cast<Builder*>(data);
        self->event_ = true;
        if (self->stopped()) return;
        try {
            self->end();
        } catch (...) {
            self->abort();
            return;
        }
        if (self->frames_.size() == 1) self->at_root_end();
    }
    static void on_other(void* data, const XML_Char*, int) { static_cast<Builder*>(data)->event_ = true; }
    static void on_text(void* data, const XML_Char* s, int len) {
        auto* self = static_cast<Builder*>(data);
        self->event_ = true;
        if (self->stopped()) return;
        Frame& top = self->frames_.back();
        if (!top.text || top.child) return;
        if (top.element->text.size() + static_cast<std::size_t>(len) > MAX_ITEM) {
            self->stop_too_long();
            return;
        }
        try {
            top.element->text.append(s, static_cast<std::size_t>(len));
            top.element->has_text = true;
        } catch (...) {
            self->abort();
        }
    }
    void stop_too_long() {
        too_long_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }
    void abort() {
        if (!failure_) failure_ = std::current_exception();
        XML_StopParser(parser_, XML_FALSE);
    }

    void start(const XML_Char* name, const XML_Char** atts) {
        if (frames_.size() > MAX_DEPTH) {
            too_deep_ = true;
            XML_StopParser(parser_, XML_FALSE);
            return;
        }
        Frame& parent = frames_.back();
        parent.child = true;
        std::string_view tag(name, std::strlen(name));
        bool wanted = wanted_ && *wanted_ == tag;
        bool keep = parent.keep || wanted;
        bool text = keep || tag == LINEERROR;

        std::vector<Element>& siblings = parent.element->children;
        Element* e;
        bool reused = false;
        if (parent.reused && parent.used < siblings.size()) {
            e = &siblings[parent.used];  // written over below
            reused = true;
        } else {
            e = &siblings.emplace_back();
            if (wanted && !parent.reused && !spares_.empty()) {
                *e = std::move(spares_.back());
                spares_.pop_back();
                reused = true;
            }
        }
        if (parent.reused) ++parent.used;

        e->tag.assign(tag);
        if (reused) {
            e->text.clear();
            e->has_text = false;
        }
        std::size_t count = 0;
        if (keep) {
            for (const XML_Char** a = atts; *a; a += 2) {
                if (std::strlen(a[1]) > MAX_ITEM) {
                    stop_too_long();
                    return;
                }
            }
            for (const XML_Char** a = atts; *a; a += 2, ++count) {
                if (count < e->attributes.size()) {
                    e->attributes[count].first.assign(a[0]);
                    e->attributes[count].second.assign(a[1]);
                } else {
                    e->attributes.emplace_back(a[0], a[1]);
                }
            }
        }
        if (e->attributes.size() > count) e->attributes.resize(count);
        if (wanted) ++open_wanted_;
        frames_.push_back(Frame{e, keep, wanted, text, false, reused, 0});
    }

    void end() {
        Frame done = frames_.back();
        frames_.pop_back();
        Element& e = *done.element;
        if (done.reused && e.children.size() > done.used) {
            e.children.erase(e.children.begin() + static_cast<std::ptrdiff_t>(done.used), e.children.end());
        }
        if (!wanted_) return;  // whole mode: it stays where it is
        Frame& parent = frames_.back();
        if (done.wanted) --open_wanted_;
        if (e.tag == LINEERROR) {
            ready_.push_back(Ready{std::move(e), true});
        } else if (done.wanted) {
            ready_.push_back(Ready{std::move(e), false});
            if (open_wanted_ > 0) {
                // Inside another wanted element: what stays behind is the tag alone.
                Element shell;
                shell.tag = ready_.back().element.tag;
                e = std::move(shell);
                return;
            }
        } else if (done.keep) {
            return;
        }
        // Dropped (or moved away) from a parent that is not kept: it is the parent's last
        // child, and a parent that is not kept is never built over a spare.
        if (!parent.keep) parent.element->children.pop_back();
    }

    XML_Parser parser_ = nullptr;
    const std::string* wanted_;  // null in whole mode
    Element document_;
    std::vector<Frame> frames_;
    std::size_t open_wanted_ = 0;
    std::deque<Ready> ready_;
    std::vector<Element> spares_;
    std::exception_ptr failure_;
    std::string message_;
    bool event_ = false;       // a handler ran during the last XML_Parse
    bool too_deep_ = false;    // an element opened beyond MAX_DEPTH stopped the parser
    bool too_long_ = false;    // an attribute or a text beyond MAX_ITEM stopped the parser
    bool root_ended_ = false;  // the root element ended, which stopped the parser
    std::uint64_t fed_ = 0;    // bytes given to the parser before its current call
    std::uint64_t root_end_at_ = 0;  // the offset just after the root's end tag
    unsigned long after_line_ = 0, after_column_ = 0;  // the position of the next byte after it
    bool after_cr_ = false;    // the last byte counted after the root was a CR
    std::size_t pending_ = 0;  // bytes fed since the last piece with an event
};

}  // namespace

// ---------------------------------------------------------------------------
// A whole answer

}  // namespace orvane

namespace orvane::tally {

std::string error_text(std::string_view text) { return text::cut_chars(text::trim_ascii(text), MAX_ERROR_TEXT); }

Element parse(std::string_view content) {
    TextDecoder decoder(detect_encoding(content));
    std::string text;
    text.resize(TextDecoder::max_output(content.size()) + TextDecoder::MAX_FINISH);
    std::size_t n = decoder.decode(content.data(), content.size(), text.data());
    n += decoder.finish(text.data() + n);
    n = tally::clean_in_place(text.data(), n);
    Builder builder(nullptr);
    if (!builder.feed(text.data(), n, true)) throw XmlError(builder.message());
    return builder.take_root();
}

}  // namespace orvane::tally

namespace orvane {

// ---------------------------------------------------------------------------
// A streamed answer

struct ElementStream::State {
    std::unique_ptr<Reader> reader;
    std::string tag;
    std::string object_type;
    std::size_t chunk_size;

    bool started = false;     // the first chunk has been read
    bool reader_done = false;  // the reader returned its empty read
    bool finished = false;    // the end was reached or a failure raised; reader closed
    std::optional<TextDecoder> decoder;
    std::unique_ptr<Builder> builder;
    std::string failure;      // a parse failure to raise once the ready queue is drained
    bool failed = false;
    bool finished_reading = false;  // the last piece has been parsed

    std::vector<char> raw;   // the chunk as read
    std::vector<char> text;  // carried text, then the decoded chunk after it
    std::size_t carried = 0;
    // The cleaned text of the last chunk not yet parsed is text[fed, cleaned); the text it
    // carries to the next chunk is text[carry_at, carry_at + carried).
    bool pending_parse = false;  // a chunk is cleaned and not yet wholly parsed
    std::size_t fed = 0, cleaned = 0, carry_at = 0;
    bool last_piece = false;  // the cleaned text ends the answer
    Element current;

    State(std::unique_ptr<Reader> r, std::string t, std::string o, std::size_t c)
        : reader(std::move(r)), tag(std::move(t)), object_type(std::move(o)), chunk_size(std::max<std::size_t>(c, 1)) {}

    std::size_t read_into(char* buffer, std::size_t size) {
        if (reader_done) return 0;
        std::size_t n = reader->read(buffer, size);
        if (n == 0) reader_done = true;
        return n;
    }

    void close() {
        finished = true;
        reader.reset();
        builder.reset();
        decoder.reset();
        std::vector<char>().swap(raw);
        std::vector<char>().swap(text);
    }

    // One chunk through decoding, cutting and cleaning; parse_slice() parses it.
    void pump() {
        if (!builder) builder = std::make_unique<Builder>(&tag);
        if (raw.size() < 2 * chunk_size) raw.resize(2 * chunk_size);
        std::size_t n = read_into(raw.data(), chunk_size);
        if (!started) {
            started = true;
            // The encoding is chosen from two bytes: a first read of one byte waits for more.
            while (n == 1) {
                std::size_t more = read_into(raw.data() + n, chunk_size);
                if (more == 0) break;
                n += more;
            }
            decoder.emplace(detect_encoding(std::string_view(raw.data(), n)));
        }
        bool at_end = n == 0;
        std::size_t need = carried + TextDecoder::max_output(n) + TextDecoder::MAX_FINISH;
        if (text.size() < need) text.resize(need);
        std::size_t len = carried + decoder->decode(raw.data(), n, text.data() + carried);
        if (at_end) len += decoder->finish(text.data() + len);

        // Except at the end, the text is cut after its last ">", so that no tag and no
        // reference is split between two pieces cleaned apart; what follows waits for the
        // next chunk. Cutting elsewhere is as safe where the two pieces clean to what the
        // whole would: just before the last "<" (a tag prefix and a reference never hold
        // one), and, when no "<" follows the last ">", just before a last "&" that no ";"
        // follows (a reference that may be unfinished, of any length: "&#0000001;" is one),
        // or else at the end. Text without markup (a long narration, or bytes that are no
        // XML at all) then goes on to the parser at once instead of piling up, and only an
        // unfinished tag or reference is carried. A "&" must not be a cut while a "<" comes
        // before it: in "<UDF&#4;:NAME" the reference goes first and the prefix is rewritten
        // after.
        //
        // Only the new text is searched: the carried text was itself cut just before such a
        // "<" or "&" and holds no ">", so it is all carried again unless the new text ends
        // what it began. Searching the carried text anew with every chunk took time growing
        // with the square of a long unfinished tag read in small chunks.
        std::size_t cut = len;
        if (!at_end) {
            std::string_view fresh(text.data() + carried, len - carried);
            std::size_t gt = fresh.rfind('>');
            std::size_t from = gt == std::string_view::npos ? carried : carried + gt + 1;
            std::string_view tail(text.data() + from, len - from);
            const bool carried_open = gt == std::string_view::npos && carried > 0;
            std::size_t lt = tail.rfind('<');
            if (lt != std::string_view::npos) {
                cut = from + lt;
            } else if (carried_open && text[0] == '<') {
                cut = 0;
            } else {
                std::size_t mark = tail.find_last_of("&;");
                if (mark != std::string_view::npos && tail[mark] == '&') {
                    cut = from + mark;
                } else if (mark == std::string_view::npos && carried_open && text[0] == '&') {
                    cut = 0;
                }
            }
            // A piece that would end in a CR keeps it for the next one: outside the root
            // element, expat counts a CR at the end of what it was given as a line and the LF
            // that begins the next piece as another, so the line of a failure would depend on
            // where the reads broke.
            if (cut == len && cut > 0 && text[cut - 1] == '\r') --cut;
        }
        cleaned = tally::clean_in_place(text.data(), cut);
        fed = 0;
        carry_at = cut;
        carried = len - cut;
        last_piece = at_end;
        pending_parse = true;
    }

    // The next slice of the cleaned text into the parser. The elements a slice completes are
    // handed out before the next slice is parsed, so that each is built, read by the
    // consumer and reused while it is still in the processor's cache. Building a whole
    // chunk's elements first (a few MB of them) and reading them after missed the cache:
    // in a profile of a 1 GB answer, building and reading the elements took about 40% less
    // time in slices, 7% of the whole stream.
    void parse_slice() {
        std::size_t n = std::min(cleaned - fed, PARSE_SLICE);
        bool final = last_piece && fed + n == cleaned;
        bool ok = builder->feed(text.data() + fed, n, final);
        fed += n;
        if (!ok) {
            failed = true;
            failure = builder->message();
            return;
        }
        if (fed < cleaned) return;
        // The chunk is parsed: what it carries moves to the front for the next one.
        pending_parse = false;
        if (carried > 0 && carry_at > 0) std::memmove(text.data(), text.data() + carry_at, carried);
        fed = cleaned = carry_at = 0;
        if (carried > MAX_ITEM) {
            // A tag that never ends, after the elements that ended before it.
            failed = true;
            failure = long_item_message(builder->line());
            return;
        }
        if (last_piece) finished_reading = true;
    }
};

ElementStream::ElementStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ElementStream::ElementStream(ElementStream&&) noexcept = default;
ElementStream& ElementStream::operator=(ElementStream&&) noexcept = default;
ElementStream::~ElementStream() = default;

const Element* ElementStream::next() {
    if (!state_) return nullptr;
    State& s = *state_;
    if (s.builder) {
        s.builder->reuse(s.current);
    } else {
        s.current.clear();
    }
    if (s.finished) return nullptr;
    try {
        for (;;) {
            if (s.builder && !s.builder->ready().empty()) {
                Builder::Ready item = std::move(s.builder->ready().front());
                s.builder->ready().pop_front();
                if (item.error) throw TallyError("Tally error: " + tally::error_text(item.element.text));
                s.current = std::move(item.element);
                return &s.current;
            }
            if (s.failed) throw TallyError(s.object_type + ": Tally sent XML that cannot be parsed (" + s.failure + ")");
            if (s.finished_reading) {
                s.close();
                return nullptr;
            }
            if (s.pending_parse) {
                s.parse_slice();
            } else {
                s.pump();
            }
        }
    } catch (...) {
        s.close();
        throw;
    }
}

}  // namespace orvane

namespace orvane::tally {

ElementStream iter_elements(std::unique_ptr<Reader> reader, std::string tag, std::string object_type,
                            std::size_t chunk_size) {
    return ElementStream(
        std::make_unique<ElementStream::State>(std::move(reader), std::move(tag), std::move(object_type), chunk_size));
}


}  // namespace orvane::tally
