// Raw loopback clients for the tests of a sandbox under misuse: connections that go away halfway,
// send a head and no body, drip header lines, or come from another loopback address. Every wait
// here is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "sandbox_support.h"

namespace sandbox_test {

class RawClient {
  public:
    // Connects to 127.0.0.1:port from `source` (any address of 127.0.0.0/8). A `receive_buffer`
    // above 0 keeps the client's kernel from taking in more than about that many bytes ahead of
    // what the client read.
    explicit RawClient(int port, const std::string& source = "127.0.0.1", int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot bind to " + source);
        }
        connect_loopback(fd_, port);
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends everything, or stops at the first error (the server may close while we send).
    bool send(const std::string& data) {
        for (std::size_t sent = 0; sent < data.size();) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until `want` bytes arrived in all, the server closed, or `limit` passed. Returns what
    // this call read.
    std::string receive(std::size_t want, std::chrono::milliseconds limit) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[16384];
        while (out.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
            if (n <= 0) {
                peer_closed_ = true;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // The whole reply: until the server closes (or `limit` passes).
    std::string receive_all(std::chrono::milliseconds limit) {
        return receive(std::string::npos, limit);
    }
    bool peer_closed() const { return peer_closed_; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool peer_closed_ = false;
};

// The head of a POST to `target` with these extra header lines (each ending in CR LF).
inline std::string request_head(int port, const std::string& target, const std::string& extra) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: text/xml;charset=utf-8\r\n" + extra + "\r\n";
}

// A whole POST with a length, as the library sends it, on a connection closed after the reply.
inline std::string request(int port, const std::string& target, const std::string& body,
                           const std::string& cookie = {}) {
    std::string extra =
        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!cookie.empty()) extra += "Cookie: " + cookie + "\r\n";
    return request_head(port, target, extra) + body;
}

// The reply that comes on `client` within `wait`, a failure of the test unless it has this
// status and COUNT.
inline HttpReply expect_reply(RawClient& client, int status, const std::string& count,
                              std::chrono::seconds wait = std::chrono::seconds(30)) {
    HttpReply r = parse_reply(client.receive_all(wait));
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(element_text(r.body, "COUNT"), count) << r.body;
    return r;
}

}  // namespace sandbox_test
