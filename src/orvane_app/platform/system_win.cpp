/*
 * Writes files and moves them into place through Win32, throwing filesystem_error with the
 * system's code on failure. A settings save calls write_file on a temporary file, then
 * replace_file to put it over the real one. The first must return before the second starts, since
 * its handle shares the file with nobody.
 */
#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "orvane/platform/win32.h"
#include "orvane/text/path.h"
#include "orvane_app/platform/system.h"
#include "orvane/platform/process.h"

namespace orvane::app::platform {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, DWORD code) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(static_cast<int>(code), std::system_category()));
}

// Closes a file handle on every way out.
struct FileHandle {
    HANDLE handle;
    ~FileHandle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

}  // namespace

std::string host_name() { return orvane::platform::host_name(); }

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    // CREATE_ALWAYS empties an existing file at once, so a later failure leaves it cut short.
    FileHandle file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) fail("cannot write", path, GetLastError());
    std::size_t put = 0;
    while (put < bytes.size()) {
        // WriteFile takes a 32-bit count: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - put, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.handle, bytes.data() + put, chunk, &written, nullptr) || written == 0)
            fail("cannot write", path, GetLastError());
        put += written;
    }
    // Flushed here so that the bytes reach the disk before a caller renames the file.
    if (!FlushFileBuffers(file.handle)) fail("cannot write", path, GetLastError());
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Read first, as building the exception may change the last error.
        DWORD code = GetLastError();
        throw std::filesystem::filesystem_error(
            "cannot replace", from, to, std::error_code(static_cast<int>(code), std::system_category()));
    }
}

}  // namespace orvane::app::platform
