// The start of a run: the password, the account's lock, its journal, the dry
// run's capture server and the Bridge object, with what each step needs.
#pragma once

#include <memory>
#include <string>

#include "common/console.h"
#include "journal/journal.h"
#include "journal/lock.h"
#include "session/capture_server.h"
#include "session/history.h"
#include "session/raw_reply.h"
#include "session/session.h"
#include "session/settings.h"

namespace host {

struct Run {
    Settings settings;
    std::string password;
    std::unique_ptr<CaptureServer> capture;
    // Shared with the run's note, which ends the run in the journal (and under
    // the lock) after the steps are done.
    std::shared_ptr<AccountLock> lock;
    std::shared_ptr<Journal> journal;
    std::unique_ptr<Session> session;

    bool dry() const { return capture != nullptr; }
    // The URL the library is given: the configured one, or the capture server's.
    std::string url() const {
        return capture ? capture->base_url(settings.connection.url) : settings.connection.url;
    }
};

// The run's scratch file of the last reply's bytes (session/raw_reply.h), beside
// the journal. A dry run's journal is a copy in memory, its folder maybe not
// made: its scratch file, and any reply kept, go into the dry run's own folder.
RawReplies& raw_replies(const Run& run);

// Password, lock, journal, capture server, the object; in this order, so that
// nothing is created for nothing and a second run stops before it asks. A dry
// run works on a copy of the journal in memory: its file stays as it was.
// `note`, when given, learns the account's journal and is begun in it.
Run start(Console& c, Settings settings, const DryRun& dry, RunNote* note = nullptr);

// Warns, on every run, about a password file other users of this machine can read.
void warn_if_exposed_password(Console& c, const std::optional<std::filesystem::path>& file,
                              const std::string& what);

// Warns about the other journals of the merchant and company (another URL, an
// http that became https) that hold deliveries not written out; returns them
// with their count.
std::vector<std::pair<std::filesystem::path, std::size_t>> other_journals_waiting(
    Console* c, const std::filesystem::path& folder, const Journal& journal);

}  // namespace host
