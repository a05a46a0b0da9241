/*
 * Reads settings from environment variables and maps DOS paths to host paths. Nothing is cached,
 * so a changed variable shows at the next call. A missing or malformed number gives a default or
 * no value, while a path that cannot be mapped throws. Mapping a path on drive C uses the
 * directory setting, so the two parts meet in drive_directory().
 */
#include "automation/settings.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"

namespace automation::settings {

namespace {

// Unset and empty look the same to callers. The value is copied because a later change to the
// environment may invalidate getenv's pointer.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A positive whole number from the environment, else `fallback`.
long env_positive(const char* name, long fallback) {
    const std::string v = env_or_empty(name);
    if (!v.empty()) {
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        // The whole text must be a number above zero: "5000" is taken, but "5000ms", "0" and "-1"
        // give the fallback.
        if (end && *end == '\0' && n > 0) return n;
    }
    return fallback;
}

std::chrono::milliseconds env_ms(const char* name, long fallback) {
    return std::chrono::milliseconds(env_positive(name, fallback));
}

}  // namespace

std::string drive_directory() {
    std::string v = env_or_empty("ORLIVEX_DRIVE_C");
    return v.empty() ? data_home() + "/drive_c" : v;
}

std::chrono::milliseconds http_connect_timeout() {
    return env_ms("ORLIVEX_HTTP_CONNECT_TIMEOUT_MS", 60000);
}
std::chrono::milliseconds http_idle_timeout() {
    return env_ms("ORLIVEX_HTTP_IDLE_TIMEOUT_MS", 300000);
}
std::chrono::milliseconds http_low_speed_window() {
    return env_ms("ORLIVEX_HTTP_LOW_SPEED_WINDOW_MS", 60000);
}
long http_low_speed_bytes_per_second() {
    return env_positive("ORLIVEX_HTTP_LOW_SPEED_BYTES_PER_S", 1024);
}

namespace {
std::optional<int> env_fd(const char* name) {
    const std::string v = env_or_empty(name);
    if (v.empty()) return std::nullopt;
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // Zero is allowed here, unlike in env_positive. The upper bound, 1048576, keeps the cast to
    // int exact. Whether the descriptor is open is not checked.
    if (!end || *end != '\0' || n < 0 || n > 1 << 20) return std::nullopt;
    return static_cast<int>(n);
}
}  // namespace

std::optional<int> http_log_fd() { return env_fd("ORLIVEX_HTTP_LOG_FD"); }
std::optional<int> http_trace_fd() { return env_fd("ORLIVEX_HTTP_TRACE_FD"); }
std::optional<int> http_reply_fd() { return env_fd("ORLIVEX_HTTP_REPLY_FD"); }
// Splits on commas and drops every space: "TOKEN, KEY" gives TOKEN, KEY and PASSWORD, and an unset
// variable gives PASSWORD alone.
std::vector<std::string> http_trace_mask() {
    std::vector<std::string> names;
    std::string name;
    // The added comma makes the loop store the last name too.
    const std::string v = env_or_empty("ORLIVEX_HTTP_TRACE_MASK") + ",";
    for (char c : v) {
        if (c == ',') {
            if (!name.empty()) names.push_back(name);
            name.clear();
        } else if (c != ' ') {
            name += c;
        }
    }
    // A trace never shows a password, whatever the setting says.
    if (std::find(names.begin(), names.end(), "PASSWORD") == names.end())
        names.push_back("PASSWORD");
    return names;
}

// Without a drive letter the path is only converted to UTF-8, its slashes unchanged. Otherwise
// `C:\Data\.\a//b.txt` becomes drive_directory() followed by "/Data/a/b.txt".
std::string map_dos_path(std::u16string_view path) {
    const bool has_drive =
        path.size() >= 2 && path[1] == u':' &&
        ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
    if (!has_drive) return to_utf8(path);
    if (path[0] != u'C' && path[0] != u'c')
        throw errors::invalid_argument(u"no such drive: " + std::u16string(path));
    // Split the rest on either slash; refuse any step out of the drive directory.
    std::vector<std::u16string> parts;
    std::u16string part;
    // Starts after the colon, so "C:a" reads like "C:\a". The extra step at path.size() stores the
    // last part, and testing it first keeps path[i] in range.
    for (std::size_t i = 2; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
            // Refused even where the result would stay inside, as in `C:\a\..\b`.
            if (part == u"..")
                throw errors::invalid_argument(u"path leaves the drive: " + std::u16string(path));
            if (!part.empty() && part != u".") parts.push_back(part);
            part.clear();
        } else {
            part.push_back(path[i]);
        }
    }
    // "C:" and "C:\" name only the drive and end here.
    if (parts.empty()) throw errors::invalid_argument(u"not a file path: " + std::u16string(path));
    std::string out = drive_directory();
    for (const auto& p : parts) {
        out += '/';
        out += to_utf8(p);
    }
    return out;
}

}  // namespace automation::settings
