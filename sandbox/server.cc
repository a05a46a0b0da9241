#include "server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <ctime>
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

void send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    if (!reply.set_cookie.empty()) res.set_header("Set-Cookie", reply.set_cookie);
    res.set_content(reply.body, kXml);
    note.records = reply.records;
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int serve(Service& service, const ServeOptions& options, std::ostream& out, std::ostream& log) {
    // Block the shutdown signals before httplib starts its threads, so that only the waiter below
    // receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    server.set_payload_max_length(options.max_body);
    std::mutex log_mutex;

    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        note = RequestNote{true, std::chrono::steady_clock::now(), -1};
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Post(R"(/api/xml/login/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        const std::vector<std::string> tokens = session_tokens(cookie_headers(req));
        send(res, service.login(req.matches[1].str(), req.body, tokens));
    });
    server.Post(R"(/api/xml/upload/(.*))",
                [&](const httplib::Request& req, httplib::Response& res) {
                    const std::vector<std::string> tokens = session_tokens(cookie_headers(req));
                    send(res, service.upload(req.matches[1].str(), req.body, tokens));
                });
    server.Post(R"(/api/xml/download/(.*))",
                [&](const httplib::Request& req, httplib::Response& res) {
                    const std::vector<std::string> tokens = session_tokens(cookie_headers(req));
                    send(res, service.download(req.matches[1].str(), req.get_param_value("type"),
                                               req.get_param_value("comp"), req.body, tokens));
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
    // listen_after_bind returns once stop() ran, or on an accept failure: wake the waiter either
    // way.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    log << "bridge-sandbox: stopped\n" << std::flush;
    return clean ? 0 : 1;
}

}  // namespace sandbox
