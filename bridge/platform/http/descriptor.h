// The descriptors a host names in the environment for the library to write
// to (automation/settings.h): the log line per request, the trace, and the
// raw bytes of each reply's body. A number in the environment outlives the
// descriptor it meant: a host may have closed it, or inherited the variable
// from a parent whose descriptors it never had, and the number then goes to
// the next file the host opens (its journal, say). So a descriptor is taken
// only when it is open at the first read of its value (when the library is
// loaded, or the first exchange after the value changes), and each write
// first checks that the number still names that open file (its device and
// inode). Otherwise nothing is written, and one warning on standard error
// says so for that value.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace http::detail {

// A descriptor as it was found open: its number and the file it names.
struct HostFile {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool regular = false;
};

enum class Named { log, trace, reply };

// The descriptor the variable of `which` names, when it may be written; nothing
// when the variable is unset, names a descriptor that was not open at the first
// read of its value, or one that no longer names the file it named then.
std::optional<HostFile> named_descriptor(Named which);

// Whether `file` is still what its number names. Once it is not, the value is
// never used again and the warning is given.
bool still_open(Named which, const HostFile& file);

// Writes all of `bytes` to `file` after still_open(); false when nothing or
// not all could be written (best effort: the caller goes on).
bool write_all(Named which, const HostFile& file, std::string_view bytes);

}  // namespace http::detail
