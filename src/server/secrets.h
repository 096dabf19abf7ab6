// Device tokens and pairing codes: made from libsodium's random bytes, kept only as hashes,
// compared in constant time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

// Bytes of randomness in a device token.
inline constexpr std::size_t TOKEN_BYTES = 32;

// Fails (std::runtime_error) when libsodium cannot start; call before anything else here.
void init_secrets();

// A new device token: TOKEN_BYTES random bytes as URL-safe Base64 without padding (43
// characters). Shown once, to the PC that paired; never stored.
std::string new_token();

// The hash that stands for a secret in the store: BLAKE2b (crypto_generichash) of 32
// bytes, as lower-case hex. A token carries 256 random bits, so an unkeyed hash of it
// cannot be turned back by trying.
std::string secret_hash(std::string_view secret);

// Equal texts, in time that depends on their length only.
bool same_secret(std::string_view a, std::string_view b);

// A pairing code "XXXX-XXXX-XXXX" from 12 characters of an alphabet without look-alikes
// (no 0, 1, I, O): the first group names the code in the store, the other two (40 random
// bits) are its secret, of which only the hash is kept.
struct PairingCodeText {
    std::string id;
    std::string secret;
    std::string text;  // as shown to the administrator
};
PairingCodeText new_pairing_code();

// A code as a person may type it: case, blanks and hyphens do not matter. Nothing when it
// does not have the form of a code.
std::optional<PairingCodeText> read_pairing_code(std::string_view typed);

}  // namespace orvane::server
