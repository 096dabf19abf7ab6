// Small XML fixtures for the extraction tests: a document becomes its root Element.
#pragma once

#include <expat.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/element.h"
#include "orvane/extract.h"

namespace orvane::test {

// TEMPORARY: builds the tree with expat until the client's parse is on main.
inline Element xml(std::string_view document) {
    struct State {
        std::vector<Element*> open;
        Element root;
    } st;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &st);
    XML_SetElementHandler(
        p,
        [](void* data, const XML_Char* tag, const XML_Char** attrs) {
            auto* s = static_cast<State*>(data);
            Element* e;
            if (s->open.empty()) {
                e = &s->root;
            } else {
                s->open.back()->children.emplace_back();
                e = &s->open.back()->children.back();
            }
            e->tag = tag;
            for (int i = 0; attrs[i]; i += 2) e->attributes.emplace_back(attrs[i], attrs[i + 1]);
            s->open.push_back(e);
        },
        [](void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); });
    XML_SetCharacterDataHandler(p, [](void* data, const XML_Char* chars, int len) {
        auto* s = static_cast<State*>(data);
        Element* e = s->open.back();
        if (!e->children.empty()) return;  // only the text before the first child
        e->text.append(chars, static_cast<std::size_t>(len));
        e->has_text = true;
    });
    bool ok = XML_Parse(p, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    if (!ok) throw std::runtime_error("bad fixture XML");
    return std::move(st.root);
}

// The direct children of a fixture's root with the tag, as a streamed source would give them.
inline ListSource children_of(const Element& root, std::string_view tag) { return ListSource(root.children_tagged(tag)); }

}  // namespace orvane::test
