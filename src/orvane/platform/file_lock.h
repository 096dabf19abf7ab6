// An exclusive lock on a file that the operating system holds for the process: released
// when the process lets go of it or ends, however it ends (a kill included), so a lock left
// by a dead process never needs clearing. file_lock_posix.cpp (flock) and file_lock_win.cpp
// (LockFileEx) implement it. The file itself stays; its content is what the holder says of
// itself, for the messages of those who find it locked.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orvane::platform {

class FileLock {
public:
    // Opens `path` (creating it) and locks it without waiting: nothing when another process
    // holds it. Throws std::system_error when the file cannot be opened or locked otherwise.
    static std::optional<FileLock> try_lock(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();  // releases

    // Replaces the file's content with `text`. Throws std::system_error.
    void describe(const std::string& text);

    // What the holder of a lock file says of itself (at most 4 KB of it); "" when it says
    // nothing or the file cannot be read.
    static std::string description(const std::filesystem::path& path);

    struct Handle;

private:
    explicit FileLock(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

}  // namespace orvane::platform
