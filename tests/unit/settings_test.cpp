/*
 * Exercises the settings library from raw bytes to finished values: reading env files, parsing the
 * company list and whole numbers, merging file, environment and defaults in load, and building
 * settings directly with make. InstallFolder gives a test its own temporary folder and points the
 * library at it, so files put there with write are the ones load finds. message_of turns an
 * expected SettingsError into text that can be compared. The install folder and the environment
 * variables are state of the whole process, so a test that changes them must put them back before
 * the next one runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orvane/settings/settings.h"
#include "orvane/text/path.h"
#include "support/exact_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A fresh install folder for one test, with the library pointed at it.
class InstallFolder {
public:
    // The random suffix keeps test programs that run at the same time out of each other's folders.
    // The name is UTF-8 and goes through path_from_utf8, because a plain narrow string would be
    // read in the local code page on Windows. The folder exists before the library is pointed at
    // it.
    explicit InstallFolder(std::string_view name = "orvane-config-test") {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / text::path_from_utf8(std::string(name) + "-" + std::to_string(rd()));
        fs::create_directories(dir_);
        set_install_folder(dir_);
    }
    // Clears the override before deleting, so the library no longer points at a folder that is
    // going away and later tests see the real install folder again. The error code overload keeps
    // a failed removal from throwing, which would end the program when it happens in a destructor.
    ~InstallFolder() {
        set_install_folder(std::nullopt);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }
    // Creates parent folders, so a name such as "profiles/shop.env" works, and replaces a file of
    // the same name, which lets loops reuse one name. Binary mode keeps "\n" from becoming CR LF
    // on Windows, so the file holds exactly the bytes given. The stream is a temporary that closes
    // at the end of its statement, so the content is written out before the path is returned.
    fs::path write(const std::string& name, const std::string& bytes) const {
        fs::path p = dir_ / text::path_from_utf8(name);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    // Owned by this object: the folder and everything written below it go when the object does.
    fs::path dir_;
};

void set_env(const char* name, const char* value) {
#ifdef _WIN32
    // The process block, which the settings read; the C runtime's copy cannot hold "".
    SetEnvironmentVariableA(name, value);
#else
    // The 1 replaces a value that is already set; with 0 the old one would stay.
    setenv(name, value, 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
    // A null value deletes the variable, whereas "" would leave it set and empty, and load treats
    // those two differently.
    SetEnvironmentVariableA(name, nullptr);
#else
    unsetenv(name);
#endif
}

using testing::exact;

// Runs f and returns the text of the SettingsError it throws. If nothing is thrown, the
// placeholder text comes back, so the caller's comparison fails and prints what happened. Other
// exception types are not caught and fail the test by themselves.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const SettingsError& e) {
        return e.what();
    }
    return "(no SettingsError)";
}

// A line is split at its first "=", both sides are trimmed, and one matching pair of quotes is
// taken off the value. For KEY="'x' \n " (a backslash and an n, not a line break) only the outer
// pair goes, leaving 'x' \n and the final blank. Lines end before quotes are looked at, so a value
// broken inside its quotes keeps the lone opening quote, and the rest, having no "=", is dropped.
// Literals such as "A=1\x0b" "B=2" are in two parts because B is a hex digit and would otherwise
// join the escape.
TEST(ReadEnvFile, LinesKeysAndValues) {
    struct Case {
        const char* name;
        std::string content;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"byte-order mark before the first key", "\xEF\xBB\xBFTALLY_URL=http://x\n", {{"TALLY_URL", "http://x"}}},
        {"comments, indented comments, blank lines, lines without =",
         "# top\n   # indented\n\n   \nNOEQUALS\nA=1\n\t#A=2\n", {{"A", "1"}}},
        {"spaces around key and quoted value", "KEY = 'a value'", {{"KEY", "a value"}}},
        {"mismatched quotes kept", "KEY=\"a'", {{"KEY", "\"a'"}}},
        {"empty quoted value", "KEY=\"\"", {{"KEY", ""}}},
        {"empty value", "KEY=", {{"KEY", ""}}},
        {"split at the first =", "KEY=a=b", {{"KEY", "a=b"}}},
        {"no inline comments", "KEY=value # note", {{"KEY", "value # note"}}},
        {"one pair of quotes only, inside untouched", "KEY=\"'x' \\n \"", {{"KEY", "'x' \\n "}}},
        {"a lone quote stays", "KEY='", {{"KEY", "'"}}},
        {"later key replaces earlier", "K=1\nK=2\n", {{"K", "2"}}},
        {"empty key is a key", "=x", {{"", "x"}}},
        {"unicode whitespace trimmed around", "\xC2\xA0KEY\xE3\x80\x80=\xE2\x80\x83v \xC2\xA0", {{"KEY", "v"}}},
        {"text inside a value kept as is", "TALLY_COMPANY=Acme \xE2\x82\xB9 Traders", {{"TALLY_COMPANY", "Acme \xE2\x82\xB9 Traders"}}},
        {"CR LF", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"CR alone", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
        {"LF CR is two breaks", "A=1\n\rB=2", {{"A", "1"}, {"B", "2"}}},
        {"vertical tab", "A=1\x0b" "B=2", {{"A", "1"}, {"B", "2"}}},
        {"form feed", "A=1\x0c" "B=2", {{"A", "1"}, {"B", "2"}}},
        {"U+001C", "A=1\x1c" "B=2", {{"A", "1"}, {"B", "2"}}},
        {"U+001D", "A=1\x1d" "B=2", {{"A", "1"}, {"B", "2"}}},
        {"U+001E", "A=1\x1e" "B=2", {{"A", "1"}, {"B", "2"}}},
        {"U+0085", "A=1\xC2\x85" "B=2", {{"A", "1"}, {"B", "2"}}},
        {"U+2028", "A=1\xE2\x80\xA8" "B=2", {{"A", "1"}, {"B", "2"}}},
        {"U+2029", "A=1\xE2\x80\xA9" "B=2", {{"A", "1"}, {"B", "2"}}},
        {"U+001F is whitespace, not a break", "A=1\x1f" "B=2", {{"A", "1\x1f" "B=2"}}},
        {"a break inside quotes still ends the line", "A=\"x\ny\"", {{"A", "\"x"}}},
        {"no final line break", "A=1", {{"A", "1"}}},
        {"empty file", "", {}},
        {"only a mark", "\xEF\xBB\xBF", {}},
    };
    InstallFolder install;
    for (const auto& c : cases) {
        // Each case overwrites the same file, so nothing of an earlier case can remain in it.
        fs::path p = install.write("case.env", c.content);
        EXPECT_EQ(settings::read_env_file(p), c.expected) << c.name;
    }
}

// A missing file reads as an empty map, but a file that exists and cannot be decoded is an error
// as a whole, even if only one byte is wrong. The UTF-16 case passes its length, 2 + 4 + 2 = 8
// bytes, because the zero bytes inside would end a plain C string early.
TEST(ReadEnvFile, MissingFileIsEmptyAndUndecodableFilesFail) {
    InstallFolder install;
    EXPECT_TRUE(settings::read_env_file(install.dir() / "nothing.env").empty());

    struct Case {
        const char* name;
        std::string content;
    } bad[] = {
        {"Latin-1 byte", "TALLY_COMPANY=Caf\xE9\n"},
        {"lone continuation byte", "A=\x80"},
        {"overlong slash", "A=\xC0\xAF"},
        {"encoded surrogate", "A=\xED\xA0\x80"},
        {"beyond U+10FFFF", "A=\xF4\x90\x80\x80"},
        {"cut-off sequence at the end", "A=\xE2\x82"},
        {"UTF-16 with a mark", std::string("\xFF\xFE" "A\0=\0" "1\0", 8)},
    };
    for (const auto& c : bad) {
        fs::path p = install.write("bad.env", c.content);
        std::string msg = message_of([&] { settings::read_env_file(p); });
        // The message has to name the full path as well as the reason, so a user with several
        // settings files knows which one to mend.
        EXPECT_NE(msg.find(text::path_to_utf8(p)), std::string::npos) << c.name << ": " << msg;
        EXPECT_NE(msg.find("not valid UTF-8"), std::string::npos) << c.name << ": " << msg;
        // And load makes no record of it.
        EXPECT_THROW(settings::load("bad.env", {}), SettingsError) << c.name;
    }
    // A folder under the requested name is not treated like a missing file: reading it must fail
    // with a message that names it.
    fs::create_directories(install.dir() / "folder.env");
    EXPECT_NE(message_of([&] { settings::read_env_file(install.dir() / "folder.env"); }).find("folder.env"), std::string::npos);
}

TEST(ParseCompanies, PiecesNamesAndAddresses) {
    struct Case {
        const char* text;
        std::vector<std::string> companies;
        std::map<std::string, std::string> urls;
    } cases[] = {
        {"Acme Traders; Acme Exports @ http://localhost:9100/",
         {"Acme Traders", "Acme Exports"},
         {{"Acme Exports", "http://localhost:9100"}}},
        {"A;;B; ", {"A", "B"}, {}},
        {" @ http://localhost:9100", {}, {}},
        {"", {}, {}},
        {"Acme@http://localhost:9100", {"Acme@http://localhost:9100"}, {}},
        {"A @ http://h:1//; A @ http://h:2", {"A", "A"}, {{"A", "http://h:2"}}},
        {"A @ http://h:1; A", {"A", "A"}, {{"A", "http://h:1"}}},
        {"A @ ", {"A"}, {}},
        {"A @ ///", {"A"}, {}},
        {"A @ b @ c", {"A"}, {{"A", "b @ c"}}},
        {"  Spaced  Name  ", {"Spaced  Name"}, {}},
        {"\xE0\xA4\x85 \xE2\x82\xB9 Co\xC2\xA0", {"\xE0\xA4\x85 \xE2\x82\xB9 Co"}, {}},
        {"B;A;B", {"B", "A", "B"}, {}},
        // A ";" in a name is escaped with a backslash, and so is a backslash before one.
        {"Sharma \\; Sons; Acme", {"Sharma ; Sons", "Acme"}, {}},
        {"A\\;B\\;C", {"A;B;C"}, {}},
        {"X \\; Y @ http://h:1/", {"X ; Y"}, {{"X ; Y", "http://h:1"}}},
        {"Ends in \\\\; Next", {"Ends in \\", "Next"}, {}},
        {"Ends in \\\\\\;; Next", {"Ends in \\;", "Next"}, {}},
        {"C:\\Books\\Acme; B", {"C:\\Books\\Acme", "B"}, {}},  // other backslashes stand for themselves
        {"Last \\", {"Last \\"}, {}},
        {"\\;", {";"}, {}},
    };
    // In the escape cases the C++ literal doubles each backslash. The text "Ends in \\\;; Next"
    // has three: the first two give one backslash, the third makes the next ";" part of the name,
    // and the second ";" separates. The result is "Ends in \;" and "Next".
    for (const auto& c : cases) {
        CompanyList list = settings::parse_companies(c.text);
        EXPECT_EQ(list.companies, c.companies) << "'" << c.text << "'";
        EXPECT_EQ(list.company_urls, c.urls) << "'" << c.text << "'";
    }
}

// company_list_entry must be the inverse of parse_companies for names holding separators or
// backslashes. The hardest is "Ends in \": written unescaped, its backslash would swallow the ";"
// after it and join it to the next name.
TEST(ParseCompanies, EveryNameSurvivesItsEntry) {
    const std::vector<std::string> names = {"Sharma ; Sons", "A;B", "Back\\slash", "Ends in \\", "\\;", "Plain Co"};
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : "; ") + settings::company_list_entry(name);
    EXPECT_EQ(settings::parse_companies(list).companies, names) << list;

    InstallFolder install;
    // The same list must also survive as a value in a file, where trimming and quote removal
    // happen before the list is parsed.
    install.write(".env", "TALLY_COMPANY=" + list + "\n");
    EXPECT_EQ(settings::load(".env", {}).companies(), names);
}

// Blanks around the number and one leading sign are accepted, and an underscore counts only
// between two digits: "1_000" is 1000, but "1__000", "_1" and "1_" are refused. Numbers outside
// the 64-bit range give no value instead of wrapping or being clamped. The lowest number,
// -9223372036854775808, must pass although its digits without the sign are one above the highest,
// so the sign matters to the range check.
TEST(ParseWhole, DigitsSignsBlanksAndUnderscores) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"900", 900},
        {" 42 ", 42},
        {"\t12\n", 12},
        {"1_000", 1000},
        {"1_000_000", 1000000},
        {"-5", -5},
        {"+7", 7},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"1__000", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"-_1", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"1 000", std::nullopt},
        {"+-1", std::nullopt},
        {"- 1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_whole(exact(c.text).view()), c.value) << "'" << c.text << "'";
    }
}

// A missing ".env" is not an error and leaves every key at its default, unlike a missing file of
// another name. The empty environment passed to load keeps variables of the machine running the
// test out of the result.
TEST(Load, DefaultsWithoutAnyFile) {
    InstallFolder install;
    Settings s = settings::load(".env", {});
    EXPECT_EQ(s.tally_url(), "http://localhost:9000");
    EXPECT_TRUE(s.companies().empty());
    EXPECT_TRUE(s.company_urls().empty());
    EXPECT_FALSE(s.from_date().has_value());
    EXPECT_EQ(s.tally_timeout(), 900);
    EXPECT_EQ(s.chunk_days(), 7);
    EXPECT_EQ(s.clickhouse_url(), "");
    EXPECT_EQ(s.clickhouse_user(), "orvane");
    EXPECT_EQ(s.clickhouse_password(), "");
    EXPECT_EQ(s.clickhouse_database(), "tally");
    EXPECT_EQ(s.clickhouse_ssl_ca(), "");
    EXPECT_EQ(s.insert_chunk(), 20000);
    // The log folder follows the install folder, so the expected path is built from the test's own
    // folder.
    EXPECT_EQ(s.log_dir(), install.dir() / "logs");
    EXPECT_EQ(s.log_name(), "orvane");
    EXPECT_TRUE(s.views());
}

// The values are written so that each needs its own treatment: slashes cut from the addresses,
// blanks around the date, an underscore in the timeout. The password is in quotes because the
// blanks at its ends would otherwise be trimmed; its "#" and "=" are ordinary characters. Keys
// that are not known are skipped without an error.
TEST(Load, EveryKeyFromTheFile) {
    InstallFolder install;
    install.write(".env",
                  "TALLY_URL=http://tally:9000///\n"
                  "TALLY_COMPANY=Acme Traders; Acme Exports @ http://localhost:9100/\n"
                  "TALLY_FROM_DATE= 2024-04-01 \n"
                  "TALLY_TIMEOUT=1_800\n"
                  "TALLY_CHUNK_DAYS=3\n"
                  "CLICKHOUSE_URL=https://ch:8443/\n"
                  "CLICKHOUSE_USER=loader\n"
                  "CLICKHOUSE_PASSWORD=' p#ss= '\n"
                  "CLICKHOUSE_DATABASE=books\n"
                  "CLICKHOUSE_SSL_CA=/etc/ca.pem\n"
                  "CLICKHOUSE_INSERT_CHUNK=5000\n"
                  "TALLY_VIEWS=no\n"
                  "SOMETHING_ELSE=ignored\n");
    Settings s = settings::load(".env", {});
    EXPECT_EQ(s.tally_url(), "http://tally:9000");
    EXPECT_EQ(s.companies(), (std::vector<std::string>{"Acme Traders", "Acme Exports"}));
    // A company with an address of its own uses it; others, including names that are not in the
    // list, fall back to the general address.
    EXPECT_EQ(settings::tally_url(s, "Acme Exports"), "http://localhost:9100");
    EXPECT_EQ(settings::tally_url(s, "Acme Traders"), "http://tally:9000");
    EXPECT_EQ(settings::tally_url(s, "Unknown"), "http://tally:9000");
    EXPECT_EQ(s.from_date(), (Date{2024, 4, 1}));
    EXPECT_EQ(s.tally_timeout(), 1800);
    EXPECT_EQ(s.chunk_days(), 3);
    EXPECT_EQ(s.clickhouse_url(), "https://ch:8443");
    EXPECT_EQ(s.clickhouse_user(), "loader");
    EXPECT_EQ(s.clickhouse_password(), " p#ss= ");
    EXPECT_EQ(s.clickhouse_database(), "books");
    EXPECT_EQ(s.clickhouse_ssl_ca(), "/etc/ca.pem");
    EXPECT_EQ(s.insert_chunk(), 5000);
    EXPECT_FALSE(s.views());
}

// A variable that is set wins over the file even if its value is "", so an empty TALLY_COMPANY
// removes the file's A and B instead of letting them through. The decoys hold "x", which would
// make load throw if either were taken for the timeout.
TEST(Load, EnvironmentOverridesTheFileEvenWhenEmpty) {
    InstallFolder install;
    install.write(".env", "TALLY_COMPANY=A;B\nTALLY_URL=http://file:1\nCLICKHOUSE_USER=file\nTALLY_TIMEOUT=5\n");
    Settings s = settings::load(".env", {{"TALLY_COMPANY", ""},
                               {"TALLY_URL", "http://env:2/"},
                               {"CLICKHOUSE_USER", ""},
                               {"PATH", "/bin"},
                               {"TALLYTIMEOUT", "x"},       // no prefix: not read
                               {"tally_timeout", "x"},      // names are compared as given
                               {"TALLY_UNKNOWN", "ignored"}});
    EXPECT_TRUE(s.companies().empty());
    EXPECT_EQ(s.tally_url(), "http://env:2");
    EXPECT_EQ(s.clickhouse_user(), "");
    // No variable is named exactly TALLY_TIMEOUT, so the file's value stands. File and environment
    // are merged key by key, not one in place of the other.
    EXPECT_EQ(s.tally_timeout(), 5);

    // The address map is built from the list that won, so an address given in the environment
    // takes effect too.
    Settings t = settings::load(".env", {{"TALLY_COMPANY", "C @ http://c:3"}});
    EXPECT_EQ(t.companies(), std::vector<std::string>{"C"});
    EXPECT_EQ(settings::tally_url(t, "C"), "http://c:3");
}

// Small numbers are raised to their minimum, not refused. Views are off only for 0, false, no and
// off, in either case and with blanks around; any other text, even "disabled" or "", leaves them
// on. Addresses lose trailing slashes but keep their blanks. The week date 2024-W14-1 is the
// Monday 13 weeks, or 91 days, after 1 January 2024: 31 + 29 + 31 days lead to 1 April.
TEST(Load, DerivedFieldEdgeCases) {
    struct Case {
        const char* name;
        Environment env;
        std::function<void(const Settings&)> check;
    } cases[] = {
        {"chunk days 0 gives 1", {{"TALLY_CHUNK_DAYS", "0"}}, [](auto& s) { EXPECT_EQ(s.chunk_days(), 1); }},
        {"chunk days -5 gives 1", {{"TALLY_CHUNK_DAYS", "-5"}}, [](auto& s) { EXPECT_EQ(s.chunk_days(), 1); }},
        {"chunk days 1 stays", {{"TALLY_CHUNK_DAYS", " +1 "}}, [](auto& s) { EXPECT_EQ(s.chunk_days(), 1); }},
        {"views ' OFF ' is false", {{"TALLY_VIEWS", " OFF "}}, [](auto& s) { EXPECT_FALSE(s.views()); }},
        {"views False is false", {{"TALLY_VIEWS", "False"}}, [](auto& s) { EXPECT_FALSE(s.views()); }},
        {"views 0 is false", {{"TALLY_VIEWS", "0"}}, [](auto& s) { EXPECT_FALSE(s.views()); }},
        {"views NO is false", {{"TALLY_VIEWS", "NO"}}, [](auto& s) { EXPECT_FALSE(s.views()); }},
        {"views disabled is true", {{"TALLY_VIEWS", "disabled"}}, [](auto& s) { EXPECT_TRUE(s.views()); }},
        {"views empty is true", {{"TALLY_VIEWS", ""}}, [](auto& s) { EXPECT_TRUE(s.views()); }},
        {"from date blanks only is absent", {{"TALLY_FROM_DATE", "   "}},
         [](auto& s) { EXPECT_FALSE(s.from_date().has_value()); }},
        {"from date empty is absent", {{"TALLY_FROM_DATE", ""}}, [](auto& s) { EXPECT_FALSE(s.from_date()); }},
        {"from date week date", {{"TALLY_FROM_DATE", "2024-W14-1"}},
         [](auto& s) { EXPECT_EQ(s.from_date(), (Date{2024, 4, 1})); }},
        {"from date basic form", {{"TALLY_FROM_DATE", "20240401"}},
         [](auto& s) { EXPECT_EQ(s.from_date(), (Date{2024, 4, 1})); }},
        {"url trailing slashes", {{"TALLY_URL", "http://localhost:9000///"}},
         [](auto& s) { EXPECT_EQ(s.tally_url(), "http://localhost:9000"); }},
        {"url only slashes", {{"TALLY_URL", "///"}}, [](auto& s) { EXPECT_EQ(s.tally_url(), ""); }},
        {"url kept otherwise unchanged", {{"TALLY_URL", " http://h/x "}},
         [](auto& s) { EXPECT_EQ(s.tally_url(), " http://h/x "); }},
        {"companies A;;B; ", {{"TALLY_COMPANY", "A;;B; "}},
         [](auto& s) { EXPECT_EQ(s.companies(), (std::vector<std::string>{"A", "B"})); }},
        {"address without a name", {{"TALLY_COMPANY", " @ http://localhost:9100"}},
         [](auto& s) {
             // The address must vanish along with the missing name; otherwise the map would hold
             // an entry for a company called "".
             EXPECT_TRUE(s.companies().empty());
             EXPECT_TRUE(s.company_urls().empty());
         }},
        {"insert chunk with underscores", {{"CLICKHOUSE_INSERT_CHUNK", "20_000"}},
         [](auto& s) { EXPECT_EQ(s.insert_chunk(), 20000); }},
        {"insert chunk 0 gives 1", {{"CLICKHOUSE_INSERT_CHUNK", "0"}}, [](auto& s) { EXPECT_EQ(s.insert_chunk(), 1); }},
        {"insert chunk -5 gives 1", {{"CLICKHOUSE_INSERT_CHUNK", "-5"}}, [](auto& s) { EXPECT_EQ(s.insert_chunk(), 1); }},
        {"clickhouse url slashes", {{"CLICKHOUSE_URL", "http://ch:8123//"}},
         [](auto& s) { EXPECT_EQ(s.clickhouse_url(), "http://ch:8123"); }},
        {"password unchanged", {{"CLICKHOUSE_PASSWORD", " 'x' "}},
         [](auto& s) { EXPECT_EQ(s.clickhouse_password(), " 'x' "); }},
        {"compression by default zstd", {}, [](auto& s) { EXPECT_EQ(s.clickhouse_compression(), Compression::zstd); }},
        {"compression empty is the default", {{"CLICKHOUSE_COMPRESSION", " "}},
         [](auto& s) { EXPECT_EQ(s.clickhouse_compression(), Compression::zstd); }},
        {"compression On is zstd", {{"CLICKHOUSE_COMPRESSION", "On"}},
         [](auto& s) { EXPECT_EQ(s.clickhouse_compression(), Compression::zstd); }},
        {"compression GZIP", {{"CLICKHOUSE_COMPRESSION", " GZIP "}},
         [](auto& s) { EXPECT_EQ(s.clickhouse_compression(), Compression::gzip); }},
        {"compression off", {{"CLICKHOUSE_COMPRESSION", "off"}},
         [](auto& s) { EXPECT_EQ(s.clickhouse_compression(), Compression::off); }},
        {"compression false is off", {{"CLICKHOUSE_COMPRESSION", "false"}},
         [](auto& s) { EXPECT_EQ(s.clickhouse_compression(), Compression::off); }},
    };
    // No file is written here, so each value comes from the row's environment or from the
    // defaults.
    InstallFolder install;
    for (const auto& c : cases) {
        // The expectations sit inside the lambdas, which do not know the row's name; the trace
        // adds it to their failure messages.
        SCOPED_TRACE(c.name);
        c.check(settings::load(".env", c.env));
    }
}

// An unreadable value stops load instead of falling back to the default. This includes an empty
// number, while an empty date or compression counts as not given. 2021-W53 is refused because that
// ISO year has 52 weeks, and the twenty nines because they exceed 64 bits.
TEST(Load, UnreadableValuesFailQuotingTheValue) {
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"TALLY_FROM_DATE", "2024-13-01"}, {"TALLY_FROM_DATE", "01/04/2024"}, {"TALLY_FROM_DATE", "2021-W53"},
        {"TALLY_TIMEOUT", "abc"},          {"TALLY_TIMEOUT", "1__0"},         {"TALLY_TIMEOUT", "15.5"},
        {"TALLY_CHUNK_DAYS", "seven"},     {"TALLY_CHUNK_DAYS", ""},          {"CLICKHOUSE_INSERT_CHUNK", "1e4"},
        {"CLICKHOUSE_INSERT_CHUNK", "99999999999999999999"}, {"CLICKHOUSE_COMPRESSION", "lz4"},
        {"CLICKHOUSE_COMPRESSION", "gzip9"},
    };
    InstallFolder install;
    for (const auto& c : cases) {
        std::string msg = message_of([&] { settings::load(".env", {{c.key, c.value}}); });
        // The value is looked for with its quotation marks, so even the empty one leaves something
        // to find: "".
        EXPECT_NE(msg.find(std::string("\"") + c.value + "\""), std::string::npos) << c.key << "=" << c.value << ": " << msg;
        EXPECT_NE(msg.find(c.key), std::string::npos) << msg;
    }
}

// The value is 1 << 20 = 1048576 sevens and an "x", 1048577 characters in all. The message quotes
// the first 200, then an ellipsis (the three bytes e2 80 a6), and gives the full length, so it
// stays short however long the value is.
TEST(Load, ALongUnreadableValueIsQuotedCut) {
    InstallFolder install;
    const std::string value(1 << 20, '7');
    const std::string msg = message_of([&] { settings::load(".env", {{"TALLY_TIMEOUT", value + "x"}}); });
    EXPECT_EQ(msg, "TALLY_TIMEOUT must be a whole number, not \"" + std::string(200, '7') +
                       "\xe2\x80\xa6\" (1048577 characters)");
}

// A file asked for by name must exist, since going on with defaults would hide a mistyped name.
// The log name is the file name without its last extension, so "two.dots.env" gives "two.dots".
// The leading dot of ".accounts" does not start an extension, so that name stays whole. A file
// called ".env" gives the default log name in whatever folder it lies.
TEST(Load, NamedFilesAndLogNames) {
    InstallFolder install;
    // A named file that is missing names the full path in the install folder.
    std::string msg = message_of([] { settings::load("accounts.env", {}); });
    EXPECT_EQ(msg, "settings file " + text::path_to_utf8(install.dir() / "accounts.env") + " not found");
    // An absolute ".env" elsewhere is a named file too.
    fs::path elsewhere = install.dir() / "elsewhere" / ".env";
    EXPECT_EQ(message_of([&] { settings::load(text::path_to_utf8(elsewhere), {}); }),
              "settings file " + text::path_to_utf8(elsewhere) + " not found");

    struct Case {
        const char* file;
        const char* log_name;
    } cases[] = {
        {"accounts.env", "accounts"},
        {"profiles/shop.env", "shop"},
        {".accounts", ".accounts"},
        {"plain", "plain"},
        {"two.dots.env", "two.dots"},
        {"profiles/.env", "orvane"},
    };
    for (const auto& c : cases) {
        // Each file holds its own name as the company, so the check below proves that load opened
        // this file and not another in the same folder.
        install.write(c.file, std::string("TALLY_COMPANY=") + c.file + "\n");
        Settings s = settings::load(c.file, {});
        EXPECT_EQ(s.log_name(), c.log_name) << c.file;
        EXPECT_EQ(s.companies(), std::vector<std::string>{c.file}) << c.file;
    }
    // An absolute path is used as it is.
    fs::path abs = install.write("abs/custom.env", "TALLY_TIMEOUT=60\n");
    Settings s = settings::load(text::path_to_utf8(abs), {});
    EXPECT_EQ(s.tally_timeout(), 60);
    EXPECT_EQ(s.log_name(), "custom");
}

// The folder, file name and content all hold characters outside ASCII, so a conversion through the
// local code page anywhere on the way would break the test on Windows. The literal is split before
// "cher" because c is a hex digit and would extend the escape \xBC.
TEST(Load, NonAsciiInstallFolder) {
    InstallFolder install("orvane-\xC3\xBC-\xE2\x82\xB9");
    install.write("b\xC3\xBC" "cher.env", "TALLY_COMPANY=M\xC3\xBCller & S\xC3\xB6hne\n");
    Settings s = settings::load("b\xC3\xBC" "cher.env", {});
    EXPECT_EQ(s.companies(), std::vector<std::string>{"M\xC3\xBCller & S\xC3\xB6hne"});
    EXPECT_EQ(s.log_name(), "b\xC3\xBC" "cher");
    // Both sides are compared as UTF-8 text, the form in which paths also appear in messages.
    EXPECT_EQ(text::path_to_utf8(settings::env_path("x.env")), text::path_to_utf8(install.dir() / "x.env"));
}

// The byte E9 with nothing after it is not valid UTF-8. In a key that load uses, it must fail with
// a message naming the variable.
TEST(Load, EnvironmentValuesMustBeUtf8) {
    InstallFolder install;
    std::string msg = message_of([] { settings::load(".env", {{"TALLY_COMPANY", "Caf\xE9"}}); });
    EXPECT_NE(msg.find("TALLY_COMPANY"), std::string::npos) << msg;
    // Variables that are not read are not checked, whatever their prefix.
    EXPECT_NO_THROW(settings::load(".env", {{"HOME", "Caf\xE9"}}));
    Settings s = settings::load(".env", {{"TALLY_NOTE", "Caf\xE9"}, {"CLICKHOUSE_X", "\xFF"}, {"TALLY_COMPANY", "Acme"}});
    EXPECT_EQ(s.companies(), std::vector<std::string>{"Acme"});
}

// Calling load without arguments takes ".env" from the install folder and the variables of the
// process. The empty TALLY_COMPANY has to arrive as set and empty, not as absent, or "From File"
// would show up in the list.
TEST(Load, ReadsTheProcessEnvironment) {
    InstallFolder install;
    install.write(".env", "TALLY_COMPANY=From File\nTALLY_TIMEOUT=5\n");
    set_env("TALLY_COMPANY", "");
    set_env("TALLY_TIMEOUT", "1_200");
    Settings s = settings::load();
    // The variables belong to the whole process, so they are removed right after the load; a later
    // load without an explicit environment would pick them up. The settings already read do not
    // depend on them any more.
    unset_env("TALLY_COMPANY");
    unset_env("TALLY_TIMEOUT");
    EXPECT_TRUE(s.companies().empty());
    EXPECT_EQ(s.tally_timeout(), 1200);
}

// Fields that are left out get the same defaults as in load, but the ones given are taken as they
// stand. The final slash stays and chunk days of 0 stay 0, where load would cut the one and raise
// the other to 1. A caller of make therefore has to pass values already in their final form.
TEST(Make, DefaultsAndValuesUnchanged) {
    InstallFolder install;
    Settings d = settings::make();
    EXPECT_EQ(d.tally_url(), "http://localhost:9000");
    EXPECT_EQ(d.chunk_days(), 7);
    EXPECT_EQ(d.log_dir(), install.dir() / "logs");
    EXPECT_TRUE(d.views());

    // Designated initialisers must follow the order in which the fields are declared, so a new
    // field here has to go in its declared place.
    Settings s = settings::make({.tally_url = "http://localhost:9000/",
                       .companies = std::vector<std::string>{"A", "A"},
                       .company_urls = std::map<std::string, std::string>{{"A", "http://a:1"}},
                       .chunk_days = 0,
                       .log_name = "app"});
    EXPECT_EQ(s.tally_url(), "http://localhost:9000/");  // make changes nothing
    EXPECT_EQ(s.companies(), (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(settings::tally_url(s, "A"), "http://a:1");
    EXPECT_EQ(s.chunk_days(), 0);
    EXPECT_EQ(s.log_name(), "app");
    EXPECT_EQ(s.clickhouse_database(), "tally");
}

TEST(SettingsTable, IsTheReadmeTable) {
    // The README's table of keys, row by row as the settings table makes it: the keys load
    // reads, in its order, with their defaults, meanings and minimums.
    std::ifstream readme(text::path_from_utf8(ORVANE_SOURCE_DIR) / "README.md", std::ios::binary);
    ASSERT_TRUE(readme) << "README.md of " << ORVANE_SOURCE_DIR;
    std::vector<std::string> documented;
    bool in_table = false;
    for (std::string line; std::getline(readme, line);) {
        // The heading is matched to the letter. If it is reworded in the README, no rows are
        // collected and the check for an empty list below fails.
        if (line == "| Key | Default | Meaning |") {
            in_table = true;
        } else if (in_table && line.starts_with("| `")) {
            documented.push_back(line);
        } else if (in_table && !line.starts_with("|---")) {
            // The first line after the heading that is neither a row nor the dashed rule ends the
            // table, so rows of later tables in the README are not taken in.
            break;
        }
    }
    std::vector<std::string> table;
    for (const settings::Key& key : settings::keys()) {
        std::string meaning = key.meaning;
        // The minimum is not part of the meaning text but is added here: a minimum of 1 appends ";
        // below 1 counts as 1". The README row must carry the same ending.
        if (key.minimum) {
            const std::string n = std::to_string(*key.minimum);
            meaning += "; below " + n + " counts as " + n;
        }
        table.push_back("| `" + std::string(key.name) + "` | " + key.shown_default + " | " + meaning + " |");
    }
    ASSERT_FALSE(documented.empty()) << "no settings table in README.md";
    for (std::size_t i = 0; i < std::max(documented.size(), table.size()); ++i) {
        EXPECT_EQ(i < documented.size() ? documented[i] : "(no row in README.md)",
                  i < table.size() ? table[i] : "(no key in the table)")
            << "row " << i + 1;
    }
}

// No InstallFolder is made here because the built-in location is what is tested. This works only
// if earlier tests have cleared their override.
TEST(InstallFolder, IsTheParentOfTheProgramsFolder) {
    // Test programs live in <build>/bin, so the build folder is their install folder, laid
    // out like an installation (bin/, sql/).
    fs::path folder = install_folder();
    // Compares the folders themselves and not their spelling, so a symbolic link or another way of
    // writing the path does not matter. Both must exist.
    EXPECT_TRUE(fs::equivalent(folder, fs::path(ORVANE_BINARY_DIR))) << folder;
    EXPECT_EQ(settings::env_path(".env"), folder / ".env");
#if defined(_WIN32)
    // "\\orvane\\x.env" has no drive, so it is not absolute there: it lands on the install
    // folder's drive.
    EXPECT_EQ(settings::env_path("C:\\orvane\\x.env"), fs::path("C:\\orvane\\x.env"));
    // Joining a path that starts at the root keeps only the drive of the left side: with the
    // install folder on C: the result is C:\orvane\x.env.
    EXPECT_EQ(settings::env_path("\\orvane\\x.env"), folder.root_name() / "\\orvane\\x.env");
#else
    EXPECT_EQ(settings::env_path("/etc/orvane/x.env"), fs::path("/etc/orvane/x.env"));
#endif
}

}  // namespace
}  // namespace orvane
