#include "orvane_app/settings.h"

#include <sodium.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "orvane/json/writer.h"
#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/text/path.h"
#include "orvane_app/platform/system.h"

#ifndef ORVANE_SERVER_URL
#error "ORVANE_SERVER_URL is set by src/orvane_app/CMakeLists.txt"
#endif

namespace orvane::app {

const std::string_view SERVER_URL = ORVANE_SERVER_URL;

namespace fs = std::filesystem;

fs::path data_dir() {
    fs::path folder = orvane::platform::user_data_folder();
    fs::create_directories(folder);
    return folder;
}

platform::Bytes protect(const platform::Bytes& clear) { return platform::user_protector(data_dir())->protect(clear); }

platform::Bytes unprotect(const platform::Bytes& protected_bytes) {
    return platform::user_protector(data_dir())->unprotect(protected_bytes);
}

// ---------------------------------------------------------------------------
// Base64 through libsodium (its constant-time codec; the token is a secret).

std::string base64_encode(const platform::Bytes& bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

platform::Bytes base64_decode(std::string_view text) {
    platform::Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        throw std::invalid_argument("the saved device token is not valid Base64");
    out.resize(length);
    return out;
}

namespace {

// "YYYY-MM-DD HH:MM:SS" exactly.
std::optional<DateTime> parse_date_time(std::string_view text) {
    if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    auto date = Date::parse_iso(text.substr(0, 10));
    if (!date) return std::nullopt;
    auto two = [&](std::size_t at, int max) -> std::optional<int> {
        char a = text[at], b = text[at + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
        int v = (a - '0') * 10 + (b - '0');
        if (v > max) return std::nullopt;
        return v;
    };
    auto hour = two(11, 23), minute = two(14, 59), second = two(17, 59);
    if (!hour || !minute || !second) return std::nullopt;
    return DateTime{*date, *hour, *minute, *second};
}

}  // namespace

AppSettings::AppSettings() : server_url(SERVER_URL), lock_(std::make_unique<std::mutex>()) {}

std::string AppSettings::file_text() const {
    // The members in field order; the layout (indentation, escapes, line ends) is the JSON
    // writer's settings form.
    Json file = Json::object({
        {"tally_port", tally_port},
        {"companies", Json::strings(companies)},
        {"friend", friend_name},
        {"token", token},
        {"server_url", server_url},
        {"last_sync", Json::object()},
        {"auto_sync", auto_sync},
        {"auto_sync_hours", auto_sync_hours},
    });
    if (last_sync) {
        file.set("last_sync", Json::object({
                                  {"at", last_sync->at.iso()},
                                  {"status", last_sync->status},
                                  {"summary", last_sync->summary},
                              }));
    }
    return dump_indented(file, platform::LINE_END);
}

// ---------------------------------------------------------------------------
// Loading. The app writes only the kinds of the table, but a file edited by hand may hold
// anything. A known key whose value is of another kind keeps its default (a port that is not
// a whole number from 1 to 65535, hours of automatic sync that are not a whole number from 1 to
// 24, a "companies" that is not a list of texts, a "last_sync"
// without readable "at", "status" and "summary"), and the rest is read, so that such a file
// never keeps the window from opening. Nothing of it is dropped unseen, though: the file is
// copied beside itself as it was and the record names what was wrong (unreadable()).

namespace {

// "line 3, column 7" out of the JSON reader's message, which also quotes what it read last
// (the file's own text, never shown).
std::string json_place(const std::string& message) {
    auto at = message.find("line ");
    if (at == std::string::npos) return {};
    auto end = message.find(':', at);
    return message.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A whole number from `min` to `max` (both at least 0); nothing for anything else, a fraction or
// a number beyond 64 bits among them.
std::optional<int> whole_in(const nlohmann::json& value, int min, int max) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n >= static_cast<std::uint64_t>(min) && n <= static_cast<std::uint64_t>(max)) return static_cast<int>(n);
    } else if (value.is_number_integer()) {
        auto n = value.get<std::int64_t>();
        if (n >= min && n <= max) return static_cast<int>(n);
    }
    return std::nullopt;
}

// Copies the file to "settings.json.unreadable-YYYYMMDD-HHMMSS" (a number added when that
// name is taken); the copy's path, or the reason none could be made.
std::string keep_copy(const fs::path& file) {
    DateTime now = system_clock().now_local();
    std::string stamp = format("%04d%02d%02d-%02d%02d%02d", now.date.year, now.date.month, now.date.day, now.hour,
                               now.minute, now.second);
    fs::path copy = file;
    copy += ".unreadable-" + stamp;
    for (int n = 2; fs::exists(copy) && n < 100; ++n) {
        copy = file;
        copy += ".unreadable-" + stamp + "-" + std::to_string(n);
    }
    std::error_code error;
    fs::copy_file(file, copy, fs::copy_options::none, error);
    if (error) return "no copy of it could be made (" + error.message() + ")";
    return "the file as it was is kept as " + text::path_to_utf8(copy.make_preferred());
}

}  // namespace

AppSettings AppSettings::load() { return load(data_dir()); }

AppSettings AppSettings::load(const fs::path& folder) {
    AppSettings settings;
    const fs::path file = folder / "settings.json";
    auto unreadable = [&](const std::string& reason, bool copy) {
        fs::path shown = file;
        settings.unreadable_ = text::path_to_utf8(shown.make_preferred()) + " could not be read (" + reason +
                               "); Orvane goes on with what it could read and the defaults for the rest";
        if (copy) settings.unreadable_ += "; " + keep_copy(file);
        settings.unreadable_ += ".";
    };
    std::string text;
    std::error_code missing;
    if (!fs::exists(file, missing)) return settings;  // the first start: nothing to tell
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("it cannot be opened");
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("reading it failed");
    } catch (const std::exception& error) {
        // A folder in its place, an I/O error: nothing to copy.
        unreadable(error.what(), false);
        return settings;
    }
    // A byte-order mark is what an editor such as Notepad may put before the text when the
    // file is saved by hand; the text after it is the settings.
    std::string_view json = text;
    if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
    // A file of nothing (or blanks) holds nothing to lose: as if missing.
    if (json.find_first_not_of(" \t\r\n") == std::string_view::npos) return settings;
    nlohmann::json doc;
    try {
        // Invalid UTF-8 anywhere fails the parse as well.
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& error) {
        std::string place = json_place(error.what());
        unreadable("it is not valid JSON" + (place.empty() ? std::string() : " at " + place), true);
        return settings;
    }
    if (!doc.is_object()) {
        unreadable("it holds no JSON object", true);
        return settings;
    }

    std::vector<std::string> wrong;  // the known keys whose values were not of their kind
    if (auto it = doc.find("tally_port"); it != doc.end()) {
        if (auto port = whole_in(*it, 1, 65535))
            settings.tally_port = *port;
        else
            wrong.push_back("tally_port");
    }
    if (auto it = doc.find("companies"); it != doc.end()) {
        std::vector<std::string> names;
        bool all_texts = it->is_array();
        if (all_texts) {
            for (const auto& item : *it) {
                if (!item.is_string()) {
                    all_texts = false;
                    break;
                }
                names.push_back(item.get<std::string>());
            }
        }
        if (all_texts)
            settings.companies = std::move(names);
        else
            wrong.push_back("companies");
    }
    for (auto [key, field] : {std::pair<const char*, std::string*>{"friend", &settings.friend_name},
                              {"token", &settings.token},
                              {"server_url", &settings.server_url}}) {
        if (auto it = doc.find(key); it != doc.end()) {
            if (it->is_string())
                *field = it->get<std::string>();
            else
                wrong.push_back(key);
        }
    }
    if (auto it = doc.find("last_sync"); it != doc.end()) {
        bool read = it->is_object() && it->empty();  // {}: never synced
        if (it->is_object() && !it->empty()) {
            auto at = it->find("at");
            auto status = it->find("status");
            auto summary = it->find("summary");
            if (at != it->end() && at->is_string() && status != it->end() && status->is_string() &&
                summary != it->end() && summary->is_string()) {
                if (auto when = parse_date_time(at->get<std::string>())) {
                    settings.last_sync = LastSync{*when, status->get<std::string>(), summary->get<std::string>()};
                    read = true;
                }
            }
        }
        if (!read) wrong.push_back("last_sync");
    }
    if (auto it = doc.find("auto_sync"); it != doc.end()) {
        if (it->is_boolean())
            settings.auto_sync = it->get<bool>();
        else
            wrong.push_back("auto_sync");
    }
    if (auto it = doc.find("auto_sync_hours"); it != doc.end()) {
        if (auto hours = whole_in(*it, 1, AUTO_SYNC_HOURS_MAX))
            settings.auto_sync_hours = *hours;
        else
            wrong.push_back("auto_sync_hours");
    }
    if (!wrong.empty()) {
        std::string keys;
        for (const std::string& key : wrong) keys += (keys.empty() ? "" : ", ") + key;
        unreadable("these values are not of their kind: " + keys, true);
    }
    return settings;
}

void AppSettings::save() const { save(data_dir()); }

void AppSettings::save(const fs::path& folder) const {
    std::string text = file_text();
    // Every save of the process goes through "settings.tmp"; two at once would mix their
    // bytes, whoever forgot the record's lock.
    static std::mutex one_save_at_a_time;
    std::lock_guard guard(one_save_at_a_time);
    fs::path temp = folder / "settings.tmp";
    platform::write_file(temp, text);
    platform::replace_file(temp, folder / "settings.json");
}

std::string AppSettings::tally_url() const { return "http://localhost:" + std::to_string(tally_port); }

platform::Protector& AppSettings::protector() const {
    if (!protector_) {
        // The current user's service (off Windows it finds its key in the data folder).
        protector_ = platform::user_protector(data_dir());
    }
    return *protector_;
}

std::string AppSettings::device_token() const {
    if (!paired()) throw AppError(NOT_PAIRED);
    platform::Bytes clear = protector().unprotect(base64_decode(token));
    std::string text(clear.begin(), clear.end());
    sodium_memzero(clear.data(), clear.size());
    return text;
}

void AppSettings::set_pairing(const std::string& new_friend, const std::string& new_token) {
    std::string stored;
    if (!new_token.empty()) {
        // Protected before anything changes: a refusal leaves the old pairing whole rather
        // than a new friend with the old token.
        platform::Bytes clear(new_token.begin(), new_token.end());
        try {
            stored = base64_encode(protector().protect(clear));
        } catch (...) {
            sodium_memzero(clear.data(), clear.size());
            throw;
        }
        sodium_memzero(clear.data(), clear.size());
    }
    friend_name = new_friend;
    token = std::move(stored);
}

}  // namespace orvane::app
