/*
 * Sorts each GUID into one of two stores: the company's prefix with eight lower-case hexadecimal
 * digits goes into a table of 32-bit numbers, another form into a set of strings. insert and
 * contains both decide by number(), so a GUID is looked for where it was put. The table starts at
 * 1024 slots and doubles rather than pass half full.
 */
#include "orvane/run/guid_set.h"

namespace orvane {

GuidSet::GuidSet(const std::string& company_guid)
    : prefix_(company_guid.empty() ? std::string() : company_guid + "-"), slots_(1024, EMPTY) {}

std::optional<std::uint32_t> GuidSet::number(std::string_view guid) const {
    if (prefix_.empty() || guid.size() != prefix_.size() + 8 || guid.compare(0, prefix_.size(), prefix_) != 0) {
        return std::nullopt;
    }
    std::uint32_t n = 0;
    for (char c : guid.substr(prefix_.size())) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // Eight digits fill the 32 bits exactly: "0000001f" gives 1, then (1 << 4) | 15 = 31.
        n = (n << 4) | digit;
    }
    if (n == EMPTY) return std::nullopt;
    return n;
}

namespace {
std::size_t slot_of(std::uint32_t n, std::size_t mask) {
    // Fibonacci hashing: consecutive numbers (Tally counts its ids up) spread over the table.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}
}  // namespace

bool GuidSet::contains_number(std::uint32_t n) const {
    // The size stays a power of two, so size less one works as a mask; a free slot ends the search
    // for an absent number.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(n, mask);; i = (i + 1) & mask) {
        if (slots_[i] == n) return true;
        if (slots_[i] == EMPTY) return false;
    }
}

void GuidSet::insert_number(std::uint32_t n) {
    // The 513th number finds (512 + 1) * 2 = 1026 > 1024 and doubles the table. The old numbers
    // are placed again because the mask has changed, and numbers_ restarts at 0 because each
    // placing counts.
    if ((numbers_ + 1) * 2 > slots_.size()) {
        std::vector<std::uint32_t> old(slots_.size() * 2, EMPTY);
        old.swap(slots_);
        numbers_ = 0;
        for (std::uint32_t m : old) {
            if (m != EMPTY) insert_number(m);
        }
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(n, mask);; i = (i + 1) & mask) {
        if (slots_[i] == n) return;
        if (slots_[i] == EMPTY) {
            slots_[i] = n;
            ++numbers_;
            return;
        }
    }
}

bool GuidSet::contains(std::string_view guid) const {
    if (auto n = number(guid)) return contains_number(*n);
    return texts_.count(std::string(guid)) != 0;
}

void GuidSet::insert(std::string_view guid) {
    if (auto n = number(guid)) {
        insert_number(*n);
    } else {
        texts_.emplace(guid);
    }
}

}  // namespace orvane
