/*
 * Picks the data folder from the first source that answers; nothing is cached, so each call reads
 * the environment afresh.
 */
#include "orvane/platform/folders.h"

#include "orvane/text/path.h"

namespace orvane::platform {

std::filesystem::path user_data_folder() {
    if (auto home = environment("ORVANE_HOME"); home && !home->empty())
        return std::filesystem::absolute(text::path_from_utf8(*home));
    if (auto roaming = roaming_app_data()) return *roaming / "Orvane";
    return home_folder() / ".orvane";
}

}  // namespace orvane::platform
