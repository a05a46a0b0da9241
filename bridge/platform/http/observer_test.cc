/*
 * Checks the masking and URL helpers on tables of strings, then whole exchanges against a local
 * test server. For those, the log and trace settings are pointed at pipes, a request is sent, the
 * write ends are closed and the pipes are read to their end. Streamed and kept sends of the same
 * request must leave the same text once the elapsed time is made equal. The settings are
 * environment variables, so they are set only for the span of an exchange.
 */
#include "observer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "automation/text.h"
#include "http/body.h"
#include "http/request.h"
#include "scoped_env.h"
#include "test_http_server.h"

namespace {

using http::detail::masked;
using http::detail::without_user;
using http::testing::Reply;
using http::testing::ScopedEnv;
using http::testing::TestHttpServer;

// Both directions matter here: text of a named element must vanish, and everything else must come
// through byte for byte, including longer names, other letter case and a lone less-than sign.
TEST(HttpObserver, MaskedReplacesTheTextOfTheNamedElementsOnly) {
    const std::vector<std::string> names = {"PASSWORD", "PIN"};
    struct Case {
        const char* name;
        std::string body, expected;
    };
    const std::vector<Case> cases = {
        {"a password", "<L><USER>u</USER><PASSWORD>s3cr&amp;t</PASSWORD></L>",
         "<L><USER>u</USER><PASSWORD>***</PASSWORD></L>"},
        {"two names, twice", "<PIN>1</PIN><PASSWORD>a</PASSWORD><PIN>2</PIN>",
         "<PIN>***</PIN><PASSWORD>***</PASSWORD><PIN>***</PIN>"},
        {"attributes", "<PASSWORD kind=\"x\">abc</PASSWORD>",
         "<PASSWORD kind=\"x\">***</PASSWORD>"},
        {"an empty element", "<PASSWORD></PASSWORD><PASSWORD/>",
         "<PASSWORD>***</PASSWORD><PASSWORD/>"},
        {"a longer name is another element", "<PASSWORDHINT>h</PASSWORDHINT>",
         "<PASSWORDHINT>h</PASSWORDHINT>"},
        {"an end tag of a longer name inside", "<PASSWORD>a</PASSWORDX>b</PASSWORD>",
         "<PASSWORD>***</PASSWORD>"},
        {"letter case counts", "<password>p</password>", "<password>p</password>"},
        {"cut short: nothing after is shown", "<PASSWORD>abc", "<PASSWORD>***"},
        {"no element", "plain text < 5", "plain text < 5"},
    };
    for (const Case& c : cases) EXPECT_EQ(masked(c.body, names), c.expected) << c.name;
}

// The third case has its @ in the query and the fourth has no path at all, so neither may change;
// in the first two only the part between the scheme and the host goes.
TEST(HttpObserver, WithoutUserDropsTheUserAndPasswordOfTheUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://u:p@shop.example/api/x", "https://shop.example/api/x"},
        {"http://u@h:8080/", "http://h:8080/"},
        {"http://h/path?a=b@c", "http://h/path?a=b@c"},
        {"http://h", "http://h"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(without_user(url), expected) << url;
}

// The line per request and the trace, on the descriptors the settings name.
TEST(HttpObserver, ARequestIsLoggedAndTracedWithThePasswordMasked) {
    TestHttpServer server([](const http::testing::RecordedRequest&) {
        return Reply::ok("<R><PASSWORD>echoed</PASSWORD><COUNT>1</COUNT></R>");
    });
    // Nothing reads these pipes until the exchange is over, so what is written has to fit in a
    // pipe's buffer; a larger record would block the writer for good.
    int log[2], trace[2];
    ASSERT_EQ(pipe(log), 0);
    ASSERT_EQ(pipe(trace), 0);
    {
        const ScopedEnv log_fd("ORLIVEX_HTTP_LOG_FD", std::to_string(log[1]).c_str());
        const ScopedEnv trace_fd("ORLIVEX_HTTP_TRACE_FD", std::to_string(trace[1]).c_str());
        // The mask names USER alone, yet the checks below expect PASSWORD hidden as well: the
        // setting adds to the masked names and does not replace PASSWORD.
        const ScopedEnv mask("ORLIVEX_HTTP_TRACE_MASK", "USER");
        auto request = http::create_request(u"msxml2.xmlhttp");
        const std::string url = server.url("/login");
        request->open(u"post", automation::from_utf8(url), false, std::nullopt, std::nullopt);
        request->send_utf8("<L><USER>clerk</USER><PASSWORD>hunter2</PASSWORD></L>");
        EXPECT_EQ(request->status(), 200);
    }
    // A read reports the end of a pipe only when no write end is open, so without these two calls
    // the draining below would wait forever.
    close(log[1]);
    close(trace[1]);
    auto drain = [](int fd) {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        close(fd);
        return out;
    };
    const std::string line = drain(log[0]);
    const std::string traced = drain(trace[0]);
    // The sizes are those of the real bodies, not of the masked ones: the request is 53 bytes with
    // clerk and hunter2 in it, and the reply is 50 with echoed.
    EXPECT_TRUE(std::regex_match(line, std::regex("POST http://127\\.0\\.0\\.1:\\d+/login 200, 53 "
                                                  "bytes sent, 50 received, \\d+ ms\n")))
        << line;
    // The trace record has to open with the very line the log got, the elapsed time included, so
    // both must come from one measurement.
    EXPECT_EQ(traced.rfind(line, 0), 0u) << traced;
    EXPECT_NE(traced.find("<L><USER>***</USER><PASSWORD>***</PASSWORD></L>"), std::string::npos)
        << traced;
    EXPECT_NE(traced.find("<R><PASSWORD>***</PASSWORD><COUNT>1</COUNT></R>"), std::string::npos)
        << traced;
    EXPECT_EQ(traced.find("hunter2"), std::string::npos);
}

// What the descriptors received for one exchange, with the time taken
// written as "N ms", so that two exchanges can be compared.
struct Watched {
    std::string line, traced;
};

// Takes over the descriptor and closes it. The write end must be closed already, or the last read
// never returns.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

// Collects a streamed reply as the sink is given it.
struct Collect final : http::BodySink {
    std::string body;
    // Starting afresh means that only the bytes after the latest begin are compared with the
    // expected body.
    void begin(std::string_view, long long) override { body.clear(); }
    void piece(std::string_view bytes) override { body.append(bytes); }
};

// Runs one exchange with both settings pointed at new pipes, and returns what they received. The
// request has to be finished or destroyed inside the callback, since the settings are restored and
// the write ends closed right after it.
Watched watch(const std::function<void()>& exchange) {
    int log[2], trace[2];
    // Without pipes both texts stay empty, which the callers' match on the log line then reports
    // as a failure.
    if (pipe(log) != 0 || pipe(trace) != 0) return {};
    {
        const ScopedEnv log_fd("ORLIVEX_HTTP_LOG_FD", std::to_string(log[1]).c_str());
        const ScopedEnv trace_fd("ORLIVEX_HTTP_TRACE_FD", std::to_string(trace[1]).c_str());
        const ScopedEnv mask("ORLIVEX_HTTP_TRACE_MASK", "USER");
        exchange();
    }
    close(log[1]);
    close(trace[1]);
    Watched w{drain(log[0]), drain(trace[0])};
    // Only the time differs between two runs of one exchange: a line ending in 12 ms and one
    // ending in 7 ms both become N ms.
    const std::regex ms(", \\d+ ms\n");
    w.line = std::regex_replace(w.line, ms, ", N ms\n");
    w.traced = std::regex_replace(w.traced, ms, ", N ms\n");
    return w;
}

// A streamed reply is logged and traced as the same reply taken whole: the
// line with the body's size, and in the trace the body as it came over the
// connection (the final reply's, after a redirect; the bytes, not their
// decoding), the request's password masked.
TEST(HttpObserver, AStreamedReplyIsLoggedAndTracedAsAKeptOne) {
    // The length is given because the text holds zero bytes and would otherwise end at the first
    // one. It is a two-byte order mark and eight characters of two bytes each, 18 in all.
    const std::string utf16 = std::string("\xFF\xFE<\0R\0>\0\xE9\0<\0/\0R\0>\0", 18);
    struct Case {
        const char* name;
        std::string body, content_type;
        std::size_t chunk;
        bool redirect;
    };
    // The chunk sizes are chosen to cut the body at awkward places: pieces of 3 bytes split the
    // two-byte characters of the UTF-16 case.
    const Case cases[] = {
        {"in one piece", "<R><PASSWORD>echoed</PASSWORD><COUNT>1</COUNT></R>", "text/xml", 0,
         false},
        {"chunked, in many pieces", "<R>" + std::string(3000, 'x') + "<COUNT>1</COUNT></R>",
         "text/xml", 7, false},
        {"UTF-16 bytes", utf16, "text/xml; charset=utf-16", 3, false},
        {"after a redirect with a body of its own", "<R><COUNT>2</COUNT></R>", "text/xml", 5, true},
        {"empty", "", "text/xml", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&](const http::testing::RecordedRequest& r) {
            // Only the first request is redirected; the one that follows asks for /again and gets
            // the real reply. Status 307 keeps the method and body, so the size sent stays 53.
            if (c.redirect && r.target == "/login") {
                Reply moved = Reply::redirect("/again", 307);
                moved.body = "<MOVED>not this one</MOVED>";
                return moved;
            }
            Reply reply = Reply::ok(c.body, c.content_type);
            reply.chunk_size = c.chunk;
            return reply;
        });
        const std::string url = server.url("/login");
        const std::string request_body = "<L><USER>clerk</USER><PASSWORD>hunter2</PASSWORD></L>";
        const auto open = [&] {
            auto request = http::create_request(u"msxml2.xmlhttp");
            request->open(u"post", automation::from_utf8(url), false, std::nullopt, std::nullopt);
            return request;
        };
        // The temporary request is gone when the callback returns, so its outcome is written while
        // the pipes are still set.
        const Watched kept = watch([&] { open()->send_utf8(request_body); });
        Collect sink;
        const Watched streamed = watch([&] {
            auto request = open();
            request->send_streaming(request_body, sink);
            EXPECT_EQ(request->status(), 200);
        });
        EXPECT_EQ(sink.body, c.body);
        // The expected URL is /login in the redirect case too: the line names the address first
        // asked for, and the two hops count as one exchange.
        EXPECT_TRUE(std::regex_match(
            streamed.line,
            std::regex("POST http://127\\.0\\.0\\.1:\\d+/login 200, 53 bytes sent, " +
                       std::to_string(c.body.size()) + " received, N ms\n")))
            << streamed.line;
        EXPECT_EQ(streamed.line, kept.line);
        EXPECT_EQ(streamed.traced, kept.traced);
        // The closing marker is part of the text looked for, so extra bytes after the reply body
        // would fail the check as well as missing ones.
        EXPECT_NE(streamed.traced.find("--- reply body ---\n" +
                                       http::detail::masked(c.body, {"USER", "PASSWORD"}) +
                                       "\n--- end ---\n"),
                  std::string::npos)
            << streamed.traced;
        EXPECT_EQ(streamed.traced.find("hunter2"), std::string::npos);
        EXPECT_EQ(streamed.traced.find("not this one"), std::string::npos);
    }
}

// A streamed send that fails (its sink gives up) is logged as failed, as a
// kept send that fails is.
TEST(HttpObserver, AFailedStreamedSendIsLoggedAsFailed) {
    TestHttpServer server([](const http::testing::RecordedRequest&) { return Reply::ok("<R/>"); });
    struct Refuse final : http::BodySink {
        void begin(std::string_view, long long) override {}
        // The reply has a body, so a piece arrives and this throws. The exception must reach the
        // caller unchanged in type, and its text must become the cause in the log line.
        void piece(std::string_view) override { throw std::runtime_error("no room for the reply"); }
    } refuse;
    const Watched w = watch([&] {
        auto request = http::create_request(u"msxml2.xmlhttp");
        request->open(u"post", automation::from_utf8(server.url("/x")), false, std::nullopt,
                      std::nullopt);
        EXPECT_THROW(request->send_streaming("<Q/>", refuse), std::runtime_error);
    });
    EXPECT_TRUE(std::regex_match(w.line, std::regex("POST http://127\\.0\\.0\\.1:\\d+/x failed "
                                                    "\\(no room for the reply\\), 4 bytes sent, "
                                                    "N ms\n")))
        << w.line;
    EXPECT_EQ(w.traced.rfind(w.line, 0), 0u) << w.traced;
}

}  // namespace
