/*
 * Turns a switch's name and text value into an entry of a Faults, refusing malformed input with
 * std::invalid_argument. Numbered switches are kept by number, while text switches are appended to
 * lists with their counts at zero.
 */
#include "faults.h"

#include <stdexcept>
#include <utility>

namespace chfront {

long to_long(const std::string& text, const std::string& what) {
    try {
        std::size_t used = 0;
        // std::stol stops at the first character it can't use, so "12x" gives used = 2 of 3 and
        // falls through to the throw; its own exceptions for empty or too large text end there
        // too.
        long v = std::stol(text, &used);
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("bad " + what + ": " + text);
}

void set_fault(Faults& faults, const std::string& name, const std::string& value) {
    auto pair = [&](const char* what) {
        // Only the first colon separates, so a text may hold colons itself: "2:a:b" gives 2 and
        // "a:b".
        auto colon = value.find(':');
        if (colon == std::string::npos) throw std::invalid_argument(std::string("bad ") + what + ": " + value);
        return std::make_pair(to_long(value.substr(0, colon), what), value.substr(colon + 1));
    };
    if (name == "fail-insert") {
        auto [n, status] = pair("fail-insert");
        // Giving the same number again replaces its status.
        faults.fail[n] = static_cast<int>(to_long(status, "status"));
    } else if (name == "drop-insert") {
        faults.drop.insert(to_long(value, "drop-insert"));
    } else if (name == "stall-insert") {
        auto [n, seconds] = pair("stall-insert");
        faults.stall[n] = std::stod(seconds);
    } else if (name == "fail-statement") {
        auto [n, status] = pair("fail-statement");
        faults.fail_statement[n] = static_cast<int>(to_long(status, "status"));
    } else if (name == "fail-text") {
        auto [n, text] = pair("fail-text");
        if (text.empty()) throw std::invalid_argument("bad fail-text: " + value);
        faults.fail_text.push_back({n, text, 0});
    } else if (name == "fail-nth" || name == "lose-text" || name == "stall-text") {
        auto [n, text] = pair(name.c_str());
        if (text.empty()) throw std::invalid_argument("bad " + name + ": " + value);
        auto& list = name == "fail-nth" ? faults.fail_nth : name == "lose-text" ? faults.lose_text : faults.stall_text;
        list.push_back({n, text, 0});
    } else if (name == "refuse") {
        // A bare switch means on; a value other than "1" turns it off.
        faults.refuse = value.empty() || value == "1";
    } else {
        throw std::invalid_argument("unknown switch " + name);
    }
}

}  // namespace chfront
