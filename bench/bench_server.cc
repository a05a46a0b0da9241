// bench_server: the server side of the end-to-end benchmarks, in a process of
// its own so that what it holds and does counts in no measured process.
//
//   bench_server [SIZE...]     (default sizes: 10000 100000)
//
// Listens on 127.0.0.1 at an ephemeral port, prints the port on a line of its
// own once the data of every size is ready, and serves until its standard
// input closes (or it is terminated). The base URL of a size is
// http://127.0.0.1:<port>/n<SIZE>/, and under it:
//   POST .../api/xml/login/<merchant>       <REPLY><COUNT>1</COUNT></REPLY>
//   POST .../api/xml/download/<merchant>?.. the orders reply of SIZE records
//   POST .../api/xml/upload/<merchant>      COUNT 1 when the body is byte for byte
//                                           the stock document of SIZE rows, else 0
// HTTP/1.1 with Content-Length bodies and keep-alive; a thread per connection.
// It records nothing, so its memory stays flat however many requests come.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "bench_data.h"

namespace {

struct Data {
    std::string orders;
    std::string stock_document;
};
std::map<int, Data> g_data;  // by size; filled before the first connection, then read only

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool reply(int fd, std::string_view body, bool close_after) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    return send_all(fd, head.data(), head.size()) && send_all(fd, body.data(), body.size());
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The value of a header in the head (case-insensitive name), or empty.
std::string header(std::string_view head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end - start);
        if (line.size() > name.size() && line[name.size()] == ':') {
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i)
                same = lower(line[i]) == lower(name[i]);
            if (same) {
                std::string_view v = line.substr(name.size() + 1);
                while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
                return std::string(v);
            }
        }
        pos = end;
    }
    return {};
}

std::string_view answer(std::string_view target, std::string_view body) {
    static const std::string kOne = "<REPLY><COUNT>1</COUNT></REPLY>";
    static const std::string kZero = "<REPLY><COUNT>0</COUNT></REPLY>";
    static const std::string kUnknown = "<REPLY><ERROR>unknown path</ERROR></REPLY>";
    // "/n<size>/api/xml/<what>/..."
    if (target.size() < 3 || target.substr(0, 2) != "/n") return kUnknown;
    const int size = std::atoi(std::string(target.substr(2)).c_str());
    const auto it = g_data.find(size);
    if (target.find("/api/xml/login/") != std::string_view::npos) return kOne;
    if (it == g_data.end()) return kUnknown;
    if (target.find("/api/xml/download/") != std::string_view::npos) return it->second.orders;
    if (target.find("/api/xml/upload/") != std::string_view::npos)
        return body == it->second.stock_document ? kOne : kZero;
    return kUnknown;
}

void serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buffer;
    std::size_t have = 0;  // bytes of buffer in use
    auto fill = [&]() {
        if (buffer.size() - have < (1u << 16))
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, have + (1u << 20)));
        const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
        return true;
    };
    for (;;) {
        std::size_t head_end;
        while ((head_end = std::string_view(buffer.data(), have).find("\r\n\r\n")) ==
               std::string_view::npos)
            if (!fill()) return ::close(fd), void();
        const std::string head(buffer.data(), head_end + 2);
        const std::size_t length =
            std::strtoull(header(head, "Content-Length").c_str(), nullptr, 10);
        const std::size_t total = head_end + 4 + length;
        if (buffer.size() < total) buffer.resize(total);
        while (have < total)
            if (!fill()) return ::close(fd), void();
        const std::size_t sp1 = head.find(' ');
        const std::size_t sp2 = head.find(' ', sp1 + 1);
        const std::string_view target(head.data() + sp1 + 1, sp2 - sp1 - 1);
        const bool close_after = lower(header(head, "Connection").c_str()[0]) == 'c';
        const bool ok =
            reply(fd, answer(target, std::string_view(buffer.data() + head_end + 4, length)),
                  close_after);
        std::memmove(buffer.data(), buffer.data() + total, have - total);
        have -= total;
        if (!ok || close_after) break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000};
    for (int n : sizes) {
        Data& d = g_data[n];
        d.orders = bench::orders_reply(n);
        bench::append_stock_document(d.stock_document, bench::stock_rows(n));
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("bench_server: listen");
        return 1;
    }
    std::printf("%u\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) {  // standard input readable: closed (or data, which ends it too)
            char c;
            if (::read(STDIN_FILENO, &c, 1) <= 0) break;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0) std::thread(serve, fd).detach();
        }
    }
    return 0;
}
