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

thread_local Connection* current_connection = nullptr;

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

}  // namespace

// ---- GrowingThreadPool --------------------------------------------------------------------------

GrowingThreadPool::GrowingThreadPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

GrowingThreadPool::~GrowingThreadPool() { shutdown(); }

void GrowingThreadPool::enqueue(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() > idle_ && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had now: the task waits for a busy one.
        }
    }
    wake_.notify_one();
}

void GrowingThreadPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : threads) t.join();
}

void GrowingThreadPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            --idle_;
            if (tasks_.empty()) return;  // stopping, and nothing left to do
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

// ---- Connection ---------------------------------------------------------------------------------

Connection::Connection(int fd, const ConnectionLimits& limits, const std::atomic<int>& listener)
    : fd_(fd), limits_(limits), listener_(listener) {}

Connection* Connection::current() { return current_connection; }

bool Connection::wait(short events, milliseconds limit) const {
    Clock::time_point end = Clock::now() + limit;
    if (head_deadline_ && (events & POLLIN) != 0) end = std::min(end, *head_deadline_);
    for (;;) {
        if (listener_.load() == -1) return false;
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
        if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool Connection::is_readable() const {
    return taken_ < buffered_ || wait(POLLIN, std::chrono::seconds(limits_.read_seconds));
}

bool Connection::is_writable() const {
    return wait(POLLOUT, std::chrono::seconds(limits_.write_seconds));
}

ssize_t Connection::read(char* ptr, std::size_t size) {
    if (!head_deadline_) return read_some(ptr, size);
    // httplib keeps every header line it reads: a head that runs on is cut off here (httplib
    // then answers 400 and the connection closes).
    if (head_bytes_ >= kMaxHeadBytes) return -1;
    const ssize_t n = read_some(ptr, std::min(size, kMaxHeadBytes - head_bytes_));
    if (n > 0) head_bytes_ += static_cast<std::size_t>(n);
    return n;
}

ssize_t Connection::read_some(char* ptr, std::size_t size) {
    if (taken_ == buffered_) {
        if (!is_readable()) return -1;
        taken_ = buffered_ = 0;
        if (size >= sizeof buffer_) {
            ssize_t n;
            while ((n = ::recv(fd_, ptr, size, 0)) < 0 && errno == EINTR) {
            }
            return n;
        }
        ssize_t n;
        while ((n = ::recv(fd_, buffer_, sizeof buffer_, 0)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return n;
        buffered_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, buffered_ - taken_);
    std::memcpy(ptr, buffer_ + taken_, n);
    taken_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        if (!is_writable()) return -1;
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

bool Connection::wait_for_request() {
    head_deadline_.reset();
    if (taken_ == buffered_ && !wait(POLLIN, std::chrono::seconds(limits_.keep_alive_seconds))) {
        return false;
    }
    head_deadline_ = Clock::now() + std::chrono::seconds(limits_.header_seconds);
    head_bytes_ = 0;
    return true;
}

bool Connection::wait_until_acknowledged() const {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(limits_.write_seconds);
    milliseconds pause{1};
    bool data_waiting = taken_ < buffered_;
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
        if (Clock::now() >= end || listener_.load() == -1) return false;
        if (data_waiting) {
            std::this_thread::sleep_for(pause);
        } else {
            // The client's next request (or its close) carries the acknowledgement: look again
            // as soon as something arrives. Once data waits, poll would return at once: pause.
            pollfd p{fd_, POLLIN, 0};
            data_waiting = ::poll(&p, 1, static_cast<int>(pause.count())) > 0;
        }
        pause = std::min(pause * 2, milliseconds{50});
    }
}

// ---- SandboxHttpServer --------------------------------------------------------------------------

SandboxHttpServer::SandboxHttpServer(ConnectionLimits limits) : limits_(limits) {
    const std::size_t threads = limits_.max_connections;
    new_task_queue = [threads] { return new GrowingThreadPool(threads); };
    set_keep_alive_max_count(std::max<std::size_t>(limits_.keep_alive_requests, 1));
    set_keep_alive_timeout(limits_.keep_alive_seconds);
    set_read_timeout(limits_.read_seconds);
    set_write_timeout(limits_.write_seconds);
}

void SandboxHttpServer::widen_backlog(int backlog) {
    const int fd = svr_sock_.load();
    if (fd != -1) ::listen(fd, backlog);  // a second listen() only resizes the queue
}

bool SandboxHttpServer::process_and_close_socket(int sock) {
    const int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Connection connection(sock, limits_, svr_sock_);
    current_connection = &connection;
    bool ok = false;
    const std::size_t most = std::max<std::size_t>(limits_.keep_alive_requests, 1);
    for (std::size_t served = 0; served < most && connection.wait_for_request(); ++served) {
        bool closed = false;
        ok = process_request(connection, served + 1 == most, closed, nullptr);
        if (!ok || closed || connection.closing()) break;
    }
    current_connection = nullptr;
    if (connection.closing()) {
        // The client may still be sending the body that was refused. Closing with unread data
        // would reset the connection and could destroy the reply before the client reads it, so
        // say we are done and discard what still comes, for a short while.
        ::shutdown(sock, SHUT_WR);
        const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
        char discard[16384];
        while (Clock::now() < end && svr_sock_.load() != -1) {
            pollfd p{sock, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kSlice.count())) < 0 && errno != EINTR) break;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            if (::recv(sock, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace sandbox
