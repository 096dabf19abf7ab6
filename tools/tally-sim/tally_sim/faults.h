// Fault switches: each one hits the n-th request (and optionally the ones after it) of an
// object type, counted from the moment the fault was added.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::sim {

enum class FaultKind {
    refuse,          // drop the connection without an answer (reset), before any header
    stall,           // wait `millis` before the status line and headers
    cut,             // close the connection after `bytes` bytes of the body
    http_error,      // answer with HTTP status `status`
    line_error,      // answer with a LINEERROR holding `text`
    outside_period,  // vouchers: add one dated the day after the period
    repeat_guid,     // vouchers: the first voucher carries a GUID of the chunk before
    foreign_guids,   // every GUID of the answer is of a company that is not loaded
    unbalance,       // vouchers: the first voucher with ledger lines no longer balances
    ledger_closing,  // ledgers: one ledger's closing balance disagrees with its lines
    value,           // the first field with a tag holds another text: `text` is "TAG=text"
};

struct Fault {
    FaultKind kind = FaultKind::http_error;
    std::string object_type;  // "Voucher", "Ledger" ...; empty hits requests of any type
    int nth = 1;              // the first request hit, 1 = the next one of that type
    int times = 1;            // how many consecutive requests are hit; 0 = every one from nth
    int millis = 0;           // stall
    std::uint64_t bytes = 0;  // cut
    int status = 500;         // http_error
    std::string text;         // line_error; ledger_closing: the ledger's name (empty = first party)
};

const char* fault_name(FaultKind kind);
std::optional<FaultKind> fault_kind(std::string_view name);

// "kind[:type[:nth[:times[:parameter]]]]", e.g. "stall:Voucher:3:1:5000", "http-error::1:0:503",
// "line-error:Ledger:1:1:Could not find the report". Throws std::invalid_argument.
Fault parse_fault(std::string_view spec);

// What the faults do to one request.
struct Hit {
    bool refuse = false;
    int stall_millis = 0;
    std::optional<std::uint64_t> cut_bytes;
    std::optional<int> http_status;
    std::optional<std::string> line_error;
    bool outside_period = false, repeat_guid = false, foreign_guids = false, unbalance = false;
    std::optional<std::string> ledger_closing;  // the ledger's name, or empty for the first party
    std::vector<std::pair<std::string, std::string>> values;  // tag, the text its first field holds
};

class Faults {
public:
    void add(Fault fault);
    void clear();
    // Counts the request against every fault of its type and returns what hits it.
    Hit match(std::string_view object_type);

private:
    struct Armed {
        Fault fault;
        int seen = 0;
    };
    std::mutex mutex_;
    std::vector<Armed> armed_;
};

}  // namespace orvane::sim
