/*
 * Takes an exclusive, non-blocking flock when the object is built and gives it up when it is
 * destroyed. The flock alone decides who may run; the pid written into the file only serves the
 * message a second run shows.
 */
#include "journal/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/failure.h"
#include "common/private_files.h"

namespace host {

namespace {
std::string holder_of(int fd) {
    char buf[32] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    std::string pid = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid;
}
}  // namespace

AccountLock::AccountLock(const std::filesystem::path& file) {
    // Never through a link, and only the user's own; one left open to others
    // by an older run is made private.
    fd_ = open_private_file(file, "the lock file");
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since the pread and close below may overwrite errno; the pid must be read
        // while the descriptor is still open.
        const int err = errno;
        const std::string pid = holder_of(fd_);
        close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK)
            throw run_error(
                "another bridge run" + (pid.empty() ? std::string() : " (process " + pid + ")") +
                " is working for this account; this run stops (lock: " + file.string() + ")");
        throw run_error("cannot lock " + file.string() + ": " + std::strerror(err));
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    // Truncating first keeps the digits of a longer old pid from trailing a shorter one.
    if (ftruncate(fd_, 0) == 0) (void)!pwrite(fd_, pid.data(), pid.size(), 0);
}

AccountLock::~AccountLock() {
    if (fd_ < 0) return;
    (void)!ftruncate(fd_, 0);
    close(fd_);  // releases the flock
}

}  // namespace host
