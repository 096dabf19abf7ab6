/*
 * Reads variables as UTF-16 and hands them out as UTF-8. Both folder functions go through
 * environment(); home_folder tries USERPROFILE before HOMEDRIVE joined with HOMEPATH.
 */
#include <stdexcept>
#include <vector>

#include "orvane/platform/folders.h"
#include "orvane/platform/win32.h"
#include "orvane/text/path.h"

namespace orvane::platform {

std::optional<std::string> environment(const std::string& name) {
    std::wstring wide = win32::widen(name);
    // Cleared first, so that an error left by an earlier call does not make an empty variable look
    // unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0) {
        // 0 is both "not set" and "set to the empty text".
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    // The measuring call counts the closing null, the reading call does not: "abc" gives n = 4,
    // then got = 3. So got >= n means the value grew in between.
    std::vector<wchar_t> buffer(n);
    DWORD got = GetEnvironmentVariableW(wide.c_str(), buffer.data(), n);
    if (got == 0 || got >= n) return std::string();
    return win32::narrow(std::wstring_view(buffer.data(), got));
}

std::optional<std::filesystem::path> roaming_app_data() {
    auto value = environment("APPDATA");
    if (!value || value->empty()) return std::nullopt;
    return text::path_from_utf8(*value);
}

std::filesystem::path home_folder() {
    if (auto profile = environment("USERPROFILE"); profile && !profile->empty()) return text::path_from_utf8(*profile);
    auto drive = environment("HOMEDRIVE");
    auto path = environment("HOMEPATH");
    // Joined as plain text, "C:" and "\Users" giving "C:\Users".
    if (drive && path && !path->empty()) return text::path_from_utf8(*drive + *path);
    throw std::runtime_error("cannot find the home folder of this user");
}

}  // namespace orvane::platform
