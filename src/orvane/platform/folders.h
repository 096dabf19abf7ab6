// The user's folders and single environment variables, the same for every program of the
// system: the desktop app keeps its data in the per-user data folder, and orvane-export
// writes its log there when the install folder cannot take it. folders_posix.cpp and
// folders_win.cpp implement them. Text is UTF-8 on every side of this interface.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::platform {

// The variable's value as UTF-8, or nothing when it is not set (an empty value is returned
// as empty).
std::optional<std::string> environment(const std::string& name);

// The user's roaming application data folder ("APPDATA") on Windows when it is set and not
// empty; nothing elsewhere.
std::optional<std::filesystem::path> roaming_app_data();

// The user's home folder; throws std::runtime_error when the system does not say.
std::filesystem::path home_folder();

// The per-user data folder: "ORVANE_HOME" when set and not empty (a relative value taken
// from the current folder), else "Orvane" in "APPDATA" on Windows, else ".orvane" in the
// home folder. Not created.
std::filesystem::path user_data_folder();

}  // namespace orvane::platform
