#include "session/run.h"

#include <stdlib.h>

#include <cstdlib>

#include "common/failure.h"
#include "common/private_files.h"
#include "journal/names.h"
#include "session/server_library.h"

namespace host {

namespace fs = std::filesystem;

namespace {

std::unique_ptr<CaptureServer> start_capture(const DryRun& dry) {
    if (!dry.enabled) return nullptr;
    fs::path folder;
    if (dry.folder) {
        folder = *dry.folder;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            (fs::path(tmp && *tmp ? tmp : "/tmp") / "bridge-dry-run-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw run_error("cannot create a folder for the dry run under " + pattern);
        folder = pattern;
    }
    // The loopback server must never be reached through a proxy.
    const char* given = std::getenv("no_proxy");
    const std::string no_proxy =
        given && *given ? std::string(given) + ",127.0.0.1" : std::string("127.0.0.1");
    setenv("no_proxy", no_proxy.c_str(), 1);
    setenv("NO_PROXY", no_proxy.c_str(), 1);
    return std::make_unique<CaptureServer>(folder);
}

// Once per run: a journal folder that others may read (made by hand, or by
// an older version) is made private, and said so.
void make_private_and_warn(Console& c, const fs::path& folder) {
    if (const auto mode = make_folder_private(folder))
        c.warning("the journal folder " + folder.string() + " (mode " + *mode +
                  ") can be read by other users of this machine, and it holds the shop's "
                  "orders and payments: it is made private (mode 0700)");
}

}  // namespace

void warn_if_exposed_password(Console& c, const std::optional<fs::path>& file,
                              const std::string& what) {
    if (!file) return;
    if (const auto mode = exposed_password_file(*file)) {
        std::error_code ec;
        const std::string name = fs::absolute(*file, ec).lexically_normal().string();
        c.warning("the " + what + " file " + name + " (mode " + *mode +
                  ") can be read by other users of this machine: chmod 600 '" + name + "'");
    }
}

std::vector<std::pair<fs::path, std::size_t>> other_journals_waiting(Console* c,
                                                                     const fs::path& folder,
                                                                     const Journal& journal) {
    std::vector<std::pair<fs::path, std::size_t>> out;
    for (const fs::path& other : sibling_journals(folder, journal.account(), journal.file())) {
        std::size_t n = 0;
        try {
            // Read from a copy: nothing is written into another account's journal.
            const std::optional<Account> kept = journal_account(other);
            if (!kept) continue;
            n = Journal(other, *kept, Journal::InMemory{}).unwritten().size();
        } catch (const Failure&) {
            continue;  // not a journal this version reads: nothing to say of it
        }
        if (n == 0) continue;
        out.emplace_back(other, n);
        if (c)
            c->warning("the journal " + other.string() + " of merchant " +
                       journal.account().merchant + ", company " + journal.account().company +
                       " under another URL holds " + std::to_string(n) +
                       " outputs of deliveries not written out: bridge journal list --journal '" +
                       other.string() + "'");
    }
    return out;
}

Run start(Console& c, Settings settings, const DryRun& dry, RunNote* note) {
    Run run;
    run.settings = std::move(settings);
    const Connection& conn = run.settings.connection;
    if (!conn.url.empty() && conn.url.back() != '/')
        c.warning("the URL " + shown_url(conn.url) +
                  " does not end in '/'; the library joins \"api/xml/...\" to it as it stands");
    if (!dry.enabled && !run.settings.network.allow_http.value_or(false) &&
        unencrypted_to_another_machine(conn.url))
        c.warning("the URL " + shown_url(conn.url) +
                  " is plain http to another machine: the password and the shop's data travel "
                  "unencrypted (use https, or set allow-http = yes in [server] or --allow-http "
                  "to accept it)");
    const fs::path journal = journal_file(run.settings.journal_folder, account_of(conn));
    if (note) note->account(journal, account_of(conn));
    if (!dry.enabled) {
        make_private_folder(journal.parent_path());
        make_private_and_warn(c, journal.parent_path());
        run.lock = std::make_shared<AccountLock>(lock_file(journal));
    }
    if (dry.enabled) {
        // Nothing leaves the machine, so a missing password is no reason to stop (or to ask).
        const PasswordSource& source = run.settings.password;
        const char* env = std::getenv(source.env.c_str());
        if (source.file || (env && *env)) run.password = obtain_password(source, "");
    } else {
        warn_if_exposed_password(c, run.settings.password.file, "password");
        c.end_progress();  // the prompt, if any, gets a line of its own
        run.password = obtain_password(run.settings.password, "Password for " + conn.user + " at " +
                                                                  shown_url(conn.url) + ": ");
    }
    run.journal = dry.enabled
                      ? std::make_shared<Journal>(journal, account_of(conn), Journal::InMemory{})
                      : std::make_shared<Journal>(journal, account_of(conn));
    if (note) note->begin(run.journal, run.lock);
    other_journals_waiting(&c, run.settings.journal_folder, *run.journal);
    run.capture = start_capture(dry);
    run.session = std::make_unique<Session>(create_bridge());
    return run;
}

RawReplies& raw_replies(const Run& run) {
    return raw_replies(run.dry() ? run.capture->folder() / run.journal->file().filename()
                                 : run.journal->file());
}

}  // namespace host
