// The HTTP request object: the operations that the exchange uses, over libcurl.
//
// The logic reaches HTTP only through this interface, so tests can substitute
// their own. The real object (create_request("msxml2.xmlhttp")) shares one
// in-memory cookie store and connection pool with every other request object of
// the process: a session cookie set by one reply goes back with the next request
// to that server, and a keep-alive connection left by one request object serves
// the next. Nothing of it is written to disk. Failures raise automation::Error
// with one HRESULT per cause (errors::kHttp*), naming the host and port and the
// cause, never a body or a password.
//
// Life of a request: open, then set_request_header any number of times, then
// one send; open again to reuse the object. Calls out of that order raise
// errors::kHttpInvalidState.
//
// Thread-safety: one object is used by one thread at a time; different objects
// may run at the same time on different threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/body.h"

namespace http {

class Request {
  public:
    virtual ~Request() = default;

    // Prepares a request, dropping the headers and the reply of an earlier one.
    // `method` (an HTTP token) goes on the wire in upper case. Only synchronous
    // requests are supported. Characters that cannot stand in a URL on the wire
    // (controls, space, non-ASCII as their UTF-8 bytes) are percent-encoded;
    // the rest of the URL goes as given. `user` and `password` answer a Basic
    // or Digest challenge of the server.
    // Throws errors::invalid_argument for async true or a method that is not a
    // token; errors::kHttpUnsupportedScheme for a scheme other than http and
    // https; errors::kHttpBadUrl for a URL without a scheme, "//" or host, or
    // that does not parse. After a throw the object is not open.
    virtual void open(std::u16string_view method, std::u16string_view url, bool async,
                      std::optional<std::u16string_view> user = std::nullopt,
                      std::optional<std::u16string_view> password = std::nullopt) = 0;
    // Adds one header; headers go out exactly as set, in the order set, and
    // take the place of the service's own of the same name (Accept,
    // User-Agent, Content-Type). An empty value sends "Name:".
    // Throws errors::invalid_argument for a name that is not an HTTP token
    // (':', blanks, CR, LF) or a value holding CR, LF or NUL;
    // errors::kHttpInvalidState before open or after send.
    virtual void set_request_header(std::u16string_view name, std::u16string_view value) = 0;
    // Sends the body encoded as UTF-8 and returns when the whole reply has
    // arrived. GET and HEAD send no body; any other method sends it with its
    // Content-Length. The path goes as given (no dot segment taken out).
    // Redirects are followed, at most 10, http and https only, never from
    // https to http; one that sends the body again (any 3xx but 301, 302 and
    // 303, which become a GET without it) only to the same host and port, or
    // the same host moving up to https.
    // Throws errors::kHttpInvalidState before open or when already sent;
    // otherwise one of errors::kHttp* per cause: kHttpCannotResolve,
    // kHttpCannotConnect, kHttpTimeout (connecting took longer than
    // settings::http_connect_timeout(), no data moved for
    // settings::http_idle_timeout(), or once the reply had begun it averaged
    // under settings::http_low_speed_bytes_per_second() over
    // settings::http_low_speed_window()), kHttpTls, kHttpSecureToNonSecure (a
    // redirect from https to http; names both URLs without their query),
    // kHttpRedirectFailed (too many redirects, one to another scheme, or one
    // that would send the body to another host, which it names),
    // kHttpConnectionAborted (the connection closed before the reply was
    // complete), kHttpClosedBeforeReply (a body went out on a connection kept
    // alive from an earlier request, which closed before any byte of the
    // reply: the request is never sent a second time, since the server may
    // have read it), kHttpInternal (anything else: a reply body over 1 GiB, a
    // reply that is not HTTP or has a header line over 100 KiB, the HTTP
    // library failing to initialise); errors::out_of_memory. After a throw
    // the object holds no reply (status 0, empty body).
    virtual void send(std::u16string_view body) = 0;
    // As send(), for a body that is UTF-8 already.
    virtual void send_utf8(std::string_view body) = 0;
    // As send_utf8(), with the reply body handed to `sink` piece by piece as it
    // arrives instead of kept: response_text() and response_body() are then
    // empty. The errors, rules and exchange log are send_utf8()'s (the trace
    // shows the streamed body as it came). An error the sink throws ends the
    // send and passes through. An object without a streaming of its own hands
    // the whole body over once, after the reply (as UTF-8, or as its
    // response_text() in UTF-16LE).
    virtual void send_streaming(std::string_view body, BodySink& sink);
    // The reply body decoded to text: by the charset of Content-Type (utf-8,
    // utf-16 with its byte-order mark or little-endian, utf-16le, utf-16be,
    // iso-8859-1 and us-ascii as Latin-1, windows-1252), else by a byte-order
    // mark, else as UTF-8 with invalid sequences replaced by U+FFFD. A leading
    // byte-order mark is not part of the text. Empty before a reply.
    virtual std::u16string response_text() const = 0;
    // The reply body as it arrived (valid until the next open or send), and
    // whether response_text() decodes it as UTF-8 (so a caller may parse the
    // bytes as they stand).
    virtual std::string_view response_body() const = 0;
    virtual bool response_is_utf8() const = 0;
    // The HTTP status of the reply (0 before one arrived).
    virtual long status() const = 0;
};

// Creates the request object registered under `progid` (case-insensitive
// "msxml2.xmlhttp" or "msxml2.xmlhttp.3.0"); throws
// errors::cannot_create_object otherwise.
std::unique_ptr<Request> create_request(std::u16string_view progid);

// How the exchange obtains its request object; tests substitute their own.
using RequestFactory = std::function<std::unique_ptr<Request>(std::u16string_view progid)>;
// A factory that calls create_request.
RequestFactory default_request_factory();

}  // namespace http
