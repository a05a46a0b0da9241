/*
 * Checks the exchange module from two sides: the URL builders and the COUNT lookup by direct
 * calls, and run() against a local HTTP server. The server tests queue a reply before they call
 * run(), which returns only when the whole reply has been read. Afterwards they compare what the
 * server recorded, the target or the body, with the expected text, and look at the parsed reply
 * document.
 */
#include "exchange/exchange.h"

#include <gtest/gtest.h>

#include "automation/error.h"
#include "automation/text.h"
#include "test_http_server.h"

namespace {

using automation::from_utf8;
using automation::to_utf8;
using http::testing::Reply;
using http::testing::TestHttpServer;

// Each byte of the UTF-8 form becomes a percent sign and two upper-case hex digits: é is the bytes
// C3 A9, hence %C3%A9. Left bare, the & of "X&type=pvchdll" would start a second query parameter.
TEST(PercentEncode, KeepsUnreservedAndEncodesTheRestAsUtf8) {
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {u"AZaz09-._~", "AZaz09-._~"},
        {u"A&B", "A%26B"},
        {u"X&type=pvchdll", "X%26type%3Dpvchdll"},
        {u"a b/c?d#e%", "a%20b%2Fc%3Fd%23e%25"},
        {u"é", "%C3%A9"},
        {u"\U0001F600", "%F0%9F%98%80"},
        {std::u16string(1, char16_t(0xD800)), "%EF%BF%BD"},  // an unpaired surrogate
        // A piece that would be a dot segment of the path has its dots encoded.
        {u".", "%2E"},
        {u"..", "%2E%2E"},
        {u"...", "..."},
        {u"a..", "a.."},
        {u"..a", "..a"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(out);
        EXPECT_EQ(to_utf8(exchange::percent_encode(in)), out);
    }
}

TEST(Urls, JoinPiecesWithoutAddingOrRemovingSlashes) {
    // The base ends without a slash, so "base" and "api/xml/upload/" run together as "baseapi".
    // Whoever sets the base must supply the slash.
    EXPECT_EQ(to_utf8(exchange::upload_url(u"http://h/base", u"M1")),
              "http://h/baseapi/xml/upload/M1");
    EXPECT_EQ(to_utf8(exchange::login_url(u"http://h/", u"M 1")), "http://h/api/xml/login/M%201");
    // The query head passes through unencoded, so its & signs still separate parameters, while the
    // & inside the company A&B becomes %26.
    EXPECT_EQ(to_utf8(exchange::download_url(u"http://h/", u"M1", u"?type=svchdll&mode=dll&comp=",
                                             u"A&B")),
              "http://h/api/xml/download/M1?type=svchdll&mode=dll&comp=A%26B");
}

// What reaches the server: a merchant id or company code of "." or ".." stays
// one piece (today's URL handling would collapse "/login/.." to "/api/xml/"),
// and no dot segment of the base URL is taken out either.
TEST(Urls, DotPiecesReachTheServerAsGiven) {
    TestHttpServer server;
    const std::u16string base = from_utf8(server.url("/shop/./v1/../"));
    const std::u16string q = u"?type=svchdll&mode=dll&comp=";
    const std::pair<std::u16string, std::string> cases[] = {
        {exchange::login_url(base, u".."), "/shop/./v1/../api/xml/login/%2E%2E"},
        {exchange::login_url(base, u"."), "/shop/./v1/../api/xml/login/%2E"},
        {exchange::upload_url(base, u".."), "/shop/./v1/../api/xml/upload/%2E%2E"},
        {exchange::download_url(base, u"..", q, u".."),
         "/shop/./v1/../api/xml/download/%2E%2E?type=svchdll&mode=dll&comp=%2E%2E"},
        {exchange::download_url(base, u"M.1", q, u"."),
         "/shop/./v1/../api/xml/download/M.1?type=svchdll&mode=dll&comp=%2E"},
    };
    for (const auto& [url, target] : cases) {
        SCOPED_TRACE(target);
        // The reply's content plays no part here; run() just needs an answer to return.
        server.enqueue(Reply::ok("<R/>"));
        exchange::run("<REQUEST/>", url, http::default_request_factory());
        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        // The server's record grows over the loop, so the last entry belongs to this case.
        EXPECT_EQ(requests.back().target, target);
    }
}

// First means first in document order, not nearest the root: the nested 2 comes before the
// shallower 9. Blanks go from the ends of the whole text only, so " 1 " followed by the child's
// "0" gives "1 0".
TEST(ReplyCount, FirstCountElementAnywhereExactCase) {
    const std::pair<const char*, const char*> found[] = {
        {"<R><COUNT>4</COUNT></R>", "4"},
        {"<COUNT>7</COUNT>", "7"},
        {"<A><B><C><COUNT>2</COUNT></C></B><COUNT>9</COUNT></A>", "2"},
        {"<R><COUNT/></R>", ""},
        {"<R><COUNT> 1 <X>0</X></COUNT></R>", "1 0"},
        {"<R>\n  <COUNT> 7 </COUNT>\n</R>", "7"},
        {"<R><COUNT>\n\t1,000\n</COUNT></R>", "1,000"},
    };
    for (const auto& [text, count] : found) {
        SCOPED_TRACE(text);
        xml::Document doc;
        ASSERT_TRUE(doc.load_xml_utf8(text));
        EXPECT_EQ(to_utf8(exchange::reply_count(doc)), count);
    }
    for (const char* text : {"<R/>", "<R><count>1</count></R>", "<R><Count>1</Count></R>"}) {
        SCOPED_TRACE(text);
        xml::Document doc;
        ASSERT_TRUE(doc.load_xml_utf8(text));
        try {
            exchange::reply_count(doc);
            // Reached only when reply_count() returns normally; without it a missing exception
            // would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const automation::Error& e) {
            EXPECT_EQ(e.hr(), automation::hresult_from_error_number(91));
        }
    }
}

// The byte E9 is é in Latin-1 but no complete UTF-8 sequence, so the name comes out as C3 A9 only
// if the charset of the Content-Type was applied.
TEST(Run, PostsTheDocumentAndParsesTheReplyInItsCharset) {
    TestHttpServer server;
    Reply latin1 =
        Reply::ok(std::string("<R><NAME>Caf\xE9</NAME></R>"), "text/xml; charset=iso-8859-1");
    server.enqueue(latin1);
    xml::Document request;
    request.append_child(request.create_element(u"REQUEST"));
    exchange::Reply reply =
        exchange::run(request, from_utf8(server.url("/x")), http::default_request_factory());
    ASSERT_TRUE(reply.parsed);
    EXPECT_EQ(to_utf8(reply.document->document_element().text()), "Caf\xC3\xA9");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "<REQUEST/>\r\n");
    // run() takes the request by non-const reference and leaves its async flag cleared.
    EXPECT_FALSE(request.async());
}

// Neither the status 500 nor the unclosed markup throws. The caller gets a document that exists
// but has no root element, so it must look at parsed first.
TEST(Run, UnparsableReplyIsNoError) {
    TestHttpServer server;
    server.enqueue(Reply::with_status(500, "Internal Server Error", "<html><body>oops"));
    xml::Document request;
    request.append_child(request.create_element(u"REQUEST"));
    exchange::Reply reply =
        exchange::run(request, from_utf8(server.url("/x")), http::default_request_factory());
    EXPECT_FALSE(reply.parsed);
    ASSERT_NE(reply.document, nullptr);
    EXPECT_TRUE(reply.document->document_element().is_null());
}

}  // namespace
