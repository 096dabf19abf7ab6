// The app's settings file: where it lives, its exact form, how odd files read, and the
// device token stored in it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <vector>

#include "orvane/text/path.h"
#include "orvane_app/platform/system.h"
#include "orvane_app/settings.h"
#include "support/environment.h"
#include "support/temp_folder.h"

namespace orvane::app {
namespace {

using orvane::testing::read_file;
using orvane::testing::TempFolder;
using orvane::testing::write_file;
namespace fs = std::filesystem;

// The expected file text written with "\n", in the platform's line end.
std::string lines(std::string text) {
    std::string out;
    for (char c : text) {
        // Where the line end is "\n" the text comes back unchanged; elsewhere each "\n" grows to
        // the platform's form.
        if (c == '\n')
            out += platform::LINE_END;
        else
            out += c;
    }
    return out;
}

// Returns the AppError's message, or a marker that equals no expected text. Exceptions of other
// types are not caught here and fail the test.
std::string app_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AppError& e) {
        return e.what();
    }
    return "(no AppError)";
}

// Counts calls; "protects" by reversing the bytes, refuses when told to.
class FakeProtector final : public platform::Protector {
public:
    // Both counters go up before the refusal is checked, so a refused call is counted too.
    int protects = 0;
    int unprotects = 0;
    // Read at each call, so a test can switch it on and off between two steps.
    bool refuse = false;
    // Reversing is its own inverse, which makes the result differ from the clear text and still be
    // easy to predict: "abc" is stored as "cba" and comes back as "abc".
    platform::Bytes protect(const platform::Bytes& clear) override {
        ++protects;
        if (refuse) throw AppError("refused by the fake");
        return platform::Bytes(clear.rbegin(), clear.rend());
    }
    platform::Bytes unprotect(const platform::Bytes& sealed) override {
        ++unprotects;
        if (refuse) throw AppError("refused by the fake");
        return platform::Bytes(sealed.rbegin(), sealed.rend());
    }
};

// The exact form of a file with nothing set: fixed key order, two-space indent, an empty object
// for a sync that never ran, and no line end after the closing brace.
const std::string DEFAULT_FILE = lines(
    "{\n"
    "  \"tally_port\": 9000,\n"
    "  \"companies\": [],\n"
    "  \"friend\": \"\",\n"
    "  \"token\": \"\",\n"
    "  \"server_url\": \"" + std::string(SERVER_URL) + "\",\n"
    "  \"last_sync\": {},\n"
    "  \"auto_sync\": false,\n"
    "  \"auto_sync_hours\": 4\n"
    "}");

// Checks each stored field against its default; the row text says which case failed.
void expect_defaults(const AppSettings& s, const std::string& row) {
    EXPECT_EQ(s.tally_port, 9000) << row;
    EXPECT_TRUE(s.companies.empty()) << row;
    EXPECT_EQ(s.friend_name, "") << row;
    EXPECT_EQ(s.token, "") << row;
    EXPECT_EQ(s.server_url, SERVER_URL) << row;
    EXPECT_FALSE(s.last_sync.has_value()) << row;
    EXPECT_FALSE(s.auto_sync) << row;
    EXPECT_EQ(s.auto_sync_hours, 4) << row;
}

TEST(AppSettingsFile, ANeverSavedRecordHasTheDefaultsAndIsWrittenWithAllItsKeys) {
    TempFolder folder;
    AppSettings s = AppSettings::load(folder.path());
    expect_defaults(s, "no file");
    EXPECT_FALSE(s.paired());
    EXPECT_EQ(s.tally_url(), "http://localhost:9000");
    EXPECT_FALSE(fs::exists(folder / "settings.json")) << "loading writes nothing";
    // Pins just the scheme, so the default server can change its name but not leave TLS.
    EXPECT_EQ(SERVER_URL.substr(0, 8), "https://");

    s.save(folder.path());
    EXPECT_EQ(read_file(folder / "settings.json"), DEFAULT_FILE);
}

TEST(AppSettingsFile, AFullRecordIsWrittenByteForByteAndReadBack) {
    TempFolder folder;
    AppSettings s;
    s.tally_port = 9100;
    // Between them the names need each kind of escape: two-byte letters, quotes, a character
    // beyond U+FFFF, a backslash, tab and newline, and control characters with no short form, DEL
    // among them.
    s.companies = {"M\xc3\xbcller & S\xc3\xb6hne", "Caf\xc3\xa9 \"Central\"", "Emoji \xf0\x9f\x98\x80 Ltd",
                   "back\\slash\ttab\nline\x7f del \x01"};
    s.friend_name = "Ac\xe2\x82\xac" "me";
    // Holds "/" and "+", which must be written as they are; the expected text has no escaped
    // slash.
    s.token = "AAEC/+8=";
    s.server_url = "https://upload.example.test";
    // Hour 14, minute 7 and second 9 are written as 14:07:09, so the fields are padded to two
    // digits.
    s.last_sync = LastSync{DateTime{Date{2024, 3, 5}, 14, 7, 9}, "ok", "3 companies, 12,345 vouchers: all checks OK"};
    s.auto_sync = true;
    s.auto_sync_hours = 24;
    s.save(folder.path());

    EXPECT_EQ(read_file(folder / "settings.json"),
              lines("{\n"
                    "  \"tally_port\": 9100,\n"
                    "  \"companies\": [\n"
                    "    \"M\\u00fcller & S\\u00f6hne\",\n"
                    "    \"Caf\\u00e9 \\\"Central\\\"\",\n"
                    "    \"Emoji \\ud83d\\ude00 Ltd\",\n"
                    "    \"back\\\\slash\\ttab\\nline\\u007f del \\u0001\"\n"
                    "  ],\n"
                    "  \"friend\": \"Ac\\u20acme\",\n"
                    "  \"token\": \"AAEC/+8=\",\n"
                    "  \"server_url\": \"https://upload.example.test\",\n"
                    "  \"last_sync\": {\n"
                    "    \"at\": \"2024-03-05 14:07:09\",\n"
                    "    \"status\": \"ok\",\n"
                    "    \"summary\": \"3 companies, 12,345 vouchers: all checks OK\"\n"
                    "  },\n"
                    "  \"auto_sync\": true,\n"
                    "  \"auto_sync_hours\": 24\n"
                    "}"));

    AppSettings back = AppSettings::load(folder.path());
    EXPECT_EQ(back.tally_port, 9100);
    EXPECT_EQ(back.companies, s.companies);
    EXPECT_EQ(back.friend_name, s.friend_name);
    EXPECT_EQ(back.token, s.token);
    EXPECT_EQ(back.server_url, s.server_url);
    EXPECT_EQ(back.last_sync, s.last_sync);
    EXPECT_TRUE(back.auto_sync);
    EXPECT_EQ(back.auto_sync_hours, 24);
    // An empty text means that the whole file could be read.
    EXPECT_EQ(back.unreadable(), "");
}

TEST(AppSettingsFile, BrokenUtf8InTheRecordIsWrittenAsReplacementCharacters) {
    TempFolder folder;
    AppSettings s;
    // The literals are split because a hex escape takes in as many hex digits as follow: without
    // the break, "b" and "d" would become part of the number.
    s.companies = {"a\xff" "b", "c\xc3", "\xed\xa0\x80" "d"};  // stray byte, cut sequence, encoded surrogate
    s.save(folder.path());
    std::string text = read_file(folder / "settings.json");
    EXPECT_NE(text.find("\"a\\ufffdb\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"c\\ufffd\""), std::string::npos) << text;
    // One replacement for each of the three bytes: ED may not be followed by A0, and neither A0
    // nor 80 can begin a character.
    EXPECT_NE(text.find("\"\\ufffd\\ufffd\\ufffdd\""), std::string::npos) << text;
    EXPECT_EQ(AppSettings::load(folder.path()).companies.size(), 3u) << "the file stays readable";
}

// The copies load made of an unreadable settings.json, beside it.
std::vector<fs::path> copies(const fs::path& folder) {
    // A folder is listed in no particular order, so callers check the count before they use an
    // entry.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) found.push_back(entry.path());
    return found;
}

TEST(AppSettingsFile, FilesThatAreNoSettingsObjectGiveEveryDefaultAndAreKeptAndTold) {
    struct Row {
        const char* name;
        std::string content;
        std::string reason;  // what the message says was wrong
    } rows[] = {
        {"an array", "[{\"tally_port\": 9100}]", "it holds no JSON object"},
        {"a number", "9100", "it holds no JSON object"},
        {"null", "null", "it holds no JSON object"},
        {"a text", "\"tally_port\"", "it holds no JSON object"},
        {"garbage", "tally_port=9100\n\x01\x02", "it is not valid JSON at line 1, column 2"},
        {"cut short", "{\"tally_port\": 9100,\n \"companies\": [\"A\"", "it is not valid JSON at line 2, column 19"},
        {"invalid UTF-8 in a text", "{\"tally_port\": 9100, \"friend\": \"a\xff\"}", "it is not valid JSON at line 1, column 34"},
        {"trailing garbage", "{\"tally_port\": 9100} x", "it is not valid JSON at line 1, column 22"},
        {"a byte-order mark and bad JSON", "\xEF\xBB\xBF{,}", "it is not valid JSON at line 1, column 2"},
    };
    for (const auto& row : rows) {
        // A new folder for each row, so that the one copy found can only come from this load.
        TempFolder folder;
        write_file(folder / "settings.json", row.content);
        AppSettings s = AppSettings::load(folder.path());
        expect_defaults(s, row.name);
        std::vector<fs::path> kept = copies(folder.path());
        // Must stop the test if there is no copy, since kept[0] is read next.
        ASSERT_EQ(kept.size(), 1u) << row.name;
        EXPECT_EQ(read_file(kept[0]), row.content) << row.name << ": the copy holds the file's bytes";
        fs::path file = folder / "settings.json";
        // The message shows paths with the platform's own separators. make_preferred changes the
        // path in place, which is why neither path is const.
        const std::string expected = text::path_to_utf8(file.make_preferred()) + " could not be read (" + row.reason +
                                     "); Orvane goes on with what it could read and the defaults for the rest; the "
                                     "file as it was is kept as " +
                                     text::path_to_utf8(kept[0].make_preferred()) + ".";
        EXPECT_EQ(s.unreadable(), expected) << row.name;
        // Several rows hold this number in their content; the message may give the position of the
        // error but not the text found there, as the file also stores the token.
        EXPECT_EQ(s.unreadable().find("9100"), std::string::npos) << "the file's text is not quoted";
    }
    // Nothing to lose: a missing or empty file is read as every default, silently.
    for (const char* content : {"", " \r\n"}) {
        // Blanks and line ends alone count as empty too, so no message is given and no copy made.
        TempFolder folder;
        write_file(folder / "settings.json", content);
        AppSettings s = AppSettings::load(folder.path());
        expect_defaults(s, "empty file");
        EXPECT_EQ(s.unreadable(), "");
        EXPECT_TRUE(copies(folder.path()).empty());
    }
    TempFolder folder;
    // A folder under the file's name is an error and not a missing file, so it is reported. There
    // are no bytes to keep, hence no copy.
    fs::create_directory(folder / "settings.json");
    AppSettings s = AppSettings::load(folder.path());
    expect_defaults(s, "settings.json is a folder");
    // Only the fixed part is checked, because the reason in the brackets depends on the system.
    EXPECT_NE(s.unreadable().find(" could not be read ("), std::string::npos) << s.unreadable();
    EXPECT_TRUE(copies(folder.path()).empty());
}

TEST(AppSettingsFile, AByteOrderMarkIsReadPast) {
    TempFolder folder;
    write_file(folder / "settings.json", "\xEF\xBB\xBF{\"tally_port\": 9100, \"companies\": [\"K\u00f6ln\"]}");
    AppSettings s = AppSettings::load(folder.path());
    EXPECT_EQ(s.tally_port, 9100);
    EXPECT_EQ(s.companies, std::vector<std::string>{"K\xc3\xb6ln"});
    EXPECT_EQ(s.unreadable(), "");
    EXPECT_TRUE(copies(folder.path()).empty());
    // Saved again, it is the app's own form, without the mark.
    s.save(folder.path());
    EXPECT_EQ(read_file(folder / "settings.json").substr(0, 1), "{");
}

TEST(AppSettingsFile, AKnownKeyOfTheWrongKindKeepsItsDefaultAndTheRestIsRead) {
    // Numbers are checked for range before they are narrowed: 70000 cut to 16 bits would pass as
    // port 4464, and 18446744073709551615 would turn into -1 in a signed 64-bit value. Lists and
    // the last sync are taken whole or not at all, so ["A", 2] does not leave "A" behind, and a
    // last sync with 30 February loses its status and summary as well.
    struct Row {
        const char* name;
        std::string member;
        // Tells whether the field the row breaks still has its default; the loop checks the other
        // effects alike for all rows.
        std::function<bool(const AppSettings&)> defaulted;
    } rows[] = {
        {"port as text", "\"tally_port\": \"9100\"", [](auto& s) { return s.tally_port == 9000; }},
        {"port with a fraction", "\"tally_port\": 9100.5", [](auto& s) { return s.tally_port == 9000; }},
        {"port 0", "\"tally_port\": 0", [](auto& s) { return s.tally_port == 9000; }},
        {"port 70000", "\"tally_port\": 70000", [](auto& s) { return s.tally_port == 9000; }},
        {"port negative", "\"tally_port\": -1", [](auto& s) { return s.tally_port == 9000; }},
        {"port huge", "\"tally_port\": 18446744073709551615", [](auto& s) { return s.tally_port == 9000; }},
        {"companies as text", "\"companies\": \"A\"", [](auto& s) { return s.companies.empty(); }},
        {"companies with a number", "\"companies\": [\"A\", 2]", [](auto& s) { return s.companies.empty(); }},
        {"friend as number", "\"friend\": 5", [](auto& s) { return s.friend_name.empty(); }},
        {"token as object", "\"token\": {}", [](auto& s) { return s.token.empty(); }},
        {"server_url null", "\"server_url\": null", [](auto& s) { return s.server_url == SERVER_URL; }},
        {"last_sync as list", "\"last_sync\": []", [](auto& s) { return !s.last_sync; }},
        {"last_sync without at", "\"last_sync\": {\"status\": \"ok\", \"summary\": \"x\"}",
         [](auto& s) { return !s.last_sync; }},
        {"last_sync with an impossible at",
         "\"last_sync\": {\"at\": \"2024-02-30 10:00:00\", \"status\": \"ok\", \"summary\": \"x\"}",
         [](auto& s) { return !s.last_sync; }},
        {"last_sync with a T in at",
         "\"last_sync\": {\"at\": \"2024-02-03T10:00:00\", \"status\": \"ok\", \"summary\": \"x\"}",
         [](auto& s) { return !s.last_sync; }},
        {"last_sync with hour 24",
         "\"last_sync\": {\"at\": \"2024-02-03 24:00:00\", \"status\": \"ok\", \"summary\": \"x\"}",
         [](auto& s) { return !s.last_sync; }},
        {"auto_sync as text", "\"auto_sync\": \"yes\"", [](auto& s) { return !s.auto_sync; }},
        {"auto_sync as number", "\"auto_sync\": 1", [](auto& s) { return !s.auto_sync; }},
        {"auto_sync_hours 0", "\"auto_sync_hours\": 0", [](auto& s) { return s.auto_sync_hours == 4; }},
        {"auto_sync_hours 25", "\"auto_sync_hours\": 25", [](auto& s) { return s.auto_sync_hours == 4; }},
        {"auto_sync_hours negative", "\"auto_sync_hours\": -2", [](auto& s) { return s.auto_sync_hours == 4; }},
        {"auto_sync_hours huge", "\"auto_sync_hours\": 18446744073709551615",
         [](auto& s) { return s.auto_sync_hours == 4; }},
        {"auto_sync_hours with a fraction", "\"auto_sync_hours\": 2.5", [](auto& s) { return s.auto_sync_hours == 4; }},
        {"auto_sync_hours as text", "\"auto_sync_hours\": \"2\"", [](auto& s) { return s.auto_sync_hours == 4; }},
        {"last_sync status as number",
         "\"last_sync\": {\"at\": \"2024-02-03 10:00:00\", \"status\": 1, \"summary\": \"x\"}",
         [](auto& s) { return !s.last_sync; }},
    };
    for (const auto& row : rows) {
        TempFolder folder;
        // "friend" is read in every row unless the row breaks it, so one bad key does not
        // cost the others.
        std::string friend_member = row.member.starts_with("\"friend\"") ? "" : ", \"friend\": \"Kept\"";
        // For the first row this writes {"tally_port": "9100", "friend": "Kept"}. The row that
        // breaks "friend" gets no second one, as a duplicate key would blur what is tested.
        write_file(folder / "settings.json", "{" + row.member + friend_member + "}");
        AppSettings s = AppSettings::load(folder.path());
        EXPECT_TRUE(row.defaulted(s)) << row.name;
        // Not silently: the message names the key, and the file is kept as it was.
        std::string key = row.member.substr(1, row.member.find('"', 1) - 1);
        // The key is the text between the first two quotes of the member. For a fault inside
        // last_sync the message therefore has to name last_sync and not the inner key.
        EXPECT_NE(s.unreadable().find("(these values are not of their kind: " + key + ")"), std::string::npos)
            << row.name << ": " << s.unreadable();
        // The copy is made even though the JSON itself is valid, because the next save would
        // overwrite the value that was not understood.
        EXPECT_EQ(copies(folder.path()).size(), 1u) << row.name;
        if (!friend_member.empty()) {
            EXPECT_EQ(s.friend_name, "Kept") << row.name;
        }
    }
}

TEST(AppSettingsFile, OnlyAPortGivesThatPortAndDefaultsElsewhere) {
    TempFolder folder;
    // Keys that are absent keep their defaults one by one, so a file written by hand may hold just
    // the values that differ.
    write_file(folder / "settings.json", "{\"tally_port\": 9100}");
    AppSettings s = AppSettings::load(folder.path());
    EXPECT_EQ(s.tally_port, 9100);
    EXPECT_EQ(s.tally_url(), "http://localhost:9100");
    EXPECT_TRUE(s.companies.empty());
    EXPECT_EQ(s.server_url, SERVER_URL);
    EXPECT_FALSE(s.last_sync);
}

TEST(AppSettingsFile, AnExtraKeyIsDroppedAtTheNextSaveAndTheSavedServerUrlWins) {
    TempFolder folder;
    write_file(folder / "settings.json",
               "{\"server_url\": \"https://other.example.test\", \"colour\": \"blue\", \"last_sync\": {}, "
               "\"companies\": [\"K\\u00f6ln\"]}");
    AppSettings s = AppSettings::load(folder.path());
    // The address in the file is used as it stands; the built-in one only fills in when there is
    // none.
    EXPECT_EQ(s.server_url, "https://other.example.test");
    EXPECT_EQ(s.companies, std::vector<std::string>{"K\xc3\xb6ln"});
    s.save(folder.path());
    std::string text = read_file(folder / "settings.json");
    // The record has fields for the known keys alone, so a key it does not know has nowhere to
    // stay between load and save.
    EXPECT_EQ(text.find("colour"), std::string::npos) << text;
    EXPECT_NE(text.find("\"server_url\": \"https://other.example.test\","), std::string::npos) << text;
    // Here the file did hold the JSON escape: it was decoded to UTF-8 in memory and is escaped
    // again on saving.
    EXPECT_NE(text.find("\"K\\u00f6ln\""), std::string::npos) << text;
}

TEST(AppSettingsFile, SavesReplaceTheFileAndLeaveNoTemporaryFile) {
    TempFolder folder;
    AppSettings s;
    s.companies = {"First"};
    s.save(folder.path());
    s.companies = {"Second"};
    s.save(folder.path());
    // Saving goes through settings.tmp, so the absence of that name shows it was moved into place
    // and not copied.
    EXPECT_FALSE(fs::exists(folder / "settings.tmp"));
    EXPECT_EQ(AppSettings::load(folder.path()).companies, std::vector<std::string>{"Second"});
}

TEST(AppSettingsFile, AFailedSaveReportsTheFileSystemErrorAndLeavesTheFileUnchanged) {
    TempFolder folder;
    AppSettings s;
    s.companies = {"Before"};
    s.save(folder.path());
    // Kept as bytes, since the failed save must leave the file exactly as it was and not merely
    // readable.
    const std::string before = read_file(folder / "settings.json");

    s.companies = {"After"};
    // A folder under that name cannot be opened for writing, so the save fails before it gets to
    // settings.json.
    fs::create_directory(folder / "settings.tmp");  // the temporary file cannot be written
    // The file system's own exception reaches the caller; it is not turned into an AppError.
    EXPECT_THROW(s.save(folder.path()), fs::filesystem_error);
    EXPECT_EQ(read_file(folder / "settings.json"), before);

    fs::remove(folder / "settings.tmp");
    // Stale content from an interrupted save must not block later saves or end up in the settings.
    write_file(folder / "settings.tmp", "left behind by a failed save");
    s.save(folder.path());
    EXPECT_EQ(AppSettings::load(folder.path()).companies, std::vector<std::string>{"After"})
        << "a settings.tmp left behind is overwritten";

    // save expects its folder to exist and does not make it; making the folder is what data_dir
    // does, as the DataDir test shows.
    EXPECT_THROW(s.save(folder / "missing"), fs::filesystem_error);
}

TEST(AppSettingsFile, ANonAsciiFolderWorks) {
    TempFolder base;
    // The name goes through path_from_utf8 because a path built straight from a narrow string is
    // read in the system's code page on Windows. The literal is split so that the "f" is not taken
    // into the hex escape.
    fs::path folder = base.path() / text::path_from_utf8("Pr\xc3\xbc" "fung");
    fs::create_directories(folder);
    AppSettings s;
    s.companies = {"\xc3\xbc"};
    s.save(folder);
    EXPECT_NE(read_file(folder / "settings.json").find("\"\\u00fc\""), std::string::npos);
    EXPECT_EQ(AppSettings::load(folder).companies, std::vector<std::string>{"\xc3\xbc"});
}

// ---------------------------------------------------------------------------

// A variable set for one block. The value may be a path's c_str(), which is UTF-16 on Windows.
class Environment {
public:
    // A null pointer becomes "no value", which is not the same as an empty text; the tests below
    // use both.
    Environment(const char* name, const char* value)
        : scoped_(name, value ? std::optional<std::string>(value) : std::nullopt) {}
#if defined(_WIN32)
    // Turns the wide text into UTF-8 and hands it on. The temporary string lives until the other
    // constructor has finished, and that one makes its own std::string from it.
    Environment(const char* name, const wchar_t* value) : Environment(name, text::path_to_utf8(fs::path(value)).c_str()) {}
#endif
    // Takes a literal nullptr, which on Windows would otherwise fit the char and the wchar_t
    // constructor equally well and not compile.
    Environment(const char* name, std::nullptr_t) : scoped_(name, std::nullopt) {}

private:
    // Carries the whole effect: the setting lasts as long as this member, that is until the end of
    // the enclosing block.
    orvane::testing::ScopedEnv scoped_;
};

TEST(DataDir, OrvaneHomeThenTheHomeFolderCreatedWithItsParents) {
    TempFolder base;
    {
        // Neither "a" nor "b" exists yet, so data_dir has to make both levels.
        Environment home("ORVANE_HOME", (base / "a" / "b").c_str());
        EXPECT_EQ(data_dir(), base / "a" / "b");
        EXPECT_TRUE(fs::is_directory(base / "a" / "b"));
        EXPECT_EQ(data_dir(), base / "a" / "b") << "an existing folder is fine";
    }
    {
        // Set but empty must count as not set; taken literally it would name an empty path.
        Environment orvane_home("ORVANE_HOME", "");
        Environment home("HOME", base.path().c_str());
        // Set on all systems on purpose: where it is not used, the test can then show that it was
        // ignored and that no folder was made for it.
        Environment appdata("APPDATA", (base / "roaming").c_str());
#if defined(_WIN32)
        // Below APPDATA the folder is called Orvane, without the dot it has in the home folder.
        EXPECT_EQ(data_dir(), base / "roaming" / "Orvane") << "empty ORVANE_HOME ignored; APPDATA on Windows";
#else
        EXPECT_EQ(data_dir(), base / ".orvane") << "empty ORVANE_HOME ignored; APPDATA is Windows only";
        EXPECT_FALSE(fs::exists(base / "roaming"));
#endif
    }
#if defined(_WIN32)
    {
        // Without APPDATA, the user's profile folder (USERPROFILE) stands for the home folder.
        Environment orvane_home("ORVANE_HOME", nullptr);
        // With neither variable set, the choice falls through to the user's profile folder.
        Environment appdata("APPDATA", nullptr);
        Environment profile("USERPROFILE", base.path().c_str());
        EXPECT_EQ(data_dir(), base / ".orvane");
    }
#else
    {
        // Removed here where the block above had it empty; both must lead to the home folder.
        Environment orvane_home("ORVANE_HOME", nullptr);
        Environment home("HOME", base.path().c_str());
        EXPECT_EQ(data_dir(), base / ".orvane");
    }
#endif
    {
        // The working folder belongs to the whole process, so it is remembered here and put back
        // before the checks, for the later tests and so that the temporary folder is not in use
        // when it is removed.
        fs::path cwd = fs::current_path();
        fs::current_path(base.path());
        Environment home("ORVANE_HOME", "relative/here");
        // Taken while the working folder is changed and compared after it is back: the result has
        // to be absolute already, or it would now point somewhere else.
        fs::path got = data_dir();
        fs::current_path(cwd);
        EXPECT_EQ(got, base / "relative" / "here");
        EXPECT_TRUE(fs::is_directory(base / "relative" / "here"));
    }
}

// ---------------------------------------------------------------------------

TEST(DeviceToken, PairedNeedsBothFriendAndToken) {
    // Either half alone counts as not paired, so code that asks paired() can rely on having both
    // the name and the token.
    struct Row {
        const char* name;
        const char* friend_name;
        const char* token;
        bool paired;
    } rows[] = {
        {"neither", "", "", false},
        {"friend only", "Acme", "", false},
        {"token only", "", "AAAA", false},
        {"both", "Acme", "AAAA", true},
    };
    for (const auto& row : rows) {
        AppSettings s;
        // The fake keeps the test from making a real key for the user who runs it.
        s.use_protector(std::make_shared<FakeProtector>());
        s.friend_name = row.friend_name;
        s.token = row.token;
        EXPECT_EQ(s.paired(), row.paired) << row.name;
        if (!row.paired) {
            // The missing half is noticed first: even "AAAA", which is valid base64, gives the
            // not-paired message and not a decoding result.
            EXPECT_EQ(app_error_of([&] { s.device_token(); }), NOT_PAIRED) << row.name;
        }
    }
}

TEST(DeviceToken, SetPairingProtectsTheTokenAndForgettingCallsNoProtection) {
    auto fake = std::make_shared<FakeProtector>();
    AppSettings s;
    s.use_protector(fake);
    s.set_pairing("Acme Traders", "dt_abc");
    EXPECT_EQ(fake->protects, 1);
    EXPECT_EQ(s.friend_name, "Acme Traders");
    // The fake reverses "dt_abc" to "cba_td", and the record holds the base64 of that, "Y2JhX3Rk".
    // The token field thus holds protected bytes as text, never the clear token.
    EXPECT_EQ(s.token, base64_encode(platform::Bytes{'c', 'b', 'a', '_', 't', 'd'}));
    EXPECT_TRUE(s.paired());
    EXPECT_EQ(s.device_token(), "dt_abc");
    // One call for the one device_token; paired() before it only looked at the fields and opened
    // nothing.
    EXPECT_EQ(fake->unprotects, 1);

    // Two empty texts mean "forget the pairing". The unchanged counter below shows that an empty
    // token is stored as empty and not as a protected empty value, which would look like a token.
    s.set_pairing("", "");
    EXPECT_EQ(fake->protects, 1) << "forgetting calls no protection";
    EXPECT_EQ(s.friend_name, "");
    EXPECT_EQ(s.token, "");
    EXPECT_FALSE(s.paired());
}

TEST(DeviceToken, ARefusedProtectionLeavesTheOldPairing) {
    auto fake = std::make_shared<FakeProtector>();
    AppSettings s;
    s.use_protector(fake);
    s.set_pairing("Old", "dt_old");
    fake->refuse = true;
    // The protection has to succeed before any field is set. If the name were stored first, a
    // refusal would leave the new name beside the old token.
    EXPECT_EQ(app_error_of([&] { s.set_pairing("New", "dt_new"); }), "refused by the fake");
    EXPECT_EQ(s.friend_name, "Old");
    // Has to be switched off again, because the fake refuses to unprotect as well.
    fake->refuse = false;
    EXPECT_EQ(s.device_token(), "dt_old");
}

TEST(DeviceToken, TheClearTokenNeverReachesTheFileAndComesBackForTheSameUser) {
    TempFolder folder;
    // load and save without an argument use the data folder, so this variable points the real
    // protector and the settings file at the temporary folder.
    Environment home("ORVANE_HOME", folder.path().c_str());
    AppSettings s = AppSettings::load();
    s.set_pairing("Acme", "dt_very_secret_token_0123456789");
    s.save();
    // A search for part of the token is enough and would also find it inside a longer text.
    EXPECT_EQ(read_file(folder / "settings.json").find("dt_very_secret"), std::string::npos);

    AppSettings again = AppSettings::load();
    EXPECT_TRUE(again.paired());
    // Read through a second record, so the token comes from the file and the stored key and not
    // from memory.
    EXPECT_EQ(again.device_token(), "dt_very_secret_token_0123456789");
    EXPECT_EQ(unprotect(base64_decode(again.token)), platform::Bytes(std::string_view("dt_very_secret_token_0123456789").begin(),
                                                                     std::string_view("dt_very_secret_token_0123456789").end()));
}

#if !defined(_WIN32)
// The key-file protector of the other systems (Windows protects with DPAPI instead).
TEST(DeviceToken, ATokenFromAnotherKeyOrComputerGivesTheOnThisComputerMessage) {
    TempFolder folder;
    const std::string message = "the saved pairing cannot be read on this computer; pair this PC again";
    AppSettings s;
    // The token is sealed with token.key and "machine-a"; each row below changes one of these two.
    s.use_protector(std::make_shared<platform::KeyFileProtector>(folder / "token.key", "machine-a"));
    s.set_pairing("Acme", "dt_secret");
    const std::string stored = s.token;

    struct Row {
        const char* name;
        std::shared_ptr<platform::Protector> protector;
        // Prepares the files for its row and runs inside the loop, not when the table is built.
        // Protecting a single byte there serves just to have a key file made.
        std::function<void()> before;
    } rows[] = {
        {"another computer", std::make_shared<platform::KeyFileProtector>(folder / "token.key", "machine-b"), [] {}},
        {"another user's key", std::make_shared<platform::KeyFileProtector>(folder / "other.key", "machine-a"),
         [&] { platform::KeyFileProtector(folder / "other.key", "machine-a").protect({1}); }},
        {"the key file replaced", std::make_shared<platform::KeyFileProtector>(folder / "token.key", "machine-a"),
         [&] {
             // This row must stay last: it replaces token.key, after which the row for another
             // computer would fail because of the key and no longer test the machine id.
             fs::remove(folder / "token.key");
             platform::KeyFileProtector(folder / "token.key", "machine-a").protect({1});
         }},
    };
    for (const auto& row : rows) {
        row.before();
        AppSettings reader;
        reader.use_protector(row.protector);
        reader.friend_name = "Acme";
        // The stored text is put in directly, as set_pairing would seal a new token with the
        // reader's own key.
        reader.token = stored;
        EXPECT_EQ(app_error_of([&] { reader.device_token(); }), message) << row.name;
    }
}
#endif

TEST(DeviceToken, ATokenThatIsNoBase64FailsWithAPlainDecodingError) {
    // Four ways to be wrong: characters outside the alphabet, padding after a group that is
    // already full, padding left out, and a blank inside. Decoding is strict and does not skip or
    // repair any of them.
    for (const char* token : {"not base64!", "QUJD=", "QUJ", "QU JD"}) {
        AppSettings s;
        s.use_protector(std::make_shared<FakeProtector>());
        s.friend_name = "Acme";
        s.token = token;
        // A damaged text is a different failure from a wrong key, so it comes as
        // std::invalid_argument and not as the message to pair again.
        EXPECT_THROW(s.device_token(), std::invalid_argument) << token;
    }
}

TEST(DeviceToken, Base64IsTheStandardAlphabetWithPadding) {
    // One, two and three bytes give two, one and no padding signs. The last row reaches the two
    // special characters: fb ff is 111110 111111 1111 in bits, filled up with two zeros, so the
    // values 62, 63 and 60 give "+", "/" and "8". The URL variant of base64 would have "-" and "_"
    // there.
    struct Row {
        platform::Bytes in;
        const char* out;
    } rows[] = {
        {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xfb, 0xff}, "+/8="},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(base64_encode(row.in), row.out);
        // Decoding each text has to give exactly the bytes it came from, the empty one included.
        EXPECT_EQ(base64_decode(row.out), row.in) << row.out;
    }
}

}  // namespace
}  // namespace orvane::app
