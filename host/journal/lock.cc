/*
 * Holds one run's exclusive claim on an account file. The constructor takes the flock without
 * waiting, then writes its pid into the file; a run that is refused reads that pid back to name
 * the holder. The flock alone decides who may run, and the pid only informs.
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
    fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw run_error("cannot open the lock file " + file.string() + ": " + std::strerror(errno));
    // A lock file left by an older run may be open to others: it is the tool's own.
    fchmod(fd_, 0600);
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because the pread and close that follow may overwrite errno.
        const int err = errno;
        const std::string pid = holder_of(fd_);
        // A constructor that throws gets no destructor call, so the descriptor is closed here.
        close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK)
            throw run_error(
                "another bridge run" + (pid.empty() ? std::string() : " (process " + pid + ")") +
                " is working for this account; this run stops (lock: " + file.string() + ")");
        throw run_error("cannot lock " + file.string() + ": " + std::strerror(err));
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd_, 0) == 0) (void)!pwrite(fd_, pid.data(), pid.size(), 0);
}

// The pid is cleared while the flock is still held, so the next holder's pid cannot be wiped.
AccountLock::~AccountLock() {
    if (fd_ < 0) return;
    (void)!ftruncate(fd_, 0);
    close(fd_);  // releases the flock
}

}  // namespace host
