/*
 * Accepts connections and answers their requests over HTTP/1.1. run() polls the listener and the
 * stop event and gives each new connection to loop_, which hands it to workers_, whose threads
 * call serve(). That answers requests as long as further heads are already buffered, then returns
 * the connection to loop_ to wait or to be closed. For a request, serve_request parses the head,
 * lets the handler fill the Exchange's response, and has reply() send and log it. listener_ is
 * shared by these threads: -1 means there is no listener, which replies take as the sign to close.
 */
#include "http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// Pieces in which a reply body is written.
constexpr std::size_t kReplyPiece = std::size_t{64} << 10;

// True when the comma-separated `list` holds `token` (in any letter case).
bool has_token(std::string_view list, std::string_view token) {
    for (std::string_view element : list_elements(list))
        if (equals_ignoring_case(element, token)) return true;
    return false;
}

// Whether the client keeps the connection after this request: HTTP/1.1 unless it says close,
// HTTP/1.0 only when it says keep-alive.
bool client_keeps_connection(const Request& req) {
    bool close = false, keep = false;
    for (const std::string& value : req.headers_named("Connection")) {
        // The flags add up over all Connection fields, so their order does not matter, and "close"
        // wins over "keep-alive" when both occur.
        close = close || has_token(value, "close");
        keep = keep || has_token(value, "keep-alive");
    }
    return !close && (req.version == "HTTP/1.1" || keep);
}

// Undoes a gzip or deflate Content-Encoding piece by piece (zlib, which tells the two apart by
// their headers).
class Inflater {
  public:
    Inflater() {
        // 15 is zlib's largest window, so data packed with a smaller one unpacks too; the added 32
        // turns on the detection of a gzip or zlib header.
        if (inflateInit2(&z_, 15 + 32) != Z_OK) throw std::runtime_error("cannot start zlib");
    }
    ~Inflater() { inflateEnd(&z_); }
    // A copy would share zlib's internal state, and inflateEnd would then free it twice.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Unpacks `size` bytes, handing what they unpack to to `out`; false when the data is corrupt
    // or `out` refused a piece.
    bool feed(const char* data, std::size_t size,
              const std::function<bool(const char*, std::size_t)>& out) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z_.avail_in = static_cast<uInt>(size);
        // Until the input is taken and the output no longer fills a piece (zlib may hold output
        // back for want of room, with no input left).
        while (!ended_) {
            char piece[16384];
            z_.next_out = reinterpret_cast<Bytef*>(piece);
            z_.avail_out = sizeof piece;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            // Comes up when the round before filled the piece exactly: 16384 bytes out and no
            // input left ask for one more round, which then finds nothing to do.
            if (rc == Z_BUF_ERROR && z_.avail_in == 0) break;  // nothing held back
            if (rc != Z_OK && rc != Z_STREAM_END) return false;
            const std::size_t got = sizeof piece - z_.avail_out;
            // Handed on before the end is noted, since the call that reports the end of the stream
            // can still bring output.
            if (got > 0 && !out(piece, got)) return false;
            ended_ = rc == Z_STREAM_END;
            if (z_.avail_in == 0 && z_.avail_out != 0) break;
        }
        // Once the stream has ended, the loop is skipped on later calls, so further bytes stay in
        // avail_in and give false. A second gzip member after the first is refused this way.
        return z_.avail_in == 0;  // nothing may follow the compressed data
    }
    bool ended() const { return ended_; }

  private:
    z_stream z_{};
    bool ended_ = false;
};

}  // namespace

// ---- Exchange -----------------------------------------------------------------------------------

BodyRead Exchange::read_framed(const std::function<bool(const char*, std::size_t)>& take) {
    if (!framing_.chunked) {
        std::uint64_t left = framing_.length.value_or(0);
        while (left > 0) {
            const std::string_view got = connection_.receive();
            if (got.empty()) return BodyRead::cut_off;
            // Takes no more than the body's share: with 5 bytes left and 8 received, 3 stay in the
            // connection as the start of the next request.
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, got.size()));
            connection_.consume(n);
            left -= n;
            if (!take(got.data(), n)) return BodyRead::too_large;
        }
        return BodyRead::whole;
    }
    ChunkedBodyCheck chunks;
    bool refused = false;
    while (!chunks.done()) {
        const std::string_view got = connection_.receive();
        if (got.empty()) return BodyRead::cut_off;
        const std::size_t used =
            chunks.decode(got.data(), got.size(), [&](const char* data, std::size_t size) {
                // One decode call may deliver several pieces; after a refusal the rest are
                // dropped, so take is not called again.
                if (!refused) refused = !take(data, size);
            });
        connection_.consume(used);
        // Tested before broken(), so a body that was refused and is also malformed counts as
        // refused.
        if (refused) return BodyRead::too_large;
        if (chunks.broken()) return BodyRead::malformed;
    }
    return BodyRead::whole;
}

BodyRead Exchange::read_body(std::size_t limit, std::string& body) {
    // A request with neither a length nor chunks has no body (it does not run to the end of the
    // connection, as a reply would).
    if (!framing_.chunked && !framing_.length) return BodyRead::whole;
    // Compared as one whole value, so a list of codings such as "gzip, gzip" is unsupported.
    const std::string coding = request_.header("Content-Encoding");
    const bool packed = !coding.empty() && !equals_ignoring_case(coding, "identity");
    if (packed && !equals_ignoring_case(coding, "gzip") &&
        !equals_ignoring_case(coding, "x-gzip") && !equals_ignoring_case(coding, "deflate")) {
        return BodyRead::unsupported_coding;
    }
    // With chunks the length is ignored; a declared length over the limit is refused unread.
    if (!framing_.chunked) {
        // For a packed body this is the packed length; what it unpacks to is counted by keep
        // below.
        if (*framing_.length > limit) return BodyRead::too_large;
        if (!packed) body.reserve(static_cast<std::size_t>(*framing_.length));
    }
    // Comes after the checks above, so a client is not invited to send a body that is already
    // refused.
    if (request_.version == "HTTP/1.1" &&
        equals_ignoring_case(request_.header("Expect"), "100-continue")) {
        if (!connection_.send_all("HTTP/1.1 100 Continue\r\n\r\n")) return BodyRead::cut_off;
    }
    bool too_large = false;
    const auto keep = [&](const char* data, std::size_t size) {
        // Written as a subtraction so that it cannot overflow, which needs a body no longer than
        // the limit on entry; each accepted piece keeps it so. With a limit of 10 and 8 bytes
        // held, a piece of 2 fits and one of 3 is refused.
        if (size > limit - body.size()) {
            too_large = true;
            return false;
        }
        body.append(data, size);
        return true;
    };
    if (!packed) return read_framed(keep);
    Inflater inflater;
    bool corrupt = false;
    const BodyRead read = read_framed([&](const char* data, std::size_t size) {
        if (inflater.feed(data, size, keep)) return true;
        // feed gives false both for corrupt data and when keep refused a piece; too_large tells
        // which it was.
        corrupt = !too_large;
        return false;
    });
    // The flags go before the result: read_framed reports too_large for any refused piece, even
    // one refused as corrupt.
    if (too_large) return BodyRead::too_large;
    // A body can arrive whole on the wire while its compressed stream stops short. This also
    // covers a gzip body of length 0, for which feed is never called.
    if (corrupt || (read == BodyRead::whole && !inflater.ended())) return BodyRead::malformed;
    return read;
}

// ---- HttpServer ---------------------------------------------------------------------------------

HttpServer::HttpServer(ConnectionLimits limits, HttpHandlers handlers)
    : limits_(limits),
      handlers_(std::move(handlers)),
      stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      workers_(limits_.max_connections,
               [this](std::unique_ptr<Connection> c) { serve(std::move(c)); }),
      loop_([this](std::unique_ptr<Connection> c) { workers_.hand(std::move(c)); }) {
    // loop_ hands connections to workers_, so workers_ is declared before it: members are built in
    // that order and destroyed in reverse.
    if (stop_event_ < 0) throw std::runtime_error("cannot set up the server's stop event");
}

HttpServer::~HttpServer() {
    // The loop stops first because it is what hands connections to the workers. After run() has
    // returned, both calls here are repeats.
    loop_.stop();
    workers_.shutdown();
    // The exchange gives the descriptor to one caller only, so run() and the destructor cannot
    // both close it.
    if (const int fd = listener_.exchange(-1); fd != -1) ::close(fd);
    ::close(stop_event_);
}

int HttpServer::listen(const std::string& host, int port, int backlog) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        // getaddrinfo reports failure by its own codes, so errno is set here for the caller.
        errno = EADDRNOTAVAIL;
        return 0;
    }
    int fd = -1, error = EADDRNOTAVAIL;
    // Tries the addresses in turn and stops at the first that can be bound and listened on; if
    // none can, the error of the last attempt is reported.
    for (addrinfo* a = found; a != nullptr && fd == -1; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd == -1) {
            error = errno;
            continue;
        }
        const int on = 1, off = 0;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // With V6ONLY off, a socket bound to the IPv6 wildcard address takes IPv4 clients as well.
        if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
            // Kept aside because the close below, or freeaddrinfo later, may change errno.
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd == -1) {
        errno = error;
        return 0;
    }
    // Asks the socket for its port, since with port 0 the kernel chose one. sockaddr_storage has
    // room for either address family.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    listener_ = fd;
    return bound.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

bool HttpServer::run() {
    bool stopped = false;
    while (!stopped) {
        pollfd p[2] = {{listener_.load(), POLLIN, 0}, {stop_event_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Looked at before the listener, so a stop wins over a waiting client. The event is never
        // read and thus stays set: a stop() made before run() ends it at once.
        if (p[1].revents != 0) {
            stopped = true;
            break;
        }
        if (p[0].revents == 0) continue;
        const int fd = ::accept4(p[0].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Signals, and clients that left before they were accepted, do not end the server.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: those held by idle connections come back.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // Without the pause, poll would report the same waiting client at once and the
                // loop would spin.
                continue;
            }
            // Leaves stopped false, which tells the caller that accepting failed.
            break;
        }
        // Head and body go out in separate sends; without this, a small body could wait for the
        // acknowledgement of the head.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        loop_.wait_for_request(std::make_unique<Connection>(fd, limits_, listener_));
    }
    // Waits in progress see the listener gone and give up; then every connection is closed.
    if (const int fd = listener_.exchange(-1); fd != -1) ::close(fd);
    loop_.stop();
    workers_.shutdown();
    return stopped;
}

void HttpServer::stop() {
    const std::uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full means the event is
    // already readable.
    [[maybe_unused]] const ssize_t n = ::write(stop_event_, &one, sizeof one);
}

void HttpServer::serve(std::unique_ptr<Connection> connection) {
    // A setting of 0 still allows one request. With 100, the hundredth request on a connection is
    // the last, and its reply says close.
    const std::size_t most = std::max<std::size_t>(limits_.keep_alive_requests, 1);
    bool more = true;
    do {
        more = serve_request(*connection, ++connection->served >= most);
    } while (more && connection->head_buffered());
    // The connection is still owned here, so returning destroys it.
    if (listener_.load() == -1) return;  // stopping: closed here
    if (more) {
        loop_.wait_for_request(std::move(connection));
    } else {
        // What the client sent after the reply is not read: let it take the reply first.
        loop_.close_gently(std::move(connection));
    }
}

bool HttpServer::serve_request(Connection& connection, bool last) {
    const Clock::time_point start = Clock::now();
    const std::optional<std::string_view> head = connection.buffered_head();
    if (!head) {
        Request unknown;
        Response refusal;
        refusal.status = 400;
        handlers_.refuse(
            unknown, refusal,
            "request head over " + std::to_string(Connection::kMaxHeadBytes >> 10) + " KiB");
        connection.close_after_reply();
        reply(connection, unknown, refusal, true, start);
        return false;
    }
    const Framing framing = judge_framing(*head);
    std::optional<Request> parsed = parse_request_head(*head);
    // The head is a view of the connection's buffer, so both readings come before it is taken; the
    // Request holds copies of its own.
    connection.take_head(head->size());
    // After a failed parse the handlers get an empty Request in which only remote_addr is set.
    Request request = parsed ? std::move(*parsed) : Request{};
    request.remote_addr = connection.remote_ip();
    if (framing.status != 0 || !parsed) {
        Response refusal;
        // The framing's verdict goes first; a plain 400 is left for a head that only the parser
        // refused.
        refusal.status = framing.status != 0 ? framing.status : 400;
        handlers_.refuse(request, refusal,
                         framing.status != 0 ? framing.why : "malformed request line");
        connection.close_after_reply();
        reply(connection, request, refusal, true, start);
        return false;
    }
    // Served, but what follows a head framed by both chunks and a length cannot be trusted.
    if (framing.close_after) connection.close_after_reply();
    // Holds references to the connection, the request and the framing, so all three must outlive
    // it.
    Exchange exchange(connection, request, framing);
    try {
        handlers_.serve(exchange);
    } catch (const std::exception& e) {
        // Starts afresh, so headers, body or on_delivered that the handler had set before it threw
        // do not leak into the 500.
        exchange.response = Response{};
        exchange.response.status = 500;
        handlers_.refuse(request, exchange.response, std::string("internal error: ") + e.what());
    }
    // Decided after the handler ran, because it may itself have asked for the connection to close.
    const bool close =
        last || connection.closing() || !client_keeps_connection(request) || listener_.load() == -1;
    // reply() stands first so that it runs even when the connection is to close.
    return reply(connection, request, exchange.response, close, start) && !close;
}

bool HttpServer::reply(Connection& connection, const Request& request, Response& response,
                       bool close, Clock::time_point start) {
    bool written =
        connection.send_all(response_head(response, close, limits_.keep_alive_seconds,
                                          std::max<std::size_t>(limits_.keep_alive_requests, 1)));
    // A body of 150000 bytes goes out as 65536, 65536 and 18928; the first failed send ends the
    // loop. An empty body sends nothing.
    for (std::size_t at = 0; written && at < response.body.size(); at += kReplyPiece) {
        written = connection.send_all(std::string_view(response.body).substr(at, kReplyPiece));
    }
    // Called after a failed send too, with false, so the handler learns the outcome either way;
    // the wait is skipped then.
    if (response.on_delivered)
        response.on_delivered(written && connection.wait_until_acknowledged());
    handlers_.log(request, response,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    return written;
}

}  // namespace sandbox
