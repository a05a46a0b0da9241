// What -v and --trace FILE turn on: the library's line per request on
// standard error, and its trace of every request and reply body in a file
// created 0600. The library masks the password element's text before it
// writes a byte (automation/settings.h: ORLIVEX_HTTP_LOG_FD, _TRACE_FD, _TRACE_MASK).
#pragma once

#include <filesystem>
#include <optional>

namespace host {

// Sets the library's settings for this run, and clears any of them the
// caller's environment held. Throws usage_error when the trace file cannot be
// created, or is a link, a FIFO or any other file than a regular file of
// this user (left as it was).
void observe_exchanges(bool verbose, const std::optional<std::filesystem::path>& trace);

}  // namespace host
