/*
 * Buffers a client's socket for a server that reads requests, and spreads the connections over
 * worker threads. In Connection, take_in gathers bytes until a request head is complete, take_head
 * and consume move the read position taken_ past what was used, and receive hands out the bytes
 * that follow. Its waits end early once the shared listener value is -1, the sign that the server
 * is stopping. ConnectionWorkers queues connections, starts threads on demand up to a limit and
 * lets idle ones end, with one mutex guarding the queue, the thread lists and the idle count.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits are cut into slices so that a stopping server is noticed soon.
constexpr milliseconds kSlice{100};

// A worker thread left without work this long ends.
constexpr std::chrono::seconds kIdleWorker{5};

// Most taken in at once while waiting for a head.
constexpr std::size_t kTakeInPiece = 16384;

// Most taken in at once of a body.
constexpr std::size_t kBodyPiece = std::size_t{64} << 10;

}  // namespace

// ---- Connection ---------------------------------------------------------------------------------

Connection::Connection(int fd, const ConnectionLimits& limits, const std::atomic<int>& listener)
    : fd_(fd), limits_(limits), listener_(listener) {}

Connection::~Connection() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
}

bool Connection::wait(short events, milliseconds limit) const {
    Clock::time_point end = Clock::now() + limit;
    // While a head is arriving its deadline also caps each wait for input, so a client that sends
    // a byte at a time gains no extra time. Waits for output are not capped.
    if (head_deadline_ && (events & POLLIN) != 0) end = std::min(end, *head_deadline_);
    for (;;) {
        if (listener_.load() == -1) return false;
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, events, 0};
        // With 250 ms left the slices are 100, 100 and 50, and the listener is looked at before
        // each.
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
        // A hangup or an error counts as ready: the recv or send that follows reports it.
        if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

std::string Connection::remote_ip() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // An unknown peer gives an empty text, as does an address family other than the two below.
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text,
                    sizeof text);
    } else if (addr.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

// Bytes left over from reading the head come first; the socket is read only when none remain. The
// view points into buffer_, so it ends with the next receive or take_in that changes the buffer,
// and the same bytes come again until consume is called. An empty view stands for a timeout, a
// stop, a close or an error alike.
std::string_view Connection::receive() {
    if (buffered() == 0) {
        if (!wait(POLLIN, std::chrono::seconds(limits_.read_seconds))) return {};
        buffer_.resize(kBodyPiece);
        taken_ = head_scan_ = head_end_ = 0;
        ssize_t n;
        while ((n = ::recv(fd_, buffer_.data(), buffer_.size(), 0)) < 0 && errno == EINTR) {
        }
        buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return std::string_view(buffer_).substr(taken_);
}

void Connection::consume(std::size_t size) { taken_ += std::min(size, buffered()); }

bool Connection::send_all(std::string_view data) {
    while (!data.empty()) {
        // The limit applies to each wait, not to the whole of data: every partial send starts it
        // afresh.
        if (!wait(POLLOUT, std::chrono::seconds(limits_.write_seconds))) return false;
        // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE, and MSG_DONTWAIT keeps
        // the call from blocking where the listener is not looked at.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Connection::Arrival Connection::take_in() {
    // Used bytes are dropped only when nothing unread remains; otherwise the positions into the
    // buffer have to stay as they are.
    if (taken_ == buffer_.size()) {
        buffer_.clear();
        taken_ = head_scan_ = head_end_ = 0;
    }
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kTakeInPiece);
    ssize_t n;
    while ((n = ::recv(fd_, buffer_.data() + had, kTakeInPiece, MSG_DONTWAIT)) < 0 &&
           errno == EINTR) {
    }
    // Cut back to what arrived: with 100 bytes held and 40 received, the size goes from 16484 to
    // 140.
    buffer_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) return Arrival::closed;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Arrival::partial : Arrival::closed;
    // Started by the first bytes of a head and not moved by later ones.
    if (!head_deadline_) {
        head_deadline_ = Clock::now() + std::chrono::seconds(limits_.header_seconds);
    }
    return head_buffered() ? Arrival::head : Arrival::partial;
}

// Searches on from head_scan_, where the last call stopped, so a head arriving in small pieces is
// not searched from its start each time.
bool Connection::head_buffered() {
    if (head_end_ > taken_) return true;
    // The head ends at its first empty line: a line feed followed by CR LF (or, malformed, by a
    // bare line feed, which the framing check then refuses).
    std::size_t at = std::max(head_scan_, taken_);
    for (;;) {
        const std::size_t lf = buffer_.find('\n', at);
        if (lf == std::string::npos) {
            head_scan_ = buffer_.size();
            break;
        }
        const std::size_t rest = buffer_.size() - lf - 1;
        if (rest >= 1 && buffer_[lf + 1] == '\n') {
            head_end_ = lf + 2;
            return true;
        }
        if (rest >= 2 && buffer_[lf + 1] == '\r' && buffer_[lf + 2] == '\n') {
            head_end_ = lf + 3;
            return true;
        }
        // For "A\r\n\r" the scan stops at the line feed, index 2; when the last line feed arrives
        // it resumes there and sets head_end_ to 5.
        if (rest == 0 || (rest == 1 && buffer_[lf + 1] == '\r')) {
            head_scan_ = lf;  // undecided until more arrives
            break;
        }
        at = lf + 1;
    }
    // Also true for a full buffer without an end, so that the caller stops waiting for more;
    // buffered_head then returns nullopt.
    return buffered() >= kMaxHeadBytes;
}

std::optional<std::string_view> Connection::buffered_head() {
    if (!head_buffered() || head_end_ <= taken_ || head_end_ - taken_ > kMaxHeadBytes) {
        return std::nullopt;
    }
    return std::string_view(buffer_).substr(taken_, head_end_ - taken_);
}

void Connection::take_head(std::size_t size) {
    taken_ += std::min(size, buffered());
    // receive waits under the same deadline, so one left set here would cut the body's read time
    // short.
    head_deadline_.reset();
}

// Bytes already buffered behind the previous request start the next head's clock here, because no
// take_in has done so. With nothing buffered and no clock running, the keep-alive time counts from
// now.
Clock::time_point Connection::deadline(Clock::time_point now) {
    if (buffered() > 0 && !head_deadline_) {
        head_deadline_ = now + std::chrono::seconds(limits_.header_seconds);
    }
    return head_deadline_ ? *head_deadline_
                          : now + std::chrono::seconds(limits_.keep_alive_seconds);
}

bool Connection::wait_until_acknowledged() const {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(limits_.write_seconds);
    milliseconds pause{1};
    bool data_waiting = buffered() > 0;
    for (;;) {
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
        tcp_info info{};
        len = sizeof info;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
        // A closed socket can have an empty send queue without the client having acknowledged the
        // data, so the state is checked before the count.
        if (info.tcpi_state == TCP_CLOSE) return false;
        int unacknowledged = 0;
        if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
        if (unacknowledged == 0) return true;
        if (Clock::now() >= end || listener_.load() == -1) return false;
        if (data_waiting) {
            std::this_thread::sleep_for(pause);
        } else {
            // The client's next request (or its close) carries the acknowledgement: look again
            // as soon as something arrives. Once data waits, poll would return at once: pause.
            pollfd p{fd_, POLLIN, 0};
            data_waiting = ::poll(&p, 1, static_cast<int>(pause.count())) > 0;
        }
        // The pauses run 1, 2, 4, 8, 16, 32 and then stay at 50 ms.
        pause = std::min(pause * 2, milliseconds{50});
    }
}

// ---- ConnectionWorkers --------------------------------------------------------------------------

ConnectionWorkers::ConnectionWorkers(std::size_t max_threads, Serve serve)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), serve_(std::move(serve)) {}

ConnectionWorkers::~ConnectionWorkers() { shutdown(); }

void ConnectionWorkers::hand(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // closed here
    // Joining under the lock cannot deadlock: a thread puts itself in retired_ as its last use of
    // the mutex.
    join_retired();
    waiting_.push_back(std::move(connection));
    // With two idle workers a third waiting connection starts a thread; at the limit it stays
    // queued until a worker is free.
    if (waiting_.size() > idle_ && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back();
            // The new thread first needs the mutex held here, so it cannot touch *self before the
            // assignment is done. threads_ is a list, which keeps self valid while others come and
            // go.
            threads_.back() = std::thread([this, self = std::prev(threads_.end())] {
                work();
                // Ended on its own (idle) or at shutdown: whoever holds the lock next joins it.
                std::lock_guard lock(mutex_);
                // When stopping, shutdown has taken over the list and joins this thread from
                // there, so the entry must stay in place.
                if (!stopping_) {
                    retired_.push_back(std::move(*self));
                    threads_.erase(self);
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had now: the connection waits for a busy one.
            if (!threads_.back().joinable()) threads_.pop_back();
        }
    }
    wake_.notify_one();
}

void ConnectionWorkers::join_retired() {
    for (std::thread& t : retired_) t.join();
    retired_.clear();
}

// Everything is swapped out under the lock but joined without it, since ending workers lock the
// mutex themselves. It returns only after the connections being served are done, and a worker must
// not call it, as it would join itself. A second call finds nothing left, so the destructor may
// follow an explicit shutdown.
void ConnectionWorkers::shutdown() {
    std::list<std::thread> threads;
    std::vector<std::thread> retired;
    std::deque<std::unique_ptr<Connection>> waiting;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
        retired.swap(retired_);
        waiting.swap(waiting_);
    }
    wake_.notify_all();
    waiting.clear();  // closes them
    for (std::thread& t : threads) t.join();
    for (std::thread& t : retired) t.join();
}

void ConnectionWorkers::work() {
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            // This is the predicate's value, not whether time ran out: a connection queued just as
            // the wait expires is still served.
            const bool woken =
                wake_.wait_for(lock, kIdleWorker, [&] { return stopping_ || !waiting_.empty(); });
            --idle_;
            if (!woken || stopping_) return;
            connection = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Called without the lock, so that other workers can take connections meanwhile.
        serve_(std::move(connection));
    }
}

}  // namespace sandbox
