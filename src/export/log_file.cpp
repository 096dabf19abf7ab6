/*
 * Tries the wanted folder first and the per-user data folder second, with one helper making both
 * attempts on the same stream. The helper's result reads the other way round from usual: empty
 * means the file is open, a string is the reason it is not. The first reason is kept to the end,
 * since it goes into either the notice of the move or the exception.
 */
#include "log_file.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "orvane/platform/folders.h"
#include "orvane/text/path.h"

namespace orvane::cli {

namespace fs = std::filesystem;

namespace {

// Opens the file for appending; on failure gives the system's reason.
std::optional<std::string> try_open(std::ofstream& stream, const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return ec.message();
    // The stream gives no reason of its own, so errno is read after a failure; cleared here, it
    // cannot carry the code of an earlier call.
    errno = 0;
    stream.open(path, std::ios::app | std::ios::binary);
    if (stream) return std::nullopt;
    const int code = errno;
    stream.clear();
    return code != 0 ? std::generic_category().message(code) : std::string("the file does not open");
}

}  // namespace

LogFile open_log(const fs::path& folder, const std::string& name) {
    LogFile log;
    const fs::path file = text::path_from_utf8(name + ".log");
    log.path = folder / file;
    std::optional<std::string> reason = try_open(log.stream, folder, log.path);
    if (!reason) return log;

    const fs::path wanted = log.path;
    std::string why;
    fs::path fallback_folder;
    try {
        fallback_folder = platform::user_data_folder() / "logs";
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot open the log file " + text::path_to_utf8(wanted) + " (" + *reason +
                                 "), and there is no per-user data folder for it: " + e.what());
    }
    // Overwrites the first path, which is why it was copied to wanted: the messages below name
    // both.
    log.path = fallback_folder / file;
    if (std::optional<std::string> second = try_open(log.stream, fallback_folder, log.path)) {
        throw std::runtime_error("cannot open the log file " + text::path_to_utf8(wanted) + " (" + *reason + ") nor " +
                                 text::path_to_utf8(log.path) + " (" + *second + ")");
    }
    log.moved = "cannot open the log file " + text::path_to_utf8(wanted) + " (" + *reason + "); logging to " +
                text::path_to_utf8(log.path) + " instead";
    return log;
}

}  // namespace orvane::cli
