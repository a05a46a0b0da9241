// Whether this process may write a file of a given size.
#pragma once

#include <cstdint>

namespace xml {

// True when a file may grow to `size` bytes under the process's file-size
// limit (RLIMIT_FSIZE, `ulimit -f`). Writing past that limit raises SIGXFSZ,
// which ends the process unless the host handles it: a writer checks before
// each write and gives up cleanly instead.
bool file_size_allowed(std::uint64_t size) noexcept;

}  // namespace xml
