/*
 * Checks the parsing of request heads, the lookups on a parsed Request, and the text of reply
 * heads. It works on plain strings, with no server or socket involved.
 */
#include "http.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SandboxHttp, ParsesARequestHeadOrRefusesIt) {
    struct Case {
        const char* name;
        std::string head;
        bool parsed;
        std::string method = {}, path = {}, version = {};
        // Fields a case leaves out default to empty and are still compared, so a parsed case that
        // lists no headers also checks that none were found.
        Pairs params = {}, headers = {};
    } cases[] = {
        {"a download",
         "POST /api/xml/download/shop?type=svchdll&comp=A%26B HTTP/1.1\r\n"
         "Host: h\r\nCookie:  a=1 \r\n\r\n",
         true,
         "POST",
         "/api/xml/download/shop",
         "HTTP/1.1",
         {{"type", "svchdll"}, {"comp", "A&B"}},
         {{"Host", "h"}, {"Cookie", "a=1"}}},
        {"decoded once, + kept in the path", "POST /a%2520b+c%2F HTTP/1.0\r\n\r\n", true, "POST",
         "/a%20b+c/", "HTTP/1.0"},
        {"+ a blank in the query, a name without a value, empty pieces",
         "GET /?q=a+b%2B&flag&&=x HTTP/1.1\r\n\r\n",
         true,
         "GET",
         "/",
         "HTTP/1.1",
         {{"q", "a b+"}, {"flag", ""}, {"", "x"}}},
        {"a % without two hexadecimal digits kept", "GET /%zz%4 HTTP/1.1\r\n\r\n", true, "GET",
         "/%zz%4", "HTTP/1.1"},
        {"a line feed decoded into the path", "POST /x%0Ay HTTP/1.1\r\n\r\n", true, "POST", "/x\ny",
         "HTTP/1.1"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", false},
        {"no version", "GET /\r\n\r\n", false},
        {"two blanks", "GET  / HTTP/1.1\r\n\r\n", false},
        {"a blank in the target", "GET /a b HTTP/1.1\r\n\r\n", false},
        {"not HTTP", "\x16\x03\x01\x02\r\n\r\n", false},
        {"a header without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", false},
        {"a header without a name", "GET / HTTP/1.1\r\n: x\r\n\r\n", false},
        {"cut off before the empty line", "GET / HTTP/1.1\r\nHost: h\r\n", false},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure message, as all cases share the same checks.
        SCOPED_TRACE(c.name);
        const std::optional<Request> r = parse_request_head(c.head);
        // An ASSERT leaves the whole test, so the cases after a wrong verdict do not run; it also
        // keeps the code below from reading an empty optional.
        ASSERT_EQ(r.has_value(), c.parsed);
        // A refused head has no fields to compare.
        if (!r) continue;
        EXPECT_EQ(r->method, c.method);
        EXPECT_EQ(r->path, c.path);
        EXPECT_EQ(r->version, c.version);
        EXPECT_EQ(r->params, c.params);
        EXPECT_EQ(r->headers, c.headers);
    }
}

TEST(SandboxHttp, FindsHeadersInAnyCaseAndParametersExactly) {
    // The names differ only in letter case: the two cookie fields must count as one name, while
    // "type" and "Type" must stay two parameters.
    const std::optional<Request> r = parse_request_head(
        "POST /?type=a&Type=b&type=c HTTP/1.1\r\ncookie: one\r\nCOOKIE: two\r\n"
        "Content-Length: 3\r\n\r\n");
    ASSERT_TRUE(r);
    // Both values must come back, in the order in which they were sent.
    EXPECT_EQ(r->headers_named("Cookie"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r->header("content-length"), "3");
    EXPECT_FALSE(r->has_header("Transfer-Encoding"));
    // "type" occurs twice, with "a" and "c"; the first one counts.
    EXPECT_EQ(r->param("type"), "a");
    EXPECT_EQ(r->param("Type"), "b");
    // No parameter is spelled this way, so a lookup that ignored case would fail here.
    EXPECT_FALSE(r->has_param("TYPE"));
}

TEST(SandboxHttp, WritesAReplyHeadThatSaysHowTheConnectionGoesOn) {
    Response res;
    res.status = 429;
    res.content_type = "text/xml; charset=utf-8";
    res.body = "<R/>";
    res.set_header("Retry-After", "6");
    // The 4 is the size of "<R/>". The header that was set comes before the connection terms and
    // the content type.
    EXPECT_EQ(response_head(res, false, 5, 100),
              "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 6\r\nKeep-Alive: timeout=5, "
              "max=100\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 4\r\n\r\n");
    // Back to the defaults: status 200, no headers, no content type. The head then has no
    // Content-Type line but still states a length of 0.
    res = Response{};
    EXPECT_EQ(response_head(res, true, 5, 100),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace sandbox
