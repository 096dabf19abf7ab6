/*
 * Turns a command-line fault spec into a Fault and decides, request by request, which armed faults
 * apply. parse_fault starts from the defaults of Fault and of the kind, then lets the non-empty
 * parts of the spec override them. Faults keeps the armed list with a counter for each entry;
 * match advances the counters and merges what hits into a single Hit, returned by value. One mutex
 * guards the list and its counters, so add, clear and match can be called from different threads.
 */
#include "tally_sim/faults.h"

#include <stdexcept>

#include "tally_sim/request.h"

namespace orvane::sim {

namespace {
struct Named {
    FaultKind kind;
    const char* name;
};
// Read in both directions, by fault_name and by fault_kind, so a new FaultKind needs a row here
// before it can be printed or parsed.
const Named NAMES[] = {
    {FaultKind::refuse, "refuse"},
    {FaultKind::stall, "stall"},
    {FaultKind::cut, "cut"},
    {FaultKind::http_error, "http-error"},
    {FaultKind::line_error, "line-error"},
    {FaultKind::outside_period, "outside-period"},
    {FaultKind::repeat_guid, "repeat-guid"},
    {FaultKind::foreign_guids, "foreign-guids"},
    {FaultKind::unbalance, "unbalance"},
    {FaultKind::ledger_closing, "ledger-closing"},
    {FaultKind::value, "value"},
};
}  // namespace

const char* fault_name(FaultKind kind) {
    for (const auto& n : NAMES)
        if (n.kind == kind) return n.name;
    return "?";
}

// The comparison is exact: "Stall" gives nullopt, and parse_fault turns that into its error.
std::optional<FaultKind> fault_kind(std::string_view name) {
    for (const auto& n : NAMES)
        if (name == n.name) return n.kind;
    return std::nullopt;
}

Fault parse_fault(std::string_view spec) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The parameter (last part) may itself hold colons: a LINEERROR text.
    while (parts.size() < 4) {
        // Four cuts at most give five parts, so "line-error:Ledger:1:1:a:b" ends with the part
        // "a:b".
        std::size_t colon = spec.find(':', start);
        if (colon == std::string_view::npos) break;
        parts.emplace_back(spec.substr(start, colon - start));
        start = colon + 1;
    }
    // Runs even when no colon was found, so parts[0] exists for an empty spec too.
    parts.emplace_back(spec.substr(start));
    auto kind = fault_kind(parts[0]);
    if (!kind) throw std::invalid_argument("unknown fault '" + parts[0] + "'");
    Fault f;
    f.kind = *kind;
    // The kind's own defaults come before the parts are read, so "unbalance" alone means vouchers
    // and "stall" alone waits 5000 ms.
    switch (f.kind) {
        case FaultKind::outside_period:
        case FaultKind::repeat_guid:
        case FaultKind::unbalance:
            f.object_type = "Voucher";
            break;
        case FaultKind::ledger_closing:
            f.object_type = "Ledger";
            break;
        case FaultKind::line_error:
            f.text = "Could not find the requested report";
            break;
        case FaultKind::stall:
            f.millis = 5000;
            break;
        case FaultKind::cut:
            f.bytes = 4096;
            break;
        case FaultKind::refuse:
        case FaultKind::http_error:
        case FaultKind::foreign_guids:
        case FaultKind::value:
            break;
    }
    auto number = [&](const std::string& text, const char* what) {
        try {
            std::size_t used = 0;
            long long v = std::stoll(text, &used);
            // stoll stops at the first character it cannot use, so "3x" is caught by comparing
            // lengths. This throw, like stoll's own, is caught below and reworded with the fault's
            // name.
            if (used != text.size() || v < 0) throw std::invalid_argument(what);
            return v;
        } catch (const std::exception&) {
            throw std::invalid_argument(std::string("fault ") + parts[0] + ": bad " + what + " '" + text + "'");
        }
    };
    // An empty part keeps the default: "http-error::1:0:503" still hits requests of any type.
    if (parts.size() > 1 && !parts[1].empty()) f.object_type = parts[1];
    if (parts.size() > 2 && !parts[2].empty()) f.nth = static_cast<int>(number(parts[2], "request number"));
    if (parts.size() > 3 && !parts[3].empty()) f.times = static_cast<int>(number(parts[3], "count"));
    if (parts.size() > 4 && !parts[4].empty()) {
        const std::string& p = parts[4];
        switch (f.kind) {
            case FaultKind::stall: f.millis = static_cast<int>(number(p, "milliseconds")); break;
            case FaultKind::cut: f.bytes = static_cast<std::uint64_t>(number(p, "byte count")); break;
            case FaultKind::http_error: f.status = static_cast<int>(number(p, "status")); break;
            case FaultKind::line_error:
            case FaultKind::ledger_closing: f.text = p; break;
            case FaultKind::value:
                if (p.find('=') == std::string::npos || p.front() == '=') {
                    throw std::invalid_argument("fault value: the parameter is TAG=text, not '" + p + "'");
                }
                f.text = p;
                break;
            case FaultKind::refuse:
            case FaultKind::outside_period:
            case FaultKind::repeat_guid:
            case FaultKind::foreign_guids:
            case FaultKind::unbalance:
                throw std::invalid_argument(std::string("fault ") + parts[0] + " takes no parameter");
        }
    }
    // Catches a value fault given without a parameter, which never reaches the switch above.
    if (f.kind == FaultKind::value && f.text.find('=') == std::string::npos) {
        throw std::invalid_argument("fault value needs its parameter TAG=text");
    }
    // match numbers the first request 1, so with nth 0 and times 1 the window would close before
    // any request came.
    if (f.nth < 1) throw std::invalid_argument("fault " + parts[0] + ": the request number starts at 1");
    return f;
}

void Faults::add(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_.push_back({std::move(fault), 0});
}

void Faults::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_.clear();
}

Hit Faults::match(std::string_view object_type) {
    Hit hit;
    std::string type = lower(object_type);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& a : armed_) {
        const Fault& f = a.fault;
        if (!f.object_type.empty() && lower(f.object_type) != type) continue;
        // Counted before the window is tested, so requests that pass unharmed move the fault
        // towards its nth one.
        int n = ++a.seen;
        // With nth 3 and times 2, requests 3 and 4 are hit and 5 is past the end; times 0 leaves
        // the window open. A spent fault stays in the list until clear.
        if (n < f.nth || (f.times > 0 && n >= f.nth + f.times)) continue;
        switch (f.kind) {
            case FaultKind::refuse: hit.refuse = true; break;
            // Stalls of several faults add up and values collect, while for cut, status and texts
            // the fault armed last wins.
            case FaultKind::stall: hit.stall_millis += f.millis; break;
            case FaultKind::cut: hit.cut_bytes = f.bytes; break;
            case FaultKind::http_error: hit.http_status = f.status; break;
            case FaultKind::line_error: hit.line_error = f.text; break;
            case FaultKind::outside_period: hit.outside_period = true; break;
            case FaultKind::repeat_guid: hit.repeat_guid = true; break;
            case FaultKind::foreign_guids: hit.foreign_guids = true; break;
            case FaultKind::unbalance: hit.unbalance = true; break;
            // The text may be empty; the optional is set all the same, which is how a hit differs
            // from no hit.
            case FaultKind::ledger_closing: hit.ledger_closing = f.text; break;
            case FaultKind::value: {
                // Split at the first '=', so "NAME=a=b" puts "a=b" in the field NAME.
                std::size_t eq = f.text.find('=');
                hit.values.emplace_back(f.text.substr(0, eq), f.text.substr(eq + 1));
                break;
            }
        }
    }
    return hit;
}

}  // namespace orvane::sim
