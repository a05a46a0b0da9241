// bridge-sandbox's HTTP/1.1 server: it accepts connections, lets the ConnectionLoop hold them
// between requests, and on a worker reads each request's head, judges its framing, hands it to
// the handler, reads its body only when the handler asks (after a 100 Continue, if the client
// waits for one), and writes the reply. What is served is the handler's business; how bytes are
// framed on the wire is this server's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "connection.h"
#include "framing.h"
#include "http.h"

namespace sandbox {

// How reading a request body ended.
enum class BodyRead {
    whole,               // all of it is in `body` (nothing for a request without a body)
    too_large,           // over the limit, declared or once unpacked: not read on
    malformed,           // its chunks broke their syntax, or its compressed data is corrupt
    cut_off,             // the client stopped sending (closed, or paused past the limit)
    unsupported_coding,  // a Content-Encoding other than gzip or deflate: not read
};

// One request being served: its head, its body on demand, and its reply.
class Exchange {
  public:
    Exchange(Connection& connection, const Request& request, const Framing& framing)
        : connection_(connection), request_(request), framing_(framing) {}

    const Request& request() const { return request_; }
    Response response;

    // Reads the request body into `body`: at most `limit` bytes of what the client meant, that
    // is after its chunks are joined and its Content-Encoding (gzip, deflate) undone. A client
    // that asked to be told before sending (Expect: 100-continue) is told now.
    BodyRead read_body(std::size_t limit, std::string& body);
    // The connection closes after the reply: its body was not read, or not whole.
    void close_after_reply() { connection_.close_after_reply(); }

  private:
    // Hands the body's bytes, as they arrive on the wire (chunks undone), to `take` until its
    // end; false when `take` refused a piece or the body broke or stopped.
    BodyRead read_framed(const std::function<bool(const char*, std::size_t)>& take);

    Connection& connection_;
    const Request& request_;
    const Framing& framing_;
};

struct HttpHandlers {
    // Answers a request whose head is sound: fills exchange.response, reading the body if need be.
    std::function<void(Exchange&)> serve;
    // Gives a body to a refusal the server made itself (response.status set): `why` says what
    // was wrong, for the client.
    std::function<void(const Request&, Response&, std::string_view why)> refuse;
    // After each reply was written (and any delivery settled): one line for the log.
    std::function<void(const Request&, const Response&, std::chrono::milliseconds)> log;
};

class HttpServer {
  public:
    HttpServer(ConnectionLimits limits, HttpHandlers handlers);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on `host` (a name or an address) and `port` (0: a free one), with room for
    // `backlog` connections waiting to be accepted. Returns the port, or 0 (errno set) when it
    // cannot.
    int listen(const std::string& host, int port, int backlog);
    // Accepts connections until stop(), then closes each once its request in progress is done.
    // True after stop(), false when accepting failed.
    bool run();
    // Makes run() return; callable from any thread.
    void stop();

  private:
    void serve(std::unique_ptr<Connection> connection);
    // Serves the request whose head is buffered; true when the connection may carry another.
    bool serve_request(Connection& connection, bool last);
    // Writes the reply, settles its delivery, logs it; true when it went whole.
    bool reply(Connection& connection, const Request& request, Response& response, bool close,
               std::chrono::steady_clock::time_point start);

    ConnectionLimits limits_;
    HttpHandlers handlers_;
    std::atomic<int> listener_{-1};
    int stop_event_ = -1;  // an eventfd, written by stop()
    ConnectionWorkers workers_;
    ConnectionLoop loop_;
};

}  // namespace sandbox
