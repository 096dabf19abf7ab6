// Facts about the running process that differ per operating system: where its program file
// is and what its environment holds. process_posix.cpp and process_win.cpp implement them.
// Text is UTF-8 on every side of this interface.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvane::platform {

// The full path of the running program's file. Throws std::runtime_error when the system
// cannot tell.
std::filesystem::path executable_path();

// Every environment variable as (name, value), in the order the system lists them. On
// Windows the names are upper-cased (variable names there ignore case) and both sides are
// converted from UTF-16 to UTF-8; elsewhere they are the bytes as the system holds them.
std::vector<std::pair<std::string, std::string>> environment();

}  // namespace orvane::platform
