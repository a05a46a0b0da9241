#include "session/network.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "data/source.h"
#include "session/url.h"

namespace host {

NetworkSettings NetworkSettings::overridden_by(const NetworkSettings& over) const {
    NetworkSettings s = *this;
    if (over.connect_timeout) s.connect_timeout = over.connect_timeout;
    if (over.low_speed_limit) s.low_speed_limit = over.low_speed_limit;
    if (over.low_speed_time) s.low_speed_time = over.low_speed_time;
    if (over.proxy) s.proxy = over.proxy;
    if (over.no_proxy) s.no_proxy = over.no_proxy;
    if (over.allow_http) s.allow_http = over.allow_http;
    return s;
}

namespace {
std::string milliseconds(double seconds) {
    return std::to_string(std::max(1L, std::lround(seconds * 1000.0)));
}
}  // namespace

void apply_network_settings(const NetworkSettings& s) {
    if (s.connect_timeout)
        setenv("ORLIVEX_HTTP_CONNECT_TIMEOUT_MS", milliseconds(*s.connect_timeout).c_str(), 1);
    if (s.low_speed_limit)
        setenv("ORLIVEX_HTTP_LOW_SPEED_BYTES_PER_S", std::to_string(*s.low_speed_limit).c_str(), 1);
    if (s.low_speed_time)
        setenv("ORLIVEX_HTTP_LOW_SPEED_WINDOW_MS", milliseconds(*s.low_speed_time).c_str(), 1);
    if (s.proxy) {
        setenv("http_proxy", s.proxy->c_str(), 1);
        setenv("https_proxy", s.proxy->c_str(), 1);
        // libcurl reads the upper-case name when the lower-case one is missing only.
        unsetenv("HTTPS_PROXY");
    }
    if (s.no_proxy) {
        setenv("no_proxy", s.no_proxy->c_str(), 1);
        setenv("NO_PROXY", s.no_proxy->c_str(), 1);
    }
}

std::string shown_url(const std::string& url) {
    const std::optional<UrlParts> parsed = parse_url(url);
    if (!parsed) {
        // Not a URL libcurl reads (the library will refuse it too): a user
        // name and password could still stand before an '@'.
        return url.find('@') == std::string::npos ? url : "(a URL that cannot be parsed)";
    }
    return parsed->has_credentials ? parsed->without_credentials : url;  // else as written
}

bool unencrypted_to_another_machine(const std::string& url) {
    const std::optional<UrlParts> parsed = parse_url(url);
    if (!parsed || parsed->scheme != "http") return false;
    std::string host = lower_ascii(parsed->host);
    if (host.ends_with('.')) host.pop_back();
    if (host == "localhost" || host.ends_with(".localhost") || host == "[::1]") return false;
    // 127.0.0.0/8: libcurl writes an IPv4 address as four decimal numbers.
    if (host.starts_with("127.")) {
        int dots = 0;
        bool digits = true;
        for (char c : host) {
            if (c == '.')
                ++dots;
            else
                digits = digits && c >= '0' && c <= '9';
        }
        if (dots == 3 && digits) return false;
    }
    return true;
}

std::optional<double> seconds_of(const std::string& text) {
    char* end = nullptr;
    const double n = std::strtod(text.c_str(), &end);
    if (text.empty() || !end || *end != '\0' || !(n > 0 && n <= 86400)) return std::nullopt;
    return n;
}

}  // namespace host
