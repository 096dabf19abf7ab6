/*
 * Answers from the process environment, and for the home folder falls back to the user's entry in
 * the password database.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "orvane/platform/folders.h"
#include "orvane/text/path.h"

namespace orvane::platform {

std::optional<std::string> environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied, since a later change of the environment may invalidate getenv's pointer.
    return std::string(value);
}

std::optional<std::filesystem::path> roaming_app_data() { return std::nullopt; }

std::filesystem::path home_folder() {
    if (auto home = environment("HOME"); home && !home->empty()) return text::path_from_utf8(*home);
    // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without an entry also gives 0, with found left null. The entry's strings lie in
    // buffer, which must outlive their use.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0')
        return text::path_from_utf8(found->pw_dir);
    throw std::runtime_error("cannot find the home folder of this user");
}

}  // namespace orvane::platform
