/*
 * Carries bytes between client sockets and httplib, and passes each connection between the
 * accepting thread, the loop and the workers. An accepted socket becomes a Connection that waits
 * in the loop until a head is buffered; then hand() queues it and a worker's serve() runs its
 * requests before giving it back, closing it gently or destroying it. Ownership moves with the
 * unique_ptr, so Connection has no lock of its own, while the workers' queue and thread lists
 * share one mutex. start_request() must precede each request: it sets the head deadline by which
 * read() tells head from body until head_read() clears it.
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

// Not an owner: serve() sets it before a request and clears it before the connection moves on, so
// it does not outlive the object it points to.
thread_local Connection* current_connection = nullptr;

// On failure, or for a socket that is neither IPv4 nor IPv6, `ip` ends up empty and `port` is -1.
void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ip.clear();
    port = -1;
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
    }
    ip = text;
}

// httplib hands each accepted socket to its task queue: this one runs the task at once, on the
// accepting thread, since all it does is give the connection to the loop.
class RunAtOnce : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    // Nothing to wait for: each task has finished by the time enqueue() returns.
    void shutdown() override {}
};

}  // namespace

// ---- Connection ---------------------------------------------------------------------------------

Connection::Connection(int fd, const ConnectionLimits& limits, const std::atomic<int>& listener)
    : fd_(fd), limits_(limits), listener_(listener) {}

// Dropping the owning unique_ptr is therefore enough to close a connection, and the code below
// relies on that wherever it returns early.
Connection::~Connection() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
}

Connection* Connection::current() { return current_connection; }

void Connection::set_current(Connection* connection) { current_connection = connection; }

// Gives false alike for a passed limit, a stopping server and a failed poll. With a limit of 10 s
// and a head deadline 3 s away, a wait for input ends after 3 s, but a wait for output may take
// the full 10 s.
bool Connection::wait(short events, milliseconds limit) const {
    Clock::time_point end = Clock::now() + limit;
    if (head_deadline_ && (events & POLLIN) != 0) end = std::min(end, *head_deadline_);
    for (;;) {
        if (listener_.load() == -1) return false;
        // Rounded down, so less than a millisecond left counts as time up.
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
        // poll reports a hang-up or an error unasked. Both count as ready, so that the recv or
        // send that follows meets the condition at once instead of the wait running to its end.
        if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Bytes already in the buffer no longer show up in poll, so they have to be counted first or a
// reader would wait for data it already has.
bool Connection::is_readable() const {
    return buffered() > 0 || wait(POLLIN, std::chrono::seconds(limits_.read_seconds));
}

bool Connection::is_writable() const {
    return wait(POLLOUT, std::chrono::seconds(limits_.write_seconds));
}

ssize_t Connection::read(char* ptr, std::size_t size) {
    // Without a head deadline the head is done and these are body bytes. The check sees exactly
    // what the caller gets, and a violation turns a successful read into -1.
    if (!head_deadline_) {
        const ssize_t n = read_some(ptr, size);
        if (n > 0 && body_check_ && !body_check_->feed(ptr, static_cast<std::size_t>(n))) return -1;
        return n;
    }
    // httplib keeps every header line it reads: a head that runs on is cut off here (httplib
    // then answers 400 and the connection closes).
    if (head_bytes_ >= kMaxHeadBytes) return -1;
    // Capped at what the head may still use: with 65000 of the 65536 bytes read, a request for
    // 4096 gets at most 536. head_bytes_ thus stops exactly at the maximum.
    const ssize_t n = read_some(ptr, std::min(size, kMaxHeadBytes - head_bytes_));
    if (n > 0) head_bytes_ += static_cast<std::size_t>(n);
    return n;
}

// Hands out buffered bytes first and touches the socket only when there are none. Gives 0 when the
// client closed, -1 on an error or a passed limit, and otherwise possibly fewer bytes than asked
// for.
ssize_t Connection::read_some(char* ptr, std::size_t size) {
    if (buffered() == 0) {
        if (!is_readable()) return -1;
        buffer_.clear();
        // These are offsets into buffer_, so they have to go back to zero whenever it is emptied.
        taken_ = head_scan_ = head_end_ = 0;
        ssize_t n;
        // A large read goes straight into the caller's memory and saves a copy. The order of bytes
        // holds because the buffer is empty here.
        if (size >= kTakeInPiece) {
            while ((n = ::recv(fd_, ptr, size, 0)) < 0 && errno == EINTR) {
            }
            return n;
        }
        buffer_.resize(kTakeInPiece);
        while ((n = ::recv(fd_, buffer_.data(), buffer_.size(), 0)) < 0 && errno == EINTR) {
        }
        // Cut back to what really arrived, and to nothing on failure; otherwise buffered() would
        // count the filler from resize() as received data.
        buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n <= 0) return n;
    }
    // What is left over stays for later reads; it may already be the start of the next request.
    const std::size_t n = std::min(size, buffered());
    std::memcpy(ptr, buffer_.data() + taken_, n);
    taken_ += n;
    return static_cast<ssize_t>(n);
}

// All or nothing for the caller: either every byte was taken by the socket or the result is -1.
// The time limit applies to each wait for room, not to the whole call.
ssize_t Connection::write(const char* ptr, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        if (!is_writable()) return -1;
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the
        // process. MSG_DONTWAIT makes send take only what fits, so the waiting stays in
        // is_writable() with its limit.
        const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -1;
        }
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
    address_of(fd_, true, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
    address_of(fd_, false, ip, port);
}

Connection::Arrival Connection::take_in() {
    // Bytes already read are dropped only when nothing unread follows them; in the other case new
    // data is appended and the offsets remain valid.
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
    buffer_.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) return Arrival::closed;
    // Nothing to take is no error: the connection just goes on waiting.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Arrival::partial : Arrival::closed;
    // Set once and not moved by later bytes, so a head sent a byte at a time still has to be whole
    // within header_seconds of its start.
    if (!head_deadline_) {
        head_deadline_ = Clock::now() + std::chrono::seconds(limits_.header_seconds);
    }
    return head_buffered() ? Arrival::head : Arrival::partial;
}

bool Connection::head_buffered() {
    // An end found earlier counts only while it lies ahead of the read position; once that head
    // has been read, the search is for the next one.
    if (head_end_ > taken_) return true;
    // A head this long counts as arrived even without its end, so that it goes to a worker for an
    // answer instead of growing further in the loop.
    if (buffered() >= kMaxHeadBytes) return true;
    // The head ends at its first empty line: a line feed followed by CR LF (or, malformed, by a
    // bare line feed, which the framing check then refuses).
    std::size_t at = std::max(head_scan_, taken_);
    // The search resumes where the last one gave up, so a head that comes in many pieces is not
    // scanned from its start each time.
    for (;;) {
        const std::size_t lf = buffer_.find('\n', at);
        if (lf == std::string::npos) {
            head_scan_ = buffer_.size();
            return false;
        }
        // Bytes after the line feed. For "GET / HTTP/1.1" CR LF CR LF, 18 bytes in all, the first
        // line feed is at 15, two bytes follow, and head_end_ becomes 18.
        const std::size_t rest = buffer_.size() - lf - 1;
        if (rest >= 1 && buffer_[lf + 1] == '\n') {
            head_end_ = lf + 2;
            return true;
        }
        if (rest >= 2 && buffer_[lf + 1] == '\r' && buffer_[lf + 2] == '\n') {
            head_end_ = lf + 3;
            return true;
        }
        if (rest == 0 || (rest == 1 && buffer_[lf + 1] == '\r')) {
            head_scan_ = lf;  // undecided until more arrives
            return false;
        }
        at = lf + 1;
    }
}

// Leftover bytes of a next request start the header time here, since take_in() was not the one to
// receive them for it. By the default limits that gives 10 s instead of the 5 s of an idle
// connection.
Clock::time_point Connection::deadline(Clock::time_point now) {
    if (buffered() > 0 && !head_deadline_) {
        head_deadline_ = now + std::chrono::seconds(limits_.header_seconds);
    }
    return head_deadline_ ? *head_deadline_
                          : now + std::chrono::seconds(limits_.keep_alive_seconds);
}

// Clearing the deadline is what switches read() over to body bytes and makes closing() false for a
// head that came whole.
void Connection::head_read() {
    head_deadline_.reset();
    if (framing_.chunked) body_check_.emplace();
}

void Connection::start_request() {
    body_check_.reset();
    // A deadline begun by take_in() is kept. A request that was already buffered behind the
    // previous one has none, because head_read() cleared it.
    if (!head_deadline_) {
        head_deadline_ = Clock::now() + std::chrono::seconds(limits_.header_seconds);
    }
    head_bytes_ = 0;
    // head_buffered() has to run first because it updates head_end_. It can also be true by size
    // alone, with no end found; then everything buffered is judged.
    const std::size_t end = head_buffered() && head_end_ > taken_ ? head_end_ : buffer_.size();
    framing_ = judge_framing(std::string_view(buffer_).substr(taken_, end - taken_));
}

// Asks the kernel repeatedly how many sent bytes are still outstanding. Errors and a closed state
// are ruled out first, so an empty queue counts only on a live connection.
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
        if (info.tcpi_state == TCP_CLOSE) return false;
        int unacknowledged = 0;
        if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
        if (unacknowledged == 0) return true;
        // Looked at after the queue, so an acknowledgement that is there when the time runs out
        // still counts.
        if (Clock::now() >= end || listener_.load() == -1) return false;
        if (data_waiting) {
            std::this_thread::sleep_for(pause);
        } else {
            // The client's next request (or its close) carries the acknowledgement: look again
            // as soon as something arrives. Once data waits, poll would return at once: pause.
            pollfd p{fd_, POLLIN, 0};
            data_waiting = ::poll(&p, 1, static_cast<int>(pause.count())) > 0;
        }
        // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms: quick for a near client, cheap for a
        // slow one.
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
    join_retired();
    waiting_.push_back(std::move(connection));
    // Threads already notified count as idle until they hold the lock, so the queue is compared
    // with their number: 3 waiting and 2 idle start a thread, 2 and 2 do not.
    if (waiting_.size() > idle_ && threads_.size() < max_threads_) {
        try {
            // The list entry comes first so that the thread can carry an iterator to its own
            // handle; list iterators stay valid while other entries come and go.
            threads_.emplace_back();
            threads_.back() = std::thread([this, self = std::prev(threads_.end())] {
                work();
                // Ended on its own (idle) or at shutdown: whoever holds the lock next joins it.
                std::lock_guard lock(mutex_);
                // During shutdown the handle is in shutdown()'s own list, which joins it, so it
                // must be left alone.
                if (!stopping_) {
                    // A thread cannot join itself, and destroying a joinable handle would end the
                    // process, so the handle is parked for someone else to join.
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

// Joining under the lock cannot deadlock: a thread enters retired_ while holding mutex_ and does
// not take it again before it ends.
void ConnectionWorkers::join_retired() {
    for (std::thread& t : retired_) t.join();
    retired_.clear();
}

// The lists are taken out under the lock but joined outside it, because workers need mutex_ to
// finish. A second call finds them empty and does nothing.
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
            // The condition is checked once more at the timeout, under the lock, so a connection
            // queued at the last instant is still taken rather than left behind by an ending
            // thread.
            const bool woken =
                wake_.wait_for(lock, kIdleWorker, [&] { return stopping_ || !waiting_.empty(); });
            --idle_;
            if (!woken || stopping_) return;
            connection = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Outside the lock, so that requests run side by side.
        serve_(std::move(connection));
    }
}

// ---- SandboxHttpServer --------------------------------------------------------------------------

SandboxHttpServer::SandboxHttpServer(ConnectionLimits limits)
    : limits_(limits),
      workers_(limits_.max_connections,
               [this](std::unique_ptr<Connection> c) { serve(std::move(c)); }),
      loop_([this](std::unique_ptr<Connection> c) { workers_.hand(std::move(c)); }) {
    new_task_queue = [] { return new RunAtOnce; };
    // At least 1, as in serve(), so a setting of 0 still lets one request through.
    set_keep_alive_max_count(std::max<std::size_t>(limits_.keep_alive_requests, 1));
    set_keep_alive_timeout(limits_.keep_alive_seconds);
    set_read_timeout(limits_.read_seconds);
    set_write_timeout(limits_.write_seconds);
}

// Has to happen before the members go: loop_ would be destroyed first, while workers may still
// hand connections back to it.
SandboxHttpServer::~SandboxHttpServer() { close_connections(); }

void SandboxHttpServer::widen_backlog(int backlog) {
    const int fd = svr_sock_.load();
    if (fd != -1) ::listen(fd, backlog);  // a second listen() only resizes the queue
}

// The loop stops first so that no more requests reach the workers. Those still finishing may hand
// a connection back, and the stopped loop closes it.
void SandboxHttpServer::close_connections() {
    loop_.stop();
    workers_.shutdown();
}

bool SandboxHttpServer::process_and_close_socket(int sock) {
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // From here the Connection owns the socket, which stays open after this function returns.
    loop_.wait_for_request(std::make_unique<Connection>(sock, limits_, svr_sock_));
    return true;
}

void SandboxHttpServer::serve(std::unique_ptr<Connection> connection) {
    Connection::set_current(connection.get());
    const std::size_t most = std::max<std::size_t>(limits_.keep_alive_requests, 1);
    bool ok = true;
    // Requests already buffered must be served here: their bytes have left the socket, so epoll
    // would not report them and the loop would let the connection time out.
    do {
        connection->start_request();
        bool closed = false;
        // With a limit of 100, the hundredth request is served as the last one, and the connection
        // is then not kept.
        const bool last = ++connection->served >= most;
        ok = process_request(*connection, last, closed, nullptr) && !closed && !last;
    } while (ok && !connection->closing() && connection->head_buffered());
    // Before the connection is passed on, since another thread may then destroy it at any time.
    Connection::set_current(nullptr);
    // Checked before `ok`, because a failed request can also leave unread input behind.
    if (connection->closing()) {
        loop_.close_gently(std::move(connection));
    } else if (ok && svr_sock_.load() != -1) {
        loop_.wait_for_request(std::move(connection));
    }
    // else: closed here
}

}  // namespace sandbox
