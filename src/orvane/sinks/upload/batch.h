// The pieces of a sync session that need no server: gzip bodies and session ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr int GZIP_LEVEL = 6;

// `data` in the gzip format of RFC 1952.
std::string gzip(std::string_view data, int level = GZIP_LEVEL);
// A random version-4 UUID in its 36-character lower-case form.
std::string new_session_id();

}  // namespace orvane
