// The fault switches of the front: numbered inserts and statements answered with an error,
// dropped or held, statements named by their text refused, or every connection refused.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace chfront {

struct Faults {
    std::map<long, int> fail;            // insert number -> status
    std::set<long> drop;                 // insert numbers
    std::map<long, double> stall;        // insert number -> seconds
    std::map<long, int> fail_statement;  // number of a statement other than an insert -> status
    struct Text {
        long from = 1;
        std::string text;
        long seen = 0;  // statements holding the text so far
    };
    std::vector<Text> fail_text;
    // The N-th statement holding a text, and only that one.
    struct Nth {
        long n = 1;
        std::string text;
        long seen = 0;
    };
    std::vector<Nth> fail_nth, lose_text, stall_text;
    bool refuse = false;
};

// Applies one switch (a command-line option's name without "--"); throws
// std::invalid_argument for a bad one.
void set_fault(Faults& faults, const std::string& name, const std::string& value);

// `text` as a whole number; throws std::invalid_argument naming `what`.
long to_long(const std::string& text, const std::string& what);

}  // namespace chfront
