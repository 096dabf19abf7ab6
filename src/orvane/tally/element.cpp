/*
 * Searches a parsed element tree by attribute, path or tag, and empties an element for release.
 * The lookups copy no text and no elements: the pointers and views they return refer into the tree
 * and hold only while it lives unchanged.
 */
#include "orvane/tally/element.h"

namespace orvane {

// A linear scan; the first match wins if a name occurs twice.
std::optional<std::string_view> Element::attribute(std::string_view name) const {
    for (const auto& [key, value] : attributes) {
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

namespace {

// Depth-first search along a path; the first element reached in document order wins.
const Element* walk(const Element& from, std::string_view path) {
    // "A/B" splits into head "A" and rest "B"; without a slash the head is the whole path.
    std::size_t slash = path.find('/');
    std::string_view head = path.substr(0, slash);
    std::string_view rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    for (const Element& child : from.children) {
        if (child.tag != head) continue;
        if (slash == std::string_view::npos) return &child;
        // A dead end does not stop the search: if the first "A" has no "B", the next "A" is tried.
        if (const Element* found = walk(child, rest)) return found;
    }
    return nullptr;
}

void collect(const Element& e, std::string_view tag, std::vector<const Element*>& out) {
    if (e.tag == tag) out.push_back(&e);
    for (const Element& child : e.children) collect(child, tag, out);
}

}  // namespace

const Element* Element::find(std::string_view path) const { return walk(*this, path); }

std::optional<std::string_view> Element::text_at(std::string_view path) const {
    const Element* found = walk(*this, path);
    if (!found) return std::nullopt;
    return std::string_view(found->text);
}

std::vector<const Element*> Element::children_tagged(std::string_view wanted) const {
    std::vector<const Element*> out;
    for (const Element& child : children) {
        if (child.tag == wanted) out.push_back(&child);
    }
    return out;
}

std::vector<const Element*> Element::descendants_tagged(std::string_view wanted) const {
    std::vector<const Element*> out;
    collect(*this, wanted, out);
    return out;
}

// The tag stays. Clearing alone would keep the buffers, hence the requests to shrink.
void Element::clear() {
    attributes.clear();
    attributes.shrink_to_fit();
    text.clear();
    text.shrink_to_fit();
    has_text = false;
    children.clear();
    children.shrink_to_fit();
}

}  // namespace orvane
