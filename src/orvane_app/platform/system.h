// The rest of what the app needs from the operating system: environment variables, the
// user's folders, the host name, writing a file to disk and replacing one atomically, and the
// platform's line end. Text is UTF-8; paths are made from UTF-8 with orvane/text/path.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/platform/folders.h"

namespace orvane::app::platform {

#if defined(_WIN32)
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr std::string_view LINE_END = "\n";
#endif

// Single environment variables and the user's folders are the core's (orvane/platform/folders.h).
using orvane::platform::environment;
using orvane::platform::home_folder;
using orvane::platform::roaming_app_data;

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
