#include "session.h"

#include <new>
#include <set>
#include <string_view>

#include "automation/error.h"

namespace http::detail {

namespace {

// Idle handles kept for reuse; each may hold open connections.
constexpr std::size_t kMaxIdleHandles = 8;

// A cookie's identity: domain, path and name (fields 1, 3 and 6 of a cookie-file line).
std::string cookie_key(std::string_view line) {
    constexpr std::string_view kHttpOnly = "#HttpOnly_";
    if (line.substr(0, kHttpOnly.size()) == kHttpOnly) line.remove_prefix(kHttpOnly.size());
    std::array<std::string_view, 7> fields{};
    std::size_t n = 0;
    while (n < fields.size()) {
        const std::size_t tab = line.find('\t');
        fields[n++] = line.substr(0, tab);
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    if (n < 7) return {};
    std::string key(fields[0]);
    key += '\t';
    key += fields[2];
    key += '\t';
    key += fields[5];
    return key;
}

}  // namespace

void Session::lock_share(CURL*, curl_lock_data data, curl_lock_access, void* session) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST)
        static_cast<Session*>(session)->share_locks_[data].lock();
}

void Session::unlock_share(CURL*, curl_lock_data data, void* session) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST)
        static_cast<Session*>(session)->share_locks_[data].unlock();
}

Session::Session() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw automation::errors::http(automation::errors::kHttpInternal, u"",
                                       u"the HTTP library cannot be initialised");
    share_ = curl_share_init();
    if (!share_)
        throw automation::errors::http(automation::errors::kHttpInternal, u"",
                                       u"the HTTP library cannot be initialised");
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Session& Session::instance() {
    // The session sits in static storage that is never destroyed, so a request
    // object still running on another thread at exit finds valid locks. What
    // the session holds is released by the holder's destructor, at exit or when
    // the library that holds this code is unloaded (dlclose runs it), so that
    // an unloaded library leaves no handle, connection or callback behind.
    // The destructor is registered after the session's constructor has run
    // curl_global_init, so it runs before the exit handlers that libcurl's TLS
    // library registered there, while its connections can still be closed.
    struct Holder {
        alignas(Session) unsigned char storage[sizeof(Session)];
        Session* session;
        Holder() : session(new (storage) Session()) {}
        ~Holder() { session->release(); }
    };
    static Holder holder;
    return *holder.session;
}

void Session::release() noexcept {
    std::vector<IdleHandle> idle;
    bool busy = false;
    {
        std::lock_guard lock(pool_mutex_);
        if (released_) return;
        released_ = true;
        idle.swap(idle_handles_);
        busy = handles_out_ > 0;
    }
    for (const IdleHandle& h : idle) curl_easy_cleanup(h.handle);
    {
        std::lock_guard lock(cookie_mutex_);
        std::map<std::string, std::string>().swap(cookie_store_);
    }
    // A transfer still running elsewhere uses the share and libcurl: the last
    // handle to come back finishes the work (give_back).
    if (!busy) release_library();
}

void Session::release_library() noexcept {
    if (share_ && curl_share_cleanup(share_) == CURLSHE_OK) {
        share_ = nullptr;
        curl_global_cleanup();
    }
}

CURL* Session::take_handle(const std::string& origin, bool& fresh) {
    CURL* handle = nullptr;
    {
        std::lock_guard lock(pool_mutex_);
        if (!idle_handles_.empty()) {
            auto pick = idle_handles_.end() - 1;
            for (auto it = idle_handles_.rbegin(); it != idle_handles_.rend(); ++it) {
                if (it->origin == origin) {
                    pick = std::next(it).base();
                    break;
                }
            }
            handle = pick->handle;
            idle_handles_.erase(pick);
        }
        ++handles_out_;
    }
    fresh = handle == nullptr;
    if (handle) {
        curl_easy_reset(handle);
        return handle;
    }
    handle = curl_easy_init();
    if (!handle) {
        std::lock_guard lock(pool_mutex_);
        --handles_out_;
    }
    return handle;
}

void Session::give_back(CURL* handle, std::string origin, bool reusable) noexcept {
    if (!handle) return;
    // Drop every option (and the pointers into the finished request) but keep the connections.
    curl_easy_reset(handle);
    CURL* evicted = nullptr;
    bool last_after_release = false;
    std::unique_lock lock(pool_mutex_);
    --handles_out_;
    if (released_) {
        evicted = handle;  // the session is gone: keep nothing
        last_after_release = handles_out_ == 0;
    } else if (!reusable) {
        evicted = handle;
    } else {
        try {
            if (idle_handles_.size() >= kMaxIdleHandles) {
                evicted = idle_handles_.front().handle;
                idle_handles_.erase(idle_handles_.begin());
            }
            idle_handles_.push_back({handle, std::move(origin)});
        } catch (...) {
            evicted = handle;  // no memory to keep it: let it go
        }
    }
    lock.unlock();
    if (evicted) curl_easy_cleanup(evicted);
    if (last_after_release) release_library();
}

std::vector<std::string> Session::cookies() const {
    std::lock_guard lock(cookie_mutex_);
    std::vector<std::string> lines;
    lines.reserve(cookie_store_.size());
    for (const auto& [key, line] : cookie_store_) lines.push_back(line);
    return lines;
}

void Session::merge_cookies(const std::vector<std::string>& before,
                            const std::vector<std::string>& after) {
    // Only what this transfer changed goes into the store, so a cookie that
    // another transfer changed meanwhile is not put back to its old value.
    std::map<std::string, const std::string*> loaded;
    for (const auto& line : before) {
        std::string key = cookie_key(line);
        if (!key.empty()) loaded.emplace(std::move(key), &line);
    }
    std::set<std::string> present;
    std::lock_guard lock(cookie_mutex_);
    for (const auto& line : after) {
        std::string key = cookie_key(line);
        if (key.empty()) continue;
        const auto was = loaded.find(key);
        if (was == loaded.end() || *was->second != line) cookie_store_[key] = line;
        present.insert(std::move(key));
    }
    for (const auto& [key, line] : loaded) {
        if (present.count(key)) continue;
        const auto it = cookie_store_.find(key);
        if (it != cookie_store_.end() && it->second == *line) cookie_store_.erase(it);
    }
}

}  // namespace http::detail
