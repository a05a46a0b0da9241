#include "cli/observe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/failure.h"

namespace host {

void observe_exchanges(bool verbose, const std::optional<std::filesystem::path>& trace) {
    if (verbose) setenv("ORLIVEX_HTTP_LOG_FD", std::to_string(STDERR_FILENO).c_str(), 1);
    if (!trace) return;
    // Private from the first byte: the bodies hold the shop's customers and orders.
    const int fd =
        open(trace->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw usage_error("cannot create the trace file " + trace->string() + ": " +
                          std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, 0600) != 0) {
        close(fd);
        throw usage_error("cannot use " + trace->string() + " as the trace file: it is no file " +
                          "of this user");
    }
    // Kept open to the end of the process; the library writes to it by number.
    setenv("ORLIVEX_HTTP_TRACE_FD", std::to_string(fd).c_str(), 1);
}

}  // namespace host
