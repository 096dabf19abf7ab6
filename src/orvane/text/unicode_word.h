// Which characters count as word characters (letters and digits of any script, and "_")
// where the cleaning step reads a tag prefix.
#pragma once

namespace orvane {

bool is_unicode_word(char32_t c);

}  // namespace orvane
