// The reply is parsed from its text as the HTTP object decodes it, also when
// its bytes are not valid UTF-8 or its declaration names the wrong encoding
// (rows of the fault matrix in bridge/object that failed before: such replies
// were taken for replies that do not parse, so a login failed and the orders
// of a reply were dropped without an error).
#include <gtest/gtest.h>

#include "automation/text.h"
#include "exchange/exchange.h"
#include "test_http_server.h"

namespace {

using http::testing::Reply;
using http::testing::TestHttpServer;

TEST(ReplyText, BodiesThatAreNotPlainUtf8AreParsedFromTheirText) {
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        std::string name_text;  // the text of NAME, as UTF-8
    };
    const Case cases[] = {
        {"invalid UTF-8 bytes", "<R><COUNT>1</COUNT><NAME>a\xFF\xC3</NAME></R>", "text/xml",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a declaration that says utf-16",
         "<?xml version=\"1.0\" encoding=\"utf-16\"?><R><COUNT>1</COUNT><NAME>\xC3\xA9</NAME></R>",
         "text/xml; charset=utf-8", "\xC3\xA9"},
        {"a declaration that names an unknown encoding",
         "<?xml version=\"1.0\" encoding=\"x-unknown\"?><R><COUNT>1</COUNT><NAME>n</NAME></R>",
         "text/xml", "n"},
        {"a declared Latin-1 body is still read as Latin-1",
         "<?xml version=\"1.0\" "
         "encoding=\"ISO-8859-1\"?><R><COUNT>1</COUNT><NAME>Caf\xE9</NAME></R>",
         "text/xml", "Caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server;
        server.enqueue(Reply::ok(c.body, c.content_type));
        xml::Document request;
        request.append_child(request.create_element(u"REQUEST"));
        exchange::Reply reply = exchange::run(request, automation::from_utf8(server.url("/x")),
                                              http::default_request_factory());
        ASSERT_TRUE(reply.parsed);
        EXPECT_EQ(automation::to_utf8(exchange::reply_count(*reply.document)), "1");
        const xml::Node name = reply.document->get_elements_by_tag_name(u"NAME").item(0);
        ASSERT_FALSE(name.is_null());
        EXPECT_EQ(automation::to_utf8(name.text()), c.name_text);
    }
}

TEST(ReplyText, ReplyThatIsNoXmlStillDoesNotParse) {
    const std::string bodies[] = {"", "<html><body>oops<br></body></html>",
                                  std::string("<R>\0</R>", 8)};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        TestHttpServer server;
        server.enqueue(Reply::ok(body, "text/html"));
        xml::Document request;
        request.append_child(request.create_element(u"REQUEST"));
        exchange::Reply reply = exchange::run(request, automation::from_utf8(server.url("/x")),
                                              http::default_request_factory());
        EXPECT_FALSE(reply.parsed);
        EXPECT_TRUE(reply.document->document_element().is_null());
    }
}

}  // namespace
