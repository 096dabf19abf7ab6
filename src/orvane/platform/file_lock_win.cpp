/*
 * Locks one byte of a file through LockFileEx for as long as a FileLock lives, and keeps a
 * readable text at the file's start. The handle opened in try_lock carries the lock, moves into
 * the returned object and also serves describe. description opens a handle of its own and answers
 * "" where the other two throw.
 */
#include <system_error>

#include "orvane/platform/file_lock.h"
#include "orvane/platform/win32.h"

namespace orvane::platform {

namespace {

// The locked byte lies far beyond any content: Windows locks are binding on reads too, and
// the description at the start must stay readable by those who find the file locked.
constexpr DWORD LOCKED_OFFSET_HIGH = 0x40000000;

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

struct FileLock::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);  // closing releases the lock
    }
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
    auto handle = std::make_unique<Handle>();
    // Full sharing lets a second process open the file while it is locked, so that the lock call,
    // not the open, decides who holds it. OPEN_ALWAYS creates a missing file and keeps the content
    // of an existing one.
    handle->file = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle->file == INVALID_HANDLE_VALUE) fail("cannot open " + win32::narrow(path.wstring()));
    OVERLAPPED at = {};
    // As the high half of the offset this is byte 2^62; a range past the end may be locked and
    // does not grow the file.
    at.OffsetHigh = LOCKED_OFFSET_HIGH;
    if (!LockFileEx(handle->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        // Held by someone else: returning destroys the handle, which closes the file.
        if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING) return std::nullopt;
        fail("cannot lock " + win32::narrow(path.wstring()));
    }
    return FileLock(std::move(handle));
}

void FileLock::describe(const std::string& text) {
    LARGE_INTEGER zero = {};
    DWORD written = 0;
    // SetEndOfFile cuts at the file pointer, which WriteFile leaves just after the text: 10 bytes
    // written over 30 leave a file of 10. It must therefore come last.
    if (!SetFilePointerEx(handle_->file, zero, nullptr, FILE_BEGIN) ||
        !WriteFile(handle_->file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || !SetEndOfFile(handle_->file))
        fail("cannot write a lock file");
}

std::string FileLock::description(const std::filesystem::path& path) {
    // FILE_SHARE_WRITE is needed although this only reads: the holder has the file open for
    // writing, and the open would fail without it.
    HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "";
    std::string text(4096, '\0');
    DWORD got = 0;
    if (!ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr)) got = 0;
    CloseHandle(file);
    text.resize(got);
    return text;
}

}  // namespace orvane::platform
