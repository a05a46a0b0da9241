// A scripted HTTP/1.1 server on the loopback interface, for tests.
//
// It listens on 127.0.0.1 at an ephemeral port, serves each connection on its
// own thread, records every request byte for byte and answers from a script:
// a queue of replies (consumed one per request, in order) or a handler that
// makes the reply for each request. A reply can be framed normally or chunked,
// delayed, cut short, or never sent, so a test can produce each failure that a
// client must survive.
//
//     http::testing::TestHttpServer server;
//     server.enqueue(http::testing::Reply::ok("<R><COUNT>1</COUNT></R>"));
//     ... post to server.url("/api") ...
//     auto requests = server.requests();   // what arrived, in order
//
// Thread-safety: every member may be called from any thread while the server
// runs; a handler runs on the thread of the connection that received the
// request and may be called concurrently for different connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace http::testing {

// Header lines as (name, value) in their order; names keep their letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct RecordedRequest {
    std::string raw;     // every byte of the request (head and body as framed on the wire)
    std::string method;  // request line, split at its two spaces
    std::string target;
    std::string version;
    HeaderList headers;  // in arrival order, exact case; values without surrounding blanks
    std::string body;    // by Content-Length, or the chunks joined when chunked
    bool chunked = false;
    std::size_t connection = 0;  // 1 for the first connection accepted, 2 for the next, ...

    // The value of the first header of that name (ASCII case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    // How many header lines have that name (ASCII case-insensitive).
    std::size_t header_count(std::string_view name) const;
    // The head (request line and header lines) as text, for printing.
    std::string head() const;
};

// One scripted reply and the way it is delivered. Precedence of the endings:
// never_reply, then close_before_reply, then close_after_body_bytes.
struct Reply {
    int status = 200;
    std::string reason = "OK";
    HeaderList headers;  // sent as given, in order, before the ones the server adds
    std::string body;

    // > 0: the body goes out with "Transfer-Encoding: chunked" in chunks of this many bytes.
    std::size_t chunk_size = 0;
    // Added unless chunked, disabled, or given in `headers`; without it the
    // body ends when the connection closes (set keep_alive false then).
    bool content_length = true;
    // Wait this long after the request has arrived before answering.
    std::chrono::milliseconds delay{0};
    // false: "Connection: close" is added (unless given) and the connection closes after the reply.
    bool keep_alive = true;
    // Close the connection as soon as the request has arrived, sending nothing.
    bool close_before_reply = false;
    // Send the head and only this many bytes of the body as framed on the
    // wire (chunk framing included), then close the connection.
    std::optional<std::size_t> close_after_body_bytes;
    // Send nothing and hold the connection open until the client closes it or the server stops.
    bool never_reply = false;
    // > 0: the reply goes out this many bytes at a time, one piece every
    // trickle_interval: from the body's first byte (the head at once), or from
    // the head's first byte when trickle_head is set.
    std::size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_interval{0};
    bool trickle_head = false;

    // 200 OK with the body and "Content-Type: <content_type>".
    static Reply ok(std::string body, std::string content_type = "text/xml");
    // A reply of that status whose body is `body` (Content-Type text/xml).
    static Reply with_status(int status, std::string reason, std::string body);
    // A redirect of that status to `location`.
    static Reply redirect(std::string location, int status = 302);
};

class TestHttpServer {
  public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Listens at once; replies come from the queue (enqueue). A request that
    // finds the queue empty is answered 500 with a body saying so.
    // Throws std::system_error when the socket cannot be set up.
    TestHttpServer();
    // Listens at once; every reply comes from `handler` (exceptions it throws
    // become a 500 reply).
    explicit TestHttpServer(Handler handler);
    // Stops the server (see stop()).
    ~TestHttpServer();

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // Appends a reply to the queue.
    void enqueue(Reply reply);
    // Answers every further request from `handler` instead of the queue.
    void set_handler(Handler handler);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path` (which should start with '/').
    std::string url(std::string_view path = "/") const;

    // Every request received so far, in order of arrival.
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Connections accepted so far.
    std::size_t connections_accepted() const { return connections_.load(); }
    // Waits until at least `n` requests have arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    // Stops accepting, closes every connection (also those held by
    // never_reply or a delay) and joins every thread. Idempotent.
    void stop();

  private:
    void start();
    void accept_loop();
    void serve(int fd, std::size_t connection);
    Reply next_reply(const RecordedRequest& request);

    int listen_fd_ = -1;
    int wake_read_ = -1;  // readable once stop() has begun: every wait also polls it
    int wake_write_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::thread> workers_;
    std::vector<RecordedRequest> requests_;
    std::deque<Reply> queue_;
    Handler handler_;
};

}  // namespace http::testing
