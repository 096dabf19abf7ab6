// The text toolkit: reading and checking UTF-8, UTF-16 for peers, cutting, trimming, joining,
// lines, and paths made from UTF-8 names.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvane/text/join.h"
#include "orvane/text/lines.h"
#include "orvane/text/path.h"
#include "orvane/text/trim.h"
#include "orvane/text/utf16.h"
#include "orvane/text/utf8.h"
#include "support/exact_text.h"
#include "support/temp_folder.h"

namespace orvane {
namespace {

using testing::exact;

// Gives each byte as two lower-case hex digits with a space between bytes, so "\xE2\x82" becomes
// "e2 82" and empty input stays empty. The loop variable must be unsigned: as a negative char,
// 0xE2 shifted right would index before the table.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(DecodeUtf8, ReadsWellFormedCharactersOnly) {
    struct Case {
        // A std::string and not a char pointer, so that the row holding one zero byte keeps its
        // length of 1.
        std::string bytes;
        bool ok;
        char32_t code_point;  // when ok
        std::size_t length;   // when ok
    } cases[] = {
        {"A", true, U'A', 1},
        {std::string(1, '\0'), true, 0, 1},
        {"\xC2\x80", true, 0x80, 2},
        {"\xDF\xBF", true, 0x7FF, 2},
        {"\xE0\xA0\x80", true, 0x800, 3},
        {"\xE2\x82\xB9", true, 0x20B9, 3},  // the rupee sign
        {"\xEF\xBF\xBD", true, 0xFFFD, 3},
        {"\xF0\x90\x80\x80", true, 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
        {"\x80", false, 0, 0},              // a continuation byte alone
        {"\xC0\x80", false, 0, 0},          // overlong forms
        {"\xC1\xBF", false, 0, 0},
        {"\xE0\x9F\xBF", false, 0, 0},
        {"\xF0\x8F\xBF\xBF", false, 0, 0},
        {"\xED\xA0\x80", false, 0, 0},      // surrogates
        {"\xED\xBF\xBF", false, 0, 0},
        {"\xF4\x90\x80\x80", false, 0, 0},  // beyond U+10FFFF
        {"\xF5\x80\x80\x80", false, 0, 0},
        {"\xF8\x88\x80\x80\x80", false, 0, 0},
        {"\xFF", false, 0, 0},
        {"\xE2\x82", false, 0, 0},          // cut short at the end of the text
        {"\xE2\x82X", false, 0, 0},         // or by a byte that does not continue it
        {"\xF0\x9F\x98", false, 0, 0},
    };
    for (const Case& c : cases) {
        testing::ExactText text = exact(c.bytes);
        // The index goes in as the place to read from and comes back just past the character; the
        // rupee sign moves it from 0 to 3.
        std::size_t i = 0;
        char32_t cp = 0;
        const bool ok = text::decode_utf8(text.view(), i, cp);
        ASSERT_EQ(ok, c.ok) << hex(c.bytes);
        if (ok) {
            EXPECT_EQ(cp, c.code_point) << hex(c.bytes);
            EXPECT_EQ(i, c.length) << hex(c.bytes);
        } else {
            EXPECT_EQ(i, 0u) << hex(c.bytes) << ": a failed read moves nothing";
        }
        // Validity covers the whole text while decoding covers one character. They agree here
        // because each good row is exactly one character long; a row with text after it would need
        // its own expected value.
        EXPECT_EQ(text::is_valid_utf8(text.view()), c.ok && c.length == c.bytes.size()) << hex(c.bytes);
    }
}

TEST(DecodeUtf8, NextCodePointStandsU_FFFDForEachByteThatStartsNone) {
    // The literal is split before the b because b is a hex digit, and "\x82b" would be read as one
    // escape.
    const std::string bytes = "a\xE2\x82" "b\xED\xA0\x80\xE2\x82\xB9";
    std::vector<char32_t> got;
    // The loop has no step of its own: next_code_point moves i, and must move it even on a bad
    // byte or the loop would not end.
    for (std::size_t i = 0; i < bytes.size();) got.push_back(text::next_code_point(bytes, i));
    // The cut-short E2 82 gives two replacement characters and the surrogate ED A0 80 gives three,
    // one for each byte. Reading picks up again at the b and at the rupee sign.
    EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xFFFD, 0xFFFD, U'b', 0xFFFD, 0xFFFD, 0xFFFD, 0x20B9}));
}

TEST(Utf8ToUtf16, BothByteOrdersSurrogatePairsAndTheMark) {
    using text::ByteOrder;
    // U+1F600 lies above U+FFFF and needs a pair: less 0x10000 it is 0xF600, whose upper ten bits
    // 0x3D give D83D and whose lower ten bits 0x200 give DE00. The byte order swaps the bytes
    // within each unit, not the two units.
    const std::string text = "A\xE2\x82\xB9\xF0\x9F\x98\x80";  // A, the rupee sign, U+1F600
    EXPECT_EQ(hex(text::utf8_to_utf16(text, ByteOrder::little_endian, true)), "ff fe 41 00 b9 20 3d d8 00 de");
    EXPECT_EQ(hex(text::utf8_to_utf16(text, ByteOrder::big_endian, true)), "fe ff 00 41 20 b9 d8 3d de 00");
    EXPECT_EQ(hex(text::utf8_to_utf16(text, ByteOrder::little_endian, false)), "41 00 b9 20 3d d8 00 de");
    EXPECT_EQ(hex(text::utf8_to_utf16("", ByteOrder::little_endian, false)), "");
    // A byte that starts no character is written as U+FFFD, and the x after it is still converted.
    EXPECT_EQ(hex(text::utf8_to_utf16("\xFFx", ByteOrder::little_endian, false)), "fd ff 78 00");
}

TEST(InvalidUtf8At, GivesTheFirstBadByte) {
    EXPECT_EQ(text::invalid_utf8_at(""), std::nullopt);
    EXPECT_EQ(text::invalid_utf8_at("Acme \xE2\x82\xB9 \xF0\x9F\x98\x80"), std::nullopt);
    // The position is where the broken sequence starts, even when the fault is that the text ends
    // too soon.
    EXPECT_EQ(text::invalid_utf8_at("ab\xC3"), 2u);
    // Positions count bytes: a is 0, the euro sign fills 1 to 3, b is 4, so the bad byte is at 5.
    EXPECT_EQ(text::invalid_utf8_at("a\xE2\x82\xAC" "b\xFF" "c"), 5u);
    EXPECT_EQ(text::invalid_utf8_at("\xC0\xAF"), 0u);
}

TEST(CutChars, CountsCharactersNotBytes) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t chars;
        std::string want;
    };
    // A count above the length returns the text whole. In the mixed row four characters take 1 + 3
    // + 1 + 3 = 8 bytes, so a cut by bytes would split a character.
    const Case cases[] = {
        {"shorter", "abc", 5, "abc"},
        {"exact", "abcde", 5, "abcde"},
        {"longer", "abcdef", 5, "abcde"},
        {"zero", "abc", 0, ""},
        {"rupee signs", "₹₹₹", 2, "₹₹"},
        {"mixed", "a₹b€c", 4, "a₹b€"},
        {"four-byte", "x😀y", 2, "x😀"},
    };
    for (auto& c : cases) EXPECT_EQ(text::cut_chars(c.text, c.chars), c.want) << c.name;
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    // Every whitespace character is trimmed alone, before and after a word, and kept inside.
    const char* white[] = {"\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x1f", " ",
                           "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A",
                           "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* w : white) {
        const std::string s = w;
        EXPECT_EQ(text::trim(exact(s).view()), "") << hex(s);
        // Two in front show that trimming repeats until a word begins. At the end the character
        // has to be recognised from its last byte backwards, since the longer ones take two or
        // three bytes.
        EXPECT_EQ(text::trim(exact(s + s + "a" + s + "b" + s).view()), "a" + s + "b") << hex(s);
    }
    // Not White_Space: zero-width space, word joiner, the byte-order mark, Mongolian vowel
    // separator; and broken sequences stay as they are.
    const char* kept[] = {"\xE2\x80\x8B", "\xE2\x81\xA0", "\xEF\xBB\xBF", "\xE1\xA0\x8E", "\xC2", "\xE2\x80", "\x80",
                          "\x00"};
    for (const char* k : kept) {
        // Read through a char pointer, the "\x00" entry looks empty, so the one-byte string is
        // built with its length given.
        const std::string s = k[0] ? std::string(k) : std::string(1, '\0');
        // Only the plain blanks go. The lone C2 and 80 also occur inside real white space such as
        // C2 A0 and E3 80 80, and must not be taken for it.
        EXPECT_EQ(text::trim(exact(" " + s + " ").view()), s) << hex(s);
    }
}

TEST(Trim, AsciiBlanksOnly) {
    EXPECT_EQ(text::trim_ascii(" \t\r\n\f\vcode 42\v\f\n\r\t "), "code 42");
    EXPECT_EQ(text::trim_ascii("   "), "");
    EXPECT_EQ(text::trim_ascii(""), "");
    // A no-break space and the separators U+001C-U+001F are no ASCII blanks.
    EXPECT_EQ(text::trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
    // The Unicode trim above does remove these two characters, so the two functions cannot stand
    // in for each other.
    EXPECT_EQ(text::trim_ascii("\x1cx\x1f"), "\x1cx\x1f");
}

TEST(Join, PutsTheSeparatorBetweenEachTwo) {
    EXPECT_EQ(text::join({}, "; "), "");
    EXPECT_EQ(text::join({"a"}, "; "), "a");
    EXPECT_EQ(text::join({"a", "b", "c"}, "; "), "a; b; c");
    EXPECT_EQ(text::join({"line 1", "line 2"}, "\n"), "line 1\nline 2");
    // Empty items count like others: three items always get two separators.
    EXPECT_EQ(text::join({"", "x", ""}, ","), ",x,");
}

TEST(SplitLines, AtEveryKindOfLineBreak) {
    // "\r\n" is a single break; taken as two, it would put an empty line between a and b.
    const std::string text = "a\r\nb\rc\nd\ve\ff\x1cg\x1dh\x1ei\xC2\x85j\xE2\x80\xA8k\xE2\x80\xA9l";
    EXPECT_EQ(text::split_lines(exact(text).view()),
              (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}));
    // A text with n breaks gives n + 1 lines, so empty text is one empty line and a final break
    // leaves an empty last line.
    EXPECT_EQ(text::split_lines(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(text::split_lines("x\n"), (std::vector<std::string_view>{"x", ""}));
    // The first "\r" stands alone and the second pairs with the "\n": two breaks, three lines.
    EXPECT_EQ(text::split_lines("\r\r\n"), (std::vector<std::string_view>{"", "", ""}));
    // Not line breaks: the unit separator, a tab, U+2027, and a NEL cut short.
    EXPECT_EQ(text::split_lines(exact("a\x1f" "b\tc\xE2\x80\xA7" "d\xC2").view()),
              (std::vector<std::string_view>{"a\x1f" "b\tc\xE2\x80\xA7" "d\xC2"}));
}

TEST(Path, Utf8NamesAtTheSystemBoundary) {
    namespace fs = std::filesystem;
    // The literal is split before "fung" because f would extend the hex escape.
    const std::string name =
        "Pr\xC3\xBC" "fung \xE0\xA4\x95\xE0\xA4\x82\xE0\xA4\xAA\xE0\xA4\xA8\xE0\xA5\x80 \xE2\x82\xB9";
    const fs::path path = text::path_from_utf8(name);
    // (Compared as a truth: the packaged gtest cannot print a std::u8string.)
    EXPECT_TRUE(path.u8string() == std::u8string(name.begin(), name.end()));
    EXPECT_EQ(text::path_to_utf8(path), name);

    // A file opened by that path is the one the system lists under the name.
    orvane::testing::TempFolder folder;
    const fs::path file = folder.path() / path;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is looked up and read.
    std::ofstream(file, std::ios::binary) << "inside";
    ASSERT_TRUE(fs::exists(file));
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        listed.push_back(text::path_to_utf8(entry.path().filename()));
    }
    // Comparing the whole list also requires that the folder holds nothing else.
    EXPECT_EQ(listed, std::vector<std::string>{name});
    std::ifstream in(text::path_from_utf8(text::path_to_utf8(file)), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "inside");
}

}  // namespace
}  // namespace orvane
