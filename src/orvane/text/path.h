// Paths at the system boundary. Text inside the system is UTF-8, file names included; it
// becomes a std::filesystem::path only here, so that every file is opened through the path
// (on Windows its UTF-16 form, the one the wide file calls take) and never by a narrow string,
// which Windows would read in the ANSI code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::text {

// UTF-8 text to a path and back, the same on every system.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace orvane::text
