// The server side of the protocol, independent of HTTP: login, uploads and downloads, each taking
// what the request carried and giving the reply to send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "login_limit.h"
#include "store.h"

namespace sandbox {

// Name of the session cookie that a successful login sets.
inline constexpr std::string_view kSessionCookie = "sandbox_session";

// The records that one download reply carries, held for it until the reply is known to have
// reached the client (settle(true): they are marked delivered) or not (settle(false): they wait
// for the next download). Destroying an unsettled delivery settles it as not written.
// Thread-safety: settle may be called from any thread; the first call decides.
class Delivery {
  public:
    Delivery(Store& store, Store::Claim claim, std::string company,
             std::function<std::int64_t()> now);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    void settle(bool written);
    std::size_t size() const { return claim_.ids.size(); }

  private:
    Store& store_;
    Store::Claim claim_;
    std::string company_;
    std::function<std::int64_t()> now_;
    std::once_flag settled_;
};

// What to answer: HTTP status, XML body, the number of records stored or delivered (for the log)
// and a Set-Cookie value (empty for none). The body is always a well-formed document.
// `retry_after` (seconds, 0 for none) goes with status 429. `delivery`, set for a download reply
// with records, must be settled once the sender knows whether the whole body was written.
struct Reply {
    int status = 200;
    std::string body;
    int records = 0;
    std::string set_cookie;
    std::int64_t retry_after = 0;
    std::shared_ptr<Delivery> delivery;
};

// `<REPLY><COUNT>count</COUNT></REPLY>`, with `<ERROR>error</ERROR>` after COUNT when `error` is
// not empty.
std::string count_reply(int count, std::string_view error = {});

// The values of every session cookie in the request's Cookie headers, in order.
std::vector<std::string> session_tokens(std::span<const std::string> cookie_headers);

// Seconds since the epoch, and the ISO 8601 UTC text of such a time.
std::int64_t system_now();
std::string utc_text(std::int64_t seconds);

// Thread-safety: as safe as the Store it uses; holds no other mutable state.
class Service {
  public:
    // `store` must outlive the service. Sessions live `session_ttl` seconds after their last use.
    Service(Store& store, std::int64_t session_ttl, std::function<std::int64_t()> now = system_now,
            LoginLimits login_limits = {});

    // POST /api/xml/login/<merchant>. Any session presented with the request ends first. COUNT 1
    // and a new session cookie when USER, PASSWORD and MERCH name an account and MERCH equals the
    // URL's merchant; otherwise COUNT 0 (status 401, or 400 for a malformed document). A client
    // address that has used up its failed logins gets COUNT 0 with status 429 and `retry_after`,
    // and its password is not even checked. Password checks run at most
    // `login_limits.concurrent_checks` at once; more wait for a turn.
    Reply login(std::string_view url_merchant, std::string_view body,
                std::span<const std::string> tokens, std::string_view client = {});

    // The refusal (COUNT 0, status 401) of a request for `merchant` that carries no live session
    // of it, or nullopt when one of `tokens` is one (renewing it). Uploads and downloads begin
    // with this; the HTTP side calls it before it reads a request's body.
    std::optional<Reply> refuse_without_session(std::string_view merchant,
                                                std::span<const std::string> tokens);

    // POST /api/xml/upload/<merchant>. Needs a live session of that merchant (else COUNT 0, 401).
    // A valid document is stored whole and answered with COUNT = number of records; a document
    // that breaks the record layouts stores nothing: COUNT 0 with ERROR (400).
    Reply upload(std::string_view url_merchant, std::string_view body,
                 std::span<const std::string> tokens);

    // POST /api/xml/download/<merchant>?type=...&comp=... Needs a live session of that merchant.
    // Replies with the kind's document element holding every waiting record that no other
    // download is sending, held by the reply's `delivery`; none waiting: an empty document
    // element. Refusals and errors: a COUNT 0 reply, no records.
    // `query_company` is the `comp` query value, used when the request holds no COMPANY.
    Reply download(std::string_view url_merchant, std::string_view type,
                   std::string_view query_company, std::string_view body,
                   std::span<const std::string> tokens);

  private:
    Store& store_;
    std::int64_t ttl_;
    std::function<std::int64_t()> now_;
    LoginLimiter login_limiter_;
    CheckSlots check_slots_;
};

}  // namespace sandbox
