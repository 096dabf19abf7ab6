/*
 * Reads a formula into a tree of nodes once, then evaluates that tree against vouchers. Reader is
 * a recursive descent parser with one method for each level of binding: either takes OR, both
 * takes AND, unary takes NOT and a comparison, operand takes a bracket, method or literal.
 * Formula's constructor runs it over the whole text, and holds walks the result through
 * Node::value. Values are 64-bit whole numbers in which zero is false and anything else true.
 */
#include "tally_sim/formula.h"

#include <cctype>
#include <stdexcept>
#include <vector>

#include "tally_sim/request.h"
#include "tally_sim/vouchers.h"

namespace orvane::sim {

// Names match in any case, and value is left untouched when the method is unknown. Logical methods
// give 0 or 1; a date of 5 April 2024 gives 2024 * 10000 + 4 * 100 + 5 = 20240405, so dates
// compare in calendar order.
bool voucher_method(const Voucher& v, std::string_view method, std::int64_t& value) {
    std::string m = lower(method);
    if (m == "alterid") value = v.alter_id();
    else if (m == "masterid") value = v.id;
    else if (m == "isoptional") value = v.optional;
    else if (m == "iscancelled") value = v.cancelled;
    else if (m == "ispostdated") value = v.post_dated;
    else if (m == "isinvoice") value = v.invoice;
    else if (m == "date") value = std::int64_t{v.date.year} * 10000 + v.date.month * 100 + v.date.day;
    else return false;
    return true;
}

// number and method nodes are leaves; NOT fills only a, and the other operators fill both a and b,
// which value relies on when it follows the pointers.
struct Formula::Node {
    enum class Op { number, method, op_not, op_and, op_or, eq, ne, lt, le, gt, ge } op = Op::number;
    std::int64_t number = 0;
    std::string method;
    std::unique_ptr<Node> a, b;

    // Comparisons and logical operators yield 0 or 1, so their results can be compared or joined
    // again. AND and OR skip the right side when the left decides.
    std::int64_t value(const Voucher& v) const {
        switch (op) {
            case Op::number: return number;
            case Op::method: {
                std::int64_t x = 0;
                voucher_method(v, method, x);  // checked when the formula was read
                return x;
            }
            case Op::op_not: return a->value(v) == 0;
            case Op::op_and: return a->value(v) != 0 && b->value(v) != 0;
            case Op::op_or: return a->value(v) != 0 || b->value(v) != 0;
            case Op::eq: return a->value(v) == b->value(v);
            case Op::ne: return a->value(v) != b->value(v);
            case Op::lt: return a->value(v) < b->value(v);
            case Op::le: return a->value(v) <= b->value(v);
            case Op::gt: return a->value(v) > b->value(v);
            case Op::ge: return a->value(v) >= b->value(v);
        }
        return 0;
    }
};

namespace {

using Node = Formula::Node;
using Op = Node::Op;

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::unique_ptr<Node> all() {
        auto n = either();
        blanks();
        // Text left over is an error: "1 < 2 < 3" stops here at "< 3", because unary takes a
        // single comparison.
        if (at_ < text_.size()) fail("unexpected '" + std::string(text_.substr(at_)) + "'");
        return n;
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw std::invalid_argument("the formula '" + std::string(text_) + "' does not read: " + why);
    }
    void blanks() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // A word (AND, OR, NOT, Yes, No) standing alone, any case.
    bool word(std::string_view w) {
        blanks();
        if (text_.size() - at_ < w.size() || lower(text_.substr(at_, w.size())) != lower(w)) return false;
        std::size_t end = at_ + w.size();
        // The word must end here, so "ORDER" is not read as OR. at_ moves past the word only on a
        // match, which lets callers try one word after another.
        if (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) || text_[end] == '_')) return false;
        at_ = end;
        return true;
    }
    static std::unique_ptr<Node> join(Op op, std::unique_ptr<Node> a, std::unique_ptr<Node> b) {
        auto n = std::make_unique<Node>();
        n->op = op;
        n->a = std::move(a);
        n->b = std::move(b);
        return n;
    }
    std::unique_ptr<Node> either() {
        // Repeated operators fold to the left: a OR b OR c becomes (a OR b) OR c. Since both reads
        // each side, AND binds tighter.
        auto n = both();
        while (word("OR")) n = join(Op::op_or, std::move(n), both());
        return n;
    }
    std::unique_ptr<Node> both() {
        auto n = unary();
        while (word("AND")) n = join(Op::op_and, std::move(n), unary());
        return n;
    }
    std::unique_ptr<Node> unary() {
        // NOT covers a whole comparison: "NOT $AlterID > 5" negates the comparison, not the
        // method.
        if (word("NOT")) return join(Op::op_not, unary(), nullptr);
        auto left = operand();
        blanks();
        // The two-character operators must stand before ">", "<" and "=", or ">=" would be read as
        // ">" and leave "=" behind.
        static const std::pair<const char*, Op> OPS[] = {{">=", Op::ge}, {"<=", Op::le}, {"<>", Op::ne}, {"!=", Op::ne},
                                                         {"==", Op::eq}, {">", Op::gt},  {"<", Op::lt},  {"=", Op::eq}};
        for (const auto& [text, op] : OPS) {
            std::string_view t(text);
            if (text_.substr(at_, t.size()) == t) {
                at_ += t.size();
                return join(op, std::move(left), operand());
            }
        }
        // Without an operator the operand itself is the truth value, as in "$IsOptional".
        return left;
    }
    std::unique_ptr<Node> operand() {
        blanks();
        if (at_ >= text_.size()) fail("it ends too early");
        auto n = std::make_unique<Node>();
        char c = text_[at_];
        if (c == '(') {
            ++at_;
            // A bracket starts again at the loosest level, so OR may stand inside it.
            auto inner = either();
            blanks();
            if (at_ >= text_.size() || text_[at_] != ')') fail("a bracket is not closed");
            ++at_;
            return inner;
        }
        if (c == '$') {
            std::size_t start = ++at_;
            while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) ++at_;
            n->op = Op::method;
            n->method = std::string(text_.substr(start, at_ - start));
            std::int64_t probe = 0;
            // Tried on an empty voucher just to learn whether the name is known, so a bad name
            // fails on reading and not on evaluation. A bare "$" fails here too.
            if (!voucher_method(Voucher{}, n->method, probe)) fail("tally-sim knows no method $" + n->method);
            return n;
        }
        if (word("Yes") || word("TRUE")) {
            n->number = 1;
            return n;
        }
        // The node already holds the number 0, which is false.
        if (word("No") || word("FALSE")) return n;
        std::size_t start = at_;
        if (c == '-') ++at_;
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
        // Refuses input with no digits, including a minus sign on its own.
        if (at_ == start || (c == '-' && at_ == start + 1)) fail("expected a method, a number or a bracket");
        n->number = std::stoll(std::string(text_.substr(start, at_ - start)));
        return n;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

Formula::Formula(std::string_view text) : text_(text), root_(Reader(text).all()) {}
// The destructor and moves are defined here because unique_ptr needs the complete Node to delete
// it, and the header only declares it.
Formula::~Formula() = default;
Formula::Formula(Formula&&) noexcept = default;
Formula& Formula::operator=(Formula&&) noexcept = default;

bool Formula::holds(const Voucher& v) const { return root_->value(v) != 0; }

}  // namespace orvane::sim
