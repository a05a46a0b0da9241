// ConnectionLoop: every connection between its requests, on one thread, with epoll.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "connection.h"

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// How long a closing connection may still send before it is closed.
constexpr std::chrono::seconds kDrain{1};

}  // namespace

// One connection in the loop's care. `timer` is its single entry in the timer map, kept so that
// the entry can be removed or moved without a search.
struct ConnectionLoop::Held {
    std::unique_ptr<Connection> connection;
    bool draining = false;
    std::multimap<Clock::time_point, Connection*>::iterator timer;
};

// The thread starts last, when both descriptors exist. On a throw the destructor does not run, so
// whichever descriptor was opened is closed here.
ConnectionLoop::ConnectionLoop(Ready ready) : ready_(std::move(ready)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) {
        // Read before the close calls, which may change errno.
        const std::string why = std::strerror(errno);
        if (epoll_ >= 0) ::close(epoll_);
        if (wake_ >= 0) ::close(wake_);
        throw std::runtime_error("cannot set up the connection loop: " + why);
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;  // the wake-up
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
    thread_ = std::thread([this] { run(); });
}

// The thread uses both descriptors, so it has to be joined before they are closed.
ConnectionLoop::~ConnectionLoop() {
    stop();
    ::close(wake_);
    ::close(epoll_);
}

void ConnectionLoop::take(std::unique_ptr<Connection> connection, bool draining) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // closed here
    incoming_.emplace_back(std::move(connection), draining);
    const std::uint64_t one = 1;
    // An eventfd adds up what is written, so several connections handed over in a row may cost the
    // loop a single wake-up.
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void ConnectionLoop::wait_for_request(std::unique_ptr<Connection> connection) {
    take(std::move(connection), false);
}

void ConnectionLoop::close_gently(std::unique_ptr<Connection> connection) {
    take(std::move(connection), true);
}

// May be called again, as the destructor does after an explicit stop.
void ConnectionLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }
    // Joined without the lock, which run() needs in order to see stopping_.
    if (thread_.joinable()) thread_.join();
}

// `held` and `timers` belong to this thread alone and need no lock; only incoming_ and stopping_
// are shared. Each held connection has one epoll registration and one timer, and forget() removes
// all three together.
void ConnectionLoop::run() {
    std::unordered_map<Connection*, Held> held;
    std::multimap<Clock::time_point, Connection*> timers;  // the earliest first
    // The entry is erased last because that may destroy `c`, whose socket is needed before.
    const auto forget = [&](Connection* c) {
        auto it = held.find(c);
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->socket(), nullptr);
        timers.erase(it->second.timer);
        held.erase(it);  // closes it
    };
    epoll_event events[256];
    for (;;) {
        int timeout = -1;
        if (!timers.empty()) {
            // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and
            // make the loop spin until the deadline. An overdue timer gives 0, no timer at all
            // waits without limit.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        const int n = ::epoll_wait(epoll_, events, static_cast<int>(std::size(events)), timeout);
        if (n < 0 && errno != EINTR) {
            std::lock_guard lock(mutex_);
            stopping_ = true;  // from now on, connections handed over are closed at once
            incoming_.clear();
            break;
        }
        // After an interrupted wait `n` is -1 and this loop is skipped.
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Connection*>(events[i].data.ptr);
            if (c == nullptr) continue;  // the wake-up: handled below
            // A descriptor is reported at most once per epoll_wait, so forgetting one connection
            // leaves no later event in this batch that points to it.
            Held& h = held.at(c);
            if (h.draining) {
                char discard[16384];
                // One piece per round is enough: epoll is level-triggered here and reports the
                // socket again while data remains.
                const ssize_t got = ::recv(c->socket(), discard, sizeof discard, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) forget(c);
                continue;
            }
            switch (c->take_in()) {
                case Connection::Arrival::partial: {
                    // Its head has begun: from now on the header time applies.
                    const Clock::time_point deadline = c->deadline(Clock::now());
                    // Later pieces of the same head leave the deadline as it is. A map key cannot
                    // be changed in place, so a new deadline means a new entry.
                    if (deadline != h.timer->first) {
                        timers.erase(h.timer);
                        h.timer = timers.emplace(deadline, c);
                    }
                    break;
                }
                case Connection::Arrival::head: {
                    // Moved out first so that forget() drops only the bookkeeping. The hand-over
                    // comes after it, because a worker may then destroy the connection at once.
                    std::unique_ptr<Connection> ready = std::move(h.connection);
                    forget(c);
                    ready_(std::move(ready));
                    break;
                }
                case Connection::Arrival::closed:
                    forget(c);
                    break;
            }
        }

        std::vector<std::pair<std::unique_ptr<Connection>, bool>> incoming;
        bool stopping;
        {
            // The counter is reset and the list taken under the lock that writers hold, so
            // whatever is added later raises a new wake-up.
            std::lock_guard lock(mutex_);
            std::uint64_t count;
            [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
            incoming.swap(incoming_);
            stopping = stopping_;
        }
        if (stopping) break;
        const Clock::time_point now = Clock::now();
        for (auto& [connection, draining] : incoming) {
            Connection* c = connection.get();
            if (draining) ::shutdown(c->socket(), SHUT_WR);
            epoll_event e{};
            e.events = EPOLLIN | EPOLLRDHUP;
            e.data.ptr = c;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->socket(), &e) != 0) continue;  // closed
            // A draining connection gets one fixed second; input from it does not extend that,
            // since its events never reach the timer update above.
            const Clock::time_point deadline = draining ? now + kDrain : c->deadline(now);
            Held& h = held[c];
            h.connection = std::move(connection);
            h.draining = draining;
            h.timer = timers.emplace(deadline, c);
        }
        // Idle past the keep-alive time, a head slower than the header time, or drained enough.
        while (!timers.empty() && timers.begin()->first <= Clock::now()) {
            // Removes the first timer too, which moves the loop on to the next one.
            forget(timers.begin()->second);
        }
    }
    held.clear();
}

}  // namespace sandbox
