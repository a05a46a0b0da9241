/*
 * Drives the HTTP request object against small loopback servers and checks both sides of each
 * exchange: the bytes the server recorded, and the status, text or error the caller gets back. A
 * test queues replies or installs a handler, opens a request, sets headers and sends, in that
 * order, and then reads the server's record. Cookies and idle connections outlive single request
 * objects, so several tests use fresh objects to observe that shared state. Timeouts, proxy and
 * certificate settings come from environment variables, which a global environment sets first and
 * single tests override for their own scope.
 */
#include "http/request.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "request_internal.h"
#include "scoped_env.h"
#include "test_http_server.h"

namespace {

using automation::Error;
using automation::from_utf8;
using automation::to_utf8;
using http::testing::RecordedRequest;
using http::testing::Reply;
using http::testing::ScopedEnv;
using http::testing::TestHttpServer;
using ::testing::HasSubstr;
using ::testing::Not;
namespace errors = automation::errors;

// Every test talks to loopback directly, and a fault shows within seconds instead of minutes.
class HttpEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // A proxy configured on the machine running the tests would take the loopback requests, so
        // the proxy variables go before the first test runs. The final argument 1 of setenv
        // overwrites a value that is already there, so the limits below hold whatever the shell
        // exported.
        http::testing::clear_proxy_environment();
        setenv("ORLIVEX_HTTP_CONNECT_TIMEOUT_MS", "3000", 1);
        setenv("ORLIVEX_HTTP_IDLE_TIMEOUT_MS", "3000", 1);
    }
};
// The initializer is what matters, not the pointer: it runs during static initialization, so the
// environment is registered before the tests start. GoogleTest takes ownership of the object, so
// it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

std::u16string u16(std::string_view utf8) { return from_utf8(utf8); }

// Opens a POST with the three headers of the exchange.
std::unique_ptr<http::Request> exchange_request(const std::string& url) {
    // The tests rely on the order of these three calls, since headers go out in the order they are
    // set. open comes first because a header set on an unopened request is refused with
    // kHttpInvalidState.
    auto request = http::create_request(u"msxml2.xmlhttp");
    request->open(u"post", u16(url), false);
    request->set_request_header(u"Content-Type", u"text/xml;charset=utf-8");
    request->set_request_header(u"Connection", u"keep-alive");
    request->set_request_header(u"Accept", u"text/xml, multipart/related,");
    return request;
}

// The error that f() throws, if any.
template <class F>
std::optional<Error> error_of(F&& f) {
    // Only automation's Error is turned into a value. Another exception type passes through and
    // fails the test, so a test that expects a sink's std::runtime_error has to catch it itself.
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return std::nullopt;
}

// A streamed reply's body as the sink was given it.
struct CollectingSink final : http::BodySink {
    // Holds the pieces of the latest reply only, since begin clears it.
    std::string body;
    std::string content_type;
    // Counts the replies announced to the sink; 0 after a failed send shows that the sink never
    // heard of a reply.
    int begins = 0;
    // > 0: throws on that piece, as a sink that cannot take the reply does.
    int throw_on_piece = 0;
    int pieces = 0;
    void begin(std::string_view type, long long) override {
        // Clearing the body makes a second begin start over instead of appending to the earlier
        // reply. The piece counter is left alone, so throw_on_piece counts across replies.
        ++begins;
        content_type = std::string(type);
        body.clear();
    }
    void piece(std::string_view bytes) override {
        // The counter is raised before the comparison, so pieces are numbered from 1 and a
        // throw_on_piece of 0 matches none. With 3, two pieces are appended and the third throws
        // before its bytes are added.
        if (++pieces == throw_on_piece) throw std::runtime_error("the sink gives up");
        body.append(bytes);
    }
};

// Sends `body` kept (send) or streamed (send_streaming into `sink`).
void send_by(http::Request& request, bool streamed, const std::string& body, CollectingSink& sink) {
    // The two paths take different text: send_streaming gets the UTF-8 bytes as they are, while
    // send takes UTF-16 and so needs the conversion. The sink is left untouched on the kept path.
    if (streamed)
        request.send_streaming(body, sink);
    else
        request.send(from_utf8(body));
}

std::string describe(const std::optional<Error>& e) {
    if (!e) return "no error";
    // "0x" and eight hex digits need 10 characters and the terminating NUL, so 16 is enough. The
    // cast to unsigned prints a failure code, which is negative as an HRESULT, in its usual form,
    // such as 0x80070057 for E_INVALIDARG.
    char hr[16];
    std::snprintf(hr, sizeof hr, "0x%08X", static_cast<unsigned>(e->hr()));
    return std::string(hr) + " " + e->what();
}

// A port on 127.0.0.1 that is bound but not listening: connecting to it is refused.
class RefusingPort {
  public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-initializing the address leaves the port at 0, which asks the kernel for a free
        // one; getsockname then reads back which port it chose. The conditions are joined by ||,
        // so bind is not tried on a failed socket, nor getsockname after a failed bind.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::system_error(errno, std::generic_category(), "binding a refusing port");
        }
        port_ = ntohs(addr.sin_port);
    }
    // The socket stays open for the object's whole life because the bound descriptor is what
    // reserves the port. Closed earlier, the port could go to another listener and a connection to
    // it might succeed.
    ~RefusingPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_;
    std::uint16_t port_;
};

TEST(HttpRequestWire, PostWithTheExchangeHeadersSendsExactlyTheseBytes) {
    TestHttpServer server;
    server.enqueue(Reply::ok("<R/>"));
    // The é takes two bytes in UTF-8, so this body has 36 characters but 37 bytes. The
    // Content-Length check further down therefore fails if the length is ever counted in UTF-16
    // units instead of encoded bytes.
    const std::string body = "<REQUEST><NAME>Caf\xC3\xA9</NAME></REQUEST>";
    auto request = exchange_request(server.url("/path"));
    request->send(u16(body));

    ASSERT_EQ(server.request_count(), 1u);
    const RecordedRequest got = server.requests()[0];
    std::cout << "---- request bytes on the wire ----\n"
              << got.raw << "\n---- end ----" << std::endl;

    // The +2 takes in the line's own CR LF, so the comparison covers the complete request line and
    // trailing characters would show.
    EXPECT_EQ(got.raw.substr(0, got.raw.find("\r\n") + 2), "POST /path HTTP/1.1\r\n");
    // Our three headers: adjacent, in order, byte for byte.
    EXPECT_THAT(got.raw, HasSubstr("\r\nContent-Type: text/xml;charset=utf-8\r\n"
                                   "Connection: keep-alive\r\n"
                                   "Accept: text/xml, multipart/related,\r\n"));
    // Every header line, in order: what libcurl adds and what we set, nothing else.
    std::vector<std::string> names;
    // Only the names are collected, in wire order and with duplicates. ElementsAre then fails on
    // an extra, missing or moved header, which the substring check above cannot see for the
    // headers outside its three lines.
    for (const auto& h : got.headers) names.push_back(h.first);
    EXPECT_THAT(names, ::testing::ElementsAre("Host", "User-Agent", "Content-Type", "Connection",
                                              "Accept", "Content-Length"));
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(got.header("User-Agent"), "Orlivex/1.0");
    EXPECT_EQ(got.header_count("Accept"), 1u);
    EXPECT_EQ(got.header_count("Expect"), 0u);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(got.body, body);
    // Takes the last four bytes before the body plus the body itself. The match shows that the
    // body follows the blank line directly and that nothing is sent after it.
    EXPECT_EQ(got.raw.substr(got.raw.size() - body.size() - 4), "\r\n\r\n" + body);
}

TEST(HttpRequestWire, LargeBodyGoesWithoutExpectContinue) {
    TestHttpServer server;
    server.enqueue(Reply::ok("<R/>"));
    // 2 << 20 is 2,097,152 bytes. An Expect: 100-continue header would make the client pause for
    // an interim reply before it sends the body.
    const std::string body(2 << 20, 'x');  // beyond every size at which libcurl would add Expect
    auto request = exchange_request(server.url("/big"));
    request->send_utf8(body);
    ASSERT_EQ(server.request_count(), 1u);
    const RecordedRequest got = server.requests()[0];
    EXPECT_EQ(got.header_count("Expect"), 0u);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(got.body.size(), body.size());
}

TEST(HttpRequestWire, HeadersGoExactlyAsSetInTheOrderSet) {
    TestHttpServer server;
    server.enqueue(Reply::ok(""));
    auto request = http::create_request(u"msxml2.xmlhttp");
    request->open(u"post", u16(server.url("/h")), false);
    // X-Second is set twice, with another header between, to show that repeated names are neither
    // merged nor replaced: both lines go out, each in its own place.
    request->set_request_header(u"X-Second", u"b");
    request->set_request_header(u"X-First", u"a");
    request->set_request_header(u"X-Second", u"c");
    request->set_request_header(u"X-Empty", u"");
    // A User-Agent from the caller takes the place of the default one, at the position where it
    // was set, so the count checked below is 1 and not 2.
    request->set_request_header(u"User-Agent", u"Caller/2");
    request->set_request_header(u"X-Text", u"caf\u00E9");
    request->send(u"x");

    const RecordedRequest got = server.requests().at(0);
    // An empty value still sends its header line, written as the name and colon with no space
    // after them. Non-ASCII header text goes out as UTF-8, so é becomes the two bytes C3 A9.
    EXPECT_THAT(got.raw, HasSubstr("\r\nX-Second: b\r\nX-First: a\r\nX-Second: c\r\nX-Empty:\r\n"
                                   "User-Agent: Caller/2\r\nX-Text: caf\xC3\xA9\r\n"));
    EXPECT_EQ(got.header_count("User-Agent"), 1u);
    // Without a set Content-Type or Accept, libcurl's form type is suppressed and its Accept stays.
    EXPECT_EQ(got.header_count("Content-Type"), 0u);
    EXPECT_EQ(got.header("Accept"), "*/*");
}

TEST(HttpRequestWire, MethodGoesInUpperCase) {
    struct Case {
        std::u16string given;
        std::string on_wire;
    };
    const Case cases[] = {{u"post", "POST"}, {u"Post", "POST"},     {u"get", "GET"},
                          {u"put", "PUT"},   {u"delete", "DELETE"}, {u"m-search", "M-SEARCH"}};
    // The handler gives the same answer to each request, so nothing has to be queued per case.
    // Requests go out one at a time, which makes back() the record of the case just sent.
    TestHttpServer server([](const RecordedRequest&) { return Reply::ok("<R/>"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on_wire);
        auto request = http::create_request(u"msxml2.xmlhttp");
        request->open(c.given, u16(server.url("/m")), false);
        request->send(u"<B/>");
        const RecordedRequest got = server.requests().back();
        EXPECT_EQ(got.method, c.on_wire);
        // The same body is handed to send for each method, but a GET goes out without it, and the
        // call still succeeds.
        EXPECT_EQ(got.body, c.on_wire == "GET" ? "" : "<B/>");
        EXPECT_EQ(request->response_text(), u"<R/>");
    }
}

TEST(HttpRequestWire, UrlCharactersThatCannotStandOnTheWireArePercentEncoded) {
    struct Case {
        const char* name;
        std::u16string path;  // after the host
        std::string on_wire;  // the request target
    };
    // Text is turned into UTF-8 first and each byte that cannot stand in a URL is then escaped: €
    // (U+20AC) is E2 82 AC and becomes %E2%82%AC. The astral character is a surrogate pair in
    // UTF-16 but one four-byte sequence, not two of three bytes. An existing %20 stays as it is,
    // since escaping its percent sign would give %2520 and name another resource. Reserved
    // characters and a second question mark pass through unchanged.
    const Case cases[] = {
        {"space", u"/api/xml/login/my shop", "/api/xml/login/my%20shop"},
        {"non-ASCII", u"/api/caf\u00E9/\u20AC", "/api/caf%C3%A9/%E2%82%AC"},
        {"astral", u"/x\U0001F600", "/x%F0%9F%98%80"},
        {"tab", u"/a\tb", "/a%09b"},
        {"query pieces unescaped", u"/d/M1?type=svchdll&mode=dll&comp=A&B?C",
         "/d/M1?type=svchdll&mode=dll&comp=A&B?C"},
        {"space in query", u"/d?comp=A B", "/d?comp=A%20B"},
        {"existing escape kept", u"/a%20b", "/a%20b"},
        {"reserved kept", u"/p;x=1,y='2'(3)*!$", "/p;x=1,y='2'(3)*!$"},
    };
    TestHttpServer server([](const RecordedRequest&) { return Reply::ok("<R/>"); });
    const std::u16string base = u16(server.url(""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = http::create_request(u"msxml2.xmlhttp");
        request->open(u"post", base + c.path, false);
        request->send(u"");
        EXPECT_EQ(server.requests().back().target, c.on_wire);
    }
}

TEST(HttpRequestReply, BodyIsKeptWhateverTheStatus) {
    // An HTTP error status is a reply like any other: send returns normally for 404 or 503 and the
    // caller has to look at status(). Only a transfer that fails throws.
    const int statuses[] = {200, 201, 404, 500, 503};
    TestHttpServer server;
    for (int status : statuses) {
        SCOPED_TRACE(status);
        server.enqueue(Reply::with_status(status, "Whatever", "<R><COUNT>1</COUNT></R>"));
        auto request = exchange_request(server.url("/s"));
        request->send(u"<Q/>");
        EXPECT_EQ(request->status(), status);
        EXPECT_EQ(request->response_text(), u"<R><COUNT>1</COUNT></R>");
        EXPECT_EQ(request->response_body(), "<R><COUNT>1</COUNT></R>");
    }
}

TEST(HttpRequestReply, BodyIsDecodedByCharsetThenByteOrderMarkThenUtf8) {
    struct Case {
        const char* name;
        std::string content_type;
        std::string body;
        std::u16string text;
        // What response_is_utf8 should say. It follows the decoder that was chosen and not the
        // bytes, so pure ASCII under us-ascii is still false, while the fallback to UTF-8 is true.
        bool utf8;
    };
    // The invalid UTF-8 body is split into two literals because a hex escape takes every hex digit
    // after it, so "\xFFb" would read as one oversized escape. Its FF and its unfinished C3 each
    // become U+FFFD. Bodies with NUL bytes pass an explicit length, since a plain literal would
    // end at the first NUL. Byte 80 separates the two Western charsets: U+0080 under ISO-8859-1, €
    // under windows-1252. In the odd-byte case, 61 00 gives "a" and the leftover byte gives
    // U+FFFD.
    const Case cases[] = {
        {"utf-8", "text/xml; charset=utf-8", "<a>caf\xC3\xA9</a>", u"<a>caf\u00E9</a>", true},
        {"UTF8 quoted", "text/xml;Charset=\"UTF8\"", "\xE2\x82\xAC", u"\u20AC", true},
        {"no charset", "text/xml", "<a>\xC3\xA9</a>", u"<a>\u00E9</a>", true},
        {"no content type", "", "\xC3\xA9", u"\u00E9", true},
        {"utf-8 BOM dropped", "text/xml", "\xEF\xBB\xBF<a/>", u"<a/>", true},
        {"invalid utf-8 replaced", "text/xml;charset=utf-8",
         "a\xFF"
         "b\xC3",
         u"a\uFFFDb\uFFFD", true},
        {"latin-1", "text/xml; charset=ISO-8859-1", "<a>caf\xE9 \x80</a>",
         u"<a>caf\u00E9 \u0080</a>", false},
        {"latin1 alias", "text/plain;charset=latin1", "\xFC", u"\u00FC", false},
        {"us-ascii", "text/plain; charset=us-ascii", "abc", u"abc", false},
        {"windows-1252", "text/xml; charset=windows-1252", "\x80\x93x\x94", u"\u20AC\u201Cx\u201D",
         false},
        {"utf-16 with LE BOM", "text/xml; charset=utf-16", std::string("\xFF\xFE<\0a\0/\0>\0", 10),
         u"<a/>", false},
        {"utf-16 with BE BOM", "text/xml; charset=utf-16", std::string("\xFE\xFF\0<\0a\0/\0>", 10),
         u"<a/>", false},
        {"utf-16le", "text/xml; charset=utf-16le", std::string("\xE9\0\xAC\x20", 4),
         u"\u00E9\u20AC", false},
        {"utf-16be", "text/xml; charset=UTF-16BE", std::string("\0\xE9\x20\xAC", 4),
         u"\u00E9\u20AC", false},
        {"utf-16 odd byte", "text/xml; charset=utf-16le", std::string("a\0b", 3), u"a\uFFFD",
         false},
        {"LE BOM without charset", "text/xml", std::string("\xFF\xFEh\0i\0", 6), u"hi", false},
        {"BE BOM without charset", "", std::string("\xFE\xFF\0h\0i", 6), u"hi", false},
        {"unknown charset falls back", "text/xml; charset=x-unknown", "\xC3\xA9", u"\u00E9", true},
        {"charset wins over BOM", "text/xml; charset=iso-8859-1", "\xFF\xFE", u"\u00FF\u00FE",
         false},
        {"empty body", "text/xml", "", u"", true},
    };
    TestHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply;
        // An empty content type means that the header is left out altogether, not sent with an
        // empty value.
        if (!c.content_type.empty()) reply.headers.emplace_back("Content-Type", c.content_type);
        reply.body = c.body;
        server.enqueue(reply);
        auto request = exchange_request(server.url("/c"));
        request->send(u"");
        // response_body keeps the bytes as they arrived, byte order mark included; only
        // response_text drops the mark and decodes.
        EXPECT_EQ(request->response_body(), c.body);
        EXPECT_EQ(request->response_text(), c.text);
        EXPECT_EQ(request->response_is_utf8(), c.utf8);
    }
}

TEST(HttpRequestReply, ChunkedBodiesArriveWhole) {
    std::string body;
    // The repeating alphabet makes lost, doubled or swapped pieces visible, which a run of one
    // letter would hide as long as the length was right.
    for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
    // For the 3000-byte body these sizes cover one byte per chunk, an uneven split (428 chunks of
    // 7 and a last one of 4), an exact split into three, and a chunk size larger than the body.
    const std::size_t chunk_sizes[] = {1, 7, 1000, 4096};
    TestHttpServer server;
    for (std::size_t size : chunk_sizes) {
        SCOPED_TRACE(size);
        Reply reply = Reply::ok(body);
        reply.chunk_size = size;
        server.enqueue(reply);
        auto request = exchange_request(server.url("/chunked"));
        request->send(u"<Q/>");
        EXPECT_EQ(request->response_body(), body);
    }
}

TEST(HttpRequestReply, CloseDelimitedBodyArrivesWhole) {
    TestHttpServer server;
    Reply reply = Reply::ok("<R>until close</R>");
    // With neither a length nor chunks, the end of the connection is the only mark of the body's
    // end. That is why keep_alive has to be off as well: on a connection left open the client
    // would go on waiting for more.
    reply.content_length = false;
    reply.keep_alive = false;
    server.enqueue(reply);
    auto request = exchange_request(server.url("/close"));
    request->send(u"");
    EXPECT_EQ(request->response_text(), u"<R>until close</R>");
}

TEST(HttpRequestReply, RedirectsAreFollowed) {
    TestHttpServer server;
    // The first Location is a bare path, to be resolved against the current URL, and the second is
    // absolute. Both stay on the same server, so following them is allowed even though the request
    // carries a body.
    server.enqueue(Reply::redirect("/moved", 302));
    server.enqueue(Reply::redirect(server.url("/final"), 307));
    server.enqueue(Reply::ok("<FINAL/>"));
    auto request = exchange_request(server.url("/start"));
    request->send(u"<Q/>");
    EXPECT_EQ(request->status(), 200);
    EXPECT_EQ(request->response_text(), u"<FINAL/>");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/moved");
    EXPECT_EQ(requests[2].target, "/final");
    // 307 repeats the method and the body.
    EXPECT_EQ(requests[2].method, requests[1].method);
    EXPECT_EQ(requests[2].body, requests[1].body);
}

// A hostile reply must not steer the body past the redirect policy: libcurl
// follows the first Location that is not empty, in a reply whose status it
// read from the head's first line, whatever the lines around it say.
TEST(HttpRequestReply, RedirectPolicySeesTheLocationLibcurlFollows) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> before;  // header lines ahead of Location
    };
    // In each case something ahead of the real Location could mislead a check that differs from
    // libcurl's reading. Taking the first Location even when it is blank would find no target to
    // judge. Taking the inner line as the status would see 200 instead of 307 and not treat the
    // reply as a redirect at all.
    const Case cases[] = {
        {"an empty Location first", {{"Location", ""}}},
        {"a Location of blanks first", {{"Location", " \t"}}},
        {"a line like a status line inside the head", {{"HTTP/1.1 200 OK", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host is the same and only the port differs, so this also fixes that a different port
        // counts as another server.
        TestHttpServer other;  // another port: the body must not reach it
        other.enqueue(Reply::ok("<R>reached</R>"));
        TestHttpServer server;
        Reply reply = Reply::with_status(307, "Temporary Redirect", "");
        // The assignment replaces the reply's header list, so it has to come before the real
        // Location is appended; the other way round would drop it.
        reply.headers = c.before;
        reply.headers.emplace_back("Location", other.url("/next"));
        server.enqueue(reply);
        auto request = exchange_request(server.url("/start"));
        try {
            request->send(u"<LOGIN><PASSWORD>pw</PASSWORD></LOGIN>");
            ADD_FAILURE() << "followed, status " << request->status();
        } catch (const Error& e) {
            EXPECT_EQ(e.hr(), errors::kHttpRedirectFailed) << e.what();
            EXPECT_THAT(std::string(e.what()), HasSubstr("to another server"));
        }
        // Checked outside the try block, so it holds for both outcomes: whatever send reported,
        // the password must not have reached the second server.
        EXPECT_EQ(other.request_count(), 0u);
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST(HttpRequestReply, BodyOverTheLimitIsRefused) {
    struct Case {
        const char* name;
        std::size_t body_size;
        std::size_t chunk_size;
        bool refused;
    };
    // The limit is inclusive: 1024 bytes pass and 1025 do not. An announced length can be refused
    // from the head alone, whereas a chunked reply gives no total, so the 4000-byte one is caught
    // only by counting the bytes as they arrive.
    const Case cases[] = {
        {"at the limit", 1024, 0, false},
        {"announced over the limit", 1025, 0, true},
        {"chunked at the limit", 1024, 100, false},
        {"chunked over the limit", 4000, 100, true},
    };
    TestHttpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Reply::ok(std::string(c.body_size, 'x'));
        reply.chunk_size = c.chunk_size;
        server.enqueue(reply);
        // The internal factory is used because it takes the limit as an argument; reaching the
        // default one would need a reply of more than 1 GiB.
        auto request = http::detail::create_curl_request(1024);
        request->open(u"post", u16(server.url("/limit")), false);
        const auto e = error_of([&] { request->send(u""); });
        if (c.refused) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->hr(), errors::kHttpInternal) << describe(e);
            EXPECT_THAT(e->what(), HasSubstr("larger than 1024 bytes"));
            // No partial body is left behind after a refusal, so a caller cannot mistake the first
            // 1024 bytes for the reply.
            EXPECT_TRUE(request->response_body().empty());
        } else {
            EXPECT_FALSE(e) << describe(e);
            EXPECT_EQ(request->response_body().size(), c.body_size);
        }
    }
}

TEST(HttpRequestFailure, OpenRefusesUrlsThatAreNotHttp) {
    struct Case {
        std::u16string url;
        HRESULT hr;
    };
    // Two codes are kept apart: a URL with a scheme other than HTTP's gets kHttpUnsupportedScheme,
    // and one that lacks a scheme or host, or has an invalid one, gets kHttpBadUrl. Port 99999
    // falls in the second group, as ports end at 65535.
    const Case cases[] = {
        {u"ftp://127.0.0.1/file", errors::kHttpUnsupportedScheme},
        {u"file:///etc/passwd", errors::kHttpUnsupportedScheme},
        {u"mailto:someone@example.com", errors::kHttpUnsupportedScheme},
        {u"no scheme at all", errors::kHttpBadUrl},
        {u"//host/path", errors::kHttpBadUrl},
        {u"", errors::kHttpBadUrl},
        {u"http://", errors::kHttpBadUrl},
        {u"http:///path", errors::kHttpBadUrl},
        {u"http://bad host/", errors::kHttpBadUrl},
        {u"http://host:99999/", errors::kHttpBadUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_utf8(c.url));
        auto request = http::create_request(u"msxml2.xmlhttp");
        const auto e = error_of([&] { request->open(u"post", c.url, false); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->hr(), c.hr) << describe(e);
        // A refused open leaves nothing to send.
        EXPECT_EQ(error_of([&] { request->send(u""); })->hr(), errors::kHttpInvalidState);
    }
}

// A URL with a character that cannot go on the wire is refused when opened,
// before anything is sent: a NUL (the HTTP library would read the URL only up
// to it, in the host or the path) or half of a surrogate pair.
TEST(HttpRequestFailure, OpenRefusesUrlsWithCharactersThatCannotBeSent) {
    TestHttpServer server([](const RecordedRequest&) { return Reply::ok("<R/>"); });
    const std::u16string base = u16(server.url(""));
    struct Case {
        const char* name;
        std::u16string url;
    };
    const Case cases[] = {
        {"NUL in the host", base + std::u16string(1, u'\0') + u".elsewhere.example/api"},
        {"NUL in the path", base + u"/api" + std::u16string(1, u'\0') + u"/other"},
        {"NUL at the end", base + u"/api" + std::u16string(1, u'\0')},
        {"lone high surrogate", base + u"/a" + std::u16string(1, char16_t(0xD800)) + u"b"},
        {"lone low surrogate", base + u"/a" + std::u16string(1, char16_t(0xDC00))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = http::create_request(u"msxml2.xmlhttp");
        const auto e = error_of([&] { request->open(u"post", c.url, false); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->hr(), errors::kHttpBadUrl) << describe(e);
        EXPECT_EQ(error_of([&] { request->send(u"<Q/>"); })->hr(), errors::kHttpInvalidState);
    }
    // The count covers all the refused cases together: none of them, nor the send tried after
    // each, opened an exchange with the server.
    EXPECT_EQ(server.request_count(), 0u);
    // A surrogate pair is a character like any other.
    auto request = http::create_request(u"msxml2.xmlhttp");
    request->open(u"post", base + u"/\U0001F600", false);
    request->send(u"<Q/>");
    EXPECT_EQ(server.request_count(), 1u);
}

// A connection kept alive from an earlier request that closes once the server
// has read the next request, before any byte of its reply: a request with a
// body is not sent again on a new connection behind the caller's back (the
// server may have acted on it), the call fails with its own error. One without
// a body is the HTTP library's to send again.
TEST(HttpRequestFailure, BodyIsNeverSentTwiceWhenAKeptConnectionClosesBeforeTheReply) {
    const std::pair<bool, const char*> cases[] = {
        {false, "POST"}, {false, "PUT"}, {false, "GET"},
        {true, "POST"},  {true, "PUT"},  {true, "GET"},
    };
    for (const auto& [streamed_case, method_case] : cases) {
        // Copies: the lambdas below use both, and clang 14 cannot capture a
        // structured binding.
        const bool streamed = streamed_case;
        const char* const method = method_case;
        SCOPED_TRACE(std::string(streamed ? "streamed " : "kept ") + method);
        CollectingSink sink;
        std::atomic<int> seen{0};
        TestHttpServer server([&](const RecordedRequest&) {
            Reply reply = Reply::ok("<R/>");
            // Each case has its own server and counter, so 2 is always the request that follows
            // the first one. A request sent again is number 3 and gets a normal reply.
            reply.close_before_reply = ++seen == 2;
            return reply;
        });
        const auto open = [&] {
            auto request = http::create_request(u"msxml2.xmlhttp");
            request->open(u16(method), u16(server.url("/api")), false);
            return request;
        };
        // This exchange leaves an idle connection behind for the next request to pick up. Without
        // it the second request would use a new connection, and a close before the reply there is
        // reported as kHttpConnectionAborted.
        open()->send(u"<FIRST/>");
        auto second = open();
        const auto e = error_of([&] { send_by(*second, streamed, "<SECOND/>", sink); });
        if (std::string_view(method) == "GET") {
            EXPECT_FALSE(e) << describe(e);
            // Three requests reached the server: the first, the one whose connection closed, and
            // its repeat on a new connection. For POST and PUT the count below stays at 2, which
            // shows that the body was not repeated.
            EXPECT_EQ(server.request_count(), 3u);
            if (streamed) {
                EXPECT_EQ(sink.body, "<R/>");
            }
            continue;
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(e->hr(), errors::kHttpClosedBeforeReply) << describe(e);
        EXPECT_THAT(e->what(), HasSubstr("the connection closed before the reply; the request "
                                         "may have reached the server"));
        EXPECT_EQ(server.request_count(), 2u);
        EXPECT_EQ(second->status(), 0);
        // The next request goes out as usual, on a new connection.
        auto third = open();
        third->send(u"<THIRD/>");
        EXPECT_EQ(third->status(), 200);
        EXPECT_EQ(server.requests().back().body, "<THIRD/>");
        EXPECT_EQ(sink.begins, 0) << "a sink was given a reply that never came";
    }
}

// A transfer that failed part way through its reply leaves its connection in
// no known state: the next request goes out on a new connection, kept or
// streamed, whatever ended the failed one. A reply taken whole keeps its
// connection for the next.
TEST(HttpRequestFailure, AFailedTransfersConnectionIsNotUsedAgain) {
    struct Case {
        const char* name;
        bool streamed;
        int throw_on_piece;       // the streamed reply's sink gives up on this piece
        std::size_t max_body;     // 0: the default limit
        std::size_t connections;  // accepted after the failed request and one more
        bool fails;
    };
    const Case cases[] = {
        {"kept, whole", false, 0, 0, 1, false},
        {"streamed, whole", true, 0, 0, 1, false},
        {"streamed, the sink throws on the first piece", true, 1, 0, 2, true},
        {"streamed, the sink throws on a later piece", true, 3, 0, 2, true},
        {"kept, over the body limit", false, 0, 64, 2, true},
        {"streamed, over the body limit", true, 0, 64, 2, true},
    };
    const std::string body = "<R>" + std::string(4000, 'x') + "</R>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&](const RecordedRequest&) {
            Reply reply = Reply::ok(body);
            // The body is 4007 bytes, so it travels as 41 chunks. The first chunk alone, at 100
            // bytes, already exceeds the 64-byte limit of the last two cases, and most of the
            // reply is then still to come when the transfer ends.
            reply.chunk_size = 100;  // many pieces, the connection kept alive
            return reply;
        });
        std::unique_ptr<http::Request> first = exchange_request(server.url("/first"));
        // A limit can only be given when the request is created, so the one made above is replaced
        // by a limited one that is opened again for the same URL.
        if (c.max_body) {
            first = http::detail::create_curl_request(c.max_body);
            first->open(u"post", u16(server.url("/first")), false);
            first->set_request_header(u"Connection", u"keep-alive");
        }
        CollectingSink sink;
        sink.throw_on_piece = c.throw_on_piece;
        bool threw = false;
        try {
            send_by(*first, c.streamed, "<Q/>", sink);
        } catch (const std::exception&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.fails);
        if (!c.fails && c.streamed) {
            EXPECT_EQ(sink.body, body);
        }
        auto next = exchange_request(server.url("/next"));
        next->send(u"<Q/>");
        EXPECT_EQ(next->status(), 200);
        EXPECT_EQ(server.connections_accepted(), c.connections);
        ASSERT_EQ(server.request_count(), 2u);
        // The second request must have come in on the newest connection: number 1 when the first
        // was reused, number 2 when the failed one was given up. Together with the count above,
        // this rules out an extra connection that was opened but not used.
        EXPECT_EQ(server.requests()[1].connection, c.connections);
    }
}

TEST(HttpRequestFailure, SendFailuresHaveOneCodeEachAndNameTheHost) {
    // Has to outlive the loop below, since its port is refused reliably only while the socket is
    // held.
    RefusingPort refusing;
    TestHttpServer server([&](const RecordedRequest& r) {
        Reply reply = Reply::ok(std::string(100, 'b'));
        if (r.target == "/never") reply.never_reply = true;
        if (r.target == "/close-before") reply.close_before_reply = true;
        // The reply announces 100 bytes but the connection closes after 10, so the client can tell
        // that the body is incomplete. The chunked variant stops after 40 with chunks of 30, past
        // the first chunk and before the second is complete.
        if (r.target == "/cut") reply.close_after_body_bytes = 10;
        if (r.target == "/cut-chunked") reply.chunk_size = 30, reply.close_after_body_bytes = 40;
        // The target redirects to itself, so the sequence ends only when the client stops
        // following.
        if (r.target == "/loop") return Reply::redirect("/loop");
        if (r.target == "/to-ftp") return Reply::redirect("ftp://127.0.0.1/file");
        return reply;
    });
    const std::string here = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        const char* name;
        std::string url;
        HRESULT hr;
        std::string host;  // as the description names it
    };
    // The host in the message carries its port even when the URL names none, as with :80 for the
    // name that cannot be resolved. The .invalid domain is reserved and has no addresses. The
    // request closed before its reply runs on a new connection, because the timed-out one before
    // it is not reused, so its code is kHttpConnectionAborted rather than kHttpClosedBeforeReply.
    const Case cases[] = {
        {"connection refused", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/",
         errors::kHttpCannotConnect, "127.0.0.1:" + std::to_string(refusing.port())},
        {"cannot resolve", "http://no-such-host.invalid/api", errors::kHttpCannotResolve,
         "no-such-host.invalid:80"},
        {"server never answers", server.url("/never"), errors::kHttpTimeout, here},
        {"closed before the reply", server.url("/close-before"), errors::kHttpConnectionAborted,
         here},
        {"cut in the middle of the body", server.url("/cut"), errors::kHttpConnectionAborted, here},
        {"cut in the middle of a chunk", server.url("/cut-chunked"), errors::kHttpConnectionAborted,
         here},
        {"redirect loop", server.url("/loop"), errors::kHttpRedirectFailed, here},
        {"redirect to another scheme", server.url("/to-ftp"), errors::kHttpRedirectFailed, here},
        {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(server.port()) + "/tls",
         errors::kHttpTls, here},
    };
    // Shortens the wait for the server that never answers from 3 seconds to 1.
    ScopedEnv idle("ORLIVEX_HTTP_IDLE_TIMEOUT_MS", "1000");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = exchange_request(c.url);
        const auto e = error_of([&] { request->send(u"<SECRET>body</SECRET>"); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->hr(), c.hr) << describe(e);
        EXPECT_THAT(e->what(), HasSubstr("HTTP request to " + c.host + " failed: "));
        // Error texts tend to end up in logs, so the request body, which may hold credentials,
        // must not appear in them.
        EXPECT_THAT(e->what(), Not(HasSubstr("SECRET")));
        EXPECT_EQ(request->status(), 0);
        EXPECT_TRUE(request->response_body().empty());
        std::cout << "  " << c.name << ": " << describe(e) << std::endl;
    }
}

TEST(HttpRequestFailure, IdleTimeOutEndsASlowReplyButNotASteadyOne) {
    // The two delays lie on either side of this limit: 1800 ms of silence goes over it and 300 ms
    // stays under.
    ScopedEnv idle("ORLIVEX_HTTP_IDLE_TIMEOUT_MS", "1000");
    TestHttpServer server;
    Reply slow = Reply::ok("<R/>");
    slow.delay = std::chrono::milliseconds(1800);
    server.enqueue(slow);
    Reply quick = Reply::ok("<R/>");
    quick.delay = std::chrono::milliseconds(300);
    server.enqueue(quick);

    auto first = exchange_request(server.url("/slow"));
    const auto start = std::chrono::steady_clock::now();
    const auto e = error_of([&] { first->send(u""); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(e);
    EXPECT_EQ(e->hr(), errors::kHttpTimeout) << describe(e);
    EXPECT_THAT(e->what(), HasSubstr("no data arrived for 1000 ms"));
    // The lower bound shows that the request really waited out the limit, and did not fail early
    // for another reason under the same code.
    EXPECT_GE(waited, std::chrono::milliseconds(1000));

    auto second = exchange_request(server.url("/quick"));
    second->send(u"");
    EXPECT_EQ(second->response_text(), u"<R/>");
}

// The slow-transfer bound: once the reply has begun (its head counts), a
// transfer averaging under the minimum speed over the window is abandoned;
// before the first byte only the idle rule applies. Settings shortened: a
// 1000 ms window at 1024 bytes/s, the idle rule at 3000 ms (HttpEnvironment).
TEST(HttpRequestSlowReply, TricklingReplyEndsButSlowStartAndSteadyReplyDoNot) {
    // These two settings ask for about 1024 bytes in each second. The trickling replies bring 40
    // bytes/s and fall short, yet their 25 ms gaps never come near the 3000 ms idle limit, so only
    // the speed rule can end them.
    ScopedEnv window("ORLIVEX_HTTP_LOW_SPEED_WINDOW_MS", "1000");
    ScopedEnv speed("ORLIVEX_HTTP_LOW_SPEED_BYTES_PER_S", "1024");
    // Builds a reply sent as `bytes` bytes every `every_ms` milliseconds; `head` makes the header
    // lines trickle too and not just the body.
    auto trickle = [](std::string body, std::size_t bytes, int every_ms, bool head) {
        Reply r = Reply::ok(std::move(body));
        r.trickle_bytes = bytes;
        r.trickle_interval = std::chrono::milliseconds(every_ms);
        r.trickle_head = head;
        return r;
    };
    struct Case {
        const char* name;
        Reply reply;
        bool times_out;
    };
    const std::string body(2000, 'x');
    Reply late = Reply::ok("<R>late but whole</R>");
    // With 2000 ms of silence this would break the speed rule if the window ran from the sending
    // of the request. It passes because the window starts with the first byte of the reply.
    late.delay = std::chrono::milliseconds(2000);  // past the window, within the idle rule
    Case cases[] = {
        // 1 byte every 25 ms (40 bytes/s) for 8 s: today it arrives whole after 8 s.
        {"trickling body", trickle(std::string(320, 'b'), 1, 25, false), true},
        // The head itself trickles: a long header line, 1 byte every 25 ms.
        {"trickling headers",
         [&] {
             Reply r = trickle("<R/>", 1, 25, true);
             r.headers.emplace_back("X-Padding", std::string(300, 'h'));
             return r;
         }(),
         true},
        {"first byte after 2000 ms, then at once", late, false},
        // 400 bytes every 100 ms (4000 bytes/s) for 1.5 s.
        {"steady reply above the minimum", trickle(std::string(6000, 's'), 400, 100, false), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed ASSERT returns from the function around it. Inside this lambda it ends just the
        // current case, so the remaining cases still run.
        [&] {
            TestHttpServer server;
            server.enqueue(c.reply);
            auto request = exchange_request(server.url("/slow"));
            const auto e = error_of([&] { request->send(u"<R/>"); });
            std::cout << "  " << c.name << ": " << describe(e) << std::endl;
            if (c.times_out) {
                ASSERT_TRUE(e);
                EXPECT_EQ(e->hr(), errors::kHttpTimeout) << describe(e);
                EXPECT_THAT(e->what(), HasSubstr("127.0.0.1:" + std::to_string(server.port())));
                EXPECT_THAT(e->what(), HasSubstr("under 1024 bytes/s over 1000 ms"));
                EXPECT_EQ(request->status(), 0);
            } else {
                EXPECT_FALSE(e) << describe(e);
                EXPECT_EQ(request->status(), 200);
                EXPECT_EQ(request->response_body(), c.reply.body);
            }
        }();
    }
}

// A reply header line longer than the HTTP layer takes (100 KiB) is a reply
// that is not HTTP as the client speaks it, not a lack of memory.
TEST(HttpRequestFailure, OverlongReplyHeaderLineIsAProtocolError) {
    TestHttpServer server;
    Reply r = Reply::ok("<R/>");
    // 200 * 1024 is 204,800 bytes, twice what one header line may have.
    r.headers.emplace_back("X-Long", std::string(std::size_t{200} * 1024, 'h'));
    server.enqueue(r);
    auto request = exchange_request(server.url("/long-header"));
    const auto e = error_of([&] { request->send(u"<R/>"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->hr(), errors::kHttpInternal) << describe(e);
    EXPECT_THAT(e->what(), HasSubstr("HTTP request to 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_THAT(e->what(), HasSubstr("header line"));
    EXPECT_EQ(request->status(), 0);
}

TEST(HttpRequestFailure, HeaderInjectionIsRefused) {
    struct Case {
        const char* name;
        std::u16string header;
        std::u16string value;
    };
    const Case cases[] = {
        {"colon in the name", u"X-A: b\r\nInjected", u"1"},
        {"line break in the name", u"X-A\r\nInjected", u"1"},
        {"empty name", u"", u"1"},
        {"space in the name", u"X A", u"1"},
        {"CR LF in the value", u"X-A", u"1\r\nInjected: 1"},
        {"LF in the value", u"X-A", u"1\nInjected: 1"},
        {"CR in the value", u"X-A", u"1\rInjected: 1"},
    };
    // One request is used for all cases: a refused header throws but leaves the request open, so
    // it can still be sent afterwards and its wire bytes inspected.
    TestHttpServer server;
    server.enqueue(Reply::ok("<R/>"));
    auto request = exchange_request(server.url("/inject"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto e = error_of([&] { request->set_request_header(c.header, c.value); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->hr(), E_INVALIDARG) << describe(e);
    }
    request->send(u"");
    const RecordedRequest got = server.requests().at(0);
    // The throw alone would not show that the header was dropped. This looks at what was really
    // sent, where neither a smuggled line nor the harmless first part of a split value may appear.
    EXPECT_THAT(got.raw, Not(HasSubstr("Injected")));
    EXPECT_EQ(got.header_count("X-A"), 0u);
}

TEST(HttpRequestFailure, CallsOutOfOrderAreRefused) {
    TestHttpServer server([](const RecordedRequest&) { return Reply::ok("<R/>"); });
    {
        auto request = http::create_request(u"msxml2.xmlhttp");
        EXPECT_EQ(error_of([&] { request->send(u""); })->hr(), errors::kHttpInvalidState);
        EXPECT_EQ(error_of([&] { request->set_request_header(u"A", u"b"); })->hr(),
                  errors::kHttpInvalidState);
    }
    {
        auto request = exchange_request(server.url("/twice"));
        request->send(u"");
        // A request is good for one send; only another open makes it ready again.
        EXPECT_EQ(error_of([&] { request->send(u""); })->hr(), errors::kHttpInvalidState);
        EXPECT_EQ(error_of([&] { request->set_request_header(u"A", u"b"); })->hr(),
                  errors::kHttpInvalidState);
        // Opening again starts a new request, without the old headers.
        request->open(u"post", u16(server.url("/again")), false);
        request->send(u"");
        EXPECT_EQ(server.requests().back().target, "/again");
        EXPECT_EQ(server.requests().back().header_count("Connection"), 0u);
    }
    {
        auto request = http::create_request(u"msxml2.xmlhttp");
        // The third argument asks for an asynchronous request, which is refused instead of being
        // carried out synchronously without notice.
        const auto e = error_of([&] { request->open(u"post", u16(server.url("/")), true); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->hr(), E_INVALIDARG);
        // The method is written straight into the request line, so a space would shift the URL's
        // place in it and a line break would start a header of the caller's making. Both are
        // refused when the request is opened.
        EXPECT_EQ(error_of([&] { request->open(u"PO ST", u16(server.url("/")), false); })->hr(),
                  E_INVALIDARG);
        EXPECT_EQ(error_of([&] { request->open(u"GET\r\nX:", u16(server.url("/")), false); })->hr(),
                  E_INVALIDARG);
    }
}

TEST(HttpRequestCreate, KnownProgidsOnly) {
    // Names match without regard to case, and the 3.0 suffix is accepted. The list below shows
    // that this is no prefix match: a 6.0 suffix or one extra letter is refused.
    for (const auto* progid : {u"msxml2.xmlhttp", u"MSXML2.XMLHTTP", u"Msxml2.XMLHTTP.3.0"}) {
        SCOPED_TRACE(to_utf8(progid));
        EXPECT_NE(http::create_request(progid), nullptr);
        EXPECT_NE(http::default_request_factory()(progid), nullptr);
    }
    for (const auto* progid :
         {u"", u"msxml2.xmlhttp.6.0", u"msxml2.domdocument", u"msxml2.xmlhttpx"}) {
        SCOPED_TRACE(to_utf8(progid));
        const auto e = error_of([&] { http::create_request(progid); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->hr(), automation::hresult_from_error_number(errors::kCannotCreateObject));
        EXPECT_THAT(e->what(), HasSubstr(to_utf8(progid)));
    }
}

TEST(HttpRequestSession, CookieGoesBackFromAnotherRequestObjectUntilDeleted) {
    TestHttpServer server;
    Reply login = Reply::ok("<R><COUNT>1</COUNT></R>");
    login.headers.emplace_back("Set-Cookie", "SESSIONID=abc123; Path=/cookie-test/; HttpOnly");
    server.enqueue(login);
    server.enqueue(Reply::ok("<R/>"));
    Reply logout = Reply::ok("<R/>");
    // Max-Age=0 expires the cookie at once. The name and path have to equal those of the login
    // cookie, because a different path would name a second cookie and leave the first in place.
    logout.headers.emplace_back("Set-Cookie", "SESSIONID=; Path=/cookie-test/; Max-Age=0");
    server.enqueue(logout);
    server.enqueue(Reply::ok("<R/>"));

    for (const char* step : {"login", "upload", "logout", "after"}) {
        // Each step uses a new request object, so a cookie seen in a later step must have been
        // kept outside the object that received it.
        auto request = exchange_request(server.url(std::string("/cookie-test/") + step));
        request->send(u"<Q/>");
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header_count("Cookie"), 0u);
    EXPECT_EQ(requests[1].header("Cookie"), "SESSIONID=abc123");
    EXPECT_EQ(requests[2].header("Cookie"), "SESSIONID=abc123");
    EXPECT_EQ(requests[3].header_count("Cookie"), 0u);
}

TEST(HttpRequestSession, CookieIsSharedAcrossThreads) {
    TestHttpServer server;
    Reply login = Reply::ok("<R/>");
    login.headers.emplace_back("Set-Cookie", "THREADED=yes; Path=/thread-cookie/");
    server.enqueue(login);
    server.enqueue(Reply::ok("<R/>"));
    // Joining before the second thread starts fixes the order, so the cookie is stored before the
    // next request looks for it. The thread that received it has ended by then, which shows that
    // the cookies do not belong to a thread.
    std::thread([&] { exchange_request(server.url("/thread-cookie/a"))->send(u""); }).join();
    std::thread([&] { exchange_request(server.url("/thread-cookie/b"))->send(u""); }).join();
    EXPECT_EQ(server.requests().at(1).header("Cookie"), "THREADED=yes");
}

TEST(HttpRequestSession, KeepAliveConnectionServesTheNextRequestObject) {
    struct Case {
        const char* name;
        bool keep_alive;
        std::size_t connections;
    };
    const Case cases[] = {{"keep-alive", true, 1}, {"server closes", false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&](const RecordedRequest&) {
            Reply reply = Reply::ok("<R/>");
            reply.keep_alive = c.keep_alive;
            return reply;
        });
        // The temporary request is destroyed at the end of the statement, so the second round uses
        // another object. One accepted connection therefore means that the first object's
        // connection was handed on.
        for (int i = 0; i < 2; ++i) exchange_request(server.url("/reuse"))->send(u"<Q/>");
        EXPECT_EQ(server.request_count(), 2u);
        EXPECT_EQ(server.connections_accepted(), c.connections);
    }
}

TEST(HttpRequestSession, RequestObjectsOnManyThreadsAtOnce) {
    TestHttpServer server([](const RecordedRequest& r) {
        // The echoed body lets each thread recognise its own reply, so a mix-up between requests
        // running at once would show. The Set-Cookie on each reply makes the threads write to the
        // shared cookies at the same time as others read them.
        Reply reply = Reply::ok("<ECHO>" + r.body + "</ECHO>");
        reply.headers.emplace_back(
            "Set-Cookie", "LAST=" + r.target.substr(r.target.rfind('/') + 1) + "; Path=/many/");
        return reply;
    });
    constexpr int kThreads = 6;
    constexpr int kEach = 8;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running. The objects captured by reference stay alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                try {
                    auto request = exchange_request(server.url("/many/" + id));
                    request->send(u16("<N>" + id + "</N>"));
                    if (request->response_body() == "<ECHO><N>" + id + "</N></ECHO>") ++good;
                } catch (const std::exception& e) {
                    // An exception that leaves a thread's function ends the whole program, so it
                    // is caught here and recorded as a failure under the request's id.
                    ADD_FAILURE() << id << ": " << e.what();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // 6 threads with 8 requests each make 48, and each must have received its own echo. The next
    // check asks only for fewer than 48 connections, as the exact number depends on how the
    // threads overlap.
    EXPECT_EQ(good.load(), kThreads * kEach);
    // Idle connections were handed on between request objects.
    EXPECT_LT(server.connections_accepted(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(HttpRequestSession, ProxyFromTheEnvironmentIsUsed) {
    TestHttpServer proxy;
    proxy.enqueue(Reply::ok("<VIA-PROXY/>"));
    ScopedEnv env("http_proxy", proxy.url("").c_str());
    // This name cannot be resolved, so a reply at all shows that the request went through the
    // proxy. A proxy gets the complete URL as request target instead of just the path, because it
    // needs to know which server is meant.
    auto request = exchange_request("http://shop.example.invalid/api/xml/login/M1");
    request->send(u"<Q/>");
    EXPECT_EQ(request->response_text(), u"<VIA-PROXY/>");
    const RecordedRequest got = proxy.requests().at(0);
    EXPECT_EQ(got.target, "http://shop.example.invalid/api/xml/login/M1");
    EXPECT_EQ(got.header("Host"), "shop.example.invalid");
}

TEST(HttpRequestSession, CertificateBundleFromTheEnvironmentIsUsed) {
    TestHttpServer server;
    // The server speaks no TLS, so the handshake would fail with kHttpTls in any case. It is the
    // bundle's path in the message that shows the variable was read.
    ScopedEnv env("SSL_CERT_FILE", "/nonexistent/orlivex-test-bundle.pem");
    auto request = exchange_request("https://127.0.0.1:" + std::to_string(server.port()) + "/");
    const auto e = error_of([&] { request->send(u""); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->hr(), errors::kHttpTls) << describe(e);
    EXPECT_THAT(e->what(), HasSubstr("/nonexistent/orlivex-test-bundle.pem"));
}

TEST(HttpRequestSession, CredentialsAnswerAChallenge) {
    TestHttpServer server([](const RecordedRequest& r) {
        // The first request arrives without credentials and gets the 401; the client then answers
        // the challenge by itself within the same send. The caller sees just the final 200.
        if (!r.header("Authorization")) {
            Reply challenge = Reply::with_status(401, "Unauthorized", "");
            challenge.headers.emplace_back("WWW-Authenticate", "Basic realm=\"shop\"");
            return challenge;
        }
        return Reply::ok("<R/>");
    });
    auto request = http::create_request(u"msxml2.xmlhttp");
    // The colon in the password is deliberate: Basic credentials join user and password with a
    // colon, so only the first one separates them and later ones belong to the password.
    request->open(u"post", u16(server.url("/auth")), false, u"user", u"pa:ss");
    request->send(u"<Q/>");
    EXPECT_EQ(request->status(), 200);
    EXPECT_EQ(server.requests().back().header("Authorization"), "Basic dXNlcjpwYTpzcw==");
    // The repeat after the challenge must carry the body again, or the server would accept the
    // login and then act on an empty request.
    EXPECT_EQ(server.requests().back().body, "<Q/>");
}

}  // namespace
