// orvane-export's log file: logs/{name}.log in the install folder, or, when that cannot be
// written (an install folder under Program Files for a user who is not an administrator, a
// read-only share), the same name in the logs folder of the per-user data folder, so that a
// run is never stopped by its log.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace orvane::cli {

struct LogFile {
    std::ofstream stream;
    std::filesystem::path path;
    // Set when the log went to the per-user data folder: the WARNING line that names both
    // paths and why the first could not be opened.
    std::optional<std::string> moved;
};

// Opens `folder`/`name`.log for appending, creating the folder; falls back as described
// above. Throws std::runtime_error naming both paths when neither can be opened.
LogFile open_log(const std::filesystem::path& folder, const std::string& name);

}  // namespace orvane::cli
