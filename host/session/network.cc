#include "session/network.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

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
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto at = url.rfind('@', end == std::string::npos ? url.size() - 1 : end - 1);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + url.substr(at + 1);
}

bool unencrypted_to_another_machine(const std::string& url) {
    std::string lower;
    for (char c : url) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (!lower.starts_with("http://")) return false;
    std::string_view authority = std::string_view(lower).substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
        host = host.substr(
            1, host.find(']') == std::string_view::npos ? host.size() - 1 : host.find(']') - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return false;
    // 127.0.0.0/8, written as four decimal numbers.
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
