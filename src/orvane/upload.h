// The upload client: the API client of the upload server (version 1) and the sink that
// carries an export run to it as one sync session.
//
// Rows leave the PC as gzip-compressed JSON-lines batches of at most BATCH_ROWS rows; every
// request of a session after its start is numbered with "X-Sync-Seq" so that the server can
// answer a retried request from memory instead of taking its rows twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/tables.h"

namespace orvane {

inline constexpr std::size_t BATCH_ROWS = 5000;
inline constexpr int GZIP_LEVEL = 6;

// `data` in the gzip format of RFC 1952.
std::string gzip(std::string_view data, int level = GZIP_LEVEL);
// The body of one rows request: json_lines of the batch, gzip-compressed at GZIP_LEVEL.
std::string gzip_rows(std::string_view table, const Rows& rows);
// A random version-4 UUID in its 36-character lower-case form.
std::string new_session_id();
// The first `chars` characters of UTF-8 text (never half a character).
std::string cut_chars(std::string_view text, std::size_t chars);

}  // namespace orvane
