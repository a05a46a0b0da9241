/*
 * Rations logins with a token bucket per client address, and password checks with a counting
 * semaphore. take spends a token before the login is tried and give_back returns it on success, so
 * failures are what use up the allowance. One mutex guards the whole bucket map; refill takes no
 * lock itself and relies on its callers holding it.
 */
#include "login_limit.h"

#include <algorithm>
#include <iterator>

namespace sandbox {

// With zero slots the first acquire would wait forever.
CheckSlots::CheckSlots(std::size_t n) : free_(std::max<std::size_t>(n, 1)) {}

void CheckSlots::acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --free_;
}

void CheckSlots::release() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    freed_.notify_one();
}

LoginLimiter::LoginLimiter(LoginLimits limits) : limits_(limits) {
    limits_.burst = std::max(limits_.burst, 1);
    limits_.refill_seconds = std::max<std::int64_t>(limits_.refill_seconds, 1);
}

void LoginLimiter::refill(Bucket& b, std::int64_t now) const {
    if (now < b.since) b.since = now;  // the clock went back
    const std::int64_t steps = (now - b.since) / limits_.refill_seconds;
    if (steps <= 0) return;
    if (steps >= limits_.burst - b.tokens) {
        b.tokens = limits_.burst;
        b.since = now;
    } else {
        b.tokens += static_cast<int>(steps);
        // Advancing by whole intervals keeps the remainder: at 6 seconds per token, with since
        // 100, now 115 and more than two tokens missing, two are added and since becomes 112.
        b.since += steps * limits_.refill_seconds;
    }
}

std::int64_t LoginLimiter::take(std::string_view client, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(client);
    if (it == buckets_.end()) {
        if (buckets_.size() >= limits_.max_addresses) {
            // Forget the addresses that have their whole allowance back: they owe nothing.
            for (auto i = buckets_.begin(); i != buckets_.end();) {
                refill(i->second, now);
                i = i->second.tokens >= limits_.burst ? buckets_.erase(i) : std::next(i);
            }
        }
        it = buckets_.emplace(std::string(client), Bucket{limits_.burst, now}).first;
    }
    Bucket& b = it->second;
    refill(b, now);
    if (b.tokens > 0) {
        // The interval starts when a full bucket is first drawn on; idle time before that earns
        // nothing.
        if (b.tokens == limits_.burst) b.since = now;
        --b.tokens;
        return 0;
    }
    return std::max<std::int64_t>(1, b.since + limits_.refill_seconds - now);
}

void LoginLimiter::give_back(std::string_view client) {
    std::lock_guard lock(mutex_);
    if (auto it = buckets_.find(client); it != buckets_.end()) {
        it->second.tokens = std::min(it->second.tokens + 1, limits_.burst);
    }
}

}  // namespace sandbox
