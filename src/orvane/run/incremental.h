// An incremental reading of one company: only what changed since the last successful run is
// read from Tally, the rest is carried over from what the destination holds, and the result
// is the one a full reload gives, row for row (and, in files, line for line).
//
// How it finds what changed. Tally raises a voucher's ALTERID (one counter for the whole
// company) whenever the voucher is created or altered, and never reuses one; a deleted
// voucher simply vanishes. So, per day, the count, the sum and the highest of the ALTERIDs of
// a day's vouchers (optional ones left out: they give no rows) change whenever anything of
// that day changes: a voucher altered there, moved in or out, added or deleted. The run asks
// Tally for that day summary (one small request a month), compares it with the held vouchers,
// and reads only the chunks of days whose summary differs: their light list (GUID, ALTERID and
// DATE of every voucher, in Tally's order) and, with a FILTER on $AlterID, the full vouchers of
// the changed ones. Every other voucher's rows are carried over inside the destination, and
// so is every month-end closing stock before the first month a change touched.
//
// Why it can be trusted. The held rows must be of this company, period and row rules; masters
// that voucher rows name must not have been renamed; Tally's lists must not repeat a GUID or
// show an ALTERID going down; the checks of the merged rows against Tally's own closings must
// pass. Any doubt gives a reason, and the company is then read in full in the same run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvane/checks/checks.h"
#include "orvane/extract/row_checks.h"
#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/run/company_parts.h"
#include "orvane/sinks/held_data.h"
#include "orvane/sinks/sink.h"

namespace orvane {

class Settings;
class Tally;

// Above this share of the company's vouchers changed, added or deleted, a full reload is read
// instead: it reads hardly more from Tally then, and nothing needs carrying.
inline constexpr double INCREMENTAL_MAX_CHANGED_SHARE = 0.5;

struct IncrementalOutcome {
    // The company's check report when it was read incrementally; nothing when it must be read
    // in full, for `fallback`.
    std::optional<CheckReport> report;
    std::string fallback;
    // Something was written or carried for the company (the sink must discard it before a
    // full reading).
    bool wrote = false;
    // What the company's last full reload read from Tally, as recorded (0: not known).
    std::int64_t full_reload_bytes = 0;
    // The company's vouchers after the run, read and carried over (with `report`).
    std::int64_t vouchers = 0;
};

// After the masters are written. Throws what Tally and the sink throw (a TallyError keeps the
// company as in a full reload), and SyncError for what Tally returns that a full reload would
// refuse too (vouchers outside their request's days or of another company). The values whose
// texts did not read are added to `unread` also when the attempt falls back: a reading in
// full then counts from a copy taken before it.
IncrementalOutcome read_incrementally(const Settings& settings, Tally& tally, Sink& sink, HeldData& held, Log& log,
                                      const detail::CompanyHead& head, extract::Unread& unread, Clock& clock);

}  // namespace orvane
