// The generated books of the simulated companies: every company of the options, made when
// the simulator starts, each with its masters, a plan of how many vouchers of each kind fall
// on every day, and the vouchers of any day, generated on demand from a seed of that day
// alone. The parts, one file each: options.h (what the books are made from), names.h (the
// pools of names), money.h, kinds.h (the kinds of voucher), masters, calendar, vouchers,
// balances, and company.h, which holds them together.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tally_sim/company.h"
#include "tally_sim/options.h"

namespace orvane::sim {

// All companies of a simulator.
class Books {
public:
    explicit Books(const Options& options);
    const Options& options() const { return options_; }
    const std::vector<std::unique_ptr<Company>>& companies() const { return companies_; }
    // Exact name; null when no such company is loaded.
    const Company* find(std::string_view name) const;
    Company* find(std::string_view name);
    // A GUID of a company that is not loaded (for the fault that sends another company's GUIDs).
    const std::string& foreign_guid() const { return foreign_guid_; }

private:
    Options options_;
    std::vector<std::unique_ptr<Company>> companies_;
    std::string foreign_guid_;
};

}  // namespace orvane::sim
