// The pieces of a sync session that need no server: batch bodies, session ids.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orvane/tables/catalogue.h"

namespace orvane {

inline constexpr int GZIP_LEVEL = 6;

// Pieces of a session that need no server.

// `data` in the gzip format of RFC 1952.
std::string gzip(std::string_view data, int level = GZIP_LEVEL);
// The body of one rows request: json_lines of the batch, gzip-compressed at GZIP_LEVEL.
std::string gzip_rows(std::string_view table, const Rows& rows);
// A random version-4 UUID in its 36-character lower-case form.
std::string new_session_id();

}  // namespace orvane
