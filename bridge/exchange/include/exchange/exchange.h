// The request exchange: one finished request document posted to one URL, the
// whole reply read and parsed into a new reply document. Every Bridge method
// that talks to the server does so through run(); nothing is retried and the
// HTTP status is never examined.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/request.h"
#include "xml/document.h"

namespace exchange {

struct Reply {
    std::unique_ptr<xml::Document> document;  // never null
    bool parsed = false;                      // the reply text was one well-formed document
};

// The three fixed request headers, in the order they are set.
struct Header {
    std::u16string_view name;
    std::u16string_view value;
};
inline constexpr Header kRequestHeaders[] = {
    {u"Content-Type", u"text/xml;charset=utf-8"},
    {u"Connection", u"keep-alive"},
    {u"Accept", u"text/xml, multipart/related,"},
};

// REQUIRES: `request` is complete. Creates the HTTP request object from
// "msxml2.xmlhttp" through `factory`, opens a synchronous "post" to `url`, sets
// the three headers, sets the document's async to false, sends its XML text, and
// parses the reply text into a new document. Throws the HTTP object's error when
// a step fails; an unparsable reply is no error (parsed is false).
Reply run(xml::Document& request, std::u16string_view url, const http::RequestFactory& factory);
// The same for a request whose text is at hand already (UTF-8, as a
// Document's xml_utf8() or an xml::Writer gives it).
Reply run(std::string_view request_utf8, std::u16string_view url,
          const http::RequestFactory& factory);

// The same exchange with the reply body handed to `sink` as it arrives
// (http::Request::send_streaming) instead of parsed here.
void run_streaming(xml::Document& request, std::u16string_view url,
                   const http::RequestFactory& factory, http::BodySink& sink);

// The text of the first "COUNT" element of a parsed reply (any depth, document
// element included, exact case). Throws errors::object_not_set() when there is none.
std::u16string reply_count(const xml::Document& reply);

// URL pieces. The base URL is used exactly as the host gave it (the HTTP layer
// takes no dot segment out of a path); the merchant id and the company code are
// percent-encoded (all but RFC 3986's unreserved characters, as UTF-8, and the
// dots of a piece that is "." or ".."), so that they cannot change the path or
// the query.
inline constexpr std::u16string_view kLoginPath = u"api/xml/login/";
inline constexpr std::u16string_view kUploadPath = u"api/xml/upload/";
inline constexpr std::u16string_view kDownloadPath = u"api/xml/download/";

std::u16string percent_encode(std::u16string_view piece);
std::u16string login_url(std::u16string_view base, std::u16string_view merchant);
std::u16string upload_url(std::u16string_view base, std::u16string_view merchant);
std::u16string download_url(std::u16string_view base, std::u16string_view merchant,
                            std::u16string_view query_head, std::u16string_view company);

}  // namespace exchange
