// How bridge-sandbox holds its connections: each served on a thread of its own from a pool that
// grows with the connections (up to a cap), under time limits, so that clients that are slow,
// idle or gone cannot hold up the others; and, after a reply, whether the client's side of the
// connection acknowledged every byte of it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sandbox {

struct ConnectionLimits {
    int header_seconds = 10;     // a request line and its headers must arrive within this
    int read_seconds = 10;       // longest wait for more of a request body
    int write_seconds = 10;      // longest wait to write, and for a reply to be acknowledged
    int keep_alive_seconds = 5;  // an idle connection is closed after this
    std::size_t keep_alive_requests = 100;  // requests served on one connection
    std::size_t max_connections = 512;      // served at once; more wait for a thread
};

// A task queue for httplib that starts a thread whenever every thread it has is busy, up to
// `max_threads`; beyond that, tasks wait. Threads stay until shutdown.
class GrowingThreadPool : public httplib::TaskQueue {
  public:
    explicit GrowingThreadPool(std::size_t max_threads);
    ~GrowingThreadPool() override;
    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

  private:
    void work();

    std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// One accepted connection as httplib's stream: buffered reads, each wait bounded by the limits
// (the request head by a deadline of its own, so a client dripping header lines is cut off, and
// by a size of its own, so a client streaming header lines cannot fill the memory), and writes
// that wait at most `write_seconds` for room. Lives on the thread serving the connection.
class Connection : public httplib::Stream {
  public:
    // Largest request head (request line and headers) read; a longer one gets 400.
    static constexpr std::size_t kMaxHeadBytes = std::size_t{64} << 10;

    // `listener` is the server's listening socket, -1 once the server stops.
    Connection(int fd, const ConnectionLimits& limits, const std::atomic<int>& listener);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, std::size_t size) override;
    ssize_t write(const char* ptr, std::size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    int socket() const override { return fd_; }

    // Waits up to the keep-alive time for the next request; starts its head deadline.
    bool wait_for_request();
    // The request head has been read: from now on only the per-read limit applies.
    void head_read() { head_deadline_.reset(); }
    // The request body was left unread: the connection cannot carry another request.
    void close_after_reply() { close_after_reply_ = true; }
    // True after a reply when the connection must not carry another request: the body was left
    // unread, or the request head never came whole (too slow, or not HTTP), so that whatever
    // follows on the connection cannot be trusted to start a request.
    bool closing() const { return close_after_reply_ || head_deadline_.has_value(); }
    // True when the current request head was cut off at kMaxHeadBytes.
    bool head_too_long() const { return head_deadline_ && head_bytes_ >= kMaxHeadBytes; }

    // After a reply was written: true once the client's TCP stack acknowledged every byte sent on
    // the connection; false when the connection broke or the limit passed first.
    bool wait_until_acknowledged() const;

    // The connection that the calling thread serves, or nullptr (outside a request).
    static Connection* current();

  private:
    // Waits until `events` are possible, at most `limit`; a read never past the head deadline.
    bool wait(short events, std::chrono::milliseconds limit) const;
    ssize_t read_some(char* ptr, std::size_t size);

    int fd_;
    const ConnectionLimits& limits_;
    const std::atomic<int>& listener_;
    std::optional<std::chrono::steady_clock::time_point> head_deadline_;
    std::size_t head_bytes_ = 0;  // read of the current request head
    bool close_after_reply_ = false;
    char buffer_[4096];
    std::size_t buffered_ = 0, taken_ = 0;
};

// httplib's server with its connections served as Connection under `limits`.
class SandboxHttpServer : public httplib::Server {
  public:
    explicit SandboxHttpServer(ConnectionLimits limits);

    // After bind_to_port/bind_to_any_port: lets `backlog` connections wait to be accepted (the
    // library's own queue is a handful, too few for a burst of clients).
    void widen_backlog(int backlog);

  private:
    bool process_and_close_socket(int sock) override;

    ConnectionLimits limits_;
};

}  // namespace sandbox
