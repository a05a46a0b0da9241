// Tries again what failed before it reached the server: a host name that does
// not resolve, a connection that cannot be made or is refused. Anything else
// is not retried here (an upload or a download may have arrived).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "automation/error.h"
#include "common/console.h"
#include "common/failure.h"

namespace host {

struct RetryPolicy {
    int tries = 3;                         // in all, the first included
    std::chrono::milliseconds wait{2000};  // before the second try; doubled for each next
};

inline bool never_reached_the_server(const Failure& f) {
    return f.hr() && (*f.hr() == automation::errors::kHttpCannotResolve ||
                      *f.hr() == automation::errors::kHttpCannotConnect);
}

// Runs call() up to policy.tries times while it fails with a Failure that
// never reached the server, waiting between tries; a warning names each.
// Whatever else it throws passes at once.
template <class Call>
auto with_retries(Console& c, const RetryPolicy& policy, const std::string& what, Call&& call) {
    std::chrono::milliseconds wait = policy.wait;
    for (int attempt = 1;; ++attempt) {
        try {
            return call();
        } catch (const Failure& f) {
            if (!never_reached_the_server(f) || attempt >= policy.tries) throw;
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3g",
                          static_cast<double>(wait.count()) / 1000.0);
            c.warning(what + ": " + f.what() + "; trying again in " + seconds + " s (try " +
                      std::to_string(attempt + 1) + " of " + std::to_string(policy.tries) + ")");
            std::this_thread::sleep_for(wait);
            wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::minutes(5));
        }
    }
}

}  // namespace host
