#include "xml/file_limit.h"

#include <sys/resource.h>

namespace xml {

bool file_size_allowed(std::uint64_t size) noexcept {
    struct rlimit limit;
    // Read on every call: a host may change its limit at any time.
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    return size <= static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace xml
