/*
 * Hashes bytes with OpenSSL's one-shot digest and spells the result in hex.
 */
#include "journal/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace host {

Sha256 sha256(std::string_view bytes) {
    Sha256 md{};
    unsigned int size = 0;
    // A digest of another length is a failure too, so a partly filled array is never returned.
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != md.size())
        throw std::runtime_error("SHA-256 failed");
    return md;
}

std::string hex(const Sha256& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char b : digest) {
        // High half first: 0xA7 becomes "a7".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }

}  // namespace host
