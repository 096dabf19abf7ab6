/*
 * Builds the companies once, at construction, and finds them by scanning their names in order.
 */
#include "tally_sim/books.h"

#include <algorithm>

#include "tally_sim/random.h"

namespace orvane::sim {

Books::Books(const Options& options) : options_(options) {
    // A count of zero or less still makes one company.
    int n = std::max(1, options.companies);
    for (int i = 0; i < n; ++i) companies_.push_back(std::make_unique<Company>(options_, i));
    foreign_guid_ = make_guid(mix(options.seed, 0xf0e1));
}

const Company* Books::find(std::string_view name) const {
    for (const auto& c : companies_)
        if (c->name() == name) return c.get();
    return nullptr;
}

Company* Books::find(std::string_view name) {
    // Casting const away is sound because this overload runs on a non-const object.
    return const_cast<Company*>(static_cast<const Books*>(this)->find(name));
}

}  // namespace orvane::sim
