#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "orvane/values/errors.h"
#include "orvane_app/platform/protect.h"

namespace orvane::app::platform {
namespace {

constexpr const char* REFUSED = "the saved pairing cannot be read on this computer; pair this PC again";
constexpr std::size_t KEY_FILE_BYTES = 32;

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

void init_sodium() {
    if (sodium_init() < 0) throw AppError("the device token cannot be protected: libsodium did not start");
}

std::string errno_text(int code) { return std::strerror(code); }

AppError cannot_store(const std::filesystem::path& path, const std::string& reason) {
    return AppError("the device token cannot be protected on this computer: cannot write the key file " +
                    path.string() + ": " + reason);
}

// Reads the key file; nothing when it is missing or not a key file we made. `missing` tells
// the two apart from this one open: asking the file system again afterwards would race with
// another protector that links its new key into place in between.
std::optional<std::array<unsigned char, KEY_FILE_BYTES>> read_key_file(const std::filesystem::path& path,
                                                                       bool* missing = nullptr) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (missing) *missing = fd < 0 && (errno == ENOENT || errno == ENOTDIR);
    if (fd < 0) return std::nullopt;
    std::array<unsigned char, KEY_FILE_BYTES + 1> buffer{};
    std::size_t got = 0;
    while (got < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != KEY_FILE_BYTES) {
        sodium_memzero(buffer.data(), buffer.size());
        return std::nullopt;
    }
    std::array<unsigned char, KEY_FILE_BYTES> key{};
    std::memcpy(key.data(), buffer.data(), KEY_FILE_BYTES);
    sodium_memzero(buffer.data(), buffer.size());
    return key;
}

// Makes the key file on first use. The key is written to a private temporary file and
// linked into place, which fails if another process got there first: then both use the
// file that won, and no reader ever sees a half-written key.
void create_key_file(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw cannot_store(path, ec.message());

    std::array<unsigned char, KEY_FILE_BYTES> key{};
    randombytes_buf(key.data(), key.size());
    std::array<unsigned char, 8> tag{};
    randombytes_buf(tag.data(), tag.size());
    std::string temp = path.string() + ".tmp";
    for (unsigned char c : tag) temp += "0123456789abcdef"[c & 0xf];

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        sodium_memzero(key.data(), key.size());
        throw cannot_store(path, errno_text(errno));
    }
    std::size_t put = 0;
    int failure = 0;
    while (put < key.size()) {
        ssize_t n = ::write(fd, key.data() + put, key.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : EIO;
            break;
        }
        put += static_cast<std::size_t>(n);
    }
    sodium_memzero(key.data(), key.size());
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) failure = errno;
    ::unlink(temp.c_str());
    if (failure != 0) throw cannot_store(path, errno_text(failure));
}

// The box key: the file's random key bound to this computer by hashing the machine id under it.
Key box_key(const std::array<unsigned char, KEY_FILE_BYTES>& file_key, const std::string& machine) {
    static constexpr char CONTEXT[] = "orvane device token";
    std::string message(CONTEXT, sizeof CONTEXT);  // the terminating zero separates the two parts
    message += machine;
    Key key{};
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), file_key.data(), file_key.size());
    return key;
}

}  // namespace

KeyFileProtector::KeyFileProtector(std::filesystem::path key_file, std::string machine_id)
    : key_file_(std::move(key_file)), machine_id_(std::move(machine_id)) {}

Bytes KeyFileProtector::protect(const Bytes& clear) {
    init_sodium();
    bool missing = false;
    auto file_key = read_key_file(key_file_, &missing);
    if (!file_key) {
        if (!missing) throw cannot_store(key_file_, "it exists but is not a key file");
        create_key_file(key_file_);
        file_key = read_key_file(key_file_);
        if (!file_key) throw cannot_store(key_file_, "it cannot be read back");
    }
    Key key = box_key(*file_key, machine_id_);
    sodium_memzero(file_key->data(), file_key->size());

    Bytes out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size());
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, clear.data(), clear.size(), out.data(),
                          key.data());
    sodium_memzero(key.data(), key.size());
    return out;
}

Bytes KeyFileProtector::unprotect(const Bytes& protected_bytes) {
    init_sodium();
    if (protected_bytes.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) throw AppError(REFUSED);
    // A missing key is not made here: a new key could never open an old token.
    auto file_key = read_key_file(key_file_);
    if (!file_key) throw AppError(REFUSED);
    Key key = box_key(*file_key, machine_id_);
    sodium_memzero(file_key->data(), file_key->size());

    const unsigned char* nonce = protected_bytes.data();
    const unsigned char* box = nonce + crypto_secretbox_NONCEBYTES;
    std::size_t box_size = protected_bytes.size() - crypto_secretbox_NONCEBYTES;
    Bytes clear(box_size - crypto_secretbox_MACBYTES);
    int rc = crypto_secretbox_open_easy(clear.data(), box, box_size, nonce, key.data());
    sodium_memzero(key.data(), key.size());
    if (rc != 0) throw AppError(REFUSED);
    return clear;
}

std::string machine_id() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in && std::getline(in, id)) {
            while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t')) id.pop_back();
            if (!id.empty()) return id;
        }
    }
    // No machine id (some containers): the key file alone protects the token.
    return "";
}

std::unique_ptr<Protector> user_protector(const std::filesystem::path& data_folder) {
    return std::make_unique<KeyFileProtector>(data_folder / "token.key", machine_id());
}

}  // namespace orvane::app::platform
