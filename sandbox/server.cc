#include "server.h"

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

#include "http_server.h"

namespace sandbox {

namespace {

constexpr const char* kXml = "text/xml; charset=utf-8";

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

// The log's line for one request: time, method, path, the download's type, status, the records
// stored or delivered, and for a routed request how long it took.
std::string log_line(const Request& req, const Response& res, std::chrono::milliseconds took) {
    std::ostringstream line;
    line << log_time() << ' ' << printable(req.method) << ' ' << printable(req.path);
    if (req.has_param("type")) line << " type=" << printable(req.param("type"));
    line << ' ' << res.status << " records=";
    if (res.routed && res.records >= 0) {
        line << res.records;
    } else {
        line << '-';
    }
    if (res.routed) line << ' ' << took.count() << "ms";
    line << '\n';
    return line.str();
}

// Refuses the request and closes its connection afterwards: its body was not read (whole), so
// nothing after it on the connection can be trusted to start a request.
void refuse_and_close(Exchange& ex, int status, const std::string& body) {
    ex.response.status = status;
    ex.response.content_type = kXml;
    ex.response.body = body;
    ex.response.records = 0;
    ex.close_after_reply();
}

// Reads the request body into `body`, at most `max_body` bytes however it is sent. On failure
// answers the request itself (413 when the body is too large) and returns false.
bool read_body(Exchange& ex, std::size_t max_body, std::string& body) {
    switch (ex.read_body(max_body, body)) {
        case BodyRead::whole:
            return true;
        case BodyRead::too_large:
            refuse_and_close(ex, 413, count_reply(0, "request body too large"));
            return false;
        case BodyRead::malformed:
            refuse_and_close(ex, 400,
                             count_reply(0,
                                         "the request body is malformed (its chunks, "
                                         "or its compressed data)"));
            return false;
        case BodyRead::cut_off:
            refuse_and_close(ex, 400, count_reply(0, "the request body did not arrive whole"));
            return false;
        case BodyRead::unsupported_coding:
            refuse_and_close(ex, 415,
                             count_reply(0,
                                         "request body in a content coding other than "
                                         "gzip or deflate"));
            return false;
    }
    return false;
}

// Largest login body: a login document is a few short values, and any client may send one, so
// it is not held to --max-body alone.
constexpr std::size_t kMaxLoginBody = std::size_t{64} << 10;

// Says, in the log, that a reply's records were not delivered.
using Remark = std::function<void(const std::string&)>;

void send(Response& res, Reply reply, const Remark& remark = {}) {
    res.status = reply.status;
    res.content_type = kXml;
    if (!reply.set_cookie.empty()) res.set_header("Set-Cookie", reply.set_cookie);
    if (reply.retry_after > 0) res.set_header("Retry-After", std::to_string(reply.retry_after));
    res.records = reply.records;
    res.body = std::move(reply.body);
    if (!reply.delivery) return;
    // The records are delivered only when the body was written whole and the client's side
    // acknowledged it; anything less leaves them waiting for the next download.
    res.on_delivered = [delivery = std::move(reply.delivery), remark](bool taken) {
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
    };
}

// The three protocol endpoints: a POST to one of these, then the merchant id.
enum class Endpoint { none, login, upload, download };

// The endpoint of a request, and in `merchant` the rest of its path (which holds no line break).
Endpoint endpoint_of(const Request& req, std::string& merchant) {
    if (req.method != "POST") return Endpoint::none;
    constexpr std::pair<std::string_view, Endpoint> kPrefixes[] = {
        {"/api/xml/login/", Endpoint::login},
        {"/api/xml/upload/", Endpoint::upload},
        {"/api/xml/download/", Endpoint::download},
    };
    for (const auto& [prefix, endpoint] : kPrefixes) {
        if (!req.path.starts_with(prefix)) continue;
        if (req.path.find_first_of("\r\n", prefix.size()) != std::string::npos) break;
        merchant = req.path.substr(prefix.size());
        return endpoint;
    }
    return Endpoint::none;
}

// Why a reply of this status failed, for a refusal that has no body of its own.
std::string why_of(int status) {
    switch (status) {
        case 404:
            return "no such endpoint: POST to /api/xml/login/, /api/xml/upload/ or "
                   "/api/xml/download/ followed by the merchant id";
        case 413:
            return "request body too large";
        default:
            return "HTTP " + std::to_string(status);
    }
}

// Answers one request: the endpoint's session check before its body is read, the body within
// its limit, then the service. Any other request gets 404 at once, its body unread.
void route(Service& service, std::size_t max_body, const Remark& remark, Exchange& ex) {
    const Request& req = ex.request();
    ex.response.routed = true;
    std::string merchant;
    const Endpoint endpoint = endpoint_of(req, merchant);
    if (endpoint == Endpoint::none) {
        ex.response.status = 404;
        ex.response.content_type = kXml;
        ex.response.body = count_reply(0, why_of(404));
        // A body that no endpoint takes is not taken in for nothing.
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
            ex.close_after_reply();
        }
        return;
    }
    const std::vector<std::string> tokens = session_tokens(req.headers_named("Cookie"));
    std::string body;
    if (endpoint == Endpoint::login) {
        if (!read_body(ex, std::min(max_body, kMaxLoginBody), body)) return;
        return send(ex.response, service.login(merchant, body, tokens, req.remote_addr));
    }
    if (auto refused = service.refuse_without_session(merchant, tokens)) {
        return refuse_and_close(ex, refused->status, refused->body);
    }
    if (!read_body(ex, max_body, body)) return;
    if (endpoint == Endpoint::upload)
        return send(ex.response, service.upload(merchant, body, tokens));
    send(ex.response,
         service.download(merchant, req.param("type"), req.param("comp"), body, tokens), remark);
}

// Lets there be as many connections as the system allows this process, not the customary 1024:
// every connection is a descriptor, and idle ones cost nothing else.
void raise_open_files_limit() {
    if (rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Blocks SIGINT and SIGTERM for the process (before any thread starts, so that only the waiter
// receives them) and ignores SIGPIPE; returns the set blocked.
sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int serve(Service& service, const ServeOptions& options, std::ostream& out, std::ostream& log) {
    raise_open_files_limit();
    sigset_t stop_signals = block_stop_signals();

    std::mutex log_mutex;
    const auto write_log = [&](const std::string& text) {
        std::lock_guard lock(log_mutex);
        log << text << std::flush;
    };
    const Remark remark = [&](const std::string& text) {
        write_log(log_time() + " bridge-sandbox: " + text + "\n");
    };
    HttpHandlers handlers;
    handlers.serve = [&service, max_body = options.max_body, &remark](Exchange& ex) {
        route(service, max_body, remark, ex);
    };
    // Every refusal gets a protocol-shaped body too, so that a host that parses whatever comes
    // back still sees COUNT 0.
    handlers.refuse = [](const Request&, Response& res, std::string_view why) {
        res.content_type = kXml;
        res.body = count_reply(0, why);
    };
    handlers.log = [&](const Request& req, const Response& res, std::chrono::milliseconds took) {
        write_log(log_line(req, res, took));
    };
    HttpServer server(options.connections, std::move(handlers));

    const int port = server.listen(options.host, options.port, 1024);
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
    const bool clean = server.run();
    // run returns once stop() ran, or on an accept failure: wake the waiter either way.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): SIGTERM is blocked and awaited by sigwait
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    log << "bridge-sandbox: stopped\n" << std::flush;
    return clean ? 0 : 1;
}

}  // namespace sandbox
