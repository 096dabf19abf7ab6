// The error kinds of the whole system. Every message is meant for a person and never
// carries row data; kind() gives the name that logs, messages and stored summaries carry.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept { return "Error"; }
};

#define ORVANE_ERROR_KIND(Name, Base)                                     \
    class Name : public Base {                                            \
    public:                                                               \
        using Base::Base;                                                 \
        const char* kind() const noexcept override { return #Name; }      \
    }

ORVANE_ERROR_KIND(TallyError, Error);
ORVANE_ERROR_KIND(SyncError, Error);
ORVANE_ERROR_KIND(ClickHouseError, Error);
ORVANE_ERROR_KIND(ClickHouseUnreachable, ClickHouseError);
ORVANE_ERROR_KIND(AppError, Error);
ORVANE_ERROR_KIND(Cancelled, Error);

// Failures a caller tells apart by their type. Each keeps the name of the kind it belongs to,
// since that name is what users, logs and stored summaries see.

// Tally did not answer a request at all: every attempt met a refused or broken connection, a
// time-out or an HTTP error status.
class TallyUnreachable : public TallyError {
public:
    using TallyError::TallyError;
};

// No company of the run could be exported, so nothing was swapped in.
class NothingExported : public SyncError {
public:
    using SyncError::SyncError;
};

class UploadError : public Error {
public:
    explicit UploadError(const std::string& message, bool unreachable = false)
        : Error(message), unreachable_(unreachable) {}
    const char* kind() const noexcept override { return "UploadError"; }
    bool unreachable() const noexcept { return unreachable_; }

private:
    bool unreachable_;
};

class UploadRejected : public UploadError {
public:
    // `server_text`: the server's own words in the message, when its answer gave some.
    explicit UploadRejected(const std::string& message, std::optional<std::string> server_text = std::nullopt)
        : UploadError(message, false), server_text_(std::move(server_text)) {}
    const char* kind() const noexcept override { return "UploadRejected"; }
    // What to tell the user of the refusal: the server's own words, else the whole message.
    std::string refusal() const { return server_text_ ? *server_text_ : std::string(what()); }

private:
    std::optional<std::string> server_text_;
};

#undef ORVANE_ERROR_KIND

}  // namespace orvane
