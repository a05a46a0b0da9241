/*
 * Turns what one HTTP request carried into the Reply to send, while accounts, sessions and records
 * live in the Store. A login exchanges credentials for a random token and hands the store its
 * SHA-256; uploads and downloads begin at refuse_without_session, which looks presented tokens up
 * by that hash. An upload is checked completely before its single store call. A download claims
 * records, writes them into the body and leaves the claim in a Delivery, to be settled after
 * sending. Protocol refusals are ordinary replies with COUNT 0, and time comes from the injected
 * now_ function.
 */
#include "service.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "password.h"
#include "xml.h"

namespace sandbox {

namespace {

constexpr int kOk = 200;
constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kTooManyRequests = 429;

// Leaves records, set_cookie and retry_after at their defaults; login adds the cookie and the wait
// to the reply it gets back.
Reply refusal(int status, int count, std::string_view error) {
    Reply r;
    r.status = status;
    r.body = count_reply(count, error);
    return r;
}

// Does no escaping: count_reply escapes the whole error text, so escaping here would do it twice.
std::string quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// The text of `parent`'s child `name`, or nullopt. Fails (via `error`) when that child holds
// elements of its own or appears twice.
std::optional<std::string> leaf_text(const XmlElement& parent, std::string_view name,
                                     std::string& error) {
    // Nullopt stands for both an absent child and a failure, so callers test `error` before they
    // trust it. `error` is not cleared here and has to come in empty.
    const XmlElement* found = nullptr;
    // The scan goes on after a match; stopping at the first would let a duplicate through.
    for (const XmlElement& c : parent.children) {
        if (c.name != name) continue;
        if (found != nullptr) {
            error = std::string(name) + " appears twice in " + parent.name;
            return std::nullopt;
        }
        found = &c;
    }
    if (found == nullptr) return std::nullopt;
    if (!found->children.empty()) {
        error = std::string(name) + " holds elements; a value holds text only";
        return std::nullopt;
    }
    // A child that is present but empty gives its text, not nullopt, so <COMPANY/> differs from no
    // COMPANY at all.
    return found->text;
}

// Checks one upload record against its layout and turns it into an UploadRecord; on failure
// returns false with `error` set.
bool read_record(const XmlElement& e, const UploadKind& kind, std::string_view merchant,
                 UploadRecord& out, std::string& error) {
    // The record keeps a pointer to the layout, so `kind` has to outlive it. `values` runs
    // parallel to kind.values, and a slot left at nullopt means the element was absent.
    out.kind = &kind;
    out.values.assign(kind.values.size(), std::nullopt);
    // Holds views of the names inside `e`, which stays unchanged during the call. MERCH and COMP
    // pass through it too, so they may not repeat either.
    std::set<std::string_view> seen;
    for (const XmlElement& c : e.children) {
        if (!seen.insert(c.name).second) {
            error = c.name + " appears twice";
            return false;
        }
        if (!c.children.empty()) {
            error = c.name + " holds elements; a value holds text only";
            return false;
        }
        // MERCH may be missing, but a present one must match. It is not copied into the record, as
        // store_records receives the merchant separately.
        if (c.name == "MERCH") {
            if (c.text != merchant) {
                error =
                    "MERCH " + quote(c.text) + " is not the merchant of the URL " + quote(merchant);
                return false;
            }
            continue;
        }
        if (c.name == "COMP") {
            out.comp = c.text;
            continue;
        }
        bool known = false;
        for (std::size_t i = 0; i < kind.values.size(); ++i) {
            if (kind.values[i] == c.name) {
                out.values[i] = c.text;
                known = true;
            }
        }
        if (!known) {
            error = "unexpected element " + c.name;
            return false;
        }
    }
    // Runs after all children are read, since they may come in any order.
    // <CUSTOMER><NAME>n</NAME></CUSTOMER> leaves the CUSTID slot at nullopt and fails here, while
    // an empty CUSTID element counts as present. A key has to be listed in kind.values too for its
    // absence to be noticed.
    for (std::string_view key : kind.key) {
        for (std::size_t i = 0; i < kind.values.size(); ++i) {
            if (kind.values[i] == key && !out.values[i]) {
                error =
                    "no " + std::string(key) + ", which identifies a " + std::string(kind.element);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::string count_reply(int count, std::string_view error) {
    std::string body = "<REPLY><COUNT>" + std::to_string(count) + "</COUNT>";
    // Error texts quote names and values from the request, so they are escaped to keep the reply
    // well-formed.
    if (!error.empty()) body += "<ERROR>" + xml_escape(error) + "</ERROR>";
    body += "</REPLY>";
    return body;
}

// Cuts one pair at a time off the front of `rest`. For "a=1; sandbox_session=abc;b=2" the pairs
// are "a=1", " sandbox_session=abc" and "b=2"; the second loses its leading space and gives "abc".
std::vector<std::string> session_tokens(std::span<const std::string> cookie_headers) {
    std::vector<std::string> out;
    for (const std::string& header : cookie_headers) {
        std::string_view rest = header;
        while (!rest.empty()) {
            const std::size_t semi = rest.find(';');
            std::string_view pair = rest.substr(0, semi);
            // Without another semicolon the pair was the last one, and an empty `rest` ends the
            // loop.
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
                pair.remove_prefix(1);
            while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t'))
                pair.remove_suffix(1);
            const std::size_t eq = pair.find('=');
            // The name is compared whole, so "sandbox_sessionx=no" does not match.
            if (eq == std::string_view::npos || pair.substr(0, eq) != kSessionCookie) continue;
            std::string_view value = pair.substr(eq + 1);
            // The size test keeps a lone quote character from counting as both the opening and the
            // closing one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty()) out.emplace_back(value);
        }
    }
    return out;
}

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// gmtime_r fills the caller's tm, so concurrent calls share no buffer. Zero gives
// "1970-01-01T00:00:00Z", 20 characters, which fits `buf` with its terminator.
std::string utc_text(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Keeps a reference to the store but its own copy of the clock function, so a delivery depends on
// the store's lifetime and not on the Service object's.
Delivery::Delivery(Store& store, Store::Claim claim, std::string company,
                   std::function<std::int64_t()> now)
    : store_(store), claim_(std::move(claim)), company_(std::move(company)), now_(std::move(now)) {}

// After an earlier successful settle this call does nothing. The catch is needed because a
// destructor is noexcept by default, and an escaping exception would end the process.
Delivery::~Delivery() {
    try {
        settle(false);
    } catch (...) {
        // release_delivery only drops in-memory holds; nothing to report from a destructor
    }
}

void Delivery::settle(bool written) {
    // call_once leaves its flag unset when the function throws. After a failed commit a later
    // settle, at the latest the destructor's, therefore runs again, and release_delivery has to
    // bear a second call for the same claim.
    std::call_once(settled_, [&] {
        if (written) {
            try {
                // The clock is read here, so the delivery time is that of settling, not of the
                // claim.
                store_.commit_delivery(claim_, company_, utc_text(now_()));
                return;
            } catch (...) {
                store_.release_delivery(claim_);
                throw;
            }
        }
        store_.release_delivery(claim_);
    });
}

// With no positive concurrent_checks, half the hardware threads may check passwords at once: 8
// threads give 4 slots. hardware_concurrency may return 0, and the max with 1 keeps a slot
// available then.
Service::Service(Store& store, std::int64_t session_ttl, std::function<std::int64_t()> now,
                 LoginLimits login_limits)
    : store_(store),
      ttl_(session_ttl),
      now_(std::move(now)),
      login_limiter_(login_limits),
      check_slots_(login_limits.concurrent_checks > 0
                       ? login_limits.concurrent_checks
                       : std::max(1u, std::thread::hardware_concurrency() / 2)) {}

std::optional<Reply> Service::refuse_without_session(std::string_view merchant,
                                                     std::span<const std::string> tokens) {
    const std::int64_t now = now_();
    for (const std::string& token : tokens) {
        // The renewal is part of the look-up and comes before the owner is compared, so a token of
        // another merchant goes through it as well. With now 1000 and a ttl of 1800 the new expiry
        // is 2800.
        const std::optional<std::string> owner =
            store_.renew_session(sha256_hex(token), now, now + ttl_);
        if (owner && *owner == merchant) return std::nullopt;
    }
    return refusal(kUnauthorized, 0,
                   "no live session for merchant " + quote(merchant) + ": log in first");
}

Reply Service::login(std::string_view url_merchant, std::string_view body,
                     std::span<const std::string> tokens, std::string_view client) {
    const std::int64_t now = now_();
    // A login starts logged out, as the library's does.
    for (const std::string& token : tokens) store_.drop_session(sha256_hex(token));
    store_.drop_expired_sessions(now);
    // Sent with every refusal below, so the client drops a cookie whose session has just ended. It
    // stays empty when the request brought no token.
    const std::string clear_cookie =
        tokens.empty() ? std::string()
                       : std::string(kSessionCookie) + "=; Path=/; HttpOnly; Max-Age=0";

    const XmlParse doc = parse_xml(body);
    std::string error;
    // Points into `doc` and is usable only while `error` is empty: each branch below either sets
    // `error` or has found the next element on the path.
    const XmlElement* login = nullptr;
    if (!doc.ok) {
        error = doc.error;
    } else if (doc.root.name != "ENVELOPE") {
        error = "the document element is " + doc.root.name + ", expected ENVELOPE";
    } else if (const XmlElement* request = doc.root.child("REQUEST"); request == nullptr) {
        error = "no REQUEST in ENVELOPE";
    } else if (login = request->child("LOGIN"); login == nullptr) {
        error = "no LOGIN in ENVELOPE/REQUEST";
    }
    std::optional<std::string> user, password, merch;
    if (error.empty()) {
        // Each read is skipped once an error is set, so the first message is kept. An absent
        // element sets no error in leaf_text and is caught by the test after the three reads.
        user = leaf_text(*login, "USER", error);
        if (error.empty()) password = leaf_text(*login, "PASSWORD", error);
        if (error.empty()) merch = leaf_text(*login, "MERCH", error);
        if (error.empty() && (!user || !password || !merch)) {
            error = "LOGIN needs USER, PASSWORD and MERCH";
        }
    }
    if (!error.empty()) {
        Reply r = refusal(kBadRequest, 0, error);
        r.set_cookie = clear_cookie;
        return r;
    }
    // Answered before the limiter is asked, so a mismatched merchant costs the client none of its
    // allowance.
    if (*merch != url_merchant) {
        Reply r = refusal(
            kUnauthorized, 0,
            "MERCH " + quote(*merch) + " is not the merchant of the URL " + quote(url_merchant));
        r.set_cookie = clear_cookie;
        return r;
    }

    // The attempt is charged before the password is checked, so attempts running in parallel
    // already count against each other. A success returns the charge below; a failure leaves it in
    // place.
    if (const std::int64_t wait = login_limiter_.take(client, now); wait > 0) {
        Reply r = refusal(kTooManyRequests, 0,
                          "too many failed logins from this address: try again in " +
                              std::to_string(wait) + " s");
        r.retry_after = wait;
        r.set_cookie = clear_cookie;
        return r;
    }
    const std::optional<PasswordHash> account = store_.find_account(*merch, *user);
    bool accepted = false;
    {
        check_slots_.acquire();
        // Gives the slot back on leaving the block, also by an exception; a lost slot would lower
        // the bound for good. It is built after acquire, so it releases only what was obtained.
        struct Release {
            CheckSlots& slots;
            ~Release() { slots.release(); }
        } release{check_slots_};
        if (account) {
            accepted = verify_password(*password, *account);
        } else {
            // An unknown account costs checking time too, so the delay does not tell it from a
            // wrong password.
            spend_verification_time(*password);
        }
    }
    if (!accepted) {
        // The same answer whether the account is unknown or the password wrong.
        Reply r =
            refusal(kUnauthorized, 0, "login refused: user, password or merchant not accepted");
        r.set_cookie = clear_cookie;
        return r;
    }

    login_limiter_.give_back(client);
    const std::string token = random_token();
    // The clear token goes into the cookie alone; later requests are matched by hashing what they
    // present.
    store_.put_session(sha256_hex(token), *merch, *user, now + ttl_);
    Reply r;
    r.status = kOk;
    r.body = count_reply(1);
    r.records = 1;
    r.set_cookie =
        std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    return r;
}

Reply Service::upload(std::string_view url_merchant, std::string_view body,
                      std::span<const std::string> tokens) {
    // Asked again although the HTTP side may have done so before reading the body, as the session
    // can end in between.
    if (std::optional<Reply> refused = refuse_without_session(url_merchant, tokens)) {
        return std::move(*refused);
    }
    const XmlParse doc = parse_xml(body);
    if (!doc.ok) return refusal(kBadRequest, 0, doc.error);
    if (doc.root.name != "REQUEST") {
        return refusal(kBadRequest, 0,
                       "the document element is " + doc.root.name + ", expected REQUEST");
    }
    std::vector<UploadRecord> records;
    records.reserve(doc.root.children.size());
    for (std::size_t i = 0; i < doc.root.children.size(); ++i) {
        const XmlElement& e = doc.root.children[i];
        // Positions count from 1, so a fault in the second CUSTOMER reads "record 2 (CUSTOMER):
        // ...".
        const std::string where = "record " + std::to_string(i + 1) + " (" + e.name + "): ";
        const UploadKind* kind = find_upload_kind(e.name);
        if (kind == nullptr) {
            return refusal(
                kBadRequest, 0,
                where + "not a record element; expected CUSTOMER, STOCK, PRICE or BILLS");
        }
        std::string error;
        // The record is filled in place at the end of the vector. A half-filled one does no harm,
        // since the refusal abandons the whole vector.
        if (!read_record(e, *kind, url_merchant, records.emplace_back(), error)) {
            return refusal(kBadRequest, 0, where + error);
        }
    }
    // Reached only when every record passed. An empty REQUEST gets here too and is answered 200
    // with COUNT 0, so the status, not COUNT, sets it apart from a refusal.
    store_.store_records(url_merchant, records, utc_text(now_()));
    Reply r;
    r.status = kOk;
    r.records = static_cast<int>(records.size());
    r.body = count_reply(r.records);
    return r;
}

Reply Service::download(std::string_view url_merchant, std::string_view type,
                        std::string_view query_company, std::string_view body,
                        std::span<const std::string> tokens) {
    if (std::optional<Reply> refused = refuse_without_session(url_merchant, tokens)) {
        return std::move(*refused);
    }
    const DownloadKind* kind = find_download_kind_by_type(type);
    if (kind == nullptr) {
        return refusal(kBadRequest, 0,
                       "unknown download type " + quote(type) + ": expected svchdll or pvchdll");
    }
    const XmlParse doc = parse_xml(body);
    if (!doc.ok) return refusal(kBadRequest, 0, doc.error);
    if (doc.root.name != "REQUEST") {
        return refusal(kBadRequest, 0,
                       "the document element is " + doc.root.name + ", expected REQUEST");
    }
    const XmlElement* request = doc.root.child(kind->request_element);
    if (request == nullptr) {
        return refusal(kBadRequest, 0,
                       "no " + std::string(kind->request_element) +
                           " in REQUEST (type=" + std::string(type) + ")");
    }
    std::string error;
    const std::optional<std::string> merch = leaf_text(*request, "MERCH", error);
    std::optional<std::string> company;
    if (error.empty()) company = leaf_text(*request, "COMPANY", error);
    if (!error.empty()) return refusal(kBadRequest, 0, error);
    if (merch && *merch != url_merchant) {
        return refusal(
            kBadRequest, 0,
            "MERCH " + quote(*merch) + " is not the merchant of the URL " + quote(url_merchant));
    }
    // A COMPANY element wins even when it is empty; the query value serves only when the element
    // is absent.
    const std::string comp = company ? *company : std::string(query_company);

    Store::Claim claim = store_.claim_waiting(*kind, url_merchant, comp);
    Reply r;
    r.status = kOk;
    // Counted before the records are moved out of the claim on the next line.
    r.records = static_cast<int>(claim.records.size());
    const std::vector<OutRecord> records = std::move(claim.records);
    claim.records.clear();
    if (!records.empty()) {
        // From here the reply owns the claim: if building the body throws, destroying `r` releases
        // the records for a later download.
        r.delivery = std::make_shared<Delivery>(store_, std::move(claim), comp, now_);
    }
    const std::string root(kind->reply_element), record(kind->record_element);
    if (records.empty()) {
        r.body = "<" + root + "/>";
        return r;
    }
    r.body = "<" + root + ">";
    for (const OutRecord& rec : records) {
        r.body += "<" + record + ">";
        for (const NamedValue& v : rec) {
            // Only the value is escaped; names go out as stored and must already be valid XML
            // names.
            r.body += "<" + v.name + ">" + xml_escape(v.value) + "</" + v.name + ">";
        }
        r.body += "</" + record + ">";
    }
    r.body += "</" + root + ">";
    return r;
}

}  // namespace sandbox
