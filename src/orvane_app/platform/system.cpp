/*
 * Converts between UTF-8 text and filesystem paths through char8_t strings, so the platform's
 * narrow encoding plays no part.
 */
#include "orvane_app/platform/system.h"

namespace orvane::app::platform {

std::filesystem::path utf8_path(std::string_view text) {
    std::u8string u8(text.begin(), text.end());
    return std::filesystem::path(u8);
}

std::string path_utf8(const std::filesystem::path& path) {
    std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace orvane::app::platform
