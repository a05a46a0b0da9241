// What a host may watch of the exchanges: one line per request on the file
// descriptor of ORLIVEX_HTTP_LOG_FD, and on the one of ORLIVEX_HTTP_TRACE_FD
// each exchange as it happens: the request's line and body, the reply body as
// it passes (never held for the trace), then the log line (automation/settings.h;
// which descriptors are written: descriptor.h). The text of the elements the
// mask names is replaced by *** before anything is written, so a password
// never reaches either. Writing is best effort: a descriptor that fails
// costs the exchange nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor.h"

namespace http::detail {

// The text of the elements of the given names (exact case) written as ***,
// read in pieces split anywhere: what it holds back waits at most for the
// end of a start tag's name or of an end tag.
class Masker {
  public:
    explicit Masker(std::vector<std::string> names);
    void feed(std::string_view bytes, std::string& out);
    void finish(std::string& out);

  private:
    void step(char c, std::string& out);

    std::vector<std::string> names_;
    std::size_t longest_ = 0;
    enum class State { text, name, long_name, start_tag, content } state_ = State::text;
    std::string name_;   // of the tag being read
    std::string close_;  // "</NAME" of the element whose text is masked
    std::size_t matched_ = 0;
    char previous_ = 0;
};

// `body` with the text of each element named in `names` (exact case) written as ***.
std::string masked(std::string_view body, const std::vector<std::string>& names);

class TraceRecord;

// One request as it is sent; says what became of it when it goes out of scope.
// Nothing is copied or measured unless a descriptor is set.
class Observed {
  public:
    Observed(std::string_view method, std::string_view url, std::string_view body);
    ~Observed();
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    // The next bytes of a reply body, as they arrive.
    void reply_piece(std::string_view bytes) noexcept;
    // A reply follows another within the exchange: its body begins.
    void reply_begins() noexcept;
    void replied(long status, std::size_t received) noexcept;
    void failed(std::string_view cause) noexcept;

  private:
    // Writes the log line (method, URL, `outcome`, time) and ends the trace's record.
    void end(const std::string& outcome) noexcept;

    bool on_ = false;
    std::string method_, url_;
    std::size_t sent_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::unique_ptr<TraceRecord> trace_;
    bool ended_ = false;
};

// The URL without a user or password it may hold.
std::string without_user(std::string_view url);

}  // namespace http::detail
