// BSTR allocation: [uint32 byte length][characters][u16 zero], with the pointer
// handed out at the first character. Allocated with malloc so that a block is
// freed the same way by whichever library frees it.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "automation/oleauto.h"

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// Keeps the byte length representable and the block size from overflowing.
constexpr std::size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max() - 16;

BSTR allocate_bytes(const void* src, std::size_t bytes) {
    if (bytes > kMaxBytes) return nullptr;
    // Room for the prefix, the bytes, and a full 16-bit terminator even for odd byte counts.
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + 2 * sizeof(OLECHAR)));
    if (!block) return nullptr;
    const auto len = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &len, kPrefix);
    unsigned char* text = block + kPrefix;
    if (src)
        std::memcpy(text, src, bytes);
    else
        std::memset(text, 0, bytes);
    std::memset(text + bytes, 0, 2 * sizeof(OLECHAR));
    return reinterpret_cast<BSTR>(text);
}

std::uint32_t byte_length(BSTR b) {
    std::uint32_t len;
    std::memcpy(&len, reinterpret_cast<const unsigned char*>(b) - kPrefix, kPrefix);
    return len;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    std::size_t n = 0;
    while (psz[n]) ++n;
    return SysAllocStringLen(psz, static_cast<UINT>(n));
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT len) {
    return allocate_bytes(pch, static_cast<std::size_t>(len) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return allocate_bytes(psz, len); }

void SysFreeString(BSTR bstr) {
    if (bstr) std::free(reinterpret_cast<unsigned char*>(bstr) - kPrefix);
}

UINT SysStringLen(BSTR bstr) { return bstr ? byte_length(bstr) / sizeof(OLECHAR) : 0; }

UINT SysStringByteLen(BSTR bstr) { return bstr ? byte_length(bstr) : 0; }
