/*
 * Writes and replaces files with POSIX calls, raising failures as filesystem_error with the errno
 * value. To replace a file, write_file fills a temporary path first, then replace_file renames it
 * over the target.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "orvane/text/path.h"
#include "orvane_app/platform/system.h"
#include "orvane/platform/process.h"

namespace orvane::app::platform {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int code) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

}  // namespace

std::string host_name() { return orvane::platform::host_name(); }

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot write", path, errno);
    std::size_t put = 0;
    while (put < bytes.size()) {
        // A write may be short: if 4096 of 10000 bytes go, the next call starts at offset 4096
        // with 5904 left.
        ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before close can overwrite errno; a zero-byte write sets none, so EIO is
            // reported.
            int code = n < 0 ? errno : EIO;
            ::close(fd);
            fail("cannot write", path, code);
        }
        put += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int code = errno;
        ::close(fd);
        fail("cannot write", path, code);
    }
    // No retry of close on EINTR: the descriptor is gone either way on Linux.
    if (::close(fd) != 0) fail("cannot write", path, errno);
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Both paths must be on one file system: across two, rename fails with EXDEV and `to` stays as
    // it was.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        throw std::filesystem::filesystem_error("cannot replace", from, to,
                                                std::error_code(errno, std::generic_category()));
    }
}

}  // namespace orvane::app::platform
