// Password hashing and session tokens for the sandbox's accounts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// PBKDF2-HMAC-SHA256 work factor for new hashes. Each stored hash keeps its own count, so raising
// this later leaves existing accounts valid.
inline constexpr int kPbkdf2Iterations = 600'000;

// A stored password: random salt, iteration count and derived key. Never the password itself.
struct PasswordHash {
    std::vector<unsigned char> salt;  // 16 random bytes
    int iterations = 0;
    std::vector<unsigned char> key;  // 32 bytes of PBKDF2-HMAC-SHA256
};

// A new hash of `password` with a fresh random salt and kPbkdf2Iterations. Throws
// std::runtime_error when the random generator or the derivation fails. Thread-safe.
PasswordHash hash_password(std::string_view password);

// True when `password` derives `stored.key` under `stored.salt` and `stored.iterations`; the keys
// are compared in constant time. False for a malformed stored hash. Thread-safe.
bool verify_password(std::string_view password, const PasswordHash& stored);

// Does the work of one verification against a fixed dummy hash and returns nothing, so that a
// login for an unknown account takes as long as one with a wrong password. Thread-safe.
void spend_verification_time(std::string_view password);

// A new random 128-bit token as 32 lower-case hex digits. Throws std::runtime_error when the
// random generator fails. Thread-safe.
std::string random_token();

// SHA-256 of `text`, as 64 lower-case hex digits. Thread-safe.
std::string sha256_hex(std::string_view text);

}  // namespace sandbox
