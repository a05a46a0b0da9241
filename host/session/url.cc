/*
 * Splits a URL into its parts with libcurl's URL API and rebuilds it without login details. One
 * handle serves both, so the order matters: the credentials are looked for first, and only then
 * removed from the handle before the whole URL is read back.
 */
#include "session/url.h"

#include <curl/curl.h>

#include <memory>

namespace host {

namespace {

using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> part(const Handle& h, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(h.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    // The text is libcurl's allocation and goes back through curl_free once copied.
    curl_free(text);
    return out;
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
    Handle h(curl_url(), curl_url_cleanup);
    if (!h ||
        curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlParts p;
    p.scheme = part(h, CURLUPART_SCHEME).value_or("");
    p.host = part(h, CURLUPART_HOST).value_or("");
    p.path = part(h, CURLUPART_PATH).value_or("/");
    p.query = part(h, CURLUPART_QUERY);
    p.has_credentials =
        part(h, CURLUPART_USER) || part(h, CURLUPART_PASSWORD) || part(h, CURLUPART_OPTIONS);
    // Setting a part to null removes it: user:pw@host/x becomes host/x after the scheme.
    curl_url_set(h.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(h.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(h.get(), CURLUPART_OPTIONS, nullptr, 0);
    const auto whole = part(h, CURLUPART_URL);
    if (!whole) return std::nullopt;
    p.without_credentials = *whole;
    return p;
}

}  // namespace host
