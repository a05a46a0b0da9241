/*
 * Derives salted PBKDF2 keys from passwords, checks passwords against stored keys, and renders
 * random bytes and SHA-256 digests as hex text. Hashing, checking and the dummy run all go through
 * derive, so the same password, salt, count and key length give the same key again. An OpenSSL
 * call that does not return 1 becomes a std::runtime_error in the function that made it.
 */
#include "password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace sandbox {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

std::vector<unsigned char> random_bytes(std::size_t n) {
    std::vector<unsigned char> out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        throw std::runtime_error("cannot draw random bytes from OpenSSL");
    }
    return out;
}

std::vector<unsigned char> derive(std::string_view password, const std::vector<unsigned char>& salt,
                                  int iterations, std::size_t key_bytes) {
    std::vector<unsigned char> key(key_bytes);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1) {
        throw std::runtime_error("PBKDF2 derivation failed");
    }
    return key;
}

std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // High nibble first: the byte 0x5a becomes '5' at 2 * i and 'a' after it.
        out[2 * i] = kDigits[p[i] >> 4];
        out[2 * i + 1] = kDigits[p[i] & 0x0f];
    }
    return out;
}

}  // namespace

PasswordHash hash_password(std::string_view password) {
    PasswordHash h;
    h.salt = random_bytes(kSaltBytes);
    h.iterations = kPbkdf2Iterations;
    h.key = derive(password, h.salt, h.iterations, kKeyBytes);
    return h;
}

bool verify_password(std::string_view password, const PasswordHash& stored) {
    // A default PasswordHash stops here. An empty key must not go further: comparing zero bytes
    // reports equality, so every password would match.
    if (stored.iterations <= 0 || stored.salt.empty() || stored.key.empty()) return false;
    // Deriving as many bytes as are stored keeps the comparison below within both buffers.
    const std::vector<unsigned char> key =
        derive(password, stored.salt, stored.iterations, stored.key.size());
    return CRYPTO_memcmp(key.data(), stored.key.data(), key.size()) == 0;
}

void spend_verification_time(std::string_view password) {
    // Salt length, count and key length equal those of hash_password, so the derivation costs the
    // same.
    static const std::vector<unsigned char> kDummySalt(kSaltBytes, 0x5a);
    (void)derive(password, kDummySalt, kPbkdf2Iterations, kKeyBytes);
}

std::string random_token() {
    const std::vector<unsigned char> bytes = random_bytes(16);
    return hex(bytes.data(), bytes.size());
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    // For SHA-256 len is 32, less than the buffer holds; only those bytes are written.
    return hex(digest, len);
}

}  // namespace sandbox
