/*
 * Builds a company from the options and its index, then serves its books as snapshots that readers
 * share and edits replace. The seed derived from the index feeds the GUID, the masters and the
 * calendar alike, so equal options and index give equal books.
 */
#include "tally_sim/company.h"

#include <algorithm>
#include <cstdio>

#include "tally_sim/names.h"
#include "tally_sim/random.h"

namespace orvane::sim {

namespace {

// The name given in the options, else one of the default names, else a numbered one.
std::string company_name(const Options& options, int index) {
    // Given names run out before the default ones start: with two given names, index 2 takes the
    // third default and index 4 becomes "Demo Company 5".
    if (static_cast<std::size_t>(index) < options.company_names.size()) {
        return options.company_names[static_cast<std::size_t>(index)];
    }
    if (index < 4) return DEFAULT_COMPANIES[index];
    return "Demo Company " + std::to_string(index + 1);
}

}  // namespace

std::string make_guid(std::uint64_t seed) {
    Rng rng(seed);
    std::uint64_t a = rng.next(), b = rng.next();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx",
                  static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xffff),
                  static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return buf;
}

// The first snapshot takes this half-built company, so now_ must come after the members it reads.
// One year from 2023 ends on 31 March 2024.
Company::Company(const Options& options, int index)
    : index_(index),
      seed_(mix(options.seed, static_cast<std::uint64_t>(index) + 1)),
      name_(company_name(options, index)),
      guid_(make_guid(seed_)),
      state_(STATES[index % 3].name),
      books_from_{options.start_year, 4, 1},
      ending_at_{options.start_year + std::max(1, options.years), 3, 31},
      stock_in_accounts_(options.stock_in_accounts),
      made_(make_masters(options, seed_, books_from_, state_)),
      calendar_(options, seed_, books_from_, ending_at_, !made_.items.empty(), !made_.raw.empty()),
      now_(std::make_shared<const Snapshot>(*this)) {
    history_.push_back(now_);
}

std::shared_ptr<const Snapshot> Company::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void Company::edit(const std::vector<Edit>& edits) {
    // The new snapshot is built under edit_mutex_ alone, so readers wait just for the pointer
    // swap; now() locks mutex_ itself.
    std::lock_guard<std::mutex> one_at_a_time(edit_mutex_);
    std::shared_ptr<const Snapshot> next = now()->edited(edits);
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = next;
    history_.push_back(std::move(next));
}

}  // namespace orvane::sim
