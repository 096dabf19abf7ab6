// The sync session's parts that need no server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>

#include "orvane/sync/error_kind.h"
#include "orvane/values/errors.h"

namespace orvane {
namespace {

// The name depends on the type actually thrown, and some types share a name: TallyUnreachable
// reports as TallyError. The order of checks matters, since filesystem_error is also a
// system_error and must still give the narrower "FileSystemError". A plain runtime_error shows the
// fallback, "Error".
TEST(ErrorKind, NamesOfTheSystemsAndThePlatformsKinds) {
    struct Row {
        std::function<void()> raise;
        const char* kind;
    } rows[] = {
        {[] { throw SyncError("x"); }, "SyncError"},
        {[] { throw TallyError("x"); }, "TallyError"},
        {[] { throw TallyUnreachable("x"); }, "TallyError"},
        {[] { throw NothingExported("x"); }, "SyncError"},
        {[] { throw UploadError("x", true); }, "UploadError"},
        {[] { throw UploadRejected("x"); }, "UploadRejected"},
        {[] { throw Cancelled(""); }, "Cancelled"},
        {[] { throw AppError("x"); }, "AppError"},
        {[] { throw std::filesystem::filesystem_error("x", std::make_error_code(std::errc::io_error)); },
         "FileSystemError"},
        {[] { auto doc = nlohmann::json::parse("{"); (void)doc; }, "JSONError"},
        {[] { throw std::bad_alloc(); }, "MemoryError"},
        {[] { throw std::system_error(std::make_error_code(std::errc::broken_pipe)); }, "SystemError"},
        {[] { throw std::runtime_error("x"); }, "Error"},
    };
    for (const auto& row : rows) {
        try {
            row.raise();
            // Reached only if nothing was thrown. It records a failure without throwing, so the
            // handler below cannot swallow it.
            ADD_FAILURE() << row.kind << " did not throw";
        } catch (const std::exception& e) {
            // Catching by reference keeps the full type of the exception, which error_kind needs
            // to tell them apart.
            EXPECT_EQ(error_kind(e), row.kind);
        }
    }
}

}  // namespace
}  // namespace orvane
