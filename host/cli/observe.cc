#include "cli/observe.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/failure.h"

namespace host {

namespace {

std::string user_name(uid_t uid) {
    if (const passwd* p = getpwuid(uid)) return p->pw_name;
    return "uid " + std::to_string(uid);
}

// The trace file, opened without following a link and without waiting for a
// reader (a FIFO's open would block for ever), then taken only when it is a
// regular file of this user; emptied only then, so another user's file is
// never touched.
int open_trace(const std::filesystem::path& trace) {
    const int fd = open(trace.c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        const int e = errno;
        throw usage_error("cannot create the trace file " + trace.string() + ": " +
                          (e == ELOOP   ? "it is a symbolic link"
                           : e == ENXIO ? "it is a FIFO with no reader, not a regular file"
                                        : std::strerror(e)));
    }
    struct stat st {};
    std::string refusal;
    if (fstat(fd, &st) != 0)
        // NOLINTNEXTLINE(bugprone-branch-clone): each check its own errno
        refusal = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        refusal =
            S_ISFIFO(st.st_mode) ? "it is a FIFO, not a regular file" : "it is not a regular file";
    else if (st.st_uid != geteuid())
        refusal = "it belongs to " + user_name(st.st_uid) + ", not to " + user_name(geteuid());
    else if (ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0 ||
             fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        refusal = std::strerror(errno);
    if (!refusal.empty()) {
        close(fd);
        throw usage_error("cannot use " + trace.string() + " as the trace file: " + refusal);
    }
    return fd;
}

}  // namespace

void observe_exchanges(bool verbose, const std::optional<std::filesystem::path>& trace) {
    // Only what this run sets: a number inherited from the caller may name no
    // descriptor of this process, or one this process opens next (its journal).
    for (const char* name :
         {"ORLIVEX_HTTP_LOG_FD", "ORLIVEX_HTTP_TRACE_FD", "ORLIVEX_HTTP_REPLY_FD"})
        unsetenv(name);
    if (verbose) setenv("ORLIVEX_HTTP_LOG_FD", std::to_string(STDERR_FILENO).c_str(), 1);
    if (!trace) return;
    // Private from the first byte: the bodies hold the shop's customers and orders.
    const int fd = open_trace(*trace);
    // Kept open to the end of the process; the library writes to it by number.
    setenv("ORLIVEX_HTTP_TRACE_FD", std::to_string(fd).c_str(), 1);
}

}  // namespace host
