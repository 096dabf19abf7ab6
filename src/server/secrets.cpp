/*
 * Makes the secrets that are handed out and the hashes they are checked by later. Tokens and codes
 * leave here as plain text; a caller puts them through secret_hash and later compares hashes with
 * same_secret. read_pairing_code brings typed text back to the exact id and secret that
 * new_pairing_code made, since one differing letter would give another hash. No state is kept
 * here.
 */
#include "secrets.h"

#include <sodium.h>

#include <stdexcept>

namespace orvane::server {

namespace {

// Upper case throughout, which is why read_pairing_code raises typed letters before it looks them
// up.
constexpr std::string_view CODE_ALPHABET = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::size_t ID_CHARS = 4;
constexpr std::size_t SECRET_CHARS = 8;

}  // namespace

void init_secrets() {
    if (sodium_init() < 0) throw std::runtime_error("cannot start libsodium");
}

std::string new_token() {
    unsigned char bytes[TOKEN_BYTES];
    randombytes_buf(bytes, sizeof bytes);
    char text[sodium_base64_ENCODED_LEN(TOKEN_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    return text;
}

std::string secret_hash(std::string_view secret) {
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                       nullptr, 0);
    char hex[sizeof hash * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

bool same_secret(std::string_view a, std::string_view b) {
    // sodium_memcmp takes one length for both texts, so unequal lengths have to be settled first.
    if (a.size() != b.size()) return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

PairingCodeText new_pairing_code() {
    PairingCodeText code;
    for (std::size_t i = 0; i < ID_CHARS + SECRET_CHARS; ++i) {
        // uniform: the alphabet has 32 letters
        char c = CODE_ALPHABET[randombytes_uniform(static_cast<std::uint32_t>(CODE_ALPHABET.size()))];
        (i < ID_CHARS ? code.id : code.secret) += c;
    }
    code.text = code.id + "-" + code.secret.substr(0, 4) + "-" + code.secret.substr(4);
    return code;
}

std::optional<PairingCodeText> read_pairing_code(std::string_view typed) {
    std::string plain;
    for (char c : typed) {
        if (c == '-' || c == ' ') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (CODE_ALPHABET.find(c) == std::string_view::npos) return std::nullopt;
        plain += c;
        if (plain.size() > ID_CHARS + SECRET_CHARS) return std::nullopt;
    }
    if (plain.size() != ID_CHARS + SECRET_CHARS) return std::nullopt;
    PairingCodeText code;
    // "abcd 2345-6789" arrives here as "ABCD23456789" and gives id "ABCD", secret "23456789" and
    // text "ABCD-2345-6789".
    code.id = plain.substr(0, ID_CHARS);
    code.secret = plain.substr(ID_CHARS);
    code.text = code.id + "-" + code.secret.substr(0, 4) + "-" + code.secret.substr(4);
    return code;
}

}  // namespace orvane::server
