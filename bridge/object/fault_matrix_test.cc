// The fault matrix: Login, an upload (SyncCustomers) and a download
// (getOrders) against each thing a network or a server can do wrong, through
// the real binary interface (libbridge.so loaded with dlopen). Each row states
// the outcome of the three calls: the documented result, or the HRESULT
// of a clear error whose description names the host and never the password.
// No row may crash or hang past its time-out; the AddressSanitizer and
// valgrind runs of this suite show that none leaks.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "abi_test_support.h"
#include "automation/error.h"
#include "automation/oleauto.h"
#include "automation/raii.h"
#include "automation/text.h"
#include "orlivex/bridge.h"
#include "test_http_server.h"

extern char** environ;

namespace {

using automation::Bstr;
using automation::ComPtr;
using automation::Variant;
using http::testing::RecordedRequest;
using http::testing::Reply;
using http::testing::TestHttpServer;
using orlivex::_Recordset;
namespace errors = automation::errors;
using abi_test::create_bridge;
using abi_test::field_text;
using abi_test::get_class_object;
using abi_test::kSanitized;
using abi_test::last_error_description;
using abi_test::Op;
using abi_test::op_name;
using abi_test::op_of;
using abi_test::u16;
using abi_test::u8;

constexpr char16_t kPassword[] = u"s3cret-pw";

// A host recordset of 13 text columns and one row, open on that row.
ComPtr<_Recordset> customers() {
    return abi_test::customers(1, [](int, int c) { return u16("v" + std::to_string(c)); });
}

// What one call gave: its HRESULT and, on success, its result.
struct Outcome {
    HRESULT hr = E_FAIL;
    int value = 0;         // Login: the Boolean; upload: the count; download: records, -1 for none
    std::string first_id;  // download: ID of the first record
    std::string first_name;
    std::string description;  // on failure
};

Outcome run(_Bridge* bridge, Op op, const std::string& base) {
    Outcome out;
    if (op == Op::login) {
        VARIANT_BOOL result = 7;
        out.hr = abi_test::login(bridge, u"clerk", kPassword, u"M1", base, u"ACME", &result);
        out.value = result;
    } else {
        abi_test::set_logged_in(bridge, base);
        if (op == Op::upload) {
            ComPtr<_Recordset> rs = customers();
            SHORT count = 1234;
            out.hr = bridge->SyncCustomers(rs.get(), &count);
            out.value = count;
        } else {
            ComPtr<_Recordset> rs;
            out.hr = bridge->getOrders(rs.put());
            out.value = -1;
            if (out.hr == S_OK && rs) {
                LONG n = -1;
                rs->get_RecordCount(&n);
                out.value = n;
                out.first_id = field_text(rs.get(), u"ID");
                out.first_name = field_text(rs.get(), u"NAME");
            }
        }
    }
    if (FAILED(out.hr)) out.description = last_error_description();
    return out;
}

// The well-formed replies of a healthy server, as UTF-8.
std::string good_body(Op op, const std::string& name = "Widget") {
    switch (op) {
        case Op::login:
            return "<REPLY><MSG>" + name + "</MSG><COUNT>1</COUNT></REPLY>";
        case Op::upload:
            return "<REPLY><MSG>" + name + "</MSG><COUNT>7</COUNT></REPLY>";
        case Op::download:
            return "<ORDERS><ORDER><ID>41</ID><NAME>" + name + "</NAME></ORDER></ORDERS>";
    }
    return {};
}

// What a row expects of one call.
struct Expect {
    HRESULT hr;
    int value = 0;
    std::string first_name = {};  // download: checked when not empty
};

constexpr int kNone = -1;  // download: no recordset

class FaultMatrix : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(get_class_object(), nullptr) << dlerror();
        dir_ =
            std::filesystem::temp_directory_path() / ("orlivex-faults-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        setenv("ORLIVEX_DRIVE_C", (dir_ / "drive_c").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ORLIVEX_DRIVE_C");
        std::filesystem::remove_all(dir_);
    }

    // Runs the three calls against `base` and compares them with the row.
    void check_row(const std::string& base, const Expect (&expect)[3]) {
        const Op ops[] = {Op::login, Op::upload, Op::download};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(op_name(ops[i]));
            ComPtr<_Bridge> bridge = create_bridge();
            ASSERT_TRUE(bridge);
            const Outcome got = run(bridge.get(), ops[i], base);
            EXPECT_EQ(got.hr, expect[i].hr) << std::hex << got.hr << " " << got.description;
            if (SUCCEEDED(expect[i].hr) && got.hr == expect[i].hr) {
                EXPECT_EQ(got.value, expect[i].value);
                if (!expect[i].first_name.empty()) {
                    EXPECT_EQ(got.first_name, expect[i].first_name);
                }
            }
            if (FAILED(got.hr)) {
                // A clear error: it names the server and keeps the password out.
                EXPECT_NE(got.description.find("127.0.0.1"), std::string::npos) << got.description;
                EXPECT_EQ(got.description.find(u8(kPassword)), std::string::npos)
                    << got.description;
            }
            std::cout << "  " << op_name(ops[i]) << ": hr 0x" << std::hex << got.hr << std::dec
                      << " value " << got.value
                      << (got.description.empty() ? "" : " (" + got.description + ")") << "\n";
        }
    }

    std::filesystem::path dir_;
};

// Each row: how the scripted server answers each call, and the three outcomes.
struct Row {
    const char* name;
    std::function<Reply(Op)> reply;
    Expect login, upload, download;
};

// A server that reads each call's request on a connection kept alive from the
// call before and closes it without a byte of reply: the call is not sent a
// second time behind the host's back (a server that hands orders out when it
// reads the request would have handed them to a connection that is gone; an
// upload would be stored twice). It fails with its own error, which says the
// request may have reached the server; the server has seen it once.
TEST_F(FaultMatrix, KeptConnectionClosedBeforeTheReplyIsNeverSentAgain) {
    const Op ops[] = {Op::login, Op::upload, Op::download};
    for (Op op : ops) {
        SCOPED_TRACE(op_name(op));
        std::atomic<int> seen{0};
        TestHttpServer server([&](const RecordedRequest& r) {
            Reply reply = Reply::ok(good_body(op_of(r)));
            reply.close_before_reply = ++seen == 2;
            return reply;
        });
        ComPtr<_Bridge> bridge = create_bridge();
        ASSERT_TRUE(bridge);
        ASSERT_EQ(run(bridge.get(), op, server.url("/")).hr, S_OK);  // keeps its connection
        const Outcome got = run(bridge.get(), op, server.url("/"));
        EXPECT_EQ(got.hr, errors::kHttpClosedBeforeReply)
            << std::hex << got.hr << " " << got.description;
        EXPECT_NE(got.description.find("the connection closed before the reply; the request may "
                                       "have reached the server"),
                  std::string::npos)
            << got.description;
        EXPECT_NE(got.description.find("127.0.0.1"), std::string::npos) << got.description;
        EXPECT_EQ(server.request_count(), 2u);
        if (op == Op::download) {
            EXPECT_EQ(got.value, kNone);
        }
    }
}

TEST_F(FaultMatrix, ScriptedServerRows) {
    auto with_body = [](const std::function<std::string(Op)>& body,
                        const std::string& content_type = "text/xml") {
        return [body, content_type](Op op) { return Reply::ok(body(op), content_type); };
    };
    const std::string kHtml500 =
        "<!DOCTYPE html><html><head><title>500 Internal Server Error</title></head><body>"
        "<h1>Internal Server Error</h1><p>The server could not complete your request.<br>"
        "Please try again later.</p><hr><address>Apache Server at shop.example Port "
        "80</address></body></html>";
    const Row rows[] = {
        {"chunked replies in 7-byte chunks",
         [](Op op) {
             Reply r = Reply::ok(good_body(op));
             r.chunk_size = 7;
             return r;
         },
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, 1, "Widget"}},
        {"reply without Content-Length, ended by closing",
         [](Op op) {
             Reply r = Reply::ok(good_body(op));
             r.content_length = false;
             r.keep_alive = false;
             return r;
         },
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, 1, "Widget"}},
        {"reply cut in the middle of its body",
         [](Op op) {
             Reply r = Reply::ok(good_body(op));
             r.close_after_body_bytes = r.body.size() / 2;
             return r;
         },
         {errors::kHttpConnectionAborted},
         {errors::kHttpConnectionAborted},
         {errors::kHttpConnectionAborted}},
        {"chunked reply cut in the middle of a chunk",
         [](Op op) {
             Reply r = Reply::ok(good_body(op));
             r.chunk_size = 10;
             r.close_after_body_bytes = 20;
             return r;
         },
         {errors::kHttpConnectionAborted},
         {errors::kHttpConnectionAborted},
         {errors::kHttpConnectionAborted}},
        {"connection closed before any reply",
         [](Op) {
             Reply r;
             r.close_before_reply = true;
             return r;
         },
         {errors::kHttpConnectionAborted},
         {errors::kHttpConnectionAborted},
         {errors::kHttpConnectionAborted}},
        // Invalid UTF-8 reads as U+FFFD, as the reply text of the HTTP object
        // has it, and the reply is used like any other.
        {"invalid UTF-8 in a reply",
         with_body([](Op op) { return good_body(op, "Bad\xFF\xFEname\xC3"); }),
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, 1, "Bad\xEF\xBF\xBD\xEF\xBF\xBDname\xEF\xBF\xBD"}},
        {"reply in ISO-8859-1, declared by Content-Type",
         with_body([](Op op) { return good_body(op, "Caf\xE9"); }, "text/xml; charset=ISO-8859-1"),
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, 1, "Caf\xC3\xA9"}},
        {"reply in windows-1252, declared by Content-Type and by its declaration",
         with_body(
             [](Op op) {
                 return "<?xml version=\"1.0\" encoding=\"windows-1252\"?>" +
                        good_body(op, "\x80 5");
             },
             "text/xml; charset=windows-1252"),
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, 1, "\xE2\x82\xAC 5"}},
        {"reply in UTF-16 with its byte-order mark",
         with_body(
             [](Op op) {
                 const std::u16string text =
                     u"\uFEFF" + automation::from_utf8(good_body(op, "\xC3\xA9t\xC3\xA9"));
                 return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
             },
             "text/xml; charset=utf-16"),
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, 1, "\xC3\xA9t\xC3\xA9"}},
        // A server that writes its XML as UTF-16 text and sends it as UTF-8:
        // the declaration is wrong, the reply text is right.
        {"UTF-8 reply whose declaration says utf-16",
         with_body([](Op op) {
             return "<?xml version=\"1.0\" encoding=\"utf-16\"?>" + good_body(op, "\xC3\xA9");
         }),
         {S_OK, VARIANT_TRUE},
         {S_OK, 7},
         {S_OK, 1, "\xC3\xA9"}},
        {"HTTP 500 with an HTML page",
         [&](Op) {
             Reply r = Reply::with_status(500, "Internal Server Error", kHtml500);
             r.headers = {{"Content-Type", "text/html; charset=iso-8859-1"}};
             return r;
         },
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, kNone}},
        {"HTTP 503 with an empty body",
         [](Op) { return Reply::with_status(503, "Service Unavailable", ""); },
         {S_OK, VARIANT_FALSE},
         {S_OK, 0},
         {S_OK, kNone}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::cout << row.name << "\n";
        TestHttpServer server([&](const RecordedRequest& r) { return row.reply(op_of(r)); });
        check_row(server.url("/"), {row.login, row.upload, row.download});
    }
}

TEST_F(FaultMatrix, ConnectionRefused) {
    std::string base;
    {
        TestHttpServer closed;
        base = closed.url("/");
    }  // nothing listens on that port any more
    check_row(
        base,
        {{errors::kHttpCannotConnect}, {errors::kHttpCannotConnect}, {errors::kHttpCannotConnect}});
}

TEST_F(FaultMatrix, RedirectLoop) {
    TestHttpServer server;
    server.set_handler([&](const RecordedRequest& r) { return Reply::redirect(r.target, 302); });
    check_row(server.url("/"), {{errors::kHttpRedirectFailed},
                                {errors::kHttpRedirectFailed},
                                {errors::kHttpRedirectFailed}});
    EXPECT_LE(server.request_count(), 3u * 11u);  // a bounded number of hops per call
}

// A server that accepts and never answers: the runtime's idle time-out,
// shortened by its setting, ends each call with the time-out error.
TEST_F(FaultMatrix, ServerThatNeverAnswers) {
    setenv("ORLIVEX_HTTP_IDLE_TIMEOUT_MS", "300", 1);
    TestHttpServer server([](const RecordedRequest&) {
        Reply r;
        r.never_reply = true;
        return r;
    });
    const auto start = std::chrono::steady_clock::now();
    check_row(server.url("/"),
              {{errors::kHttpTimeout}, {errors::kHttpTimeout}, {errors::kHttpTimeout}});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    unsetenv("ORLIVEX_HTTP_IDLE_TIMEOUT_MS");
    // Far below the default of five minutes: the setting is what ended the calls.
    EXPECT_LT(elapsed, std::chrono::seconds(60));
    EXPECT_EQ(server.request_count(), 3u);
}

// A server that answers at a trickle, one byte every 25 ms: the bound on slow
// replies (settings shortened to a 1000 ms window at 1024 bytes/s) ends each
// call with the time-out error, whether the body or the head trickles.
TEST_F(FaultMatrix, TricklingReply) {
    setenv("ORLIVEX_HTTP_LOW_SPEED_WINDOW_MS", "1000", 1);
    setenv("ORLIVEX_HTTP_LOW_SPEED_BYTES_PER_S", "1024", 1);
    for (const bool head : {false, true}) {
        SCOPED_TRACE(head ? "trickling head" : "trickling body");
        TestHttpServer server([head](const RecordedRequest& r) {
            Reply reply = Reply::ok(good_body(op_of(r), std::string(200, 'w')));
            reply.trickle_bytes = 1;
            reply.trickle_interval = std::chrono::milliseconds(25);
            reply.trickle_head = head;
            return reply;
        });
        check_row(server.url("/"),
                  {{errors::kHttpTimeout}, {errors::kHttpTimeout}, {errors::kHttpTimeout}});
    }
    unsetenv("ORLIVEX_HTTP_LOW_SPEED_WINDOW_MS");
    unsetenv("ORLIVEX_HTTP_LOW_SPEED_BYTES_PER_S");
}

// ---- A 200 MB reply ------------------------------------------------------

// A loopback server that streams each reply from a generator in 64 KiB
// pieces, so the reply is never held in memory on the server's side. One
// request per connection.
class StreamingServer {
  public:
    using Generator = std::function<void(Op, const std::function<void(std::string_view)>&)>;
    StreamingServer(std::function<std::size_t(Op)> length, Generator generate)
        : length_(std::move(length)), generate_(std::move(generate)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::system_error(errno, std::generic_category(), "streaming server on loopback");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StreamingServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }
    static bool send_all(int c, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void answer(int c) {
        // The request: its head, then as many body bytes as Content-Length says.
        std::string in;
        char buffer[16384];
        std::size_t head_end = std::string::npos;
        std::size_t want = 0;
        for (;;) {
            if (head_end == std::string::npos &&
                (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                const auto at = in.find("Content-Length: ");
                want = head_end + 4 + (at < head_end ? std::stoul(in.substr(at + 16)) : 0);
            }
            if (head_end != std::string::npos && in.size() >= want) break;
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            in.append(buffer, static_cast<std::size_t>(n));
        }
        const Op op = in.find("/api/xml/login/") != std::string::npos    ? Op::login
                      : in.find("/api/xml/upload/") != std::string::npos ? Op::upload
                                                                         : Op::download;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                 std::to_string(length_(op)) + "\r\nConnection: close\r\n\r\n";
        if (!send_all(c, head)) return;
        std::string piece;
        bool ok = true;
        generate_(op, [&](std::string_view s) {
            piece += s;
            if (piece.size() >= 65536) {
                ok = ok && send_all(c, piece);
                piece.clear();
            }
        });
        if (ok) send_all(c, piece);
    }

    std::function<std::size_t(Op)> length_;
    Generator generate_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 200 MiB (20 MiB under sanitizers): 1024 orders, each with a note of about
// 200 KiB; Login's and the upload's replies carry their COUNT first. Expected:
// the documented results, the whole reply converted.
TEST_F(FaultMatrix, TwoHundredMegabyteReply) {
    const std::size_t total = (kSanitized ? 20u : 200u) << 20;
    constexpr int kRecords = 1024;
    auto record_head = [](int i) { return "<ORDER><ID>" + std::to_string(i) + "</ID><NOTE>"; };
    const std::string record_tail = "</NOTE></ORDER>";
    auto prefix = [](Op op) {
        return op == Op::login    ? std::string("<R><COUNT>1</COUNT>")
               : op == Op::upload ? std::string("<R><COUNT>7</COUNT>")
                                  : std::string("<R>");
    };
    const std::string suffix = "</R>";
    // The note of each record is sized so that the whole body is `total` bytes.
    std::size_t markup = suffix.size();
    for (int k = 0; k < kRecords; ++k) markup += record_head(k).size() + record_tail.size();
    auto note_size = [&](Op op, int i) {
        const std::size_t notes = total - markup - prefix(op).size();
        return notes / kRecords + (static_cast<std::size_t>(i) < notes % kRecords ? 1 : 0);
    };
    StreamingServer server([&](Op) { return total; },
                           [&](Op op, const std::function<void(std::string_view)>& put) {
                               put(prefix(op));
                               const std::string letters(4096, 'n');
                               for (int i = 0; i < kRecords; ++i) {
                                   put(record_head(i));
                                   for (std::size_t left = note_size(op, i); left > 0;) {
                                       const std::size_t n = std::min(left, letters.size());
                                       put(std::string_view(letters).substr(0, n));
                                       left -= n;
                                   }
                                   put(record_tail);
                               }
                               put(suffix);
                           });
    for (Op op : {Op::login, Op::upload, Op::download}) {
        SCOPED_TRACE(op_name(op));
        ComPtr<_Bridge> bridge = create_bridge();
        ASSERT_TRUE(bridge);
        if (op != Op::download) {
            const Outcome got = run(bridge.get(), op, server.url());
            ASSERT_EQ(got.hr, S_OK) << got.description;
            EXPECT_EQ(got.value, op == Op::login ? VARIANT_TRUE : 7);
            continue;
        }
        Bstr url(automation::from_utf8(server.url())), merch(u"M1");
        bridge->put_serverurl(url.get());
        bridge->put_strmerchant(merch.get());
        bridge->put_loggedin(VARIANT_TRUE);
        ComPtr<_Recordset> rs;
        ASSERT_EQ(bridge->getOrders(rs.put()), S_OK) << last_error_description();
        ASSERT_TRUE(rs);
        LONG n = 0;
        rs->get_RecordCount(&n);
        EXPECT_EQ(n, kRecords);
        ASSERT_EQ(rs->MoveLast(), S_OK);
        EXPECT_EQ(field_text(rs.get(), u"ID"), std::to_string(kRecords - 1));
        EXPECT_EQ(field_text(rs.get(), u"NOTE").size(), note_size(op, kRecords - 1));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "reply of " << (total >> 20) << " MiB: peak resident memory of the process "
              << usage.ru_maxrss / 1024 << " MiB\n";
}

// ---- A self-signed TLS certificate -------------------------------------

// Runs a program with its output discarded; returns its pid (0 on failure).
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

int run_to_end(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    if (pid == 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    const int e = errno;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::system_error(e, std::generic_category(), "a free port on loopback");
    return ntohs(addr.sin_port);
}

// A throwaway self-signed certificate for 127.0.0.1 and its key, made with
// openssl's command line; openssl's exit status.
int make_self_signed_certificate(const std::string& cert, const std::string& key) {
    return run_to_end({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1"});
}

bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A TLS server with a throwaway self-signed certificate made at test time
// (openssl's command line): the library verifies certificates, so every call
// ends with the TLS error. As a control, trusting that very certificate
// (SSL_CERT_FILE) gets the calls past the handshake.
TEST_F(FaultMatrix, SelfSignedCertificateIsRejected) {
    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    if (run_to_end({"openssl", "version"}) != 0)
        GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_EQ(make_self_signed_certificate(cert, key), 0);
    const std::uint16_t port = free_port();
    const pid_t tls = spawn({"openssl", "s_server", "-quiet", "-www", "-accept",
                             "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key});
    ASSERT_NE(tls, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reap{tls};
    bool up = false;
    for (int i = 0; i < 100 && !(up = accepts_connections(port)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(up) << "openssl s_server did not start";

    const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
    check_row(base, {{errors::kHttpTls}, {errors::kHttpTls}, {errors::kHttpTls}});

    // s_server's status page does not answer a POST, so the control ends with
    // the (shortened) idle time-out: after the handshake, not in it.
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    setenv("ORLIVEX_HTTP_IDLE_TIMEOUT_MS", "500", 1);
    ComPtr<_Bridge> bridge = create_bridge();
    const Outcome trusted = run(bridge.get(), Op::login, base);
    unsetenv("SSL_CERT_FILE");
    unsetenv("ORLIVEX_HTTP_IDLE_TIMEOUT_MS");
    EXPECT_NE(trusted.hr, errors::kHttpTls) << trusted.description;
}

// Redirects that would carry the password or an upload where it must not go.
// Every call posts a body, so a 307 or 308 would send it again: to another
// server (another port) it ends with the redirect error; from https to http
// with its own error, whatever the status. The other server receives nothing.
TEST_F(FaultMatrix, RedirectsKeepTheBodyWithItsServer) {
    TestHttpServer elsewhere(
        [](const RecordedRequest& r) { return Reply::ok(good_body(op_of(r))); });
    const std::string to = elsewhere.url("/api/xml/other");
    for (const int status : {307, 308}) {
        SCOPED_TRACE(status);
        TestHttpServer server([&](const RecordedRequest&) { return Reply::redirect(to, status); });
        check_row(server.url("/"), {{errors::kHttpRedirectFailed},
                                    {errors::kHttpRedirectFailed},
                                    {errors::kHttpRedirectFailed}});
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);

    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    if (run_to_end({"openssl", "version"}) != 0)
        GTEST_SKIP() << "the openssl command is not installed";
    ASSERT_EQ(make_self_signed_certificate(cert, key), 0);
    setenv("SSL_CERT_FILE", cert.c_str(), 1);
    // Taken out again however the test ends, so that no later test trusts this certificate.
    struct UnsetBundle {
        ~UnsetBundle() { unsetenv("SSL_CERT_FILE"); }
    } unset_bundle;
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    std::atomic<int> status{307};
    std::atomic<int> reached_tls{0};
    tls.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++reached_tls;
        res.status = status;
        res.set_header("Location", to);
    });
    const int port = tls.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { tls.listen_after_bind(); });
    // Stopped and joined however the test ends: a joinable thread left to its
    // destructor would end the whole binary.
    struct StopServing {
        httplib::SSLServer& server;
        std::thread& thread;
        ~StopServing() {
            server.stop();
            if (thread.joinable()) thread.join();
        }
    } stop_serving{tls, serving};
    for (int i = 0; i < 500 && !tls.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const int s : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE("https to http, " + std::to_string(s));
        status = s;
        check_row("https://127.0.0.1:" + std::to_string(port) + "/",
                  {{errors::kHttpSecureToNonSecure},
                   {errors::kHttpSecureToNonSecure},
                   {errors::kHttpSecureToNonSecure}});
    }
    tls.stop();
    serving.join();
    EXPECT_EQ(reached_tls.load(), 15);
    EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
