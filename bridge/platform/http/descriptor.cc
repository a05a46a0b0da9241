#include "descriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>
#include <type_traits>

#include "automation/settings.h"

namespace http::detail {

namespace {

namespace settings = automation::settings;

// What the first read of a variable's current value found.
struct Seen {
    std::optional<int> value;      // the number read (nothing: unset or not a number)
    std::optional<HostFile> file;  // open then, and not refused since
    bool warned = false;
};

struct Table {
    std::mutex mutex;
    std::array<Seen, 3> seen;
};

// Constant-initialised and trivially destroyed: usable from the library's load
// on, and by an exchange still running while the process exits.
constinit Table g_table{};
static_assert(std::is_trivially_destructible_v<Table>);

Table& table() { return g_table; }

const char* variable(Named which) {
    switch (which) {
        case Named::log:
            return "ORLIVEX_HTTP_LOG_FD";
        case Named::trace:
            return "ORLIVEX_HTTP_TRACE_FD";
        case Named::reply:
            return "ORLIVEX_HTTP_REPLY_FD";
    }
    return "";
}

std::optional<int> setting(Named which) {
    switch (which) {
        case Named::log:
            return settings::http_log_fd();
        case Named::trace:
            return settings::http_trace_fd();
        case Named::reply:
            return settings::http_reply_fd();
    }
    return std::nullopt;
}

std::optional<HostFile> identify(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return HostFile{fd, st.st_dev, st.st_ino, S_ISREG(st.st_mode)};
}

void warn(Named which, Seen& s, const char* why) {
    if (s.warned) return;
    s.warned = true;
    const std::string text = std::string("orlivex: ") + variable(which) + "=" +
                             std::to_string(*s.value) + " " + why + ": nothing is written to it\n";
    // Standard error as it is: the host's, best effort.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// Reads the variable; a value not seen before is judged now.
Seen& current(Named which) {
    Seen& s = table().seen[static_cast<std::size_t>(which)];
    const std::optional<int> value = setting(which);
    if (value == s.value) return s;
    s = Seen{value, std::nullopt, false};
    if (!value) return s;
    s.file = identify(*value);
    if (!s.file) warn(which, s, "names a descriptor that is not open");
    return s;
}

// The first read of each value is when the library is loaded, before the host
// that loads it opens files of its own.
[[maybe_unused]] const bool read_at_load = [] {
    std::lock_guard<std::mutex> lock(table().mutex);
    for (Named which : {Named::log, Named::trace, Named::reply}) current(which);
    return true;
}();

}  // namespace

std::optional<HostFile> named_descriptor(Named which) {
    std::lock_guard<std::mutex> lock(table().mutex);
    Seen& s = current(which);
    if (!s.file) return std::nullopt;
    const std::optional<HostFile> now = identify(s.file->fd);
    if (!now || now->device != s.file->device || now->inode != s.file->inode) {
        s.file.reset();
        warn(which, s, "no longer names the file it named");
        return std::nullopt;
    }
    return s.file;
}

bool still_open(Named which, const HostFile& file) {
    const std::optional<HostFile> now = named_descriptor(which);
    return now && now->fd == file.fd && now->device == file.device && now->inode == file.inode;
}

bool write_all(Named which, const HostFile& file, std::string_view bytes) {
    if (!still_open(which, file)) return false;
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace http::detail
