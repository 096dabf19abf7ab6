#include "orvane/sync/session.h"

// One whole sync: the export run into an UploadSink, then the report, or an abort.
#include <stdexcept>

#include "orvane/run/export_run.h"
#include "orvane/run/status.h"
#include "orvane/settings/settings.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/sinks/upload/batch.h"
#include "orvane/sinks/upload/upload_sink.h"
#include "orvane/sync/error_kind.h"
#include "orvane/values/errors.h"

namespace orvane {

namespace {

// Messages of abort and report stay within what the server keeps of them.
constexpr std::size_t MESSAGE_CHARS = 1000;

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace

SyncResult sync(const Settings& settings, Api& api, const std::string& client, Log& log,
                const std::vector<std::string>& only, Clock& clock) {
    UploadSink sink(api, only.empty() ? settings.companies() : only, client, log);
    RunResult result;
    try {
        result = run_export(settings, sink, log, std::nullopt, std::nullopt, only, clock);
    } catch (const std::exception& e) {
        sink.abort(error_kind(e) + ": " + e.what());
        throw;
    }
    SyncResult out;
    out.status = run_status(result.ok, result.kept);
    std::string message;
    if (!result.kept.empty()) message = "kept from the last run: " + join(result.kept, "; ");
    // The data is live by now: a failed report goes to the caller without an abort.
    sink.report(status_word(out.status), join(result.lines, "\n"), cut_chars(message, MESSAGE_CHARS));
    std::string totals;
    for (auto& [table, n] : sink.rows()) {
        if (!totals.empty()) totals += ", ";
        totals += table + " " + std::to_string(n);
    }
    log.info("sync finished (%s): %s", status_word(out.status), totals.c_str());
    out.lines = std::move(result.lines);
    return out;
}

}  // namespace orvane
