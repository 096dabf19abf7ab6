// One sync session: the export run into an UploadSink, then its report to the server, or an
// abort of the session when the run fails.
#pragma once

#include <string>
#include <vector>

#include "orvane/log/log.h"
#include "orvane/platform/clock.h"
#include "orvane/run/status.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/sinks/upload/upload_sink.h"

namespace orvane {

class Settings;
class Sink;

// What a run of a session gives.
struct SyncResult {
    RunStatus status = RunStatus::ok;  // ok, checks_failed or partial
    std::vector<std::string> lines;    // the check lines
    std::vector<std::string> kept;     // the companies that kept their data of the last run
};

// The session of one sync over `api`: the settings' companies, or those of `only`, announced
// as `client`. Nothing is sent until run.
class SyncSession {
public:
    SyncSession(const Settings& settings, Api& api, std::string client, Log& log, std::vector<std::string> only = {},
                Clock& clock = system_clock());

    // The export run into the session's upload sink, or into `through`: a sink that wraps
    // upload() and passes every call on (the app's progress and stop tests). When the run
    // fails, the session is aborted on the server with the error's kind, ": " and its message,
    // and the error goes on unchanged; an abort that fails in turn is logged as a warning and
    // does not hide the run's own failure.
    SyncResult run(Sink* through = nullptr);

    // The report of a run that finished: its status word, the check lines joined by line
    // feeds and, when companies were kept, "kept from the last run: " and their names, cut to
    // what the server keeps. The new data is live by then: a failure goes to the caller
    // without an abort.
    void report(const SyncResult& result);

    UploadSink& upload() { return sink_; }
    const UploadSink& upload() const { return sink_; }

private:
    const Settings& settings_;
    Log& log_;
    std::vector<std::string> only_;
    Clock& clock_;
    UploadSink sink_;
};

// One whole sync: run, report, and the line "sync finished ({status}): {rows per table}".
SyncResult sync(const Settings& settings, Api& api, const std::string& client, Log& log,
                const std::vector<std::string>& only = {}, Clock& clock = system_clock());

}  // namespace orvane
