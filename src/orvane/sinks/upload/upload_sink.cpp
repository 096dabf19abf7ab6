#include "orvane/sinks/upload/upload_sink.h"

// The sync session over the upload API, and pairing.
#include <algorithm>
#include <span>
#include <stdexcept>

#include "orvane/sinks/upload/answers.h"
#include "orvane/sinks/upload/api.h"
#include "orvane/sinks/upload/batch.h"
#include "orvane/text/utf8.h"
#include "orvane/values/errors.h"

namespace orvane {

namespace {

// Messages of abort and report stay within what the server keeps of them.
constexpr std::size_t MESSAGE_CHARS = 1000;

void add_count(RowCounts& counts, std::string_view table, std::int64_t n) {
    for (auto& [name, count] : counts) {
        if (name == table) {
            count += n;
            return;
        }
    }
    counts.emplace_back(std::string(table), n);
}

Json counts_object(const RowCounts& counts) {
    Json::Object members;
    members.reserve(counts.size());
    for (auto& [table, n] : counts) members.emplace_back(table, Json(n));
    return Json(std::move(members));
}

}  // namespace

UploadSink::UploadSink(Api& api, std::vector<std::string> companies, std::string client, Log& log,
                       std::size_t batch_rows)
    : api_(api),
      log_(log),
      companies_(std::move(companies)),
      client_(std::move(client)),
      batch_rows_(batch_rows == 0 ? BATCH_ROWS : batch_rows) {}

const std::string& UploadSink::open_session() const {
    // The run calls begin first; anything else is a fault of the caller, not a request to
    // send for no session.
    if (!session_) throw std::logic_error("upload session used before begin");
    return *session_;
}

nlohmann::json UploadSink::post(std::string_view path, const std::optional<Json>& payload,
                                std::optional<std::string_view> body, const HeaderList& headers) {
    const auto& id = open_session();
    ++seq_;
    HeaderList all;
    all.reserve(headers.size() + 1);
    all.emplace_back("X-Sync-Seq", std::to_string(seq_));
    all.insert(all.end(), headers.begin(), headers.end());
    return api_.call("POST", "sync/" + id + "/" + std::string(path), payload, body, all);
}

void UploadSink::begin() {
    // Stored before anything is sent, so that an abort after a failed start still names it.
    session_ = new_session_id();
    api_.call("POST", "sync/start",
              Json::object({{"session", *session_}, {"companies", Json::strings(companies_)}, {"client", client_}}));
}

void UploadSink::begin_company(const std::string& company) {
    company_rows_.clear();
    post("company/begin", Json::object({{"company", company}}));
}

void UploadSink::write(std::string_view table, const Rows& rows) {
    const HeaderList headers = {{"Content-Type", "application/x-ndjson"}, {"Content-Encoding", "gzip"}};
    const std::string path = "rows?table=" + std::string(table);
    const Table& def = orvane::table(table);
    for (std::size_t start = 0; start < rows.size(); start += batch_rows_) {
        auto end = std::min(rows.size(), start + batch_rows_);
        // Each batch body is built whole in memory: at most batch_rows rows.
        auto body = gzip(json_lines(def, std::span<const Row>(rows).subspan(start, end - start)), GZIP_LEVEL);
        post(path, std::nullopt, body, headers);
    }
    add_count(company_rows_, table, static_cast<std::int64_t>(rows.size()));
}

void UploadSink::commit_company(const std::string& company) {
    post("company/commit", Json::object({{"company", company}, {"rows", counts_object(company_rows_)}}));
    for (auto& [table, n] : company_rows_) add_count(rows_, table, n);
}

std::int64_t UploadSink::keep_company(const std::string& company) {
    return upload::kept_vouchers(post("company/keep", Json::object({{"company", company}})));
}

std::vector<std::string> UploadSink::loaded_companies() {
    return upload::loaded_companies(api_.call("GET", "sync/" + open_session() + "/loaded"));
}

void UploadSink::finish() {
    try {
        post("finish", Json::object());
    } catch (const UploadRejected&) {
        // A refusal of the first attempt: the server checked the session and took nothing. One
        // after an attempt that failed may come from a server that restarted and rolled the
        // first attempt's swap forward.
        finish_unsettled_ = api_.last_call_attempts() > 1;
        throw;
    } catch (...) {
        // Once the request went out, no other failure tells that the data did not go live: an
        // answer lost on the way back, a server error in the middle of the swap (which the
        // server's restart rolls forward), a stop in the wait, and even "connection refused":
        // an attempt whose server was killed while holding it ends so, since libcurl tries a
        // fresh connection when the kept one dies.
        finish_unsettled_ = api_.last_call_attempts() > 0;
        throw;
    }
}

void UploadSink::report(const std::string& status, const std::string& checks, const std::string& message) {
    post("report",
          Json::object({{"status", status}, {"checks", checks}, {"message", text::cut_chars(message, MESSAGE_CHARS)}}));
}

void UploadSink::abort(const std::string& message) {
    if (!session_) return;  // begin was never called: there is nothing to drop
    // No request ever reached the server, so it holds no session of ours: an abort would only
    // sit through the same retries again before the user hears of the failure.
    if (!api_.may_have_reached()) return;
    try {
        post("abort", Json::object({{"message", text::cut_chars(message, MESSAGE_CHARS)}}));
    } catch (const UploadError&) {
        // The run has failed already; the server drops a session that never finishes.
    }
}

std::optional<std::string> UploadSink::incremental_refused() {
    return "TALLY_MODE=incremental is not possible with the upload server yet (it takes every company's rows whole); "
           "set TALLY_MODE=full";
}

}  // namespace orvane
