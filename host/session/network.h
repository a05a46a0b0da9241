// How the run reaches the server: time-outs, slow transfers, a proxy, and
// plain HTTP. Given in the profile's [server] or as flags (a flag wins); each
// stands for a setting of the library's HTTP service or libcurl's proxy
// variables, set in this process's environment before the library is loaded:
//
//   connect-timeout  = SECONDS     ORLIVEX_HTTP_CONNECT_TIMEOUT_MS
//   low-speed-limit  = BYTES/S     ORLIVEX_HTTP_LOW_SPEED_BYTES_PER_S
//   low-speed-time   = SECONDS     ORLIVEX_HTTP_LOW_SPEED_WINDOW_MS
//   proxy            = URL         http_proxy and https_proxy
//   no-proxy         = HOSTS       no_proxy and NO_PROXY
//   allow-http       = yes         no warning for http:// to another machine
#pragma once

#include <optional>
#include <string>

namespace host {

struct NetworkSettings {
    std::optional<double> connect_timeout;  // seconds
    std::optional<long> low_speed_limit;    // bytes a second
    std::optional<double> low_speed_time;   // seconds
    std::optional<std::string> proxy, no_proxy;
    std::optional<bool> allow_http;

    // Each setting of `over` that is given replaces this one's.
    NetworkSettings overridden_by(const NetworkSettings& over) const;
};

// Sets the environment the library's HTTP service reads for each setting given.
void apply_network_settings(const NetworkSettings& settings);

// True for an http:// URL whose host is not this machine (localhost, 127.0.0.0/8, ::1).
bool unencrypted_to_another_machine(const std::string& url);

// The URL as messages show it: without a user name or password it may carry
// ("https://clerk:secret@shop.example/" is shown as "https://shop.example/").
std::string shown_url(const std::string& url);

// A time in seconds from the text of a flag or profile value; nullopt when it
// is not a number above 0 and at most a day.
std::optional<double> seconds_of(const std::string& text);

}  // namespace host
