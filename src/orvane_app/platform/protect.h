// Per-user protection of the device token: what protect() gives can be turned back by
// unprotect() only for the same user on the same computer.
//
// Windows: the system's data protection (CryptProtectData / CryptUnprotectData) under the
// current user's account. Elsewhere: libsodium's authenticated encryption with a random key
// in a file that only this user can read, mixed with the computer's machine id so that a
// copy of the data folder does not open on another computer.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvane::app::platform {

using Bytes = std::vector<unsigned char>;

class Protector {
public:
    virtual ~Protector() = default;
    // Both fail with orvane::AppError when the protection service refuses.
    virtual Bytes protect(const Bytes& clear) = 0;
    virtual Bytes unprotect(const Bytes& protected_bytes) = 0;
};

// The current user's protector. `data_folder` is where the key file lives on systems that
// need one (ignored on Windows, where the key belongs to the Windows account).
std::unique_ptr<Protector> user_protector(const std::filesystem::path& data_folder);

#if defined(_WIN32)

// CryptProtectData / CryptUnprotectData with no description, no entropy, no prompt and
// CRYPTPROTECT_UI_FORBIDDEN; no machine-wide flag, so only this Windows user can unprotect.
class DpapiProtector final : public Protector {
public:
    Bytes protect(const Bytes& clear) override;
    Bytes unprotect(const Bytes& protected_bytes) override;
};

#else

// crypto_secretbox_easy with a key derived from a 32-byte random key file (mode 0600, made
// on first protect) and the machine id. The protected form is the 24-byte nonce followed by
// the box.
class KeyFileProtector final : public Protector {
public:
    KeyFileProtector(std::filesystem::path key_file, std::string machine_id);
    Bytes protect(const Bytes& clear) override;
    Bytes unprotect(const Bytes& protected_bytes) override;

private:
    std::filesystem::path key_file_;
    std::string machine_id_;
};

// The computer's machine id (/etc/machine-id, else /var/lib/dbus/machine-id), or "" when the
// system has none.
std::string machine_id();

#endif

}  // namespace orvane::app::platform
