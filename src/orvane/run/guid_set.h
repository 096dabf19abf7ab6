// The voucher GUIDs seen in one company's export, to refuse a GUID that Tally gives twice.
// It holds every voucher GUID of the company, so it is what grows with the books; Tally's
// GUIDs are the company's GUID, "-" and eight hexadecimal digits, and those are held as one
// 32-bit number each (8 bytes a GUID with the table's slack, against well over 100 for a
// string in a node-based set). Any other GUID is held as its text, so the set stays exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvane {

class GuidSet {
public:
    explicit GuidSet(const std::string& company_guid);

    bool contains(std::string_view guid) const;
    void insert(std::string_view guid);
    std::size_t size() const { return numbers_ + texts_.size(); }

private:
    // The eight lower-case hexadecimal digits after the company's prefix, as a number;
    // nothing for any other form (upper-case digits stay texts, so no two texts share a number).
    std::optional<std::uint32_t> number(std::string_view guid) const;
    bool contains_number(std::uint32_t n) const;
    void insert_number(std::uint32_t n);

    std::string prefix_;  // the company's GUID and "-"; empty when the company has none
    // Open addressing with linear probing, at most half full. EMPTY marks a free slot; the
    // number that equals it is kept among the texts instead.
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
    std::vector<std::uint32_t> slots_;
    std::size_t numbers_ = 0;
    std::unordered_set<std::string> texts_;
};

}  // namespace orvane
