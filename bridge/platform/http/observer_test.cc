#include "observer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "automation/text.h"
#include "http/request.h"
#include "scoped_env.h"
#include "test_http_server.h"

namespace {

using http::detail::masked;
using http::detail::without_user;
using http::testing::Reply;
using http::testing::ScopedEnv;
using http::testing::TestHttpServer;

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
    int log[2], trace[2];
    ASSERT_EQ(pipe(log), 0);
    ASSERT_EQ(pipe(trace), 0);
    {
        const ScopedEnv log_fd("ORLIVEX_HTTP_LOG_FD", std::to_string(log[1]).c_str());
        const ScopedEnv trace_fd("ORLIVEX_HTTP_TRACE_FD", std::to_string(trace[1]).c_str());
        const ScopedEnv mask("ORLIVEX_HTTP_TRACE_MASK", "USER");
        auto request = http::create_request(u"msxml2.xmlhttp");
        const std::string url = server.url("/login");
        request->open(u"post", automation::from_utf8(url), false, std::nullopt, std::nullopt);
        request->send_utf8("<L><USER>clerk</USER><PASSWORD>hunter2</PASSWORD></L>");
        EXPECT_EQ(request->status(), 200);
    }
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
    EXPECT_TRUE(std::regex_match(line, std::regex("POST http://127\\.0\\.0\\.1:\\d+/login 200, 53 "
                                                  "bytes sent, 50 received, \\d+ ms\n")))
        << line;
    EXPECT_EQ(traced.rfind(line, 0), 0u) << traced;
    EXPECT_NE(traced.find("<L><USER>***</USER><PASSWORD>***</PASSWORD></L>"), std::string::npos)
        << traced;
    EXPECT_NE(traced.find("<R><PASSWORD>***</PASSWORD><COUNT>1</COUNT></R>"), std::string::npos)
        << traced;
    EXPECT_EQ(traced.find("hunter2"), std::string::npos);
}

}  // namespace
