// The process-wide state of the HTTP service: libcurl's global initialisation,
// a share of the DNS cache and TLS sessions, a pool of idle easy handles that
// keeps their connections open for reuse, and the in-memory cookie store.
//
// libcurl supports sharing its connection cache and its cookie store between
// handles only when no two of them run at the same time on different threads.
// Request objects may run on any thread, so neither is shared through libcurl:
// connections stay inside the easy handle that opened them, and a transfer
// borrows a whole handle from the pool (preferring one last used for the same
// origin, so a keep-alive connection serves the next request to that server);
// cookies live in a store of our own, loaded into the borrowed handle before
// the transfer and merged back after it. DNS and TLS sessions are shared
// through a CURLSH with one mutex per kind of data, which libcurl supports
// across threads.
//
// Thread-safety: every function may be called from any thread. The state is
// created on first use. Its storage is never destroyed, so a transfer that
// another thread is still running while the process exits keeps valid locks;
// what it holds (idle handles and their connections, cookies, the share,
// libcurl's global initialisation) is released when the process exits or the
// library that holds this code is unloaded (release()). A handle given back
// after that is cleaned up at once.
#pragma once

#include <curl/curl.h>

#include <array>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace http::detail {

class Session {
  public:
    // The process's session; calls curl_global_init the first time. Throws
    // automation::Error (kHttpInternal) when libcurl cannot be initialised.
    static Session& instance();

    // The share for CURLOPT_SHARE.
    CURLSH* share() const { return share_; }

    // An easy handle with default options (curl_easy_reset), preferably one
    // whose last transfer went to `origin` ("scheme://host:port"); the caller
    // owns it until it gives it back. `fresh` tells whether it is new (never
    // used before). Null when libcurl has no memory.
    CURL* take_handle(const std::string& origin, bool& fresh);
    // Returns a handle for reuse by later requests (the pool keeps a few and
    // cleans up the rest). Not `reusable` (its transfer failed, so its
    // connection is in no known state): cleaned up, its connections closed.
    void give_back(CURL* handle, std::string origin, bool reusable = true) noexcept;

    // The cookie store as cookie-file lines, for loading into a handle with CURLOPT_COOKIELIST.
    std::vector<std::string> cookies() const;
    // Merges the cookies a handle holds after a transfer (`after`) into the
    // store: new and changed cookies are stored; cookies that were loaded
    // (`before`) and are gone now (expired or deleted by the reply) are
    // removed. Cookies that other transfers stored meanwhile stay.
    void merge_cookies(const std::vector<std::string>& before,
                       const std::vector<std::string>& after);

    // Releases the idle handles and the cookies; then, unless a transfer is
    // still running on another thread, the share and libcurl's global state
    // (an easy handle must be gone before those). Runs once, at exit or unload.
    void release() noexcept;

  private:
    struct IdleHandle {
        CURL* handle;
        std::string origin;
    };

    Session();
    // Cleans up the share and libcurl's global state; once no handle is out.
    void release_library() noexcept;
    static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* session);
    static void unlock_share(CURL*, curl_lock_data data, void* session);

    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;  // one per kind of shared data
    CURLSH* share_ = nullptr;

    std::mutex pool_mutex_;
    std::vector<IdleHandle> idle_handles_;  // most recently given back last
    std::size_t handles_out_ = 0;           // taken and not yet given back
    bool released_ = false;                 // release() has run: keep no handle

    mutable std::mutex cookie_mutex_;
    std::map<std::string, std::string> cookie_store_;  // identity -> cookie-file line
};

}  // namespace http::detail
