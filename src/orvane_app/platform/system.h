// The rest of what the app needs from the operating system: environment variables, the
// user's folders, the host name, writing a file to disk and replacing one atomically, and the
// platform's line end. Text is UTF-8; paths are made from UTF-8 with orvane/text/path.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::app::platform {

#if defined(_WIN32)
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

// The variable's value as UTF-8, or nothing when it is not set (an empty value is returned
// as empty).
std::optional<std::string> environment(const std::string& name);

// The user's roaming application data folder ("APPDATA") on Windows when it is set and not
// empty; nothing elsewhere.
std::optional<std::filesystem::path> roaming_app_data();

// The user's home folder; throws std::runtime_error when the system does not say.
std::filesystem::path home_folder();

// This computer's host name ("" when the system does not tell).
std::string host_name();

// Creates or truncates `path` and writes `bytes`, flushed to the disk before it returns, so
// that a replace that follows never leaves an empty file after a power cut. Throws
// std::filesystem::filesystem_error.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Moves `from` over `to` in one atomic step: a reader sees the old file or the new one.
// Throws std::filesystem::filesystem_error.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvane::app::platform
