// Where a redirect may take a request and its body. Six real listeners on
// loopback (http and https, on 127.0.0.1 at two ports and on 127.0.0.2) each
// record what reached them; the first one a request goes to answers with the
// redirect its query asks for. Each row posts a body holding a password and
// checks the outcome and what every listener received: the password reaches
// no listener but the original one, except the same host's https listener
// after a move up from http.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/error.h"
#include "automation/text.h"
#include "http/request.h"
#include "scoped_env.h"

namespace {

using automation::Error;
using ::testing::HasSubstr;
using ::testing::Not;
namespace errors = automation::errors;
namespace fs = std::filesystem;

// Has no character that XML or a URL would escape, so a plain search finds it wherever it was
// sent.
constexpr char kPassword[] = "s3cret-pw";

// One request as a listener got it. `head` holds all header lines joined, so that the password can
// be searched for there as well as in the body; query_status is the query's "s", empty when there
// is none.
struct Seen {
    std::string method, path, query_status, body, head;
};

// One listener: cpp-httplib's server, plain or TLS, on a loopback address.
class Listener {
  public:
    // Binds, starts the serving thread and waits until the server runs. Nothing is thrown if that
    // fails, so the caller has to ask up() before using the listener.
    Listener(bool tls, const std::string& address, const fs::path& cert, const fs::path& key)
        : tls_(tls), address_(address) {
        if (tls)
            server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        else
            server_ = std::make_unique<httplib::Server>();
        server_->set_keep_alive_max_count(1);  // every reply closes: nothing lingers in a pool
        auto handle = [this](const httplib::Request& req, httplib::Response& res) {
            Seen seen{req.method, req.path, req.get_param_value("s"), req.body, {}};
            for (const auto& [name, value] : req.headers)
                seen.head.append(name).append(": ").append(value).append("\n");
            {
                // Handlers run on the server's own threads while the test reads the list, so the
                // list is locked. The request is recorded before the reply is made, so it is there
                // once the client has its answer.
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
            }
            if (req.path == "/start") {
                // The query of /start tells the server what to answer: "s" is the status and "to"
                // the target, which arrives decoded. A path other than /start gets a 200 that
                // repeats the path.
                res.status = std::stoi(req.get_param_value("s"));
                res.set_header("Location", req.get_param_value("to"));
            } else {
                res.set_content("<R>" + req.path + "</R>", "text/xml");
            }
        };
        // Both methods share the handler, because a redirect may turn the POST into a GET.
        server_->Get(".*", handle);
        server_->Post(".*", handle);
        // The system picks a free port, so the six listeners cannot clash with each other or with
        // other programs. The port is known before the thread starts.
        port_ = server_->bind_to_any_port(address.c_str());
        if (port_ > 0) thread_ = std::thread([this] { server_->listen_after_bind(); });
        // Waits at most 500 times 10 ms, about 5 seconds, and not at all when the bind failed.
        for (int i = 0; i < 500 && port_ > 0 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Listener() {
        // stop makes listen_after_bind return, without which the join would not end. There is no
        // thread to join when the bind failed.
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    bool up() const { return port_ > 0 && server_->is_running(); }
    std::string base() const {
        return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" +
               std::to_string(port_);
    }
    // Address and port without the scheme, the form in which an error text names a server.
    std::string where() const { return address_ + ":" + std::to_string(port_); }
    // Returns a copy, so the caller can go through it without the lock while the server goes on.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

  private:
    bool tls_;
    std::string address_;
    int port_ = -1;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Plain enums, since their values 0, 1 and 0 to 2 are the indexes into listeners_[2][3].
enum Scheme { kHttp, kHttps };
enum Where { kSameHost, kOtherPort, kOtherHost };
enum class Result {
    follows_with_body,     // the target received the same method with the body
    follows_as_get,        // the target received a GET without a body
    secure_to_non_secure,  // 0x80072F08, the target received nothing
    refused_other_host,    // 0x80072F7C, the target received nothing
};

// A row stands for one exchange per status in its list. `where` places the target as seen from the
// origin, which is the kSameHost listener of scheme `from`.
struct Row {
    std::vector<int> statuses;
    const char* method;
    Scheme from, to;
    Where where;
    Result result;
};

const char* scheme_name(Scheme s) { return s == kHttp ? "http" : "https"; }
const char* where_name(Where w) {
    return w == kSameHost ? "same host" : w == kOtherPort ? "same host, other port" : "other host";
}

// Makes a whole URL fit into one query parameter: its "?", "=" and "&" would otherwise be read as
// part of the outer query. ":" is 0x3A, so it gives "%", hex[3] and hex[10], that is "%3A".
std::string url_encode(const std::string& s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned, because a negative char must not be passed to isalnum and would give a
    // wrong index after the shift.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class Redirects : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes first, so that a proxy named in the environment does not come between the client
        // and the loopback listeners.
        http::testing::clear_proxy_environment();
        // The certificate is made with this command, so without it the tests are skipped and do
        // not fail. TearDown runs after a skip as well.
        if (std::system("openssl version >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "the openssl command is not installed";
        // The process number keeps apart test runs that go on at the same time.
        dir_ = fs::temp_directory_path() / ("orlivex-redirects-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        cert_ = dir_ / "cert.pem";
        key_ = dir_ / "key.pem";
        const std::string make_cert =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
            key_.string() + "' -out '" + cert_.string() +
            "' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,IP:127.0.0.2 "
            ">/dev/null 2>&1";
        ASSERT_EQ(std::system(make_cert.c_str()), 0);
        // Restored in TearDown, so the tests after these keep their own settings.
        cert_file_.emplace("SSL_CERT_FILE", cert_.c_str());
        idle_timeout_.emplace("ORLIVEX_HTTP_IDLE_TIMEOUT_MS", "5000");
        for (Scheme s : {kHttp, kHttps}) {
            for (Where w : {kSameHost, kOtherPort, kOtherHost}) {
                auto& l = listeners_[s][w];
                // The same host and the other port share an address and differ in port alone. The
                // http and https listeners of one address have different ports too, so a move up
                // to https on the same host also changes the port.
                l = std::make_unique<Listener>(
                    s == kHttps, w == kOtherHost ? "127.0.0.2" : "127.0.0.1", cert_, key_);
                ASSERT_TRUE(l->up())
                    << scheme_name(s) << " listener on " << where_name(w) << " did not start";
            }
        }
    }
    // Has to cope with a SetUp that stopped early: resetting an empty pointer or optional does
    // nothing. The listeners go first, so their threads have ended before the settings and the key
    // files go.
    void TearDown() override {
        for (auto& row : listeners_)
            for (auto& l : row) l.reset();
        idle_timeout_.reset();
        cert_file_.reset();
        // With an error code remove_all does not throw, so a folder that cannot be removed does
        // not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Listener& listener(Scheme s, Where w) { return *listeners_[s][w]; }

    fs::path dir_, cert_, key_;
    // Optional, so that a setting can begin in SetUp, once the certificate exists, and end in
    // TearDown.
    std::optional<http::testing::ScopedEnv> cert_file_, idle_timeout_;
    std::unique_ptr<Listener> listeners_[2][3];
};

// For each row and status it posts to the origin's /start, lets the client act on the redirect,
// and then judges by what the listeners recorded as well as by the client's own result. The table
// comes to 59 exchanges: 11 rows of three statuses and 13 rows of two.
TEST_F(Redirects, BodyAndPasswordGoOnlyWhereTheyBelong) {
    using R = Result;
    const Row rows[] = {
        // 301, 302 and 303 drop the body: followed as a GET anywhere but from https to http.
        {{301, 302, 303}, "POST", kHttp, kHttp, kSameHost, R::follows_as_get},
        {{301, 302, 303}, "POST", kHttp, kHttp, kOtherPort, R::follows_as_get},
        {{301, 302, 303}, "POST", kHttp, kHttp, kOtherHost, R::follows_as_get},
        {{301, 302, 303}, "POST", kHttp, kHttps, kSameHost, R::follows_as_get},
        {{301, 302, 303}, "POST", kHttp, kHttps, kOtherHost, R::follows_as_get},
        {{301, 302, 303}, "POST", kHttps, kHttps, kSameHost, R::follows_as_get},
        {{301, 302, 303}, "POST", kHttps, kHttps, kOtherPort, R::follows_as_get},
        {{301, 302, 303}, "POST", kHttps, kHttps, kOtherHost, R::follows_as_get},
        {{301, 302, 303}, "POST", kHttps, kHttp, kSameHost, R::secure_to_non_secure},
        {{301, 302, 303}, "POST", kHttps, kHttp, kOtherPort, R::secure_to_non_secure},
        {{301, 302, 303}, "POST", kHttps, kHttp, kOtherHost, R::secure_to_non_secure},
        // 307 and 308 re-send the body: only to the same host and port, or the
        // same host moving up to https.
        {{307, 308}, "POST", kHttp, kHttp, kSameHost, R::follows_with_body},
        {{307, 308}, "POST", kHttp, kHttp, kOtherPort, R::refused_other_host},
        {{307, 308}, "POST", kHttp, kHttp, kOtherHost, R::refused_other_host},
        {{307, 308}, "POST", kHttp, kHttps, kSameHost, R::follows_with_body},
        {{307, 308}, "POST", kHttp, kHttps, kOtherHost, R::refused_other_host},
        {{307, 308}, "POST", kHttps, kHttps, kSameHost, R::follows_with_body},
        {{307, 308}, "POST", kHttps, kHttps, kOtherPort, R::refused_other_host},
        {{307, 308}, "POST", kHttps, kHttps, kOtherHost, R::refused_other_host},
        {{307, 308}, "POST", kHttps, kHttp, kSameHost, R::secure_to_non_secure},
        {{307, 308}, "POST", kHttps, kHttp, kOtherHost, R::secure_to_non_secure},
        // A request without a body may go anywhere, but never down to http.
        {{307, 308}, "GET", kHttp, kHttp, kOtherHost, R::follows_as_get},
        {{307, 308}, "GET", kHttps, kHttps, kOtherHost, R::follows_as_get},
        {{302, 307}, "GET", kHttps, kHttp, kOtherHost, R::secure_to_non_secure},
    };
    const std::string body = std::string("<LOGIN><PASSWORD>") + kPassword + "</PASSWORD></LOGIN>";
    for (const Row& row : rows) {
        for (int status : row.statuses) {
            const std::string name = std::to_string(status) + " " + row.method + " " +
                                     scheme_name(row.from) + " to " + scheme_name(row.to) + ", " +
                                     where_name(row.where);
            SCOPED_TRACE(name);
            // One row; an ASSERT ends the row, not the table.
            [&] {
                // Every listener is emptied, not just the two in use, because the search for the
                // password below covers all six.
                for (auto& by_scheme : listeners_)
                    for (auto& l : by_scheme) l->forget();
                Listener& origin = listener(row.from, kSameHost);
                Listener& target = listener(row.to, row.where);
                // True when scheme and place are both unchanged; that listener's list then holds
                // the first request and the followed one.
                const bool target_is_origin = &origin == &target;
                // The query is a mark: an error text may name the target's path but must not show
                // "hidden".
                const std::string to = target.base() + "/next?q=hidden";
                const std::string start =
                    origin.base() + "/start?s=" + std::to_string(status) + "&to=" + url_encode(to);

                auto request = http::create_request(u"msxml2.xmlhttp");
                request->open(automation::from_utf8(row.method), automation::from_utf8(start),
                              false);
                request->set_request_header(u"Content-Type", u"text/xml;charset=utf-8");
                std::optional<Error> error;
                try {
                    // The body is passed for GET rows too; there it is expected not to be sent, as
                    // the check on the origin's copy shows.
                    request->send_utf8(body);
                } catch (const Error& e) {
                    error = e;
                }
                const std::vector<Seen> at_origin = origin.seen();
                const std::vector<Seen> at_target = target.seen();
                std::string report = "  " + name + ": ";
                report += error ? error->what() : "status " + std::to_string(request->status());

                // The password: at the original listener, and at the same host's
                // https listener after a move up; nowhere else. Checked first,
                // so that no failure below can skip it.
                const bool upgrade = row.result == R::follows_with_body && row.from == kHttp &&
                                     row.to == kHttps && row.where == kSameHost;
                for (Scheme s : {kHttp, kHttps}) {
                    for (Where w : {kSameHost, kOtherPort, kOtherHost}) {
                        Listener& l = listener(s, w);
                        for (const Seen& seen : l.seen()) {
                            const bool password =
                                (seen.body + seen.head).find(kPassword) != std::string::npos;
                            report += std::string("\n    ") + scheme_name(s) + " on " +
                                      where_name(w) + " received " + seen.method + " " + seen.path +
                                      (password ? " with the password" : "");
                            // Two listeners may have the password: the origin, which was sent it,
                            // and the target of a followed move from http to https on the same
                            // host. The others are checked with EXPECT, so that one row reports
                            // every listener it reached.
                            if (&l == &origin || (upgrade && &l == &target)) continue;
                            EXPECT_FALSE(password) << "the password reached " << scheme_name(s)
                                                   << " on " << where_name(w);
                        }
                    }
                }

                // The original server got the request as sent.
                ASSERT_FALSE(at_origin.empty());
                EXPECT_EQ(at_origin[0].path, "/start");
                EXPECT_EQ(at_origin[0].method, row.method);
                const bool posts = std::string(row.method) == "POST";
                // A GET reaches even the original server without the body it was given.
                EXPECT_EQ(at_origin[0].body, posts ? body : "");

                // What reached the target: the request after the first one when the
                // target is the original server itself.
                const std::size_t skip = target_is_origin ? 1 : 0;
                // For a 302 back to the same listener the list is /start, /next and one entry is
                // skipped, leaving /next. The min keeps the start of the range inside a list that
                // is shorter than expected.
                const std::vector<Seen> next(
                    at_target.begin() +
                        static_cast<std::ptrdiff_t>(std::min(skip, at_target.size())),
                    at_target.end());
                switch (row.result) {
                    case R::follows_with_body:
                    case R::follows_as_get: {
                        // error->what() is evaluated just when the check fails, which is when
                        // there is an error to read.
                        EXPECT_FALSE(error) << error->what();
                        EXPECT_EQ(request->status(), 200);
                        EXPECT_EQ(request->response_body(), "<R>/next</R>");
                        // An ASSERT, because next[0] is read below. Exactly one request also rules
                        // out a second attempt at the target.
                        ASSERT_EQ(next.size(), 1u);
                        EXPECT_EQ(next[0].path, "/next");
                        if (row.result == R::follows_with_body) {
                            EXPECT_EQ(next[0].method, row.method);
                            EXPECT_EQ(next[0].body, body);
                        } else {
                            EXPECT_EQ(next[0].method, "GET");
                            EXPECT_EQ(next[0].body, "");
                        }
                        break;
                    }
                    case R::secure_to_non_secure:
                    case R::refused_other_host: {
                        // The refusal has to come before anything is sent: a target that got even
                        // a request without the body fails the row.
                        EXPECT_TRUE(next.empty())
                            << next.size() << " request(s) reached the target";
                        // An ASSERT, because the lines after it read the error.
                        ASSERT_TRUE(error) << "status " << request->status();
                        const std::string what = error->what();
                        EXPECT_THAT(what, HasSubstr(origin.where()));
                        // The error names servers and paths but leaves out the queries: "hidden"
                        // comes from the target's, "s=" from that of /start.
                        EXPECT_THAT(what, Not(HasSubstr("hidden")));
                        EXPECT_THAT(what, Not(HasSubstr("s=")));
                        EXPECT_THAT(what, Not(HasSubstr(kPassword)));
                        // The redirect's own status, such as 307, must not show through after a
                        // refusal.
                        EXPECT_EQ(request->status(), 0);
                        if (row.result == R::secure_to_non_secure) {
                            EXPECT_EQ(error->hr(), errors::kHttpSecureToNonSecure) << what;
                            EXPECT_THAT(what,
                                        HasSubstr("moving from a secure to a non-secure site"));
                            EXPECT_THAT(what, HasSubstr(origin.base() + "/start"));
                            EXPECT_THAT(what, HasSubstr(target.base() + "/next"));
                        } else {
                            EXPECT_EQ(error->hr(), errors::kHttpRedirectFailed) << what;
                            // The text names the server that was refused by address and port, so
                            // the reader can see where the redirect led.
                            EXPECT_THAT(what, HasSubstr("to another server, " + target.where()));
                        }
                        break;
                    }
                }

                // Printed for rows that ran to their end, with failed EXPECTs or not; an ASSERT
                // returns from the lambda before this.
                std::cout << report << std::endl;
            }();
        }
    }
}

}  // namespace
