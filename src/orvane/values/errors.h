// The error kinds of the whole system. Every message is meant for a person and never
// carries row data; kind() gives the name that logs, messages and stored summaries carry.
#pragma once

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
    explicit UploadRejected(const std::string& message) : UploadError(message, false) {}
    const char* kind() const noexcept override { return "UploadRejected"; }
};

#undef ORVANE_ERROR_KIND

}  // namespace orvane
