#include "server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

namespace sandbox {

namespace {

constexpr const char* kXml = "text/xml; charset=utf-8";

// What the handler of the current request found, for its log line. httplib calls the pre-routing
// handler, the route and the logger of one request on one thread.
// A request that httplib refused before routing (a body over the limit, a bad request line) has
// no note: `routed` stays false.
struct RequestNote {
    bool routed = false;
    std::chrono::steady_clock::time_point start;
    int records = -1;
};
thread_local RequestNote note;

// A path as it may appear in the log: printable ASCII kept, everything else as %XX.
std::string printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string log_time() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
    return out;
}

std::vector<std::string> cookie_headers(const httplib::Request& req) {
    std::vector<std::string> out;
    auto [first, last] = req.headers.equal_range("Cookie");
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
}

// Refuses the request and closes its connection afterwards: its body was not read (whole), so
// nothing after it on the connection can be trusted to start a request.
void refuse_and_close(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(body, kXml);
    note.records = 0;
    if (Connection* c = Connection::current()) c->close_after_reply();
}

// Refuses a request whose framing is malformed or in doubt, before any of its body is read, and
// closes its connection (the error handler gives the body). Marks a request framed by both chunks
// and a length to close its connection after the reply. Returns true when it refused.
bool refuse_framing(httplib::Response& res) {
    Connection* connection = Connection::current();
    if (connection == nullptr) return false;
    const Framing& framing = connection->framing();
    if (framing.status == 0 && !framing.close_after) return false;
    res.set_header("Connection", "close");
    connection->close_after_reply();
    if (framing.status == 0) return false;
    res.status = framing.status;
    return true;
}

// Reads the request body into `body`, at most `max_body` bytes however it is sent. On failure
// answers the request itself (413 when the body is too large) and returns false.
bool read_body(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader, std::size_t max_body, std::string& body) {
    // A request with neither a length nor chunks has no body (it does not run to the end of the
    // connection, as a reply would).
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return true;
    // With chunks the length is ignored; the length is the one the head's framing judged before
    // routing (the same value however often it is said).
    const Connection* judged = Connection::current();
    if (judged != nullptr && judged->framing().length) {
        if (*judged->framing().length > max_body) {
            refuse_and_close(res, 413, count_reply(0, "request body too large"));
            return false;
        }
        body.reserve(static_cast<std::size_t>(*judged->framing().length));
    }
    bool too_large = false;
    const bool complete = reader([&](const char* data, std::size_t size) {
        if (size > max_body - body.size()) {
            too_large = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    if (too_large) {
        refuse_and_close(res, 413, count_reply(0, "request body too large"));
        return false;
    }
    const Connection* connection = Connection::current();
    if (connection != nullptr && connection->body_malformed()) {
        refuse_and_close(res, 400, count_reply(0, "the chunks of the request body are malformed"));
        return false;
    }
    if (!complete || (connection != nullptr && !connection->body_whole())) {
        refuse_and_close(res, 400, count_reply(0, "the request body did not arrive whole"));
        return false;
    }
    return true;
}

// Largest login body: a login document is a few short values, and any client may send one, so
// it is not held to --max-body alone.
constexpr std::size_t kMaxLoginBody = std::size_t{64} << 10;

// Pieces in which a reply body is handed to the connection.
constexpr std::size_t kReplyPiece = std::size_t{64} << 10;

// Says, in the log, that a reply's records were not delivered.
using Remark = std::function<void(const std::string&)>;

void send(httplib::Response& res, Reply reply, const Remark& remark = {}) {
    res.status = reply.status;
    if (!reply.set_cookie.empty()) res.set_header("Set-Cookie", reply.set_cookie);
    if (reply.retry_after > 0) res.set_header("Retry-After", std::to_string(reply.retry_after));
    note.records = reply.records;
    if (!reply.delivery) {
        res.set_content(reply.body, kXml);
        return;
    }
    // The records are delivered only when the library reports the body written whole and the
    // client's side acknowledged it; anything less leaves them waiting for the next download.
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    Connection* connection = Connection::current();
    res.set_content_provider(
        body->size(), kXml,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, std::min(length, kReplyPiece));
        },
        [delivery = std::move(reply.delivery), connection, remark](bool written) {
            const bool taken =
                written && connection != nullptr && connection->wait_until_acknowledged();
            std::string why = "the client did not take the whole reply";
            try {
                delivery->settle(taken);
                if (taken) return;
            } catch (const std::exception& e) {
                why = std::string("the database refused the mark: ") + e.what();
            }
            if (remark) {
                remark(std::to_string(delivery->size()) + " records not delivered (" + why +
                       "); they wait for the next download");
            }
        });
}

// Whether one of the routes of `serve` takes the request: a POST to one of these prefixes, then
// anything (their `.*` matches no line break).
bool has_route(const httplib::Request& req) {
    if (req.method != "POST") return false;
    for (std::string_view prefix : {"/api/xml/login/", "/api/xml/upload/", "/api/xml/download/"}) {
        if (req.path.starts_with(prefix)) {
            return req.path.find_first_of("\r\n", prefix.size()) == std::string::npos;
        }
    }
    return false;
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int serve(Service& service, const ServeOptions& options, std::ostream& out, std::ostream& log) {
    // Every connection is a descriptor, and idle ones cost nothing else: let there be as many as
    // the system allows this process, not the customary 1024.
    if (rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Block the shutdown signals before httplib starts its threads, so that only the waiter below
    // receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    SandboxHttpServer server(options.connections);
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(options.max_body);
    std::mutex log_mutex;

    const Remark remark = [&](const std::string& text) {
        std::lock_guard lock(log_mutex);
        log << log_time() << " bridge-sandbox: " << text << "\n" << std::flush;
    };

    // A client that asks before sending its body (Expect: 100-continue) learns of a missing
    // session before it sends anything.
    server.set_expect_100_continue_handler(
        [&](const httplib::Request& req, httplib::Response& res) {
            if (refuse_framing(res)) return res.status;
            for (std::string_view prefix : {"/api/xml/upload/", "/api/xml/download/"}) {
                if (!req.path.starts_with(prefix)) continue;
                const std::vector<std::string> tokens = session_tokens(cookie_headers(req));
                if (auto refused =
                        service.refuse_without_session(req.path.substr(prefix.size()), tokens)) {
                    refuse_and_close(res, refused->status, refused->body);
                    return refused->status;
                }
            }
            return 100;
        });

    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        note = RequestNote{true, std::chrono::steady_clock::now(), -1};
        // Every reply goes whole: a Range header is ignored (as a POST's must be). Left in, it
        // would cut the body the library writes, and a download would be settled as delivered
        // though the client got only a piece of its records. The request is httplib's own
        // mutable object, handed over as const.
        const_cast<httplib::Request&>(req).ranges.clear();
        Connection* connection = Connection::current();
        if (connection != nullptr) connection->head_read();
        if (refuse_framing(res)) return httplib::Server::HandlerResponse::Handled;
        // httplib reads the body of a request that no route takes (up to --max-body, for any
        // client) before it answers 404: answer it now, its body unread, and close.
        if (!has_route(req) &&
            (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))) {
            res.status = 404;  // the error handler below gives the body
            res.set_header("Connection", "close");
            if (connection != nullptr) connection->close_after_reply();
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The routes read their bodies themselves: after the session check, within --max-body.
    using Reader = httplib::ContentReader;
    const std::size_t max_body = options.max_body;
    server.Post(R"(/api/xml/login/(.*))",
                [&](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
                    std::string body;
                    if (!read_body(req, res, reader, std::min(max_body, kMaxLoginBody), body)) {
                        return;
                    }
                    const std::vector<std::string> tokens = session_tokens(cookie_headers(req));
                    send(res, service.login(req.matches[1].str(), body, tokens, req.remote_addr));
                });
    server.Post(R"(/api/xml/upload/(.*))",
                [&](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
                    const std::string merchant = req.matches[1].str();
                    const std::vector<std::string> tokens = session_tokens(cookie_headers(req));
                    if (auto refused = service.refuse_without_session(merchant, tokens)) {
                        return refuse_and_close(res, refused->status, refused->body);
                    }
                    std::string body;
                    if (!read_body(req, res, reader, max_body, body)) return;
                    send(res, service.upload(merchant, body, tokens));
                });
    server.Post(R"(/api/xml/download/(.*))",
                [&](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
                    const std::string merchant = req.matches[1].str();
                    const std::vector<std::string> tokens = session_tokens(cookie_headers(req));
                    if (auto refused = service.refuse_without_session(merchant, tokens)) {
                        return refuse_and_close(res, refused->status, refused->body);
                    }
                    std::string body;
                    if (!read_body(req, res, reader, max_body, body)) return;
                    send(res,
                         service.download(merchant, req.get_param_value("type"),
                                          req.get_param_value("comp"), body, tokens),
                         remark);
                });

    // Every other answer of status 400 and above gets a protocol-shaped body too, so that a host
    // that parses whatever comes back still sees COUNT 0.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            std::string why;
            switch (res.status) {
                case 404:
                    why =
                        "no such endpoint: POST to /api/xml/login/, /api/xml/upload/ or "
                        "/api/xml/download/ followed by the merchant id";
                    break;
                case 405:
                    why = "method not allowed";
                    break;
                case 413:
                    why = "request body too large";
                    break;
                default:
                    why = "HTTP " + std::to_string(res.status);
            }
            if (const Connection* c = Connection::current();
                c != nullptr && c->framing().status != 0 && c->framing().status == res.status) {
                why = c->framing().why;
            }
            if (const Connection* c = Connection::current(); c != nullptr && c->head_too_long()) {
                why = "request head over " + std::to_string(Connection::kMaxHeadBytes >> 10) +
                      " KiB";
            }
            res.set_content(count_reply(0, why), kXml);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [&](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string why = "internal error";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                why = std::string("internal error: ") + e.what();
            } catch (...) {
            }
            res.status = 500;
            res.set_content(count_reply(0, why), kXml);
        });

    server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
        std::ostringstream line;
        line << log_time() << ' ' << printable(req.method) << ' ' << printable(req.path);
        if (req.has_param("type")) line << " type=" << printable(req.get_param_value("type"));
        line << ' ' << res.status << " records=";
        if (note.routed && note.records >= 0) {
            line << note.records;
        } else {
            line << '-';
        }
        if (note.routed) {
            line << ' '
                 << std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - note.start)
                        .count()
                 << "ms";
        }
        line << '\n';
        note = RequestNote{};
        std::lock_guard lock(log_mutex);
        log << line.str() << std::flush;
    });

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.host);
        if (port < 0) port = 0;
    } else if (!server.bind_to_port(options.host, port)) {
        port = 0;
    }
    if (port <= 0) {
        log << "bridge-sandbox: cannot listen on " << options.host << ":" << options.port << ": "
            << std::strerror(errno) << "\n";
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        return 1;
    }

    server.widen_backlog(1024);

    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        server.stop();
    });

    out << "listening on http://" << url_host(options.host) << ":" << port << "/" << std::endl;
    log << "bridge-sandbox: serving on " << url_host(options.host) << ":" << port
        << " (stop with Ctrl-C or SIGTERM)\n"
        << std::flush;
    const bool clean = server.listen_after_bind();
    server.close_connections();
    // listen_after_bind returns once stop() ran, or on an accept failure: wake the waiter either
    // way.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    log << "bridge-sandbox: stopped\n" << std::flush;
    return clean ? 0 : 1;
}

}  // namespace sandbox
