// What -v and --trace FILE turn on: the library's line per request on
// standard error, and its trace of every request and reply body in a file
// created 0600. The library masks the password element's text before it
// writes a byte (automation/settings.h: ORLIVEX_HTTP_LOG_FD, _TRACE_FD, _TRACE_MASK).
#pragma once

#include <filesystem>
#include <optional>

namespace host {

// Sets the library's settings for this run. Throws usage_error when the
// trace file cannot be created.
void observe_exchanges(bool verbose, const std::optional<std::filesystem::path>& trace);

}  // namespace host
