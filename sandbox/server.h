// bridge-sandbox's HTTP side: the three protocol routes on the sandbox's own HTTP server, one log
// line per request, and shutdown on SIGINT or SIGTERM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "connection.h"
#include "service.h"

namespace sandbox {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8765;                               // 0: any free port
    std::int64_t session_ttl = 1800;               // seconds after the last use
    std::size_t max_body = std::size_t{64} << 20;  // larger request bodies get 413
    ConnectionLimits connections;
};

// Serves `service` until SIGINT or SIGTERM. A request for uploads or downloads without a live
// session is refused before its body is read, and a body over `max_body` (whether sent with a
// length or in chunks) is refused when the limit is passed; either way the connection then
// closes. A download's records count as delivered only once the client acknowledged the whole
// reply. Once listening, writes
// "listening on http://HOST:PORT/" and a newline to `out` and flushes it. Logs one line per
// request to `log`. Returns 0 after a clean shutdown, 1 when the address cannot be bound (the
// reason is written to `log`).
// REQUIRES: called from the main thread before any other thread exists, as it blocks SIGINT and
// SIGTERM for the process and waits for them on a thread of its own.
int serve(Service& service, const ServeOptions& options, std::ostream& out, std::ostream& log);

}  // namespace sandbox
