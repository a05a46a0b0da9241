#include "http/request.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "automation/ascii.h"
#include "automation/error.h"
#include "automation/settings.h"
#include "automation/text.h"
#include "charset.h"
#include "observer.h"
#include "request_internal.h"
#include "session.h"

namespace http {

namespace {

using automation::Error;
namespace errors = automation::errors;
using Clock = std::chrono::steady_clock;

using automation::lower_ascii;
using automation::upper_ascii;
constexpr auto istarts_with = automation::istarts_with_ascii;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A token character of HTTP (method and header names).
bool is_tchar(char16_t c) {
    if (c >= 0x80) return false;
    const char a = static_cast<char>(c);
    if (is_alpha(a) || is_digit(a)) return true;
    return std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}

bool is_token(std::u16string_view s) {
    if (s.empty()) return false;
    for (char16_t c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// The URL of an open request, ready for the wire.
struct Target {
    std::string wire;      // what libcurl is given
    std::u16string where;  // "host:port", for error descriptions
    std::string origin;    // "scheme://host:port", to find a handle with a connection to it
};

std::u16string widen(std::string_view ascii) { return automation::from_utf8(ascii); }

// Percent-encodes the bytes that cannot stand in a URL on the wire: controls,
// space, DEL and every byte of a non-ASCII character's UTF-8 form. The
// authority is left alone (libcurl validates it and handles international names).
std::string encode_for_wire(const std::string& url, std::size_t authority_end) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = url.substr(0, authority_end);
    for (std::size_t i = authority_end; i < url.size(); ++i) {
        const auto b = static_cast<unsigned char>(url[i]);
        if (b <= 0x20 || b >= 0x7F) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

// A URL character that no form of it on the wire can carry: a NUL (which
// would cut the URL there on its way to the HTTP library) or half of a
// surrogate pair (which would be sent as some other character).
std::optional<std::u16string> unsendable_character(std::u16string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char16_t c = url[i];
        if (c == 0) return u"a NUL character";
        if (automation::is_high_surrogate(c) && i + 1 < url.size() &&
            automation::is_low_surrogate(url[i + 1])) {
            ++i;
        } else if (automation::is_surrogate(c)) {
            return u"an unpaired surrogate";
        }
    }
    return std::nullopt;
}

Target prepare_target(std::u16string_view url) {
    if (const auto what = unsendable_character(url))
        throw errors::http(errors::kHttpBadUrl, u"",
                           u"the URL holds " + *what + u", which cannot be sent");
    const std::string text = automation::to_utf8(url);
    // The scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
    std::size_t i = 0;
    if (!text.empty() && is_alpha(text[0])) {
        i = 1;
        while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                                   text[i] == '-' || text[i] == '.'))
            ++i;
    }
    if (i == 0 || i >= text.size() || text[i] != ':')
        throw errors::http(errors::kHttpBadUrl, u"", u"the URL has no scheme (http or https)");
    std::string scheme = text.substr(0, i);
    for (char& c : scheme) c = lower_ascii(c);
    if (scheme != "http" && scheme != "https")
        throw errors::http(
            errors::kHttpUnsupportedScheme, u"",
            u"the URL scheme \"" + widen(scheme) + u"\" is not supported (only http and https)");
    // "scheme://authority", strictly: libcurl would also take "http:/x" or "http:///x" for a host
    // x.
    if (text.compare(i + 1, 2, "//") != 0)
        throw errors::http(errors::kHttpBadUrl, u"", u"the URL has no \"//\" after its scheme");
    std::size_t authority_end = text.find_first_of("/?#", i + 3);
    if (authority_end == std::string::npos) authority_end = text.size();
    if (authority_end == i + 3)
        throw errors::http(errors::kHttpBadUrl, u"", u"the URL names no host");
    Target target;
    target.wire = encode_for_wire(text, authority_end);

    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) throw errors::out_of_memory();
    const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, target.wire.c_str(), 0);
    if (rc != CURLUE_OK) {
        if (rc == CURLUE_OUT_OF_MEMORY) throw errors::out_of_memory();
        throw errors::http(errors::kHttpBadUrl, u"",
                           u"the URL is malformed (" + widen(curl_url_strerror(rc)) + u")");
    }
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
    curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string where = host ? host : "";
    if (port) where += std::string(":") + port;
    curl_free(host);
    curl_free(port);
    if (where.empty() || where.front() == ':')
        throw errors::http(errors::kHttpBadUrl, u"", u"the URL names no host");
    target.where = automation::from_utf8(where);
    target.origin = scheme + "://" + where;
    return target;
}

// A URL as the redirect policy sees it.
struct Place {
    std::string scheme, host, port, shown;  // shown: without user, password, query or fragment
};

std::optional<Place> place_of(CURLU* url) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr;
    curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(url, CURLUPART_HOST, &host, 0);
    curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    curl_url_get(url, CURLUPART_PATH, &path, 0);
    std::optional<Place> place;
    if (scheme && host && port) {
        place = Place{scheme, host, port, {}};
        for (char& c : place->scheme) c = lower_ascii(c);
        for (char& c : place->host) c = lower_ascii(c);
        place->shown = place->scheme + "://" + host + ":" + port + (path ? path : "");
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(path);
    return place;
}

// The place a request goes to, and where a Location header sends it from there
// (resolved as libcurl resolves it when following).
std::optional<Place> place_of(const char* url, const std::string* location = nullptr) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || !url ||
        curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    if (location &&
        curl_url_set(parsed.get(), CURLUPART_URL, location->c_str(),
                     CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) != CURLUE_OK)
        return std::nullopt;
    return place_of(parsed.get());
}

// The bound on a slow reply: once its first byte (of the head) has arrived, the
// bytes received over the last `window` must average at least `min_rate`
// bytes a second. Samples of the running count, one per window/64 at most,
// give the count at the window's start; they fit in a fixed ring, so the
// callbacks that feed it never allocate.
struct SpeedBound {
    struct Sample {
        Clock::time_point at;
        std::uint64_t received;
    };
    static constexpr std::size_t kRing = 128;  // > the 65 samples one window can hold

    std::chrono::milliseconds window{0};
    long min_rate = 0;
    bool begun = false;
    Clock::time_point begun_at;
    std::uint64_t received = 0;  // head and body bytes of the current request's replies
    std::array<Sample, kRing> ring{};
    std::size_t first = 0, count = 0;  // the samples still needed, oldest first

    void restart() noexcept {
        begun = false;
        received = 0;
        first = count = 0;
    }
    void add(Clock::time_point at) noexcept {
        if (count == kRing) {
            first = (first + 1) % kRing;
            --count;
        }
        ring[(first + count) % kRing] = {at, received};
        ++count;
    }
    void arrived(std::size_t n) noexcept {
        if (!begun) {
            begun = true;
            begun_at = Clock::now();
            add(begun_at);
        }
        received += n;
    }
    // True when the reply has been too slow over the last window.
    bool too_slow() noexcept {
        if (!begun) return false;
        const Clock::time_point now = Clock::now();
        const auto step = std::max(window / 64, std::chrono::milliseconds(1));
        if (now - ring[(first + count - 1) % kRing].at >= step) add(now);
        // Keep the latest sample taken at or before the window's start.
        const Clock::time_point start = now - window;
        while (count >= 2 && ring[(first + 1) % kRing].at <= start) {
            first = (first + 1) % kRing;
            --count;
        }
        if (now - begun_at < window) return false;
        const std::uint64_t bytes = received - ring[first].received;
        return bytes * 1000 <
               static_cast<std::uint64_t>(min_rate) * static_cast<std::uint64_t>(window.count());
    }
};

// The raw bytes of a reply's body, streamed or kept, as they pass, on the
// host's file of ORLIVEX_HTTP_REPLY_FD (a regular file, descriptor.h): emptied
// when the send begins and when a reply follows another, so that it holds the
// body of the last reply as far as it came, whether the transfer then failed
// or the reply did not parse (a host reads an upload's refusal from it, since
// the call returns only a count). Best effort: a file that fails is left alone.
class ReplyTap {
  public:
    ReplyTap() : file_(detail::named_descriptor(detail::Named::reply)) {
        if (file_ && !file_->regular) file_.reset();
        empty();
    }
    void empty() noexcept {
        if (!file_ || !detail::still_open(detail::Named::reply, *file_) ||
            ::ftruncate(file_->fd, 0) != 0 || ::lseek(file_->fd, 0, SEEK_SET) != 0)
            file_.reset();
    }
    void piece(std::string_view bytes) noexcept {
        if (file_ && !detail::write_all(detail::Named::reply, *file_, bytes)) file_.reset();
    }

  private:
    std::optional<detail::HostFile> file_;
};

// What the callbacks of one transfer share with the request object.
struct Transfer {
    CURL* handle = nullptr;
    std::string* body = nullptr;
    std::size_t max_body = 0;
    bool head_request = false;
    bool with_body = false;       // the request carries a body, which a 307 or 308 sends again
    bool sent = false;            // a request of this transfer has gone out
    bool reply_begun = false;     // a byte of a reply arrived since the last request went out
    bool resend_refused = false;  // libcurl was about to send the body again with no reply to it
    std::chrono::milliseconds idle{0};
    SpeedBound speed;
    Clock::time_point last_activity = Clock::now();
    bool connected = false;  // the idle clock runs only once a connection is there
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    long reply_status = 0;       // of the reply whose head is arriving
    bool location_seen = false;  // the reply's first non-empty Location is the one followed
    bool in_head = false;        // a reply head has begun and not ended
    bool idle_expired = false;
    bool too_slow = false;
    bool too_large = false;
    bool out_of_memory = false;
    // A streaming send: the body goes to `sink` instead of `body`.
    BodySink* sink = nullptr;
    bool sink_begun = false;   // begin() was called for the current reply
    std::size_t streamed = 0;  // body bytes of the current reply handed to the sink
    // Who watches the exchange (each body piece passes through it to the trace).
    detail::Observed* observed = nullptr;
    // The raw bytes of the reply's body, for the host.
    ReplyTap* tap = nullptr;
    std::exception_ptr sink_error;
    // A redirect refused before libcurl follows it: the HRESULT and the cause.
    HRESULT refused = S_OK;
    std::u16string refused_cause;
    char error_text[CURL_ERROR_SIZE] = {};

    void touch() { last_activity = Clock::now(); }
};

// The redirect policy, applied to the Location of a 3xx reply before libcurl
// follows it: never from https to http; a redirect that sends the body again
// (a request with a body, any 3xx but 301, 302 and 303, which libcurl turns
// into a GET without it) only to the same host and port, or to the same host
// moving up from http to https. Returns false when the redirect is refused.
bool allow_redirect(Transfer& t, long status, const std::string& location) {
    const char* current = nullptr;
    curl_easy_getinfo(t.handle, CURLINFO_EFFECTIVE_URL, &current);
    const std::optional<Place> from = place_of(current);
    const std::optional<Place> to = place_of(current, &location);
    if (!from || !to) {
        t.refused = errors::kHttpRedirectFailed;
        t.refused_cause = u"the redirect's location cannot be read as a URL";
        return false;
    }
    // Other schemes are libcurl's to refuse (only http and https are allowed).
    if (to->scheme != "http" && to->scheme != "https") return true;
    if (from->scheme == "https" && to->scheme == "http") {
        t.refused = errors::kHttpSecureToNonSecure;
        t.refused_cause = u"the application is moving from a secure to a non-secure site (" +
                          widen(from->shown) + u" to " + widen(to->shown) + u")";
        return false;
    }
    const bool drops_body = status == 301 || status == 302 || status == 303;
    if (!t.with_body || drops_body) return true;
    const bool same_host = from->host == to->host;
    const bool same_place = same_host && from->scheme == to->scheme && from->port == to->port;
    const bool upgrade = same_host && from->scheme == "http" && to->scheme == "https";
    if (same_place || upgrade) return true;
    t.refused = errors::kHttpRedirectFailed;
    t.refused_cause = u"a redirect (" + widen(std::to_string(status)) +
                      u") would send the request body to another server, " + widen(to->host) +
                      u":" + widen(to->port);
    return false;
}

// A header line's value as libcurl reads it: from the first character that is
// not white space to the end of the line, white space at its end left out.
std::string_view header_value(std::string_view rest) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
    return rest;
}

// A piece of the body handed to the streaming sink, the reply's Content-Type with its first piece.
std::size_t stream_body(Transfer& t, const char* data, std::size_t n) {
    if (n > t.max_body - t.streamed) {
        t.too_large = true;
        return 0;
    }
    t.streamed += n;
    t.observed->reply_piece(std::string_view(data, n));
    if (t.tap) t.tap->piece(std::string_view(data, n));
    try {
        if (!t.sink_begun) {
            t.sink_begun = true;
            const char* content_type = nullptr;
            curl_easy_getinfo(t.handle, CURLINFO_CONTENT_TYPE, &content_type);
            curl_off_t length = -1;
            curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            t.sink->begin(content_type ? content_type : "", static_cast<long long>(length));
        }
        t.sink->piece(std::string_view(data, n));
    } catch (...) {
        t.sink_error = std::current_exception();
        return 0;
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->touch();
    t->speed.arrived(n);
    if (t->sink) return stream_body(*t, data, n);
    if (n > t->max_body - t->body->size()) {
        t->too_large = true;
        return 0;
    }
    try {
        t->body->append(data, n);
    } catch (...) {
        t->out_of_memory = true;
        return 0;
    }
    t->observed->reply_piece(std::string_view(data, n));
    if (t->tap) t->tap->piece(std::string_view(data, n));
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    t->reply_begun = true;
    t->touch();
    t->speed.arrived(n);
    if (!t->in_head && istarts_with(line, "HTTP/")) {
        // A new reply begins (after an interim reply or a redirect): only the last one's body
        // counts. Only a head's first line is its status line, as libcurl reads it.
        if (!t->body->empty() || t->streamed > 0) t->observed->reply_begins();
        if (t->tap && (t->streamed > 0 || !t->body->empty())) t->tap->empty();
        t->body->clear();
        t->sink_begun = false;
        t->streamed = 0;
        const std::size_t space = line.find(' ');
        t->reply_status =
            space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
        t->in_head = true;
    } else if (line == "\r\n" || line == "\n") {
        t->in_head = false;
        t->location_seen = false;
    } else if (!t->location_seen && istarts_with(line, "location:")) {
        // The status libcurl read decides whether it follows; it follows the
        // first Location whose value is not empty, so an empty one is skipped here too.
        long status = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        const std::string_view value = header_value(line.substr(9));
        if (status >= 300 && status < 400 && !value.empty()) {
            t->location_seen = true;
            try {
                if (!allow_redirect(*t, status, std::string(value))) return 0;
            } catch (...) {
                t->out_of_memory = true;  // the only thing the policy's strings can throw
                return 0;
            }
        }
    } else if (istarts_with(line, "content-length:")) {
        const std::string value(line.substr(15));
        char* end = nullptr;
        const unsigned long long length = std::strtoull(value.c_str(), &end, 10);
        // The body that will be kept: not that of a HEAD reply or a redirect.
        const bool kept = end != value.c_str() && !t->head_request && t->reply_status >= 200 &&
                          (t->reply_status < 300 || t->reply_status >= 400) &&
                          t->reply_status != 204;
        if (kept && length > t->max_body) {
            t->too_large = true;
            return 0;
        }
        if (kept && !t->sink) {
            try {
                t->body->reserve(static_cast<std::size_t>(length));
            } catch (...) {
                // Only a hint: the body may still fit as it grows.
            }
        }
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    if (t->speed.too_slow()) {
        t->too_slow = true;
        return 1;
    }
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->touch();
        return 0;
    }
    if (t->connected && Clock::now() - t->last_activity >= t->idle) {
        t->idle_expired = true;
        return 1;
    }
    return 0;
}

// Called before each request of the transfer goes out, on a new or a reused
// connection. A request with a body goes again only because a reply asked for
// it (a 307 or 308, an authentication challenge). libcurl also sends it again,
// on a new connection, when a connection kept alive from an earlier request
// closed before any byte of the reply; but the server may well have read the
// first one (and handed out its orders to a connection that is gone), so that
// second send is refused and the call fails with its own error instead.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (t->with_body && t->sent && !t->reply_begun) {
        t->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    t->sent = true;
    t->reply_begun = false;
    t->connected = true;
    t->touch();
    t->speed.restart();  // each request of a redirect chain waits for its own first byte
    return CURL_PREREQFUNC_OK;
}

bool is_tls_error(CURLcode rc) {
    switch (rc) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// The HRESULT for a failed transfer. The URL's scheme was checked by open(),
// so a scheme libcurl refuses during the send came from a redirect.
HRESULT hresult_for(CURLcode rc) {
    switch (rc) {
        case CURLE_URL_MALFORMAT:
            return errors::kHttpBadUrl;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
            return errors::kHttpRedirectFailed;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return errors::kHttpCannotResolve;
        case CURLE_COULDNT_CONNECT:
            return errors::kHttpCannotConnect;
        case CURLE_OPERATION_TIMEDOUT:
            return errors::kHttpTimeout;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
            return errors::kHttpConnectionAborted;
        default:
            return is_tls_error(rc) ? errors::kHttpTls : errors::kHttpInternal;
    }
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw errors::out_of_memory();
    (void)list.release();
    list.reset(grown);
}

// A handle borrowed from the session for one transfer, given back on every path.
class Lease {
  public:
    Lease(detail::Session& session, const std::string& origin)
        : session_(session), origin_(origin), handle_(session.take_handle(origin, fresh_)) {
        if (!handle_) throw errors::out_of_memory();
    }
    ~Lease() { session_.give_back(handle_, origin_, reusable_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_; }
    bool fresh() const { return fresh_; }
    // The transfer failed: a connection it leaves open (one whose reply was
    // given up half read, say) is not offered to the next request.
    void not_reusable() { reusable_ = false; }

  private:
    detail::Session& session_;
    std::string origin_;
    bool fresh_ = false;
    bool reusable_ = true;
    CURL* handle_;
};

std::vector<std::string> cookie_lines(CURL* handle) {
    std::vector<std::string> lines;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &list) != CURLE_OK) return lines;
    Slist owned(list);
    for (curl_slist* p = list; p; p = p->next) lines.emplace_back(p->data);
    return lines;
}

class CurlRequest final : public Request {
  public:
    explicit CurlRequest(std::size_t max_reply_body) : max_reply_body_(max_reply_body) {}

    void open(std::u16string_view method, std::u16string_view url, bool async,
              std::optional<std::u16string_view> user,
              std::optional<std::u16string_view> password) override {
        opened_ = false;
        sent_ = false;
        headers_.clear();
        clear_reply();
        if (async) throw errors::invalid_argument(u"asynchronous requests are not supported");
        if (!is_token(method))
            throw errors::invalid_argument(u"HTTP method \"" + std::u16string(method) + u"\"");
        std::string upper = automation::to_utf8(method);
        for (char& c : upper) c = upper_ascii(c);
        Target target = prepare_target(url);
        method_ = std::move(upper);
        target_ = std::move(target);
        user_.reset();
        password_.reset();
        if (user) user_ = automation::to_utf8(*user);
        if (password) password_ = automation::to_utf8(*password);
        opened_ = true;
    }

    void set_request_header(std::u16string_view name, std::u16string_view value) override {
        if (!opened_ || sent_)
            throw errors::http(errors::kHttpInvalidState, target_.where,
                               u"a request header can be set only after open and before send");
        if (!is_token(name))
            throw errors::invalid_argument(u"HTTP header name \"" + std::u16string(name) + u"\"");
        for (char16_t c : value)
            if (c == u'\r' || c == u'\n' || c == 0)
                throw errors::invalid_argument(u"HTTP header value of " + std::u16string(name) +
                                               u" (line break)");
        headers_.emplace_back(automation::to_utf8(name), automation::to_utf8(value));
    }

    void send(std::u16string_view body) override {
        check_sendable();
        send_utf8(automation::to_utf8(body));
    }

    void send_utf8(std::string_view body) override { exchange(body, nullptr); }

    void send_streaming(std::string_view body, BodySink& sink) override { exchange(body, &sink); }

    std::u16string response_text() const override {
        return detail::decode(body_, detail::detect_charset(content_type_, body_));
    }
    std::string_view response_body() const override { return body_; }
    bool response_is_utf8() const override {
        return detail::detect_charset(content_type_, body_) == detail::Charset::utf8;
    }
    long status() const override { return status_; }

  private:
    void check_sendable() const {
        if (!opened_) throw errors::http(errors::kHttpInvalidState, u"", u"send before open");
        if (sent_)
            throw errors::http(errors::kHttpInvalidState, target_.where,
                               u"the request was sent already; open it again first");
    }

    void clear_reply() {
        body_.clear();
        body_.shrink_to_fit();
        content_type_.clear();
        status_ = 0;
    }

    // One request and its reply, kept (`sink` null) or streamed to `sink`. Both
    // go through perform(), so they share its rules: a body never sent twice on
    // a kept connection that closed before the reply, a failed transfer's
    // connection not returned to the pool. The observer sees both alike: its
    // line, and in the trace the reply body as it comes over the connection
    // (written as it passes, never held for it).
    void exchange(std::string_view body, BodySink* sink) {
        check_sendable();
        sent_ = true;
        clear_reply();
        detail::Observed observed(method_, target_.wire, body);
        ReplyTap tap;
        std::size_t received = 0;
        try {
            received = perform(body, sink, observed, &tap);
        } catch (const std::exception& e) {
            observed.failed(e.what());
            clear_reply();
            throw;
        } catch (...) {
            clear_reply();
            throw;
        }
        observed.replied(status_, received);
    }

    bool has_header(std::string_view name) const {
        for (const auto& h : headers_)
            if (automation::iequals_ascii(h.first, name)) return true;
        return false;
    }

    Slist header_list(bool with_body) const {
        Slist list;
        for (const auto& [name, value] : headers_) {
            // libcurl drops a header given as "Name:" with nothing after the
            // colon; "Name;" is its form for a header with an empty value.
            const bool blank = value.find_first_not_of(" \t") == std::string::npos;
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once a header
            append(list, blank ? name + ";" : name + ": " + value);
        }
        // libcurl's own additions that would change what the caller set up.
        if (!has_header("Expect")) append(list, "Expect:");
        if (with_body && !has_header("Content-Type")) append(list, "Content-Type:");
        return list;
    }

    // Returns the size of the final reply's body (kept in body_, or streamed).
    std::size_t perform(std::string_view body, BodySink* sink, detail::Observed& observed,
                        ReplyTap* tap) {
        detail::Session& session = detail::Session::instance();
        Lease lease(session, target_.origin);
        CURL* h = lease.get();

        const bool with_body = method_ != "GET" && method_ != "HEAD";
        Transfer t;
        t.handle = h;
        t.body = &body_;
        t.max_body = max_reply_body_;
        t.sink = sink;
        t.observed = &observed;
        t.tap = tap;
        t.head_request = method_ == "HEAD";
        t.with_body = with_body;
        t.idle = automation::settings::http_idle_timeout();
        t.speed.window = automation::settings::http_low_speed_window();
        t.speed.min_rate = automation::settings::http_low_speed_bytes_per_second();

        Slist headers = header_list(with_body);

        if (curl_easy_setopt(h, CURLOPT_URL, target_.wire.c_str()) != CURLE_OK)
            throw errors::out_of_memory();
        curl_easy_setopt(h, CURLOPT_SHARE, session.share());
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_text);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_USERAGENT, "Orlivex/1.0");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
#if LIBCURL_VERSION_NUM >= 0x075500
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
        curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS,
                         static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
        // The URL goes as given: no dot segment is taken out of its path.
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle)
            curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(automation::settings::http_connect_timeout().count()));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

        if (method_ == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method_ == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            if (method_ != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
        }
        if (user_) {
            curl_easy_setopt(h, CURLOPT_USERNAME, user_->c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, password_ ? password_->c_str() : "");
            curl_easy_setopt(h, CURLOPT_HTTPAUTH,
                             static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
        }

        // The process's cookies go with the request; what the reply changed goes back.
        const std::vector<std::string> before = session.cookies();
        // Adding a cookie turns a new handle's cookie engine on (the engine
        // stays on through curl_easy_reset); "ALL" then empties the handle's
        // store. CURLOPT_COOKIEFILE "" would do the same, but libcurl keeps
        // that setting in a list that curl_easy_reset loses without freeing.
        if (lease.fresh()) curl_easy_setopt(h, CURLOPT_COOKIELIST, "Set-Cookie: engine=on");
        curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL");
        for (const auto& line : before) curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());

        const CURLcode rc = curl_easy_perform(h);
        session.merge_cookies(before, cookie_lines(h));
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

        if (rc != CURLE_OK || t.sink_error) {
            // A failed transfer (a sink that threw among them) may leave its
            // connection half read: it is not offered to the next request.
            lease.not_reusable();
            if (t.sink_error) std::rethrow_exception(t.sink_error);
            throw failure(rc, t);
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status_);
        const char* content_type = nullptr;
        curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
        content_type_ = content_type ? content_type : "";
        return sink ? t.streamed : body_.size();
    }

    Error failure(CURLcode rc, const Transfer& t) const {
        if (t.resend_refused)
            return errors::http(errors::kHttpClosedBeforeReply, target_.where,
                                u"the connection closed before the reply; the request may have "
                                u"reached the server");
        if (rc == CURLE_WRITE_ERROR && t.refused != S_OK)
            return errors::http(t.refused, target_.where, t.refused_cause);
        // libcurl refuses a reply header line over its limit as if memory had run out.
        if (rc == CURLE_OUT_OF_MEMORY && !t.out_of_memory && t.in_head)
            return errors::http(errors::kHttpInternal, target_.where,
                                u"a reply header line is longer than " +
                                    widen(std::to_string(CURL_MAX_HTTP_HEADER)) + u" bytes");
        if (t.out_of_memory || rc == CURLE_OUT_OF_MEMORY) return errors::out_of_memory();
        if (rc == CURLE_ABORTED_BY_CALLBACK && t.idle_expired)
            return errors::http(
                errors::kHttpTimeout, target_.where,
                u"no data arrived for " + widen(std::to_string(t.idle.count())) + u" ms");
        if (rc == CURLE_ABORTED_BY_CALLBACK && t.too_slow)
            return errors::http(errors::kHttpTimeout, target_.where,
                                u"the reply arrived at under " +
                                    widen(std::to_string(t.speed.min_rate)) + u" bytes/s over " +
                                    widen(std::to_string(t.speed.window.count())) + u" ms");
        if (rc == CURLE_WRITE_ERROR && t.too_large)
            return errors::http(errors::kHttpInternal, target_.where,
                                u"the reply body is larger than " +
                                    widen(std::to_string(max_reply_body_)) + u" bytes");
        const std::string cause = t.error_text[0] ? t.error_text : curl_easy_strerror(rc);
        return errors::http(hresult_for(rc), target_.where, automation::from_utf8(cause));
    }

    const std::size_t max_reply_body_;
    bool opened_ = false;
    bool sent_ = false;
    std::string method_;
    Target target_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::vector<std::pair<std::string, std::string>> headers_;

    std::string body_;
    std::string content_type_;
    long status_ = 0;
};

}  // namespace

namespace detail {
std::unique_ptr<Request> create_curl_request(std::size_t max_reply_body) {
    return std::make_unique<CurlRequest>(max_reply_body);
}
}  // namespace detail

std::unique_ptr<Request> create_request(std::u16string_view progid) {
    static constexpr std::u16string_view kProgids[] = {u"msxml2.xmlhttp", u"msxml2.xmlhttp.3.0"};
    for (const auto known : kProgids)
        if (automation::iequals_ascii(progid, known)) return detail::create_curl_request();
    throw errors::cannot_create_object(progid);
}

RequestFactory default_request_factory() {
    return [](std::u16string_view progid) { return create_request(progid); };
}

}  // namespace http
