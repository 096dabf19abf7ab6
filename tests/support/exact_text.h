// A text in a heap block of exactly its size, without the terminator a std::string keeps
// after its last character: a parser that reads one character too far reads outside the
// block, which the sanitizer run reports.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

namespace orvane::testing {

class ExactText {
public:
    explicit ExactText(std::string_view text) : size_(text.size()), bytes_(new char[text.size()]) {
        std::memcpy(bytes_.get(), text.data(), text.size());
    }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

inline ExactText exact(std::string_view text) { return ExactText(text); }

}  // namespace orvane::testing
