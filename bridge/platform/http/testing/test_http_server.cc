/*
 * Runs a small HTTP/1.1 server on loopback whose replies are scripted, using one accepting thread
 * and one thread per connection. A connection thread collects bytes until parse_request finds a
 * whole request at the front of its buffer, records it, obtains a Reply from the handler or the
 * queue, frames it and sends it in the manner the Reply asks for. The recorded requests, the
 * queue, the handler and the thread list are shared under mutex_. Blocking waits go through poll
 * together with a wake pipe, so stop() can end them by writing one byte and then join the threads
 * before it closes the descriptors.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "automation/ascii.h"

namespace http::testing {

namespace {

using automation::iequals_ascii;

// Tries each start position where the needle still fits. For "gzip, chunked" (13 bytes) and
// "chunked" (7) these are 0 to 6, and 6 matches.
bool icontains(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (iequals_ascii(haystack.substr(i, needle.size()), needle)) return true;
    return false;
}

// Lets frame() leave out a header of its own when the script already supplies one of that name.
bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals_ascii(h.first, name)) return true;
    return false;
}

constexpr auto trim = automation::trim_blanks;

// Reads errno when called, so nothing that may change errno can come between the failing call and
// this one.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Resetting the caller's variable to -1 makes a repeated close harmless; otherwise it could hit a
// descriptor number reused elsewhere in the process.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// What waiting on a connection gave.
enum class Wait { ready, stopped, timeout };

// Waits until `fd` is ready for `events` or the server stops; -1 waits without limit.
Wait wait_for(int fd, short events, int wake_fd, int timeout_ms) {
    for (;;) {
        // The wake pipe takes the first slot, so the set can be cut to one entry when fd is -1;
        // the call is then a sleep that stop() can interrupt.
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, events, 0}};
        const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0) {
            // A signal restarts the wait with the full timeout.
            if (errno == EINTR) continue;
            return Wait::stopped;
        }
        if (n == 0) return Wait::timeout;
        // Stopping wins when both descriptors are ready. A hang-up or error on fd counts as ready;
        // the recv or send that follows reports it.
        if (fds[0].revents) return Wait::stopped;
        return Wait::ready;
    }
}

// Sends all of `data` on the non-blocking socket; false when the peer went away or the server
// stops.
bool send_all(int fd, int wake_fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default kill the test process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer is full: wait for room without a time limit, since a slow reader is
            // no error and stop() still ends the wait.
            if (wait_for(fd, POLLOUT, wake_fd, -1) != Wait::ready) return false;
            continue;
        }
        return false;
    }
    return true;
}

// The result of trying to parse one request from the front of a buffer.
enum class Parse { complete, incomplete, malformed };

// consumed is set only for a complete request. On an incomplete one, request may be partly filled,
// which lets serve() look at the headers before the body is there.
struct Parsed {
    Parse state = Parse::incomplete;
    std::size_t consumed = 0;
    bool head_complete = false;  // the head has arrived (the body may still be missing)
    RecordedRequest request;
};

// Parses the chunked body that starts at `pos`; returns the offset just past
// it, 0 when incomplete, npos when malformed.
std::size_t parse_chunked(std::string_view in, std::size_t pos, std::string& body) {
    // Each pass takes one chunk. "5\r\nhello\r\n0\r\n\r\n" starting at p: the size line ends at
    // p+1, the data covers p+3 to p+7, the next size line starts at p+10, and the empty line at
    // p+13 makes the result p+15. Since a body starts after a head, no real result is 0, which
    // leaves 0 free to mean incomplete.
    for (;;) {
        const std::size_t eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos) return 0;
        std::string_view size_line = in.substr(pos, eol - pos);
        // Drops a chunk extension: "1a;x=y" is read as "1a". Without a semicolon, find gives npos
        // and the line stays whole.
        size_line = size_line.substr(0, size_line.find(';'));
        size_line = trim(size_line);
        if (size_line.empty()) return std::string_view::npos;
        std::size_t size = 0;
        for (char c : size_line) {
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return std::string_view::npos;
            // Checked before multiplying: a larger value would lose its top bits when shifted by
            // one more hex digit.
            if (size > (SIZE_MAX >> 4)) return std::string_view::npos;
            size = size * 16 + static_cast<std::size_t>(digit);
        }
        pos = eol + 2;
        if (size == 0) {
            // Trailer lines up to an empty line.
            for (;;) {
                const std::size_t end = in.find("\r\n", pos);
                if (end == std::string_view::npos) return 0;
                const bool empty = end == pos;
                pos = end + 2;
                if (empty) return pos;
            }
        }
        if (in.size() < pos + size + 2) return 0;
        // The data must end exactly where the size line said; anything but a line end here means
        // the two disagree.
        if (in.substr(pos + size, 2) != "\r\n") return std::string_view::npos;
        body.append(in.substr(pos, size));
        pos += size + 2;
    }
}

// Keeps no state between calls: serve() calls it again on the whole buffer after each read, and
// whatever an incomplete attempt gathered is thrown away.
Parsed parse_request(std::string_view in) {
    Parsed out;
    // A request line holds no control bytes: anything else (a TLS handshake,
    // binary junk) is refused at once instead of waiting for a head that never comes.
    const std::string_view first_line = in.substr(0, in.find("\r\n"));
    for (char c : first_line) {
        const auto b = static_cast<unsigned char>(c);
        // A carriage return is let through because the buffer may end between "\r" and "\n", in
        // which case first_line still includes it.
        if ((b < 0x20 && b != '\r') || b == 0x7F) {
            out.state = Parse::malformed;
            return out;
        }
    }
    const std::size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return out;
    out.head_complete = true;
    RecordedRequest& r = out.request;
    // The head is cut before the line end of its last line, so that line has no "\r\n" of its own;
    // the header loop below therefore treats a failed search as the end of the head.
    std::string_view head = in.substr(0, head_end);
    const std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    // "GET /api HTTP/1.1" has its spaces at 3 and 8, giving the target "/api" and a version that
    // starts at 9. With fewer than two spaces sp2 is npos and the request is refused.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        out.state = Parse::malformed;
        return out;
    }
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    r.version = line.substr(sp2 + 1);
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view h = head.substr(pos, end - pos);
        const std::size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            out.state = Parse::malformed;
            return out;
        }
        r.headers.emplace_back(std::string(h.substr(0, colon)),
                               std::string(trim(h.substr(colon + 1))));
        // After the last header this lies two past the end of head, which the loop condition
        // accepts as finished.
        pos = end + 2;
    }
    std::size_t body_start = head_end + 4;
    const auto te = r.header("Transfer-Encoding");
    // Chunked framing is looked for first, so a Content-Length sent alongside it is ignored.
    if (te && icontains(*te, "chunked")) {
        r.chunked = true;
        const std::size_t end = parse_chunked(in, body_start, r.body);
        if (end == std::string_view::npos) {
            out.state = Parse::malformed;
            return out;
        }
        if (end == 0) return out;
        out.consumed = end;
    } else if (const auto cl = r.header("Content-Length")) {
        char* stop = nullptr;
        const unsigned long long n = std::strtoull(cl->c_str(), &stop, 10);
        // An empty value needs its own test: strtoull would stop at the terminator and report 0. A
        // value such as "12x" leaves stop on the "x".
        if (cl->empty() || *stop != '\0') {
            out.state = Parse::malformed;
            return out;
        }
        // body_start never exceeds in.size(), because the blank line was found, so the subtraction
        // cannot wrap; adding n to body_start instead could.
        if (in.size() - body_start < n) return out;
        r.body = in.substr(body_start, static_cast<std::size_t>(n));
        out.consumed = body_start + static_cast<std::size_t>(n);
    } else {
        // Neither header means no body; bytes that follow belong to the next request.
        out.consumed = body_start;
    }
    r.raw = in.substr(0, out.consumed);
    out.state = Parse::complete;
    return out;
}

std::string to_hex(std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // The loop body runs at least once, so 0 gives "0". For 26 the low digit "a" goes in first and
    // then "1" before it: "1a".
    do {
        s.insert(s.begin(), digits[n & 15]);
        n >>= 4;
    } while (n);
    return s;
}

// The reply head and the body as framed on the wire.
std::pair<std::string, std::string> frame(const Reply& reply) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    std::string body;
    if (reply.chunk_size > 0) {
        if (!has_header(reply.headers, "Transfer-Encoding"))
            head += "Transfer-Encoding: chunked\r\n";
        // A 10-byte body in chunks of 4 becomes pieces of 4, 4 and 2 bytes, 9 + 9 + 7 bytes with
        // their framing, and the 5-byte end marker brings the total to 30. close_after_body_bytes
        // counts in these framed bytes, so 9 cuts right after the first chunk.
        for (std::size_t i = 0; i < reply.body.size(); i += reply.chunk_size) {
            const std::string_view piece = std::string_view(reply.body).substr(i, reply.chunk_size);
            body += to_hex(piece.size()) + "\r\n";
            body += piece;
            body += "\r\n";
        }
        body += "0\r\n\r\n";
    } else {
        if (reply.content_length && !has_header(reply.headers, "Content-Length"))
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        body = reply.body;
    }
    if (!reply.keep_alive && !has_header(reply.headers, "Connection"))
        head += "Connection: close\r\n";
    head += "\r\n";
    return {std::move(head), std::move(body)};
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals_ascii(h.first, name)) return h.second;
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
        if (iequals_ascii(h.first, name)) ++n;
    return n;
}

// Includes the blank line that ends the head; raw text without one is returned whole.
std::string RecordedRequest::head() const {
    const std::size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? raw : raw.substr(0, end + 4);
}

Reply Reply::ok(std::string body, std::string content_type) {
    Reply r;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Reply Reply::with_status(int status, std::string reason, std::string body) {
    Reply r = ok(std::move(body));
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

// The body stays empty, so frame() adds "Content-Length: 0" and the client can follow the redirect
// on the same connection.
Reply Reply::redirect(std::string location, int status) {
    Reply r;
    r.status = status;
    r.reason = status == 301 ? "Moved Permanently" : status == 303 ? "See Other" : "Found";
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

TestHttpServer::TestHttpServer() { start(); }

// The handler is in place before start() creates a thread, so no lock is needed here.
TestHttpServer::TestHttpServer(Handler handler) : handler_(std::move(handler)) { start(); }

TestHttpServer::~TestHttpServer() { stop(); }

void TestHttpServer::start() {
    int pipe_fds[2];
    // Non-blocking, so the write in stop() cannot hang.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe2");
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw_errno("socket");
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below reads back which one, so
    // several servers can run at once.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Closing the descriptors may overwrite errno, so the cause is kept first.
        const int saved = errno;
        close_fd(listen_fd_);
        close_fd(wake_read_);
        close_fd(wake_write_);
        throw std::system_error(saved, std::generic_category(), "listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last: the thread uses the descriptors set above without a lock.
    acceptor_ = std::thread([this] { accept_loop(); });
}

void TestHttpServer::stop() {
    // Only the first caller goes on, so the destructor does nothing after an explicit stop().
    if (stopping_.exchange(true)) return;
    const char byte = 'x';
    // The byte is never read back, so the pipe stays readable and wakes each waiting thread,
    // including those that begin a wait later.
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    // The acceptor goes first: once it has ended, no worker can be added behind the swap below.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    // Joined without holding mutex_, because a worker may still need it to record a request or
    // fetch a reply. The descriptors are closed only afterwards, as workers poll wake_read_ until
    // they end.
    for (auto& t : workers) t.join();
    close_fd(listen_fd_);
    close_fd(wake_read_);
    close_fd(wake_write_);
}

// Queued replies are used only while no handler is set.
void TestHttpServer::enqueue(Reply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void TestHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::string TestHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestHttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Returns at once when enough requests are already recorded, since the condition is tested under
// the lock before any waiting.
bool TestHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void TestHttpServer::accept_loop() {
    for (;;) {
        if (wait_for(listen_fd_, POLLIN, wake_read_, -1) != Wait::ready) return;
        // Non-blocking, so that serve() and send_all() wait in poll, where stop() can reach them,
        // and not inside recv or send.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // These concern one attempt or one client that left early; the listener itself still
            // works.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            return;
        }
        const std::size_t index = ++connections_;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

Reply TestHttpServer::next_reply(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (!handler_) {
            if (queue_.empty()) {
                return Reply::with_status(500, "Internal Server Error",
                                          "test server: no reply scripted");
            }
            Reply r = std::move(queue_.front());
            queue_.pop_front();
            return r;
        }
        // Copied so that it runs without the lock: a handler may then call requests() or enqueue()
        // without deadlock, handlers of different connections can overlap, and set_handler() may
        // replace the original meanwhile.
        handler = handler_;
    }
    // An exception that escaped a connection thread would terminate the process; as a 500 reply it
    // reaches the test's client.
    try {
        return handler(request);
    } catch (const std::exception& e) {
        return Reply::with_status(500, "Internal Server Error",
                                  std::string("test server: handler threw: ") + e.what());
    } catch (...) {
        return Reply::with_status(500, "Internal Server Error", "test server: handler threw");
    }
}

void TestHttpServer::serve(int fd, std::size_t connection) {
    std::string in;
    bool sent_continue = false;
    char buffer[16384];
    for (;;) {
        Parsed parsed = parse_request(in);
        if (parsed.state == Parse::malformed) {
            send_all(fd, wake_read_,
                     "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
        if (parsed.state == Parse::incomplete) {
            // The flag is needed because the same head is parsed again after each read. A body
            // that arrives together with the head makes the request complete at once, and no
            // interim reply is sent.
            if (parsed.head_complete && !sent_continue) {
                const auto expect = parsed.request.header("Expect");
                if (expect && iequals_ascii(*expect, "100-continue")) {
                    sent_continue = true;
                    if (!send_all(fd, wake_read_, "HTTP/1.1 100 Continue\r\n\r\n")) break;
                }
            }
            if (wait_for(fd, POLLIN, wake_read_, -1) != Wait::ready) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // The client closed; a request it left unfinished is not recorded.
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                break;
            }
            in.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        // Removes this request only. Bytes of a following one stay and are parsed on the next pass
        // before anything more is read.
        in.erase(0, parsed.consumed);
        sent_continue = false;
        RecordedRequest request = std::move(parsed.request);
        request.connection = connection;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the reply is made, so a client that has its answer finds the request
            // in requests(), and a handler can see it there too.
            requests_.push_back(request);
        }
        arrived_.notify_all();

        const Reply reply = next_reply(request);
        if (reply.never_reply) {
            // Hold the connection: drain whatever the client sends until it closes or we stop.
            while (wait_for(fd, POLLIN, wake_read_, -1) == Wait::ready) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
            }
            break;
        }
        // The delay also comes before close_before_reply and a cut-off body; only never_reply
        // skips it.
        if (reply.delay.count() > 0 &&
            wait_for(-1, 0, wake_read_, static_cast<int>(reply.delay.count())) == Wait::stopped)
            break;
        if (reply.close_before_reply) break;
        const auto [head, body] = frame(reply);
        if (reply.close_after_body_bytes) {
            // A limit beyond the body sends all of it, and the connection still closes.
            const std::size_t n = std::min(*reply.close_after_body_bytes, body.size());
            send_all(fd, wake_read_, head + body.substr(0, n));
            break;
        }
        if (reply.trickle_bytes > 0) {
            const std::string all = head + body;
            // With trickle_head nothing goes out ahead of the loop: the send below gets an empty
            // view and succeeds.
            std::size_t sent = reply.trickle_head ? 0 : head.size();
            if (!send_all(fd, wake_read_, std::string_view(all).substr(0, sent))) break;
            bool gone = false;
            while (sent < all.size() && !gone) {
                // Each piece is preceded by a pause, the first one too. With trickle_bytes 4 and
                // 10 bytes left, the pieces are 4, 4 and 2 after three intervals.
                if (wait_for(-1, 0, wake_read_, static_cast<int>(reply.trickle_interval.count())) ==
                    Wait::stopped)
                    gone = true;
                const std::size_t n = std::min(reply.trickle_bytes, all.size() - sent);
                gone = gone || !send_all(fd, wake_read_, std::string_view(all).substr(sent, n));
                sent += n;
            }
            if (gone) break;
        } else if (!send_all(fd, wake_read_, head + body)) {
            break;
        }
        const auto client_connection = request.header("Connection");
        // The client's header counts only when its whole value is "close", in any letter case.
        if (!reply.keep_alive || (client_connection && iequals_ascii(*client_connection, "close")))
            break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace http::testing
