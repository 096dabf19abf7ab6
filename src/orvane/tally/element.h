// One parsed element of a Tally answer, and the lookups that extraction uses on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

struct Element {
    // The tag after cleaning: an add-on field sent as UDF:NAME has the tag UDF_NAME.
    std::string tag;
    // Name and value, in document order.
    std::vector<std::pair<std::string, std::string>> attributes;
    // Character data directly inside the element, before its first child, with references
    // resolved. has_text is false when there was none (callers treat absent and empty alike).
    std::string text;
    bool has_text = false;
    std::vector<Element> children;

    // The attribute's value, or nothing.
    std::optional<std::string_view> attribute(std::string_view name) const;
    // `path` is tag names joined by "/": the first element reached in document order gives
    // its text; nothing when the path reaches no element, "" when it has no text.
    std::optional<std::string_view> text_at(std::string_view path) const;
    // The first element the path reaches, or null.
    const Element* find(std::string_view path) const;
    // Direct children with that tag, in document order.
    std::vector<const Element*> children_tagged(std::string_view tag) const;
    // This element when its tag matches, then every descendant with that tag, depth first,
    // parents before their children.
    std::vector<const Element*> descendants_tagged(std::string_view tag) const;

    // Drops children, text and attributes (a streamed element once the consumer moves on).
    void clear();
};

}  // namespace orvane
