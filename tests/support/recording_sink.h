// A sink for tests that records every call in order, and can wrap a real sink to pass the
// calls on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/sinks/sink.h"

namespace orvane::testing {

struct SinkCall {
    std::string op;       // "begin", "begin_company", "write", ...
    std::string name;     // the company, the table, or the abort message
    std::size_t rows = 0;  // rows of a write
};

class RecordingSink final : public Sink {
public:
    explicit RecordingSink(Sink* inner = nullptr) : inner_(inner) {}

    std::vector<SinkCall> calls;
    // What keep_company returns when there is no inner sink.
    std::int64_t kept_vouchers = 0;
    std::vector<std::string> loaded;

    void begin() override {
        calls.push_back({"begin", "", 0});
        if (inner_) inner_->begin();
    }
    void begin_company(const std::string& company) override {
        calls.push_back({"begin_company", company, 0});
        if (inner_) inner_->begin_company(company);
    }
    void write(std::string_view table, const Rows& rows) override {
        calls.push_back({"write", std::string(table), rows.size()});
        if (inner_) inner_->write(table, rows);
    }
    void commit_company(const std::string& company) override {
        calls.push_back({"commit_company", company, 0});
        if (inner_) inner_->commit_company(company);
    }
    std::int64_t keep_company(const std::string& company) override {
        calls.push_back({"keep_company", company, 0});
        return inner_ ? inner_->keep_company(company) : kept_vouchers;
    }
    std::vector<std::string> loaded_companies() override {
        calls.push_back({"loaded_companies", "", 0});
        return inner_ ? inner_->loaded_companies() : loaded;
    }
    void finish() override {
        calls.push_back({"finish", "", 0});
        if (inner_) inner_->finish();
    }
    void abort(const std::string& message) override {
        calls.push_back({"abort", message, 0});
        if (inner_) inner_->abort(message);
    }
    HeldData* held_data() override { return inner_ ? inner_->held_data() : nullptr; }
    std::optional<std::string> incremental_refused() override {
        return inner_ ? inner_->incremental_refused() : std::nullopt;
    }

    // The operations in order, writes included as "write {table}".
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.op == "write" ? "write " + c.name : c.op);
        return out;
    }
    std::size_t count(const std::string& op, const std::string& name = "") const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.op == op && (name.empty() || c.name == name);
        return n;
    }

private:
    Sink* inner_;
};

}  // namespace orvane::testing
