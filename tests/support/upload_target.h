// The upload servers that the client's tests run against, behind one face: the stand-in
// (tools/upload-server, in the test's own process) and orvane-server (its own process, with a
// real ClickHouse engine behind the ClickHouse front). Either holds one account with one
// paired device; a test runs a session through the client and reads back what it left (the
// live data, the recorded reports and aborts, the paired PCs) through the same calls.
//
// Only the stand-in records every request it received and takes fault switches: tests of
// what goes over the wire, or of a failure the real server cannot be made to have, reach it
// through stand_in(), which is null for orvane-server.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvane/tables/catalogue.h"
#include "upload_server.h"

namespace orvane::testing {

enum class UploadServerKind { stand_in, orvane_server };

// A company's rows by table, as a finished run of the client would have sent them.
using CompanyData = std::map<std::string, Rows>;
// JSON lines by table, as the client writes rows (tables without rows left out).
using CompanyLines = std::map<std::string, std::vector<std::string>>;

// A run the server recorded: a report (status ok, checks_failed or partial) or an abort
// (status failed, with the PC's message).
struct RecordedRun {
    std::string session;
    std::string status;
    std::string checks;
    std::string message;
};

class UploadTarget {
public:
    // Starts the server with the account `account` and pairs one device with it. Throws
    // std::runtime_error when the server cannot start.
    static std::unique_ptr<UploadTarget> start(UploadServerKind kind, const std::string& account = "acme-books");
    virtual ~UploadTarget() = default;

    UploadServerKind kind() const { return kind_; }
    // The account's name, as pairing answers it ("friend").
    const std::string& account() const { return account_; }
    // "http://127.0.0.1:{port}".
    virtual std::string url() const = 0;
    // The device token of the paired device.
    const std::string& token() const { return token_; }
    // A new pairing code of the account, good for one pairing.
    virtual std::string pairing_code() = 0;
    // The names of the PCs paired with codes of pairing_code(), in order.
    virtual std::vector<std::string> paired_devices() = 0;

    // Makes `companies` the live data, as a finished earlier run would have left it, replacing
    // what was live. Each company also gets its row of the companies table, which tells the
    // server that it is loaded. Runs that this records are not among reports() and aborts().
    virtual void set_live(const std::map<std::string, CompanyData>& companies) = 0;
    // The companies of the live data, in name order.
    virtual std::vector<std::string> live_companies() = 0;
    // The live rows of one company, as JSON lines sorted within each table.
    virtual CompanyLines live(const std::string& company) = 0;
    std::vector<std::string> live_rows(const std::string& company, const std::string& table);

    // Reports and aborts recorded since the start, in order.
    virtual std::vector<RecordedRun> reports() = 0;
    virtual std::vector<RecordedRun> aborts() = 0;

    // The stand-in itself, or null.
    virtual upload_server::Server* stand_in() { return nullptr; }

protected:
    UploadTarget(UploadServerKind kind, std::string account) : kind_(kind), account_(std::move(account)) {}
    std::string token_;

private:
    UploadServerKind kind_;
    std::string account_;
};

// Rows of one company for set_live: `vouchers` vouchers and `groups` groups, plus the
// company's own row (added by set_live when missing).
CompanyData earlier_run(const std::string& company, int vouchers, int groups = 0);
// The JSON lines of rows, sorted: what live() gives for them.
std::vector<std::string> sorted_lines(std::string_view table, const Rows& rows);
// `lines` sorted within each table, tables without lines left out: to compare with live().
CompanyLines sorted(CompanyLines lines);

// For INSTANTIATE_TEST_SUITE_P: both servers, with a name each for the tests' names.
inline auto every_upload_server() {
    return ::testing::Values(UploadServerKind::stand_in, UploadServerKind::orvane_server);
}
std::string upload_server_name(const ::testing::TestParamInfo<UploadServerKind>& info);

}  // namespace orvane::testing
