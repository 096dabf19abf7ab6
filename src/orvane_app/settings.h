// The app's own small state: the data folder, "settings.json" in it, and the device token
// protected for the current user. Shared by the window and the worker thread under the
// record's one lock.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/values/date.h"
#include "orvane/values/errors.h"
#include "orvane_app/platform/protect.h"

namespace orvane::app {

inline constexpr std::string_view APP_NAME = "Orvane";
inline constexpr std::string_view VERSION = ORVANE_VERSION;
// The default upload server base URL, fixed when the app is built (CMake's ORVANE_SERVER_URL).
extern const std::string_view SERVER_URL;

// How often the window syncs by itself when asked to (settings.json "auto_sync_hours").
inline constexpr int AUTO_SYNC_HOURS_DEFAULT = 4;
inline constexpr int AUTO_SYNC_HOURS_MAX = 24;

inline constexpr const char* NOT_PAIRED =
    "this PC is not paired yet: click Pair this PC and enter the code you were sent";

// The data folder, created with its parents when missing: "ORVANE_HOME" when set and not
// empty (a relative value taken from the current folder), else "Orvane" in "APPDATA" on
// Windows, else ".orvane" in the home folder. Looked up anew on every call.
std::filesystem::path data_dir();

// The current user's protection (DPAPI on Windows, the key file in the data folder
// elsewhere). Both fail with AppError when the protection service refuses.
platform::Bytes protect(const platform::Bytes& clear);
platform::Bytes unprotect(const platform::Bytes& protected_bytes);

// What happened in the last sync.
struct LastSync {
    DateTime at;  // local start time
    std::string status;
    std::string summary;

    friend bool operator==(const LastSync&, const LastSync&) = default;
};

// The record. Fields in the order of the file's keys. It is move-only: the window and the
// worker share one record and its lock, never copies of it.
class AppSettings {
public:
    AppSettings();
    AppSettings(AppSettings&&) noexcept = default;
    AppSettings& operator=(AppSettings&&) noexcept = default;

    int tally_port = 9000;
    std::vector<std::string> companies;
    std::string friend_name;  // the file's key "friend" (a C++ keyword)
    std::string token;        // the protected device token in Base64; empty when not paired
    std::string server_url;
    std::optional<LastSync> last_sync;  // nothing: never synced (the file's {})
    // "Sync automatically every N hours while Orvane is open": off until the user turns it on;
    // the hours (1 to AUTO_SYNC_HOURS_MAX) are kept while it is off.
    bool auto_sync = false;
    int auto_sync_hours = AUTO_SYNC_HOURS_DEFAULT;

    // "settings.json" in `folder` (the data folder by default). Never fails on the file's
    // content: a missing file gives every default, silently; a file that cannot be read
    // whole (bad JSON, no object, a known key of the wrong kind, an I/O error) gives what
    // could be read and the defaults for the rest, is copied beside itself as it was
    // ("settings.json.unreadable-" and the local time), and unreadable() says so. A UTF-8
    // byte-order mark before the text is read past.
    static AppSettings load();
    static AppSettings load(const std::filesystem::path& folder);
    // Writes "settings.tmp" and moves it over "settings.json" in one atomic replace. Throws
    // std::filesystem::filesystem_error; "settings.json" is then unchanged. Callers that share
    // the record hold lock() around the change and the save.
    void save() const;
    void save(const std::filesystem::path& folder) const;

    // What load found wrong with the file, and where its copy is: the message for the user
    // and the log, told once (the next save writes a readable file). Empty when the file was
    // read whole or was missing.
    const std::string& unreadable() const { return unreadable_; }

    bool paired() const { return !friend_name.empty() && !token.empty(); }
    // "http://localhost:" and the port.
    std::string tally_url() const;

    // The clear device token. AppError when not paired or when the token cannot be
    // unprotected; std::invalid_argument when `token` is not Base64.
    std::string device_token() const;
    // Stores a pairing (saves nothing). An empty token forgets the token without calling the
    // protection service; otherwise it is protected and stored in Base64.
    void set_pairing(const std::string& friend_name, const std::string& token);

    // The one lock shared by the window and the worker for this record.
    std::mutex& lock() const { return *lock_; }

    // The protection service for the token (tests); by default the current user's.
    void use_protector(std::shared_ptr<platform::Protector> protector) { protector_ = std::move(protector); }

private:
    platform::Protector& protector() const;
    // The file's text, byte for byte.
    std::string file_text() const;

    std::string unreadable_;
    std::unique_ptr<std::mutex> lock_;
    // Made on first use when none was given.
    mutable std::shared_ptr<platform::Protector> protector_;
};

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). decode throws
// std::invalid_argument for text that is not Base64.
std::string base64_encode(const platform::Bytes& bytes);
platform::Bytes base64_decode(std::string_view text);

}  // namespace orvane::app
