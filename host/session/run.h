// The start of a run: the password, the account's lock, its journal, the dry
// run's capture server and the Bridge object, with what each step needs.
#pragma once

#include <memory>
#include <string>

#include "common/console.h"
#include "journal/journal.h"
#include "journal/lock.h"
#include "session/capture_server.h"
#include "session/session.h"
#include "session/settings.h"

namespace host {

struct Run {
    Settings settings;
    std::string password;
    std::unique_ptr<CaptureServer> capture;
    std::unique_ptr<AccountLock> lock;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<Session> session;

    bool dry() const { return capture != nullptr; }
    // The URL the library is given: the configured one, or the capture server's.
    std::string url() const {
        return capture ? capture->base_url(settings.connection.url) : settings.connection.url;
    }
};

// Password, lock, journal, capture server, the object; in this order, so that
// nothing is created for nothing and a second run stops before it asks.
Run start(Console& c, Settings settings, const DryRun& dry);

}  // namespace host
