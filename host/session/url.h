// A URL as libcurl's URL API reads it, the way the library reads the
// configured one, so that the host and the library never disagree on where
// its host, its user or its path begins.
#pragma once

#include <optional>
#include <string>

namespace host {

struct UrlParts {
    std::string scheme;                // lower case: "https"
    std::string host;                  // as written; an IPv6 address in brackets: "[::1]"
    std::string path;                  // "/" at least
    std::optional<std::string> query;  // without its '?'
    bool has_credentials = false;      // a user name, password or login options
    std::string without_credentials;   // the whole URL without them (libcurl's spelling)
};

// nullopt when libcurl cannot read `url` (the library refuses it then too).
std::optional<UrlParts> parse_url(const std::string& url);

}  // namespace host
