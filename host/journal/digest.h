// SHA-256 of a byte string (OpenSSL), as 64 lower-case hex digits or its 32 bytes.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace host {

std::string sha256_hex(std::string_view bytes);

using Sha256 = std::array<unsigned char, 32>;
Sha256 sha256(std::string_view bytes);
std::string hex(const Sha256& digest);

}  // namespace host
