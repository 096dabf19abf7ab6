/*
 * Builds an index of a company's held vouchers in two phases. add() turns a GUID into a 64-bit
 * key, appends an item and updates the totals of its day; seal() then sorts the items by day and
 * makes a second order by key. After that guids_in searches the day order, find searches the key
 * order, and text_of turns a key back into its GUID. Adding after seal() would leave both orders
 * stale.
 */
#include "orvane/run/held_vouchers.h"

#include <algorithm>
#include <numeric>

namespace orvane {

namespace {

// The first value above the 32-bit numbers. A text's key is this plus its index in texts_, so the
// two kinds of key cannot meet.
constexpr std::uint64_t TEXT_KEYS = std::uint64_t{1} << 32;

std::optional<std::uint32_t> hex8(std::string_view s) {
    if (s.size() != 8) return std::nullopt;
    std::uint32_t n = 0;
    for (char c : s) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return std::nullopt;  // upper-case digits stay texts, so no two texts share a number
        }
        n = (n << 4) | digit;
    }
    return n;
}

}  // namespace

void DayTotals::add(std::int64_t alter_id) {
    // The first id replaces the initial 0 instead of being compared with it, so the highest is
    // right even for negative ids.
    alter_max = count == 0 ? alter_id : std::max(alter_max, alter_id);
    ++count;
    alter_sum += alter_id;
}

HeldVouchers::HeldVouchers(const std::string& company_guid) : prefix_(company_guid.empty() ? "" : company_guid + "-") {}

std::uint64_t HeldVouchers::key_of(std::string_view guid) const {
    if (!prefix_.empty() && guid.size() == prefix_.size() + 8 && guid.substr(0, prefix_.size()) == prefix_) {
        if (auto n = hex8(guid.substr(prefix_.size()))) return *n;
    }
    return TEXT_KEYS;  // a text: the caller gives it its own key
}

void HeldVouchers::add(std::string_view guid, std::int64_t alter_id, Date date) {
    std::uint64_t key = key_of(guid);
    if (key == TEXT_KEYS) {
        auto [it, fresh] = text_keys_.emplace(std::string(guid), TEXT_KEYS + texts_.size());
        // A repeated text gets no second item and is noted here. A repeated number is added twice,
        // and seal() finds it.
        if (!fresh) {
            if (!repeated_) repeated_ = std::string(guid);
            return;
        }
        texts_.emplace_back(guid);
        key = it->second;
    }
    items_.push_back({key, alter_id, static_cast<std::int32_t>(date.days())});
    days_[date].add(alter_id);
    max_alter_ = std::max(max_alter_, alter_id);
}

std::optional<std::string> HeldVouchers::seal() {
    std::stable_sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.day < b.day; });
    std::vector<std::uint32_t> order(items_.size());
    std::iota(order.begin(), order.end(), 0u);
    // This must follow the sort by day: order holds positions in items_, which moving the items
    // would make wrong. Equal keys end up side by side, so the loop below finds a repeat by
    // comparing neighbours.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return items_[a].key < items_[b].key; });
    by_key_.resize(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) by_key_[i] = items_[order[i]].key;
    key_item_ = std::move(order);
    for (std::size_t i = 1; i < by_key_.size() && !repeated_; ++i) {
        if (by_key_[i] == by_key_[i - 1]) repeated_ = text_of(by_key_[i]);
    }
    sealed_ = true;
    return repeated_;
}

std::string HeldVouchers::text_of(std::uint64_t key) const {
    if (key >= TEXT_KEYS) return texts_[static_cast<std::size_t>(key - TEXT_KEYS)];
    static const char* DIGITS = "0123456789abcdef";
    std::string out = prefix_;
    // Writes the highest four bits first and keeps leading zeros, so key 31 gives "0000001f" after
    // the prefix, the form key_of read.
    for (int shift = 28; shift >= 0; shift -= 4) out += DIGITS[(key >> shift) & 0xF];
    return out;
}

std::optional<std::uint64_t> HeldVouchers::find_key(std::string_view guid) const {
    std::uint64_t key = key_of(guid);
    // TEXT_KEYS only says "a text" here. The first text added has that same value as its real key,
    // so the map must be asked.
    if (key != TEXT_KEYS) return key;
    auto it = text_keys_.find(guid);
    if (it == text_keys_.end()) return std::nullopt;
    return it->second;
}

std::optional<HeldVouchers::Voucher> HeldVouchers::find(std::string_view guid) const {
    std::optional<std::uint64_t> key = find_key(guid);
    if (!key || !sealed_) return std::nullopt;
    auto at = std::lower_bound(by_key_.begin(), by_key_.end(), *key);
    if (at == by_key_.end() || *at != *key) return std::nullopt;
    const Item& item = items_[key_item_[static_cast<std::size_t>(at - by_key_.begin())]];
    return Voucher{item.alter_id, Date::from_days(item.day)};
}

std::vector<std::string> HeldVouchers::guids_in(const Period& period) const {
    const auto first = static_cast<std::int32_t>(period.first.days()), last = static_cast<std::int32_t>(period.last.days());
    auto from = std::lower_bound(items_.begin(), items_.end(), first, [](const Item& i, std::int32_t d) { return i.day < d; });
    std::vector<std::uint64_t> keys;
    for (auto it = from; it != items_.end() && it->day <= last; ++it) keys.push_back(it->key);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (std::uint64_t k : keys) out.push_back(text_of(k));
    return out;
}

}  // namespace orvane
