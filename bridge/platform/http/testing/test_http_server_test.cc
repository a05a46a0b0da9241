/*
 * Drives a scripted HTTP server through raw loopback sockets, so the tests compare exact wire
 * bytes without an HTTP client library in between. A test scripts replies through the queue or a
 * handler, sends request text through a small blocking client, then checks the bytes that come
 * back and the requests the server recorded. Reads are bounded by poll time-outs, so a silent
 * server leads to a failed comparison and not to a hang. Servers listen on ephemeral ports, and
 * the port is passed to the client when it connects.
 */
#include "test_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using http::testing::RecordedRequest;
using http::testing::Reply;
using http::testing::TestHttpServer;
using namespace std::chrono_literals;

// A plain blocking client socket connected to the server.
class Client {
  public:
    // Connects in the constructor and keeps the outcome in connected_, because a constructor
    // cannot use ASSERT macros; a test that depends on the connection asserts connected() itself.
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string_view data) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result, where SIGPIPE
        // would end the test process. A partial send counts as a failure too, and ASSERT_EQ leaves
        // only this function, so the calling test runs on.
        ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
    }
    // Everything until the server closes or `timeout` passes without data.
    std::string read_all(std::chrono::milliseconds timeout = 2000ms) {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // The time-out restarts after each piece received, so it limits the silence between
            // pieces and not the total time.
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Reads until `needle` has arrived (or the server closes).
    std::string read_until(std::string_view needle) {
        std::string out;
        char buf[4096];
        // Searches all the text gathered so far, so a needle split across two recv calls is still
        // found. The result may run past the needle, or lack it after a close or two seconds of
        // silence, so callers check the content.
        while (out.find(needle) == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int fd_;
    bool connected_ = false;
};

TEST(TestHttpServer, RecordsPipelinedRequestsByteForByteOnOneConnection) {
    TestHttpServer server;
    server.enqueue(Reply::ok("one"));
    server.enqueue(Reply::ok("two"));
    const std::string first =
        "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Case: MiXed\r\nContent-Length: 5\r\n\r\nhello";
    const std::string second =
        "PUT /b HTTP/1.1\r\nhost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n";
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    // Both requests leave in one send, so the server has to find the boundary from Content-Length:
    // five bytes of body, then the PUT line.
    client.send(first + second);
    const std::string replies = client.read_until("two");
    EXPECT_NE(
        replies.find("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\none"),
        std::string::npos);
    EXPECT_NE(replies.find("\r\n\r\ntwo"), std::string::npos);

    ASSERT_TRUE(server.wait_for_requests(2, 1000ms));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw, first);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/a?x=1");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    ASSERT_EQ(requests[0].headers.size(), 3u);
    EXPECT_EQ(requests[0].headers[1], (std::pair<std::string, std::string>("X-Case", "MiXed")));
    EXPECT_EQ(requests[0].body, "hello");
    EXPECT_EQ(requests[1].raw, second);
    EXPECT_TRUE(requests[1].chunked);
    // Chunks of 3 and 2 bytes join to "abcde"; the chunk extension and the trailer stay in raw but
    // not in the body.
    EXPECT_EQ(requests[1].body, "abcde");
    EXPECT_EQ(requests[1].header("HOST"), "h");
    EXPECT_EQ(requests[0].connection, 1u);
    EXPECT_EQ(requests[1].connection, 1u);
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(TestHttpServer, FramesRepliesAsScripted) {
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;  // the whole reply on the wire
    };
    Reply chunked = Reply::with_status(500, "Oops", "abcdefg");
    // Seven body bytes in chunks of 3 go out as 3, 3 and 1, followed by the zero-length chunk that
    // ends the body.
    chunked.chunk_size = 3;
    chunked.keep_alive = false;
    Reply cut = Reply::ok("0123456789", "text/plain");
    // The head still announces 10 bytes while 4 arrive, which is how a client meets a truncated
    // body.
    cut.close_after_body_bytes = 4;
    Reply closed = Reply::ok("x");
    closed.close_before_reply = true;
    const Case cases[] = {
        {"chunked, then close", chunked,
         "HTTP/1.1 500 Oops\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\nConnection: "
         "close\r\n\r\n"
         "3\r\nabc\r\n3\r\ndef\r\n1\r\ng\r\n0\r\n\r\n"},
        {"cut after 4 body bytes", cut,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n0123"},
        {"closed before the reply", closed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        server.enqueue(c.reply);
        Client client(server.port());
        client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(client.read_all(), c.expected);  // ends because the server closed
    }
}

TEST(TestHttpServer, AnswersFromTheHandlerAndWithoutScriptWith500) {
    TestHttpServer server;
    Client client(server.port());
    client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    // Reading the first reply before installing the handler makes sure that /x is answered from
    // the empty queue.
    EXPECT_NE(client.read_until("scripted").find("HTTP/1.1 500 "), std::string::npos);
    server.set_handler([](const RecordedRequest& r) { return Reply::ok("seen " + r.target); });
    client.send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(client.read_until("seen /y").find("seen /y"), std::string::npos);
    Client bad(server.port());
    bad.send("garbage\r\n\r\n");
    EXPECT_EQ(bad.read_all().substr(0, 24), "HTTP/1.1 400 Bad Request");
}

TEST(TestHttpServer, StopsPromptlyWithClientsHeldOrDelayed) {
    auto server = std::make_unique<TestHttpServer>([](const RecordedRequest& r) {
        Reply reply = Reply::ok("late");
        if (r.target == "/hold")
            reply.never_reply = true;
        else
            reply.delay = 60s;
        return reply;
    });
    Client held(server->port());
    Client delayed(server->port());
    Client idle(server->port());
    held.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    delayed.send("GET /delay HTTP/1.1\r\nHost: h\r\n\r\n");
    // Both requests must have arrived before the shutdown, so that it meets one reply held back
    // and one waiting out its 60 seconds.
    ASSERT_TRUE(server->wait_for_requests(2, 1000ms));
    const auto start = std::chrono::steady_clock::now();
    // Destroying the server is the timed step; finishing within one second shows that the delay
    // was interrupted.
    server.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Every client sees the connection closed without a reply.
    EXPECT_EQ(held.read_all(500ms), "");
    EXPECT_EQ(delayed.read_all(500ms), "");
    EXPECT_EQ(idle.read_all(500ms), "");
}

}  // namespace
