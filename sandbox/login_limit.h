// Failed-login limits per client address: each address may fail a few logins in a row, then one
// more per interval. Verifying a password costs a deliberate amount of CPU, so without this one
// client guessing passwords could keep every core busy and starve the other merchants.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace sandbox {

struct LoginLimits {
    int burst = 10;                     // failed logins an address may have in a row
    std::int64_t refill_seconds = 6;    // then one more attempt per this many seconds
    std::size_t max_addresses = 10000;  // addresses tracked before idle ones are forgotten
    // Password checks running at once, over all addresses (0: half the processors), so that
    // guesses from many addresses still leave processors to everyone else; more wait.
    std::size_t concurrent_checks = 0;
};

// At most `n` holders at once; more wait. Thread-safe.
class CheckSlots {
  public:
    explicit CheckSlots(std::size_t n);
    void acquire();
    void release();

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};

// Thread-safety: every member may be called from any thread.
class LoginLimiter {
  public:
    explicit LoginLimiter(LoginLimits limits = {});

    // Takes one attempt for `client` at `now` (seconds). Returns 0 when the attempt may go on,
    // else the seconds until the next one will be allowed (at least 1).
    std::int64_t take(std::string_view client, std::int64_t now);

    // Gives back the attempt that `take` took, after the login succeeded.
    void give_back(std::string_view client);

  private:
    struct Bucket {
        int tokens = 0;
        std::int64_t since = 0;  // when the bucket was last refilled
    };
    void refill(Bucket& b, std::int64_t now) const;

    LoginLimits limits_;
    std::mutex mutex_;
    std::map<std::string, Bucket, std::less<>> buckets_;
};

}  // namespace sandbox
