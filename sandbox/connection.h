// How bridge-sandbox holds its connections. Between requests a connection belongs to the
// ConnectionLoop, one thread that waits on all of them at once; only once a whole request head
// has arrived is it handed to a worker thread, which serves the request under time limits and
// hands it back. So idle, slow or gone clients hold no thread, and the workers (a pool that grows
// with the requests in progress and shrinks when they are done) serve only requests that came.
// After a reply, a connection also tells whether the client's side acknowledged every byte.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sandbox {

struct ConnectionLimits {
    int header_seconds = 10;     // a request line and its headers must arrive within this
    int read_seconds = 10;       // longest wait for more of a request body
    int write_seconds = 10;      // longest wait to write, and for a reply to be acknowledged
    int keep_alive_seconds = 5;  // an idle connection is closed after this
    std::size_t keep_alive_requests = 100;  // requests served on one connection
    std::size_t max_connections = 512;      // requests served at once (a worker each); more wait
};

// One accepted connection: buffered reads, each wait bounded by the limits (the request head by
// a deadline of its own, so a client dripping header lines is cut off, and by a size of its own,
// so a client streaming header lines cannot fill the memory), and writes that wait at most
// `write_seconds` for room. Owns its socket. Used by one thread at a time: the loop's while it
// waits for a request, a worker's while it serves one.
class Connection {
  public:
    // Largest request head (request line and headers) read; a longer one gets 400.
    static constexpr std::size_t kMaxHeadBytes = std::size_t{64} << 10;

    // `listener` is the server's listening socket, -1 once the server stops.
    Connection(int fd, const ConnectionLimits& limits, const std::atomic<int>& listener);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int socket() const { return fd_; }
    // The client's address, as text ("" when the connection is gone).
    std::string remote_ip() const;

    // ---- while the loop holds it
    enum class Arrival { partial, head, closed };
    // Takes in what has arrived, without waiting: `head` once a whole request head (or
    // kMaxHeadBytes of one) is buffered, `closed` when the client closed or the connection broke.
    // The head deadline starts with its first byte.
    Arrival take_in();
    // True when a whole request head, or kMaxHeadBytes of one, is buffered.
    bool head_buffered();
    // When the loop gives the connection up: the head deadline once a head has begun, else the
    // keep-alive time from `now`.
    std::chrono::steady_clock::time_point deadline(std::chrono::steady_clock::time_point now);

    // ---- while a worker serves it
    // The buffered request head, through its empty line; nullopt when kMaxHeadBytes of a head
    // are buffered without its end.
    // REQUIRES: head_buffered().
    std::optional<std::string_view> buffered_head();
    // Takes the head just looked at out of the buffer: from now on only the per-read limit
    // applies.
    void take_head(std::size_t size);
    // What has arrived of the request body and is not yet consumed, waiting up to `read_seconds`
    // for more when nothing is buffered: empty when the client closed, the connection broke, the
    // time ran out or the server stops.
    std::string_view receive();
    // Marks the first `size` bytes that receive() gave as read.
    void consume(std::size_t size);
    // Writes all of `data`, waiting at most `write_seconds` at a time for room; false when the
    // connection broke or a wait ran out.
    bool send_all(std::string_view data);
    // The connection cannot carry another request: a body was left unread or its framing was in
    // doubt, so whatever follows cannot be trusted to start a request.
    void close_after_reply() { close_after_reply_ = true; }
    bool closing() const { return close_after_reply_; }
    // Requests served on this connection so far; the caller counts them.
    std::size_t served = 0;

    // After a reply was written: true once the client's TCP stack acknowledged every byte sent on
    // the connection; false when the connection broke or the limit passed first.
    bool wait_until_acknowledged() const;

  private:
    // Waits until `events` are possible, at most `limit`; a read never past the head deadline.
    bool wait(short events, std::chrono::milliseconds limit) const;
    std::size_t buffered() const { return buffer_.size() - taken_; }

    int fd_;
    const ConnectionLimits& limits_;
    const std::atomic<int>& listener_;
    std::optional<std::chrono::steady_clock::time_point> head_deadline_;
    bool close_after_reply_ = false;
    std::string buffer_;         // what arrived and was not yet read
    std::size_t taken_ = 0;      // of buffer_, already read
    std::size_t head_scan_ = 0;  // of buffer_, searched for the end of a head without finding it
    std::size_t head_end_ = 0;   // of buffer_, just past the empty line once found (else 0)
};

// Worker threads for connections whose request has arrived: a thread starts whenever every
// thread there is busy, up to `max_threads` (beyond that, connections wait their turn), and a
// thread left idle for a few seconds ends. Thread-safe.
class ConnectionWorkers {
  public:
    using Serve = std::function<void(std::unique_ptr<Connection>)>;
    ConnectionWorkers(std::size_t max_threads, Serve serve);
    ~ConnectionWorkers();
    void hand(std::unique_ptr<Connection> connection);
    // Lets the requests in progress finish, closes the connections still waiting, joins.
    void shutdown();

  private:
    void work();
    void join_retired();  // REQUIRES: mutex_ held

    std::size_t max_threads_;
    Serve serve_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Connection>> waiting_;
    std::list<std::thread> threads_;
    std::vector<std::thread> retired_;  // ended (or ending) on their own, to be joined
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// The loop that holds every connection between requests, on a thread of its own (epoll): it
// takes in request heads as they arrive and hands a connection to `ready` once its head is
// whole; it closes connections idle past the keep-alive time or whose head is slower than the
// header time, and lets closing connections drain for a moment. Thread-safe.
class ConnectionLoop {
  public:
    using Ready = std::function<void(std::unique_ptr<Connection>)>;
    explicit ConnectionLoop(Ready ready);
    ~ConnectionLoop();
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Holds the connection until its next request head has arrived.
    void wait_for_request(std::unique_ptr<Connection> connection);
    // Closes the connection once the client had a moment to read the reply: says we are done
    // sending and discards what still comes (closing with unread data would reset the
    // connection and could destroy the reply before the client reads it).
    void close_gently(std::unique_ptr<Connection> connection);
    // Closes every connection it holds and any handed to it later; joins its thread.
    void stop();

  private:
    struct Held;
    void run();
    void take(std::unique_ptr<Connection> connection, bool draining);

    Ready ready_;
    int epoll_ = -1;
    int wake_ = -1;  // an eventfd: something waits in `incoming_`, or stop
    std::mutex mutex_;
    std::vector<std::pair<std::unique_ptr<Connection>, bool>> incoming_;  // (connection, draining)
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace sandbox
