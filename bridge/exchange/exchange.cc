#include "exchange/exchange.h"

#include <cassert>

#include "automation/error.h"
#include "automation/text.h"

namespace exchange {

Reply run(xml::Document& request, std::u16string_view url, const http::RequestFactory& factory) {
    request.set_async(false);
    return run(request.xml_utf8(), url, factory);
}

Reply run(std::string_view request_utf8, std::u16string_view url,
          const http::RequestFactory& factory) {
    std::unique_ptr<http::Request> http = factory(u"msxml2.xmlhttp");
    if (!http) throw automation::errors::cannot_create_object(u"msxml2.xmlhttp");
    http->open(u"post", url, /*async=*/false);
    for (const Header& h : kRequestHeaders) http->set_request_header(h.name, h.value);
    http->send_utf8(request_utf8);

    Reply reply;
    reply.document = std::make_unique<xml::Document>();
    // A UTF-8 body is parsed as it stands. When that fails, or the body is in
    // another charset, the reply text is parsed instead, as the HTTP object
    // decodes it: a byte that is not UTF-8 reads as U+FFFD and a declaration
    // naming another encoding than the text's is not believed, so such a reply
    // is used like any other rather than taken for one that does not parse.
    reply.parsed = http->response_is_utf8() && reply.document->load_xml_utf8(http->response_body());
    if (!reply.parsed) reply.parsed = reply.document->load_xml(http->response_text());
    assert(reply.document);  // never null, as Reply promises
    return reply;  // the request object is released here, before the caller reads the reply
}

void run_streaming(xml::Document& request, std::u16string_view url,
                   const http::RequestFactory& factory, http::BodySink& sink) {
    request.set_async(false);
    const std::string text = request.xml_utf8();
    std::unique_ptr<http::Request> http = factory(u"msxml2.xmlhttp");
    if (!http) throw automation::errors::cannot_create_object(u"msxml2.xmlhttp");
    http->open(u"post", url, /*async=*/false);
    for (const Header& h : kRequestHeaders) http->set_request_header(h.name, h.value);
    http->send_streaming(text, sink);
}

std::u16string reply_count(const xml::Document& reply) {
    xml::NodeList counts = reply.get_elements_by_tag_name(u"COUNT");
    xml::Node first = counts.item(0);
    if (!first) throw automation::errors::object_not_set();
    return first.text();
}

std::u16string percent_encode(std::u16string_view piece) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // "." and ".." would be dot segments, which a URL's path resolution takes
    // out ("login/.." is the parent of "login/"): as %2E they stay one piece.
    if (piece == u"." || piece == u"..") {
        std::u16string dots;
        for (std::size_t i = 0; i < piece.size(); ++i) dots += u"%2E";
        return dots;
    }
    std::u16string out;
    out.reserve(piece.size());
    auto unreserved = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
               c == u'-' || c == u'.' || c == u'_' || c == u'~';
    };
    for (std::size_t i = 0; i < piece.size();) {
        if (unreserved(piece[i])) {
            out.push_back(piece[i++]);
            continue;
        }
        // Encode the character's UTF-8 bytes (an unpaired surrogate as U+FFFD).
        char bytes[4];
        const char* const end = automation::put_utf8(bytes, automation::next_utf16(piece, i));
        for (const char* b = bytes; b != end; ++b) {
            const auto byte = static_cast<unsigned char>(*b);
            out.push_back(u'%');
            out.push_back(static_cast<char16_t>(kHex[byte >> 4]));
            out.push_back(static_cast<char16_t>(kHex[byte & 0xF]));
        }
    }
    return out;
}

namespace {
std::u16string join(std::u16string_view base, std::u16string_view path,
                    std::u16string_view merchant) {
    std::u16string url;
    url.reserve(base.size() + path.size() + merchant.size() * 3);
    url += base;
    url += path;
    url += percent_encode(merchant);
    return url;
}
}  // namespace

std::u16string login_url(std::u16string_view base, std::u16string_view merchant) {
    return join(base, kLoginPath, merchant);
}

std::u16string upload_url(std::u16string_view base, std::u16string_view merchant) {
    return join(base, kUploadPath, merchant);
}

std::u16string download_url(std::u16string_view base, std::u16string_view merchant,
                            std::u16string_view query_head, std::u16string_view company) {
    std::u16string url = join(base, kDownloadPath, merchant);
    url += query_head;
    url += percent_encode(company);
    return url;
}

}  // namespace exchange
