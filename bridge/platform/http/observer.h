// What a host may watch of the exchanges: one line per request on the file
// descriptor of ORLIVEX_HTTP_LOG_FD, and that line with both bodies on the one
// of ORLIVEX_HTTP_TRACE_FD (automation/settings.h). The text of the elements
// the mask names is replaced by *** before anything is written, so a password
// never reaches either. Writing is best effort: a descriptor that fails
// costs the exchange nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http::detail {

// One request as it is sent; says what became of it when it goes out of scope.
// Nothing is copied or measured unless a descriptor is set.
class Observed {
  public:
    Observed(std::string_view method, std::string_view url, std::string_view body);
    ~Observed();
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    void replied(long status, std::string_view body) noexcept;
    // A reply of `received` body bytes that was not kept (streamed): `body` is
    // what of it the caller kept for the trace (all of it when traces()).
    void replied(long status, std::size_t received, std::string_view body) noexcept;
    void failed(std::string_view cause) noexcept;
    // Whether the reply body is written to a trace, so a caller that does not
    // keep it must keep it for this.
    bool traces() const noexcept { return traces_; }

  private:
    // Writes the log line (method, URL, `outcome`, time) and, for a trace, the bodies.
    void end(const std::string& outcome, std::optional<std::string_view> reply) const;

    bool on_ = false;
    bool traces_ = false;
    std::string method_, url_;
    std::string_view request_;
    std::chrono::steady_clock::time_point start_;
    bool ended_ = false;
};

// The URL without a user or password it may hold.
std::string without_user(std::string_view url);

// `body` with the text of each element named in `names` (exact case) written as ***.
std::string masked(std::string_view body, const std::vector<std::string>& names);

}  // namespace http::detail
