// One run at a time per account: an exclusive flock on a file beside the
// journal, holding the pid of the run that has it. The kernel drops the lock
// when the process ends, however it ends, so a crashed run never blocks the
// next one.
#pragma once

#include <filesystem>

namespace host {

class AccountLock {
  public:
    // Takes the lock on `file` (created if missing). Throws run_error naming
    // the process that holds it, or why the file cannot be used.
    explicit AccountLock(const std::filesystem::path& file);
    ~AccountLock();
    AccountLock(const AccountLock&) = delete;
    AccountLock& operator=(const AccountLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace host
