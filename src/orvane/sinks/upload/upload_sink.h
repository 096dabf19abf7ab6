// The sink that carries an export run to the upload server as one sync session.
//
// Rows leave the PC as gzip-compressed JSON-lines batches of at most BATCH_ROWS rows; every
// request of a session after its start is numbered with "X-Sync-Seq" so that the server can
// answer a retried request from memory instead of taking its rows twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/json/writer.h"
#include "orvane/log/log.h"
#include "orvane/sinks/sink.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/tables/catalogue.h"

namespace orvane {

inline constexpr std::size_t BATCH_ROWS = 5000;

// Table name to a number of rows, in the order in which tables first appeared.
using RowCounts = std::vector<std::pair<std::string, std::int64_t>>;

// The sink that runs one sync session. The order of requests: "sync/start"; then, numbered
// from 1, "company/begin", one "rows" per batch, "company/commit" or "company/keep" for each
// company; with a company filter the GET of "loaded" (unnumbered) and a keep for each loaded
// company outside the run; "finish" and "report", or one "abort" when the run fails.

class UploadSink : public Sink {
public:
    // `batch_rows` 0 means BATCH_ROWS. Nothing is sent.
    UploadSink(Api& api, std::vector<std::string> companies, std::string client, Log& log,
               std::size_t batch_rows = 0);

    void begin() override;
    void begin_company(const std::string& company) override;
    void write(std::string_view table, const Rows& rows) override;
    void commit_company(const std::string& company) override;
    std::int64_t keep_company(const std::string& company) override;
    std::vector<std::string> loaded_companies() override;
    // "finish". When it fails otherwise than by a refusal of its first attempt,
    // finish_unsettled() holds from then on.
    void finish() override;
    // Sends "abort" when a session was begun and some request of the API client may have
    // reached the server (one that was never reached has nothing to drop); an upload failure of that request is swallowed,
    // since the run has failed already and the server drops an unfinished session anyway.
    void abort(const std::string& message = "") override;

    // Carrying a company's unchanged rows over needs a request the upload API does not have
    // yet: incremental runs are refused.
    std::optional<std::string> incremental_refused() override;

    // The outcome of a run that reached finish.
    void report(const std::string& status, const std::string& checks = "", const std::string& message = "");

    const std::vector<std::string>& companies() const { return companies_; }
    const std::string& client() const { return client_; }
    std::size_t batch_rows() const { return batch_rows_; }
    // Absent until begin.
    const std::optional<std::string>& session() const { return session_; }
    // The last sequence number used; 0 before the first numbered request.
    std::int64_t seq() const { return seq_; }
    // Whether finish failed with no way to know if the server took the new data. Only the next
    // sync settles it.
    bool finish_unsettled() const { return finish_unsettled_; }
    // Rows sent for committed companies, per table.
    const RowCounts& rows() const { return rows_; }
    // Rows sent for the current company, per table.
    const RowCounts& company_rows() const { return company_rows_; }

private:
    Api& api_;
    [[maybe_unused]] Log& log_;  // kept for the sink's messages; nothing logs through it yet
    const std::string& open_session() const;
    // One numbered request: "X-Sync-Seq" with the next number, then `headers`.
    nlohmann::json post(std::string_view path, const std::optional<Json>& payload,
                        std::optional<std::string_view> body = std::nullopt, const HeaderList& headers = {});

    std::vector<std::string> companies_;
    std::string client_;
    std::size_t batch_rows_;
    std::optional<std::string> session_;
    std::int64_t seq_ = 0;
    bool finish_unsettled_ = false;
    RowCounts rows_;
    RowCounts company_rows_;
};

}  // namespace orvane
