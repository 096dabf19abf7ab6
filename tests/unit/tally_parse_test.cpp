// Parsing Tally answers: whole (parse) and streamed (iter_elements) over scripted readers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>

#include "orvane/tally/xml_stream.h"
#include "support/text_util.h"

namespace orvane {
namespace {

using testing::dump;
using testing::to_utf16le;

// An answer in Tally's own form: UTF-16LE without a mark, a declaration that names
// UTF-16, CRLF indentation, a surrogate pair, "&#4;" and a raw U+0004 before reserved
// names, "&#13;&#10;" in a narration, an add-on field under an undeclared prefix.
const std::string ANSWER_TEXT =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
    "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n"
    " <BODY>\r\n  <DATA>\r\n   <COLLECTION>\r\n"
    "    <VOUCHER REMOTEID=\"g-1\" VCHTYPE=\"Sales\">\r\n"
    "     <DATE TYPE=\"Date\">20240401</DATE>\r\n"
    "     <NARRATION>first line&#13;&#10;second 😀 ₹ &amp; &lt;ok&gt;</NARRATION>\r\n"
    "     <PARTYLEDGERNAME>&#4; Cash</PARTYLEDGERNAME>\r\n"
    "     <UDF:NAME>x</UDF:NAME>\r\n"
    "     <ALLLEDGERENTRIES.LIST>\r\n      <LEDGERNAME>&#4;Primary</LEDGERNAME>\r\n"
    "      <AMOUNT>-1180.00</AMOUNT>\r\n     </ALLLEDGERENTRIES.LIST>\r\n"
    "    </VOUCHER>\r\n"
    "    <LEDGER NAME=\"not wanted\"><PARENT>x</PARENT></LEDGER>\r\n"
    "    <VOUCHER REMOTEID=\"g-2\"><PARENT>\x04Primary</PARENT><EMPTY></EMPTY><SELF/>"
    "<UDF:SALESMAN.LIST TYPE=\"String\"><UDF:SALESMAN>Ravi</UDF:SALESMAN></UDF:SALESMAN.LIST></VOUCHER>\r\n"
    "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";

// Returns the scripted pieces in order (each cut further to the size asked for), then
// empty reads; counts its reads and notes when it is destroyed.
class PieceReader : public Reader {
public:
    PieceReader(std::vector<std::string> pieces, bool* closed = nullptr, int* reads = nullptr)
        : pieces_(std::move(pieces)), closed_(closed), reads_(reads) {}
    ~PieceReader() override {
        if (closed_) *closed_ = true;
    }
    std::size_t read(char* buffer, std::size_t size) override {
        if (reads_) ++*reads_;
        while (index_ < pieces_.size() && offset_ == pieces_[index_].size()) ++index_, offset_ = 0;
        if (index_ == pieces_.size()) return 0;
        std::size_t n = std::min(size, pieces_[index_].size() - offset_);
        std::memcpy(buffer, pieces_[index_].data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::vector<std::string> pieces_;
    std::size_t index_ = 0, offset_ = 0;
    bool* closed_;
    int* reads_;
};

std::string repeat(std::string_view s, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += s;
    return out;
}

std::vector<std::string> delivered(ElementStream stream) {
    std::vector<std::string> out;
    while (const Element* e = stream.next()) out.push_back(dump(*e));
    return out;
}

std::vector<std::string> stream_pieces(std::vector<std::string> pieces, std::string tag = "VOUCHER",
                                       std::size_t chunk = tally::READ_SIZE) {
    return delivered(tally::iter_elements(std::make_unique<PieceReader>(std::move(pieces)), tag, "Voucher", chunk));
}

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const TallyError& e) {
        return e.what();
    } catch (const XmlError& e) {
        return std::string("XmlError: ") + e.what();
    }
    return "no failure";
}

TEST(Parse, ReadsAWholeAnswerInTallysForm) {
    Element root = tally::parse(to_utf16le(ANSWER_TEXT));
    EXPECT_EQ(root.tag, "ENVELOPE");
    auto vouchers = root.descendants_tagged("VOUCHER");
    ASSERT_EQ(vouchers.size(), 2u);
    const Element& v = *vouchers[0];
    EXPECT_EQ(v.attribute("REMOTEID"), "g-1");
    EXPECT_EQ(v.text_at("NARRATION"), "first line\r\nsecond 😀 ₹ & <ok>");
    EXPECT_EQ(v.text_at("PARTYLEDGERNAME"), " Cash");
    EXPECT_EQ(v.text_at("UDF_NAME"), "x");
    EXPECT_EQ(v.text_at("ALLLEDGERENTRIES.LIST/LEDGERNAME"), "Primary");
    EXPECT_EQ(v.text_at("ALLLEDGERENTRIES.LIST/AMOUNT"), "-1180.00");
    EXPECT_EQ(vouchers[1]->text_at("PARENT"), "Primary");
    EXPECT_EQ(vouchers[1]->text_at("UDF_SALESMAN.LIST/UDF_SALESMAN"), "Ravi");
    // Text is what comes before the first child; empty elements have none.
    EXPECT_EQ(dump(*vouchers[1]),
              "VOUCHER[REMOTEID=\"g-2\"]{PARENT\"Primary\"EMPTYSELFUDF_SALESMAN.LIST[TYPE=\"String\"]"
              "{UDF_SALESMAN\"Ravi\"}}");
    EXPECT_EQ(v.find("ALLLEDGERENTRIES.LIST")->text, "\n      ");
}

TEST(Parse, ReadsEveryEncodingAndFailsOnBadXml) {
    const std::string doc = "<A>₹😀</A>";
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"utf-8", doc},
        {"utf-8 with mark", "\xef\xbb\xbf" + doc},
        {"utf-16le", to_utf16le(doc)},
        {"utf-16 little with mark", to_utf16le(doc, true)},
        {"utf-16 big with mark", testing::to_utf16be(doc, true)},
    };
    for (const Case& c : cases) EXPECT_EQ(dump(tally::parse(c.bytes)), "A\"₹😀\"") << c.name;

    EXPECT_EQ(failure_of([] { tally::parse(""); }), "XmlError: no element found: line 1, column 0");
    EXPECT_EQ(failure_of([] { tally::parse(to_utf16le("<A><B>")); }), "XmlError: no element found: line 1, column 6");
    EXPECT_EQ(failure_of([] { tally::parse("<A></B>"); }), "XmlError: mismatched tag: line 1, column 5");
    EXPECT_EQ(failure_of([] { tally::parse(repeat("<A>", 10001)); }), "XmlError: elements nested more than 10000 deep: line 1");
    Element deep = tally::parse(repeat("<A>", 9999) + "<B/>" + repeat("</A>", 9999));
    EXPECT_NE(deep.find(repeat("A/", 9998) + "B"), nullptr) << "10000 deep is fine";
    // Bad bytes become U+FFFD and the answer still reads.
    EXPECT_EQ(dump(tally::parse("<A>caf\xe9</A>")), "A\"caf\xef\xbf\xbd\"");
}

TEST(Parse, AWholeAnswerRefusesASingleItemOfMoreThan16MB) {
    // An attribute or a text arrives whole in a whole answer; what the stream refuses beyond
    // 16 MB a whole answer refuses too, and 16 MB itself passes.
    const std::string limit((std::size_t{16} << 20), 'v');
    const std::string over = limit + "v";
    struct Case {
        const char* name;
        std::string answer;
        std::string failure;
    } cases[] = {
        {"an attribute of 16 MB", "<R><C NAME=\"" + limit + "\"/></R>", "no failure"},
        {"a text of 16 MB", "<R><C>" + limit + "</C></R>", "no failure"},
        {"an attribute beyond", "<R>\n<C NAME=\"" + over + "\"/></R>",
         "XmlError: a single item of more than 16 MB: line 2"},
        {"a text beyond", "<R><C>" + over + "</C></R>", "XmlError: a single item of more than 16 MB: line 1"},
        {"a text beyond, in references", "<R><C>" + limit + "&amp;</C></R>",
         "XmlError: a single item of more than 16 MB: line 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_of([&] { tally::parse(c.answer); }), c.failure) << c.name;
}

TEST(IterElements, DeliversTheSameElementsWhereverTheAnswerIsSplit) {
    struct Case {
        const char* name;
        std::string answer;
    } cases[] = {
        {"Tally's form", to_utf16le(ANSWER_TEXT)},
        // Removed references and control characters inside tag names: the reference goes
        // first, and the prefix it stood in is rewritten after, whatever the cut.
        {"references inside tag names",
         to_utf16le("<R><VOUCHER><UDF&#4;:TAG>y</UDF&#4;:TAG><A&#4;B:C\x04" "D E=\"&#4;1\">z&#4;</A&#4;B:C\x04" "D>"
                    "<U:&#4;V>w</U:&#4;V></VOUCHER><VOUCHER><X>&amp;&#4;&#13;&lt;&#31;</X></VOUCHER></R>")},
        // References of any length to characters XML forbids go whole, however they are cut.
        {"references to forbidden characters in every form",
         to_utf16le("<R><VOUCHER><N>a&#x1;b&#01;c&#0000000000004;d&#x000000001F;e&#xFFFE;f&#65;&amp;</N></VOUCHER>"
                    "<VOUCHER><N A=\"&#x0;1\">&#x20;&#99999999999999999999;</N></VOUCHER></R>")},
    };
    for (const Case& c : cases) {
        const std::string& answer = c.answer;
        Element root = tally::parse(answer);
        std::vector<std::string> expected;
        for (const Element* v : root.descendants_tagged("VOUCHER")) expected.push_back(dump(*v));
        ASSERT_EQ(expected.size(), 2u) << c.name;

        EXPECT_EQ(stream_pieces({answer}), expected) << c.name << ", unsplit";
        // Two pieces cut at every byte: inside code units, inside "&#4;", inside UDF:NAME, and
        // a first read of the single byte "<".
        for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
            std::vector<std::string> got;
            std::string failure = failure_of([&] { got = stream_pieces({answer.substr(0, cut), answer.substr(cut)}); });
            ASSERT_EQ(failure, "no failure") << c.name << ", cut at " << cut;
            ASSERT_EQ(got, expected) << c.name << ", cut at " << cut;
        }
        std::vector<std::string> bytes;
        for (char b : answer) bytes.emplace_back(1, b);
        EXPECT_EQ(stream_pieces(bytes), expected) << c.name << ", pieces of one byte";
        EXPECT_EQ(stream_pieces({answer}, "VOUCHER", 1), expected) << c.name << ", chunks of one byte";
        EXPECT_EQ(stream_pieces({answer}, "VOUCHER", 3), expected) << c.name << ", chunks of three bytes";
    }
    EXPECT_EQ(stream_pieces({cases[1].answer}),
              (std::vector<std::string>{"VOUCHER{UDF_TAG\"y\"AB_CD[E=\"1\"]\"z\"U_V\"w\"}", "VOUCHER{X\"&\r<\"}"}));
    EXPECT_EQ(stream_pieces({cases[2].answer}),
              (std::vector<std::string>{"VOUCHER{N\"abcdefA&\"}", "VOUCHER{N[A=\"1\"]\" \"}"}));
}

TEST(IterElements, BuildsEachElementAfreshWhateverCameBefore) {
    // Elements of changing shapes one after the other: fewer or more children, attributes
    // and levels, text present and absent. Read in small chunks, each is built while the
    // ones before it have been handed over.
    const std::string shapes[] = {
        "<V A=\"1\" B=\"2\" C=\"3\">t<X><Y>deep text here, longer than a short string</Y><Z/></X><W>w</W></V>",
        "<V><X/></V>",
        "<V A=\"only\"><P>p</P><P>q</P><P>r</P><P><Q A=\"x\">s</Q></P></V>",
        "<V/>",
        "<V>text only</V>",
        "<V B=\"b\"><X><Y>y</Y></X><V>inner</V><X>x</X></V>",
        "<V A=\"1\" B=\"2\" C=\"3\">t<X><Y>deep text here, longer than a short string</Y><Z/></X><W>w</W></V>",
        "<V><LONGER.TAG.NAME.THAN.SHORT>1</LONGER.TAG.NAME.THAN.SHORT><UDF:N>n</UDF:N></V>",
    };
    std::string answer = "<R>";
    for (int round = 0; round < 3; ++round) {
        for (const std::string& shape : shapes) answer += shape + "\r\n";
    }
    answer += "</R>";
    Element root = tally::parse(answer);
    std::vector<std::string> expected;
    for (const Element* v : root.descendants_tagged("V")) expected.push_back(dump(*v));
    // descendants_tagged lists an outer element before the inner one; streams deliver in
    // the order of end tags, and the inner element is cleared to its tag by then.
    std::vector<std::string> streamed_order;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].rfind("V[B=\"b\"]", 0) == 0) {
            streamed_order.push_back(expected[i + 1]);
            streamed_order.push_back("V[B=\"b\"]{X{Y\"y\"}VX\"x\"}");
            ++i;
        } else {
            streamed_order.push_back(expected[i]);
        }
    }
    for (std::size_t chunk : {std::size_t{1}, std::size_t{16}, std::size_t{64}, std::size_t{1000}, tally::READ_SIZE}) {
        EXPECT_EQ(stream_pieces({answer}, "V", chunk), streamed_order) << "chunk " << chunk;
    }
}

TEST(IterElements, DeliversWantedElementsAtAnyDepthAndClearsThemOnNext) {
    const std::string answer =
        "<R><A N=\"1\"><B>x</B><A N=\"2\"><C>y</C></A><D/></A><X><A N=\"3\"/></X><A N=\"4\">t<B/>u</A></R>";
    // The inner A ends first; by the time the outer one is delivered the inner one has
    // been cleared down to its tag.
    EXPECT_EQ(stream_pieces({answer}, "A"),
              (std::vector<std::string>{"A[N=\"2\"]{C\"y\"}", "A[N=\"1\"]{B\"x\"AD}", "A[N=\"3\"]", "A[N=\"4\"]\"t\"{B}"}));

    auto stream = tally::iter_elements(std::make_unique<PieceReader>(std::vector<std::string>{answer}), "A", "X");
    const Element* first = stream.next();
    ASSERT_NE(first, nullptr);
    Element copy = *first;
    EXPECT_EQ(copy.children.size(), 1u);
    const Element* second = stream.next();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(dump(*second), "A[N=\"1\"]{B\"x\"AD}");
}

TEST(IterElements, FailsOnEmptyCutAndBadAnswersAfterWhatCameBefore) {
    struct Case {
        const char* name;
        std::string answer;
        std::size_t delivered;
        std::string failure;
    } cases[] = {
        {"empty", "", 0, "Voucher: Tally sent XML that cannot be parsed (no element found: line 1, column 0)"},
        {"utf-16 empty", to_utf16le(""), 0,
         "Voucher: Tally sent XML that cannot be parsed (no element found: line 1, column 0)"},
        {"cut short", to_utf16le("<R><VOUCHER>1</VOUCHER><VOUCHER>2</VOU"), 1,
         "Voucher: Tally sent XML that cannot be parsed (unclosed token: line 1, column 33)"},
        {"mismatched", "<R><VOUCHER>1</VOUCHER><VOUCHER>2</VOUCHER></X><VOUCHER>3</VOUCHER>", 2,
         "Voucher: Tally sent XML that cannot be parsed (mismatched tag: line 1, column 45)"},
        {"junk after the root", "<R><VOUCHER>1</VOUCHER></R><R/>", 1,
         "Voucher: Tally sent XML that cannot be parsed (junk after document element: line 1, column 27)"},
        {"line error after a voucher", "<R><VOUCHER>1</VOUCHER><LINEERROR>\r\n  Could not find Report 'X'  </LINEERROR></R>",
         1, "Tally error: Could not find Report 'X'"},
        {"empty line error", "<ENVELOPE><LINEERROR></LINEERROR></ENVELOPE>", 0, "Tally error: "},
        {"line error inside a voucher", "<R><VOUCHER><LINEERROR>bad</LINEERROR></VOUCHER></R>", 0, "Tally error: bad"},
        {"line error of 300 characters", "<LINEERROR> " + std::string(200, 'e') + std::string(100, 'f') + "</LINEERROR>",
         0, "Tally error: " + std::string(200, 'e')},
        // The element that would open beyond 10000 is empty: expat still reports its end.
        {"nested too deep", "<R><VOUCHER>1</VOUCHER>" + repeat("<A>", 9999) + "<B/>" + repeat("</A>", 9999) + "</R>", 1,
         "Voucher: Tally sent XML that cannot be parsed (elements nested more than 10000 deep: line 1)"},
        {"line error cut by characters, not bytes", "<LINEERROR>" + std::string(300, 'x').replace(0, 1, "₹") + "</LINEERROR>",
         0, "Tally error: ₹" + std::string(199, 'x')},
    };
    for (const Case& c : cases) {
        for (std::size_t chunk : {tally::READ_SIZE, std::size_t{5}}) {
            auto stream = tally::iter_elements(std::make_unique<PieceReader>(std::vector<std::string>{c.answer}), "VOUCHER",
                                        "Voucher", chunk);
            std::size_t got = 0;
            std::string failure = failure_of([&] {
                while (stream.next()) ++got;
            });
            EXPECT_EQ(got, c.delivered) << c.name << ", chunk " << chunk;
            EXPECT_EQ(failure, c.failure) << c.name << ", chunk " << chunk;
            EXPECT_EQ(stream.next(), nullptr) << c.name << ": ended after the failure";
        }
    }
}

// What follows the root element fails, or not, the same wherever the answer breaks into
// pieces: expat took a CR at the end of a piece and the LF after it as two lines, and a name
// at the end of a piece as junk where the whole text gave "invalid token" after it.
TEST(IterElements, WhatFollowsTheRootFailsTheSameWhereverTheAnswerBreaks) {
    const std::string junk = "Voucher: Tally sent XML that cannot be parsed (junk after document element: ";
    struct Case {
        const char* name;
        std::string answer;
        std::string failure;
    } cases[] = {
        {"an element on the next line", "<R><VOUCHER>1</VOUCHER></R>\r\n  <R/>", junk + "line 2, column 2)"},
        {"a name", "<R><VOUCHER>1</VOUCHER></R>\rQQQ$", junk + "line 2, column 0)"},
        {"white space only", "<R><VOUCHER>1</VOUCHER></R>\r\n \t\r\n\n", "no failure"},
        {"an end tag over two lines", "<R>\r\n<VOUCHER>\xE2\x82\xB9</VOUCHER>\xE2\x82\xB9</R\r\n >x",
         junk + "line 3, column 2)"},
        {"a comment", "<R><VOUCHER>1</VOUCHER></R><!-- c -->", junk + "line 1, column 27)"},
    };
    for (const Case& c : cases) {
        for (std::size_t split = 0; split <= c.answer.size(); ++split) {
            for (std::size_t chunk : {tally::READ_SIZE, std::size_t{1}, std::size_t{28}}) {
                std::vector<std::string> pieces = {c.answer.substr(0, split), c.answer.substr(split)};
                auto stream = tally::iter_elements(std::make_unique<PieceReader>(pieces), "VOUCHER", "Voucher", chunk);
                std::size_t delivered = 0;
                EXPECT_EQ(failure_of([&] {
                              while (stream.next()) ++delivered;
                          }),
                          c.failure)
                    << c.name << ", split at " << split << ", chunk " << chunk;
                EXPECT_EQ(delivered, 1u) << c.name;
            }
        }
        EXPECT_EQ(failure_of([&] { tally::parse(c.answer); }),
                  c.failure == "no failure" ? c.failure : "XmlError: " + c.failure.substr(junk.find('(') + 1, c.failure.size() - junk.find('(') - 2))
            << c.name << ", parsed whole";
    }
}

TEST(IterElements, ReadsNothingUntilAskedAndClosesTheReaderInEveryEnding) {
    const std::string answer = "<R><VOUCHER>1</VOUCHER><VOUCHER>2</VOUCHER></R>";
    {
        bool closed = false;
        int reads = 0;
        {
            auto stream = tally::iter_elements(std::make_unique<PieceReader>(std::vector<std::string>{answer}, &closed, &reads),
                                        "VOUCHER", "Voucher");
            EXPECT_EQ(reads, 0);
        }
        EXPECT_TRUE(closed) << "never read";
        EXPECT_EQ(reads, 0);
    }
    {
        bool closed = false;
        auto stream = tally::iter_elements(std::make_unique<PieceReader>(std::vector<std::string>{answer}, &closed), "VOUCHER",
                                    "Voucher");
        ASSERT_NE(stream.next(), nullptr);
        ASSERT_NE(stream.next(), nullptr);
        EXPECT_EQ(stream.next(), nullptr);
        EXPECT_TRUE(closed) << "at the end, before the stream is destroyed";
    }
    {
        bool closed = false;
        {
            auto stream = tally::iter_elements(
                std::make_unique<PieceReader>(std::vector<std::string>{answer.substr(0, 20), answer.substr(20)}, &closed),
                "VOUCHER", "Voucher", 20);
            ASSERT_NE(stream.next(), nullptr);
            EXPECT_FALSE(closed);
        }
        EXPECT_TRUE(closed) << "dropped after the first element";
    }
    {
        // A reader's own failure passes through unchanged and closes it.
        class Failing : public Reader {
        public:
            explicit Failing(bool* closed) : closed_(closed) {}
            ~Failing() override { *closed_ = true; }
            std::size_t read(char* buffer, std::size_t) override {
                if (calls_++ == 0) {
                    std::memcpy(buffer, "<R><VOUCHER/>", 13);
                    return 13;
                }
                throw TallyError("Tally stopped sending: connection reset: by peer");
            }

        private:
            bool* closed_;
            int calls_ = 0;
        };
        bool closed = false;
        auto stream = tally::iter_elements(std::make_unique<Failing>(&closed), "VOUCHER", "Voucher");
        EXPECT_NE(stream.next(), nullptr);
        EXPECT_EQ(failure_of([&] { stream.next(); }), "Tally stopped sending: connection reset: by peer");
        EXPECT_TRUE(closed);
    }
}

TEST(IterElements, WhateverTheBytesEitherDeliversOrFailsWithItsMessage) {
    // The fixture answer damaged at random: bytes changed, dropped, doubled, markup
    // characters and control bytes put in, the end cut off. Every run must end in
    // elements and then the end of the answer, or in one of the stream's messages.
    const std::string answer = to_utf16le(ANSWER_TEXT);
    std::mt19937 random(7);
    const char inserts[] = {'<', '>', '&', '#', ';', ':', '/', '\0', '\x04', '\xff', '\xd8', '\xdc', '"'};
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = answer;
        int damage = 1 + static_cast<int>(random() % 6);
        for (int k = 0; k < damage && !bytes.empty(); ++k) {
            std::size_t at = random() % bytes.size();
            switch (random() % 5) {
                case 0: bytes[at] = static_cast<char>(random()); break;
                case 1: bytes.erase(at, 1 + random() % 8); break;
                case 2: bytes.insert(at, bytes.substr(at, random() % 64)); break;
                case 3: bytes.insert(at, 1, inserts[random() % sizeof inserts]); break;
                case 4: bytes.resize(at); break;
            }
        }
        std::size_t chunk = 1 + random() % 300;
        auto stream = tally::iter_elements(std::make_unique<PieceReader>(std::vector<std::string>{bytes}), "VOUCHER", "Voucher",
                                    chunk);
        std::string failure = failure_of([&] {
            while (const Element* e = stream.next()) ASSERT_EQ(e->tag, "VOUCHER");
        });
        bool allowed = failure == "no failure" || failure.rfind("Tally error: ", 0) == 0 ||
                       failure.rfind("Voucher: Tally sent XML that cannot be parsed (", 0) == 0;
        ASSERT_TRUE(allowed) << "round " << round << ": " << failure;
        std::string whole = failure_of([&] { tally::parse(bytes); });
        ASSERT_TRUE(whole == "no failure" || whole.rfind("XmlError: ", 0) == 0) << "round " << round << ": " << whole;
    }
}

TEST(IterElements, TextWithoutMarkupIsParsedAsItComesNotPiledUp) {
    // 256 MiB of bytes that are no XML or never end their item, produced as they are read:
    // the stream gives up after 16 MB of them instead of piling them up, whether they would
    // pile up in the parser or in the text carried from one chunk to the next.
    class Endless : public Reader {
    public:
        Endless(std::string head, int* reads) : head_(std::move(head)), reads_(reads) {}
        std::size_t read(char* buffer, std::size_t size) override {
            if (served_ >= (std::size_t{256} << 20)) return 0;
            ++*reads_;
            std::memset(buffer, 'x', size);
            if (served_ == 0) std::memcpy(buffer, head_.data(), std::min(size, head_.size()));
            served_ += size;
            return size;
        }

    private:
        std::string head_;
        int* reads_;
        std::size_t served_ = 0;
    };
    struct Case {
        const char* name;
        std::string head;
        std::string failure;
    } cases[] = {
        {"no markup at all", "", "a single item of more than 16 MB: line 1"},
        {"a tag that never ends", "<R><VOUCHER/><", "a single item of more than 16 MB: line 1"},
        {"an attribute that never ends", "<R><VOUCHER/><V A=\"", "a single item of more than 16 MB: line 1"},
        {"a reference that never ends", "<R><VOUCHER/>&", "a single item of more than 16 MB: line 1"},
        {"a wanted element's text that never ends", "<R><VOUCHER/><VOUCHER><NARRATION>",
         "a single item of more than 16 MB: line 1"},
    };
    for (const Case& c : cases) {
        int reads = 0;
        auto stream = tally::iter_elements(std::make_unique<Endless>(c.head, &reads), "VOUCHER", "Voucher");
        std::size_t got = 0;
        EXPECT_EQ(failure_of([&] {
                      while (stream.next()) ++got;
                  }),
                  "Voucher: Tally sent XML that cannot be parsed (" + c.failure + ")")
            << c.name;
        EXPECT_LE(reads, 18) << c.name;
        EXPECT_EQ(got, c.head.empty() ? 0u : 1u) << c.name << ": the element before it is delivered";
    }

    // A long text inside an element goes through in pieces too, and arrives whole.
    std::string text(3 << 20, 't');
    std::vector<std::string> pieces = {"<R><VOUCHER><NARRATION>"};
    for (std::size_t at = 0; at < text.size(); at += 100000) pieces.push_back(text.substr(at, 100000));
    pieces.push_back("</NARRATION></VOUCHER></R>");
    auto long_text = tally::iter_elements(std::make_unique<PieceReader>(pieces), "VOUCHER", "Voucher", 65536);
    const Element* v = long_text.next();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->text_at("NARRATION") == text);
    EXPECT_EQ(long_text.next(), nullptr);
}

}  // namespace
}  // namespace orvane
