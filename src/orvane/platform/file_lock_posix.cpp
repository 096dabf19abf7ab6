/*
 * Takes an exclusive flock on a file for as long as a FileLock lives, and keeps a short text in
 * that file for others to read. try_lock opens and locks a descriptor, then moves it into the
 * returned object; describe rewrites the content through that same descriptor. description needs
 * no lock and opens the path on its own, since flock is advisory and does not hold readers back.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "orvane/platform/file_lock.h"

namespace orvane::platform {

struct FileLock::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0) ::close(fd);  // closing the only descriptor releases the lock
    }
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
    auto handle = std::make_unique<Handle>();
    // No O_TRUNC: the file is opened before the lock is won, and truncating here would wipe the
    // holder's text. O_CLOEXEC keeps a program started by exec from inheriting the descriptor and
    // with it the lock.
    handle->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (handle->fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    // flock rather than fcntl locks: those belong to the process and vanish when any of its
    // descriptors of the file closes, which reading the description would do.
    while (::flock(handle->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot lock " + path.string());
    }
    return FileLock(std::move(handle));
}

// Needs an object that was not moved from: handle_ is null after a move.
void FileLock::describe(const std::string& text) {
    if (::ftruncate(handle_->fd, 0) != 0) throw std::system_error(errno, std::generic_category(), "cannot write a lock file");
    std::size_t put = 0;
    while (put < text.size()) {
        // A write may be partial: if 60 of 100 bytes go out, the next round writes 40 at offset
        // 60.
        ssize_t n = ::pwrite(handle_->fd, text.data() + put, text.size() - put, static_cast<off_t>(put));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 sets no errno, hence EIO.
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot write a lock file");
        put += static_cast<std::size_t>(n);
    }
}

std::string FileLock::description(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Gives at most the first 4096 bytes; a file that does not open leaves gcount at 0 and so
    // gives "".
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace orvane::platform
