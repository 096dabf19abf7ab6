// The TDL formulae tally-sim understands in a request's SYSTEM TYPE="Formulae" definitions:
// comparisons of a voucher's whole-number and logical methods with numbers, joined by AND, OR
// and NOT, in brackets where needed:
//     $AlterID > 1520     NOT $IsOptional     ($MasterID >= 100 AND $MasterID < 200) OR $IsCancelled
// Methods: $AlterID, $MasterID, $IsOptional, $IsCancelled, $IsPostDated, $IsInvoice, and
// $Date as the number YYYYMMDD. Operators: = == != <> < <= > >=. Logical values: Yes, No.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvane::sim {

struct Voucher;

class Formula {
public:
    // Throws std::invalid_argument with what it could not read.
    explicit Formula(std::string_view text);
    ~Formula();
    Formula(Formula&&) noexcept;
    Formula& operator=(Formula&&) noexcept;

    bool holds(const Voucher& v) const;
    const std::string& text() const { return text_; }

    struct Node;

private:
    std::string text_;
    std::unique_ptr<Node> root_;
};

// The value of a voucher's method as a formula reads it; false when the voucher has no such method.
bool voucher_method(const Voucher& v, std::string_view method, std::int64_t& value);

}  // namespace orvane::sim
