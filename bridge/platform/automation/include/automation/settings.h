// Settings of the runtime, read from the environment at each call, so that a
// test or the demo can point the runtime elsewhere without touching the user's
// files. Business data never comes from here: only where the runtime keeps its
// own files and how long the HTTP service waits.
//
//   ORLIVEX_REGISTRY                 registry file   (default
//   ${XDG_DATA_HOME:-~/.local/share}/orlivex/registry) ORLIVEX_DRIVE_C                  drive
//   directory (default ${XDG_DATA_HOME:-~/.local/share}/orlivex/drive_c)
//   ORLIVEX_HTTP_CONNECT_TIMEOUT_MS  time to connect (default 60000)
//   ORLIVEX_HTTP_IDLE_TIMEOUT_MS     a transfer without progress for this long is abandoned
//   (default 300000) ORLIVEX_HTTP_LOW_SPEED_WINDOW_MS once the reply has begun, a transfer
//   averaging under ORLIVEX_HTTP_LOW_SPEED_BYTES_PER_S  this speed over this window is abandoned
//   (defaults 60000, 1024) ORLIVEX_HTTP_LOG_FD              an open file descriptor of the host
//   that gets one line per
//                                    request: method, URL (without user or password), status,
//                                    bytes each way, time (default: none)
//   ORLIVEX_HTTP_TRACE_FD            an open file descriptor that gets that line and the request
//                                    and reply bodies as exchanged (default: none)
//   (a descriptor is used only if open when its value is first read, and while it names
//    that same file: http/descriptor.h)
//   ORLIVEX_HTTP_REPLY_FD            an open regular file that holds the body of the last reply,
//                                    streamed or kept, as it came (emptied as each begins), so
//                                    that a host can keep the bytes of one that failed or did not
//                                    parse, or read why an upload was refused
//   ORLIVEX_HTTP_TRACE_MASK          more element names, comma-separated, whose text the trace
//                                    writes as *** (PASSWORD always is)
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace automation::settings {

// ${XDG_DATA_HOME:-$HOME/.local/share}/orlivex, with "." for an unset or empty
// HOME. Inline, as registry_path(): the runtime library reads them too, and
// does not link the support library.
inline std::string data_home() {
    const char* base = std::getenv("XDG_DATA_HOME");
    if (base && *base) return std::string(base) + "/orlivex";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/orlivex";
}

// The user's registry file: $ORLIVEX_REGISTRY when set and not empty, else
// data_home() + "/registry".
inline std::string registry_path() {
    const char* v = std::getenv("ORLIVEX_REGISTRY");
    return v && *v ? std::string(v) : data_home() + "/registry";
}

std::string drive_directory();
std::chrono::milliseconds http_connect_timeout();
std::chrono::milliseconds http_idle_timeout();
std::chrono::milliseconds http_low_speed_window();
long http_low_speed_bytes_per_second();
std::optional<int> http_log_fd();
std::optional<int> http_trace_fd();
std::optional<int> http_reply_fd();
std::vector<std::string> http_trace_mask();

// Maps a DOS path to this system: "C:\name" (either slash, any letter case of
// the drive) lands in drive_directory() under the same relative path; any
// other path is used as it stands. Throws errors::invalid_argument for a DOS
// path that would leave the drive directory ("C:\..\x") or names another drive.
std::string map_dos_path(std::u16string_view path);

}  // namespace automation::settings
