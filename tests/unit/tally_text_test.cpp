// The text steps of the Tally client: choosing the encoding, decoding, cleaning.
#include <gtest/gtest.h>

#include <random>

// g++ 12 sees a maybe-uninitialized std::function inside its own <regex> when optimising
// with the sanitizers on; it is libstdc++'s code, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

#include "orvane/tally/clean.h"
#include "orvane/text/decoder.h"
#include "support/text_util.h"

namespace orvane {
namespace {

using testing::to_utf16be;
using testing::to_utf16le;

// Whether XML forbids the character: every code point outside XML 1.0's Char production.
bool forbidden(unsigned long long cp) {
    return (cp < 0x20 && cp != 0x9 && cp != 0xA && cp != 0xD) || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
           cp == 0xFFFF || cp > 0x10FFFF;
}

// What cleaning must do, written as regular expressions: references to characters XML
// forbids go in every form (decimal or hexadecimal, with any leading zeros), and so do those
// characters raw; then prefixed tag names are rewritten. std::regex reads \w as ASCII only,
// so cases with other scripts carry their expected text.
std::string clean_by_regex(const std::string& text) {
    static const std::regex prefixed_tag("(</?)([A-Za-z_][\\w.-]*):(?=[A-Za-z_])");
    // Step 1 over the text as it was: a reference and a raw character are found in one pass,
    // so removing one never makes another ("&#&#4;4;" leaves "&#4;").
    static const std::regex either("&#(?:([0-9]+)|x([0-9A-Fa-f]+));|[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f]|\xef\xbf[\xbe\xbf]");
    std::string step1;
    auto at = text.cbegin();
    for (std::sregex_iterator m(text.begin(), text.end(), either), end; m != end; ++m) {
        step1.append(at, (*m)[0].first);
        at = (*m)[0].second;
        bool drop = true;
        if ((*m)[1].matched || (*m)[2].matched) {
            std::string digits = (*m)[1].matched ? (*m)[1].str() : (*m)[2].str();
            int base = (*m)[1].matched ? 10 : 16;
            unsigned long long cp = 0;
            for (char c : digits) {
                cp = cp * static_cast<unsigned>(base) + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16));
                if (cp > 0x10FFFF) cp = 0x110000;  // far beyond: one value stands for all
            }
            drop = forbidden(cp);
        }
        if (!drop) step1.append((*m)[0].first, (*m)[0].second);
    }
    step1.append(at, text.cend());
    return std::regex_replace(step1, prefixed_tag, "$1$2_");
}

std::string show(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

TEST(Clean, AgreesWithTheRegularExpressionsOnATableOfCases) {
    using namespace std::string_literals;
    const std::string cases[] = {
        "",
        "plain text, nothing to do",
        "<NAME>&#4;Primary</NAME>",
        "&#4; Primary",
        "\x04Primary",
        "&#0;&#1;&#8;&#9;&#10;&#11;&#12;&#13;&#14;&#19;&#20;&#29;&#31;&#32;&#39;",
        // Every form of a reference to a forbidden character goes; "&#X4;" is no reference.
        "&#x4;&#X4;&#04;&#004;&#0004;&#031;&#x1;&#x01;&#01;&#x1F;&#x1f;&#x9;&#x0A;&#0013;&#x20;&#032;",
        "&#xD800;&#xdfff;&#55296;&#xFFFE;&#xFFFF;&#65535;&#xFFFD;&#x10FFFF;&#x110000;&#1114112;",
        "&#99999999999999999999999;&#x00000000000000000001;&#x;&#xg;&#x-1;",
        "raw \xef\xbf\xbe and \xef\xbf\xbf go, \xef\xbf\xbd stays",
        "&#4&#;&#;&#a;&#-1;&#100;&#1000;",
        "&#&#4;4;",  // no second look at the output
        "tab\tlf\ncr\r &#9;&#10;&#13;",
        "\x01\x02\x03\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x1a\x1f\x20"s,
        "nul\0inside"s,
        "<UDF:NAME>x</UDF:NAME>",
        "<UDF:SALESMAN.LIST DESC=\"`Salesman`\" ISLIST=\"YES\"><UDF:SALESMAN>Ravi</UDF:SALESMAN></UDF:SALESMAN.LIST>",
        "<a:b:c>only the first colon</a:b:c>",
        "<_x:y/><x.y-z_1:n/><A9:B/>",
        "<1a:b/><-a:b/><.a:b/><a:1/><a:-b/><a:/><a::b/>",
        "<//a:b/></ a:b>< a:b>",
        "<<a:b><</a:b>",
        "<a<b:c>",
        "<UDF\x04:NAME>y</UDF&#4;:NAME>",
        "<&#4;UDF:NAME/>",
        "<UDF:&#4;NAME/>",
        "<UDF:\x04NAME/>",
        "<A ATTR:X=\"1\" XMLNS:UDF=\"u\">a:b c:d</A>",
        "text a:b <b>c:d</b> e<f",
        "<UDF:",
        "<UDF:N",
        "&#",
        "&#1",
        "&#1;",
        "&#3",
        "<",
        "</",
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(show(tally::clean(text)), show(clean_by_regex(text))) << "input: " << show(text);
    }
}

TEST(Clean, ReadsPrefixesWithLettersAndDigitsOfAnyScript) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"<UDFé:NAME>", "<UDFé_NAME>"},                 // Latin letter after the start
        {"<Uरु:NAME/>", "<Uरु:NAME/>"},                    // a combining vowel sign is no letter
        {"<Uर:NAME/>", "<Uर_NAME/>"},                    // Devanagari letter
        {"<U٣:NAME/>", "<U٣_NAME/>"},                    // Arabic-Indic digit
        {"<éUDF:NAME/>", "<éUDF:NAME/>"},               // the prefix must start with ASCII
        {"<UDF:éNAME/>", "<UDF:éNAME/>"},               // and so must the name after it
        {"<U€:NAME/>", "<U€:NAME/>"},                    // a symbol ends the prefix
        {"<U\xff:NAME/>", "<U\xff:NAME/>"},             // so does a malformed byte
        {"<U\xe0\x81\x81:NAME/>", "<U\xe0\x81\x81:NAME/>"},  // and an overlong "A"
        {"<U\xef\xbf\xbd:N/>", "<U\xef\xbf\xbd:N/>"},  // and U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(tally::clean(c.text), c.expected) << "input: " << c.text;
}

TEST(Clean, AgreesWithTheRegularExpressionsOnGeneratedText) {
    // Text made of the pieces that matter, in random order: every disagreement is printed
    // with its input.
    const std::string pieces[] = {"&#", "&", "#", "0", "1", "2", "3", "4", "9", "x", "D", "f", ";", "<", "/", ":",
                                  ">", "UDF", "a", "_", ".", "-", " ", "\x04", "\x1f", "\t", "\n", std::string(1, '\0'),
                                  "\xef\xbf\xbf", "\xef\xbf\xbd"};
    std::mt19937 random(20240401);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), length(0, 24);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (std::size_t k = length(random); k > 0; --k) text += pieces[pick(random)];
        ASSERT_EQ(show(tally::clean(text)), show(clean_by_regex(text))) << "input: " << show(text);
    }
}

TEST(DetectEncoding, ChoosesFromTheFirstTwoBytes) {
    using namespace std::string_literals;
    struct Case {
        std::string head;
        Encoding expected;
    } cases[] = {
        {"\xff\xfe<\0"s, Encoding::utf16},  {"\xfe\xff\0<"s, Encoding::utf16}, {"<\0E\0"s, Encoding::utf16le},
        {"\x01\0"s, Encoding::utf16le},     {"<E"s, Encoding::utf8},           {"\xef\xbb\xbf<"s, Encoding::utf8},
        {"\0<"s, Encoding::utf8},           {"<"s, Encoding::utf8},            {""s, Encoding::utf8},
        {"\xff"s, Encoding::utf8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encoding_name(detect_encoding(c.head)), std::string(encoding_name(c.expected)))
            << "head: " << show(c.head);
    }
}

std::string decode_all(Encoding encoding, std::string_view bytes) {
    TextDecoder decoder(encoding);
    std::string out;
    decoder.decode(bytes, out);
    decoder.finish(out);
    return out;
}

TEST(TextDecoder, DecodesAndReplacesBadBytes) {
    using namespace std::string_literals;
    const std::string rep = "\xef\xbf\xbd";
    struct Case {
        const char* name;
        Encoding encoding;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"utf16le ascii", Encoding::utf16le, to_utf16le("<A>x</A>"), "<A>x</A>"},
        {"utf16le rupee and pair", Encoding::utf16le, to_utf16le("₹ 😀 é"), "₹ 😀 é"},
        {"utf16le long ascii run", Encoding::utf16le, to_utf16le(std::string(100, 'a') + "é" + std::string(70, 'b')),
         std::string(100, 'a') + "é" + std::string(70, 'b')},
        {"utf16 little mark", Encoding::utf16, to_utf16le("₹x", true), "₹x"},
        {"utf16 big mark", Encoding::utf16, to_utf16be("₹x😀", true), "₹x😀"},
        {"utf16le keeps a later FEFF", Encoding::utf16le, to_utf16le("a\xef\xbb\xbf"), "a\xef\xbb\xbf"},
        {"lone high surrogate", Encoding::utf16le, "\x3d\xd8" "a\0"s, rep + "a"},
        {"lone low surrogate", Encoding::utf16le, "\x00\xdc" "a\0"s, rep + "a"},
        {"two highs then low", Encoding::utf16le, "\x3d\xd8\x3d\xd8\x00\xde"s, rep + "😀"},
        {"high at the end", Encoding::utf16le, "a\0\x3d\xd8"s, "a" + rep},
        {"odd byte at the end", Encoding::utf16le, "a\0b"s, "a" + rep},
        {"utf8 plain", Encoding::utf8, "<A>₹😀</A>", "<A>₹😀</A>"},
        {"utf8 mark dropped", Encoding::utf8, "\xef\xbb\xbf<A/>", "<A/>"},
        {"utf8 mark only at the start", Encoding::utf8, "a\xef\xbb\xbf", "a\xef\xbb\xbf"},
        {"utf8 stray continuation", Encoding::utf8, "a\x80" "b", "a" + rep + "b"},
        {"utf8 overlong", Encoding::utf8, "\xc0\xaf", rep + rep},
        {"utf8 surrogate", Encoding::utf8, "\xed\xa0\x80", rep + rep + rep},
        {"utf8 cut sequence then ascii", Encoding::utf8, "\xe2\x82" "a", rep + "a"},
        {"utf8 cut at the end", Encoding::utf8, "a\xf0\x9f\x98", "a" + rep},
        {"utf8 beyond U+10FFFF", Encoding::utf8, "\xf4\x90\x80\x80", rep + rep + rep + rep},
        {"utf8 latin1 bytes", Encoding::utf8, "caf\xe9!", "caf" + rep + "!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(decode_all(c.encoding, c.bytes)), show(c.expected)) << c.name;
        // Cut into two at every byte: the same text.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            TextDecoder decoder(c.encoding);
            std::string out;
            decoder.decode(std::string_view(c.bytes).substr(0, cut), out);
            decoder.decode(std::string_view(c.bytes).substr(cut), out);
            decoder.finish(out);
            EXPECT_EQ(show(out), show(c.expected)) << c.name << ", cut at " << cut;
        }
        // One byte at a time.
        TextDecoder decoder(c.encoding);
        std::string out;
        for (char b : c.bytes) decoder.decode(std::string_view(&b, 1), out);
        decoder.finish(out);
        EXPECT_EQ(show(out), show(c.expected)) << c.name << ", byte by byte";
    }
}

}  // namespace
}  // namespace orvane
