/*
 * Appends the items in order to one string, writing the separator before every item except the
 * first.
 */
#include "orvane/text/join.h"

namespace orvane::text {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace orvane::text
