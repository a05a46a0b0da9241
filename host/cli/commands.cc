/*
 * Runs the command-line commands: library registration, the type library text, push, pull, sync,
 * and listing or exporting the journal. Each command body runs inside guarded, which turns
 * exceptions into a console message, a JSON result and an exit code. Commands that talk to the
 * server resolve their settings, let start build a Run, log in, and then work through its session.
 * A pull is committed to the journal before it is written out, so a failed output can be written
 * again from there. Resolving settings and starting a dry run change the process environment, so
 * both must come before the first request.
 */
#include "cli/commands.h"

#include <stdlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "automation/error.h"
#include "automation/raii.h"
#include "automation/settings.h"
#include "cli/password.h"
#include "cli/profile.h"
#include "cli/push_progress.h"
#include "cli/typelib.h"
#include "common/failure.h"
#include "common/interrupt.h"
#include "common/private_files.h"
#include "data/database.h"
#include "data/file_output.h"
#include "data/output.h"
#include "data/records.h"
#include "data/source.h"
#include "data/table_writer.h"
#include "journal/digest.h"
#include "journal/journal.h"
#include "journal/lock.h"
#include "journal/reply_file.h"
#include "session/capture_server.h"
#include "session/kinds.h"
#include "session/push_plan.h"
#include "session/retry.h"
#include "session/server_library.h"
#include "session/session.h"

namespace host {

namespace fs = std::filesystem;
using automation::ComPtr;
using Json = nlohmann::ordered_json;

namespace {

// The hresult key is present even without a code, as null, so a reader of the JSON can rely on it.
// Both guarded and steps_json build their errors here, which keeps the shape the same for a whole
// command and for one step of a sync.
Json error_json(const std::string& message, std::optional<HRESULT> hr) {
    Json e = {{"description", message}};
    e["hresult"] = hr ? Json(hresult_text(*hr)) : Json(nullptr);
    return e;
}

// Does nothing unless the console is in JSON mode, so the commands call it without asking first.
// It must come after the last field is set, since the object is written out whole at that moment.
void print_json(Console& c, const Json& result) {
    if (c.json()) c.out() << result.dump(2) << '\n' << std::flush;
}

// Runs a command body; a Failure (or anything else thrown) is reported on the
// console and in the JSON result, and gives its exit code.
template <class Body>
ExitCode guarded(Console& c, Json& result, Body&& body) {
    // Adds to the result instead of replacing it: whatever the body had stored before it threw,
    // such as the row figures of a half-done push, is printed beside the error.
    auto fail = [&](const std::string& message, std::optional<HRESULT> hr, ExitCode code) {
        c.error(message, hr);
        result["ok"] = false;
        result["error"] = error_json(message, hr);
        print_json(c, result);
        return code;
    };
    try {
        // Handlers are tried in order, so the specific types stand before std::exception. A
        // Failure brings its own exit code, an automation error keeps its HRESULT but exits as
        // failed, and other standard exceptions have no HRESULT to show.
        return body();
    } catch (const Failure& f) {
        return fail(f.what(), f.hr(), f.code());
    } catch (const automation::Error& e) {
        return fail(e.what(), e.hr(), ExitCode::failed);
    } catch (const std::exception& e) {
        return fail(e.what(), std::nullopt, ExitCode::failed);
    }
}

// ---- Settings --------------------------------------------------------------------

struct Settings {
    // The merged outcome of flags and profile, filled by resolve. The password field says where to
    // look for the password; the password itself is obtained later, in start, and kept in Run.
    Connection connection;
    PasswordSource password;
    RetryPolicy retry;
    fs::path journal_folder;
    NetworkSettings network;
};

// Shared by resolve and open_journal, so that the journal commands look in the same folder the
// pushes and pulls wrote to. A null profile, or one without the key, gives the default folder.
fs::path journal_folder_of(const Profile* profile) {
    return profile && profile->journal_folder ? *profile->journal_folder : default_journal_folder();
}

// A flag wins over the profile, and the profile over the built-in default. Besides returning the
// settings this applies the network settings and may set an environment variable, so it has to run
// before the session is created.
Settings resolve(const ConnectionFlags& flags, const Profile* profile) {
    Settings s;
    // There are two levels of absence here: the pointer is null without a profile, and the
    // optional it points to is empty when the profile lacks the key. Presence alone counts, so a
    // flag given as an empty string is still taken.
    auto pick = [&](const std::optional<std::string>& flag,
                    const std::optional<std::string>* from_profile, const char* name) {
        if (flag) return *flag;
        if (from_profile && *from_profile) return **from_profile;
        throw usage_error(std::string("no ") + name + ": give --" + name +
                          (flags.profile ? " or set it in the profile" : " or --profile FILE"));
    };
    s.connection.url = pick(flags.url, profile ? &profile->url : nullptr, "url");
    s.connection.merchant =
        pick(flags.merchant, profile ? &profile->merchant : nullptr, "merchant");
    s.connection.company = pick(flags.company, profile ? &profile->company : nullptr, "company");
    s.connection.user = pick(flags.user, profile ? &profile->user : nullptr, "user");
    // A password file given as a flag replaces both sources of the profile: its file here and its
    // variable below. Without the flag the profile may supply both, and if it names no variable
    // the default of PasswordSource stays.
    s.password.file = flags.password_file ? flags.password_file
                      : profile           ? profile->password_file
                                          : std::nullopt;
    if (!flags.password_file && profile && profile->password_env)
        s.password.env = *profile->password_env;
    if (profile && profile->tries) s.retry.tries = *profile->tries;
    // The profile gives seconds, the policy wants whole milliseconds; adding 0.5 before the cast
    // rounds to the nearest instead of cutting off. A wait of 0.0016 becomes 1.6 + 0.5 = 2.1, so 2
    // ms rather than 1.
    if (profile && profile->retry_wait)
        s.retry.wait =
            std::chrono::milliseconds(static_cast<long long>(*profile->retry_wait * 1000.0 + 0.5));
    s.journal_folder = journal_folder_of(profile);
    // The network flags are laid over the profile's values, or over the defaults without a
    // profile. The merged result is also kept in the settings, because start reads allow_http from
    // it to decide on its warning.
    s.network = (profile ? profile->network : NetworkSettings{}).overridden_by(flags.network);
    apply_network_settings(s.network);

    // A private certificate authority for the HTTP service, before its first request.
    // Certificate checks stay on: this only names the authorities to trust.
    const std::optional<fs::path> cacert = flags.cacert ? flags.cacert
                                           : profile    ? profile->cacert
                                                        : std::nullopt;
    if (cacert) {
        // With the error code argument a path that cannot be examined counts as no file and gives
        // the usage error below, instead of a filesystem exception.
        std::error_code ec;
        if (!fs::is_regular_file(*cacert, ec))
            throw usage_error("no such certificate file: " + cacert->string());
        // The path is made absolute so that it does not depend on the working directory at the
        // time it is read. The last argument replaces a value the caller's environment already
        // had: the flag or profile wins.
        setenv("SSL_CERT_FILE", fs::absolute(*cacert).c_str(), 1);
    }
    return s;
}

// Callers keep the returned optional in a local variable and pass a plain pointer into it, null
// for no profile. That variable must therefore live as long as the pointer is used.
std::optional<Profile> profile_of(const ConnectionFlags& flags) {
    if (!flags.profile) return std::nullopt;
    return read_profile(*flags.profile);
}

// The user is not part of the account. Two users with the same URL, merchant and company therefore
// share one journal file and one lock.
Account account_of(const Connection& c) { return Account{c.url, c.merchant, c.company}; }

// ---- Dry run ------------------------------------------------------------------------

std::unique_ptr<CaptureServer> start_capture(const DryRun& dry) {
    // The null pointer is the mark of a real run: Run::dry, Run::url and the reports at the end
    // test it.
    if (!dry.enabled) return nullptr;
    fs::path folder;
    if (dry.folder) {
        folder = *dry.folder;
    } else {
        // An empty TMPDIR is treated like an unset one, since joining the name to it would put the
        // folder into the working directory.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            (fs::path(tmp && *tmp ? tmp : "/tmp") / "bridge-dry-run-XXXXXX").string();
        // mkdtemp writes the name it chose over the six X characters, so it needs the string's own
        // writable buffer, and the pattern holds the real folder name afterwards.
        if (!mkdtemp(pattern.data()))
            throw run_error("cannot create a folder for the dry run under " + pattern);
        folder = pattern;
    }
    // The loopback server must never be reached through a proxy.
    std::string no_proxy = std::getenv("no_proxy") ? std::getenv("no_proxy") : "";
    setenv("no_proxy", (no_proxy.empty() ? "127.0.0.1" : no_proxy + ",127.0.0.1").c_str(), 1);
    setenv("NO_PROXY", std::getenv("no_proxy"), 1);
    return std::make_unique<CaptureServer>(folder);
}

// Reports the captured documents; false when one of them is not well-formed
// XML (a server would refuse it, so the dry run fails).
bool report_capture(Console& c, const CaptureServer& capture, const std::string& configured,
                    Json& result) {
    // The loop goes on after a malformed document, so that one run names every bad one and the
    // JSON lists them all. The caller turns the false return into the exit code.
    Json docs = Json::array();
    bool all_well_formed = true;
    for (const auto& d : capture.documents()) {
        docs.push_back({{"file", d.file}, {"target", d.target}, {"well_formed", d.well_formed}});
        if (!d.well_formed) {
            all_well_formed = false;
            c.error("dry run: " + (capture.folder() / d.file).string() +
                    " is not well-formed XML; a server would refuse it");
        }
    }
    result["dry_run"] = {{"folder", capture.folder().string()}, {"documents", docs}};
    c.say("dry run: nothing was sent to " + configured + "; " +
          std::to_string(capture.documents().size()) + " documents are in " +
          capture.folder().string());
    return all_well_formed;
}

// ---- Steps shared by the commands ---------------------------------------------------------

struct Run {
    // Members are destroyed in reverse order, so the order here matters: the session goes first,
    // then the journal, then the account lock, then the capture server. The lock is thus held
    // until the journal is closed, and the capture server outlives the session that talks to it.
    Settings settings;
    std::string password;
    std::unique_ptr<CaptureServer> capture;
    std::unique_ptr<AccountLock> lock;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<Session> session;

    bool dry() const { return capture != nullptr; }
    // The URL the library is given: the configured one, or the capture server's.
    std::string url() const {
        // Only the address handed to the library is redirected. Messages, and the account that
        // names the journal, keep using the configured URL, in a dry run too.
        return capture ? capture->base_url(settings.connection.url) : settings.connection.url;
    }
};

// Once per run: a journal folder that others may read (made by hand, or by an older version).
void warn_if_exposed(Console& c, const fs::path& folder) {
    if (const auto mode = exposed_folder(folder))
        c.warning("the journal folder " + folder.string() + " (mode " + *mode +
                  ") can be read by other users of this machine, and it holds the shop's "
                  "orders and payments: chmod 700 '" +
                  folder.string() + "'");
}

// Password, lock, journal, capture server, the object; in this order, so that
// nothing is created for nothing and a second run stops before it asks.
Run start(Console& c, Settings settings, const DryRun& dry) {
    Run run;
    // The settings are moved in before the reference to the connection is taken; from here on the
    // parameter is spent and run.settings is the copy to read.
    run.settings = std::move(settings);
    const Connection& conn = run.settings.connection;
    if (!conn.url.empty() && conn.url.back() != '/')
        c.warning("the URL " + shown_url(conn.url) +
                  " does not end in '/'; the library joins \"api/xml/...\" to it as it stands");
    // An allow_http that was never set counts as no. A dry run skips the warning because its
    // requests go to the loopback server.
    if (!dry.enabled && !run.settings.network.allow_http.value_or(false) &&
        unencrypted_to_another_machine(conn.url))
        c.warning("the URL " + shown_url(conn.url) +
                  " is plain http to another machine: the password and the shop's data travel "
                  "unencrypted (use https, or set allow-http = yes in [server] or --allow-http "
                  "to accept it)");
    const fs::path journal = journal_file(run.settings.journal_folder, account_of(conn));
    // A dry run makes no folder and takes no lock. In a real run the folder is created before its
    // mode is examined, so the warning is about a folder that was there already with wider
    // permissions.
    if (!dry.enabled) {
        make_private_folder(journal.parent_path());
        warn_if_exposed(c, journal.parent_path());
        run.lock = std::make_unique<AccountLock>(lock_file(journal));
    }
    if (dry.enabled) {
        // Nothing leaves the machine, so a missing password is no reason to stop (or to ask).
        const PasswordSource& source = run.settings.password;
        const char* env = std::getenv(source.env.c_str());
        // The password is fetched only when a file is named or the variable has a value, and with
        // an empty prompt text. Otherwise it stays empty and the login document is captured with
        // an empty password.
        if (source.file || (env && *env)) run.password = obtain_password(source, "");
    } else {
        c.end_progress();  // the prompt, if any, gets a line of its own
        run.password = obtain_password(run.settings.password, "Password for " + conn.user + " at " +
                                                                  shown_url(conn.url) + ": ");
    }
    run.journal = std::make_unique<Journal>(journal, account_of(conn));
    // The capture server comes before the session because start_capture also sets the proxy
    // exceptions, which have to be in the environment before the library makes a request.
    run.capture = start_capture(dry);
    run.session = std::make_unique<Session>(create_bridge());
    return run;
}

// Runtime error numbers as the HRESULTs a Failure carries. They are compared with an optional, and
// an empty optional equals neither, so a failure without a code falls through to the general
// handling.
constexpr HRESULT kObjectNotSet =
    automation::hresult_from_error_number(automation::errors::kObjectNotSet);
constexpr HRESULT kOverflow = automation::hresult_from_error_number(automation::errors::kOverflow);

// Logs in; a refusal is a Failure that names the account but never the password.
void login(Console& c, Run& run) {
    // A copy, because its URL may be swapped for the capture server's. The messages below take the
    // URL from run.settings, so the user sees the address that was configured.
    Connection conn = run.settings.connection;
    conn.url = run.url();
    c.progress("logging in to " + shown_url(run.settings.connection.url) + " ...");
    bool accepted = false;
    try {
        accepted = with_retries(c, run.settings.retry, "login",
                                [&] { return run.session->login(conn, run.password); });
    } catch (const Failure& f) {
        // This one error is given a plain explanation: the library raises it when the reply has no
        // COUNT element to read, which usually points to a wrong address rather than a wrong
        // password. Other failures pass on unchanged.
        if (f.hr() == kObjectNotSet)
            throw run_error(
                "Login: the server's reply is not a login reply (it holds no COUNT "
                "element); is " +
                    shown_url(run.settings.connection.url) + " the shop's server?",
                f.hr());
        throw;
    }
    // A refusal comes back as false and not as an exception, so it has to be turned into a failure
    // here. Without this check the commands would go on to push or pull without a login.
    if (!accepted)
        throw run_error("the server refused the login of user '" + conn.user + "' for merchant '" +
                        conn.merchant +
                        "': its reply held no COUNT of 1, or was not XML (check the user, the "
                        "password and the merchant id)");
}

std::string query_for(const PushKind& kind, const std::optional<std::string>& flag,
                      const Profile* profile) {
    // The order is flag, then the profile's query for this kind, then the built-in query. A sync
    // passes no flag, so there the profile decides.
    if (flag) return *flag;
    if (profile) {
        if (auto it = profile->queries.find(std::string(kind.name)); it != profile->queries.end())
            return it->second;
    }
    return std::string(kind.default_query);
}

// How to reach the push's or the pull's database: a name from a flag is checked
// here (a connection string with a password is refused), one from the profile
// when it was read.
DatabaseAccess access_of(const fs::path& database, bool from_flag,
                         const std::optional<fs::path>& password_file, const Profile* profile,
                         bool pull) {
    DatabaseAccess a;
    a.name = database.string();
    // The name is checked before anything is opened, so a refused one ends the command as a usage
    // error with nothing sent.
    if (from_flag) check_database_name(a.name, "--database");
    const DatabaseKeys keys = profile ? profile->database_keys(pull) : DatabaseKeys{};
    // A password file from a flag silences the profile's variable as well, so the two cannot
    // compete. Without the flag, both of the profile's sources are passed on.
    a.password_file = password_file ? password_file : keys.password_file;
    if (!password_file) a.password_env = keys.password_env;
    if (keys.time_zone) a.time_zone = *keys.time_zone;
    return a;
}

// Reads and checks the rows of one kind; nothing is sent yet.
Table load(Console& c, const PushKind& kind, const DatabaseAccess& database,
           const std::string& query) {
    c.progress("reading " + std::string(kind.name) + " from " + database.name + " ...");
    // The hint is chosen by comparing the query text, so it also appears when the user wrote out
    // the default query word for word. For other queries it is empty and adds nothing to the
    // error.
    const std::string hint =
        query == kind.default_query
            ? std::string("; the default query of ") + std::string(kind.name) +
                  " reads the tables of examples/shop.sql: give your own with --query, or as `" +
                  std::string(kind.name) + ".query = SELECT ...` in the profile's [push]"
            : std::string();
    Table table = read_table(database, query, hint);
    // The whole table is checked before the first part goes out, so an unsendable row late in the
    // table cannot leave the earlier parts already stored.
    check_sendable(kind, table);
    return table;
}

// Filled in while the push runs and owned by the caller, so that the figures survive an exception.
// The field sent counts rows handed over, counted adds up the server's own numbers, and the two
// differ when a part was not fully confirmed.
struct Pushed {
    bool planned = false;  // the table was read and checked, and the rows to send picked
    std::size_t table = 0, sent = 0, counted = 0, unchanged = 0, parts = 0;
};

// Sends the rows of the plan in parts of at most `part_size` rows, one call
// each, checking each part's count; a confirmed part's hashes are kept. An
// incremental push with nothing to send makes no call; a whole push of an
// empty table sends one empty upload, as the library does. Throws run_error
// naming the part and its rows; `done` holds what was sent until then.
void push_rows(Console& c, Run& run, const PushKind& kind, const Table& table, const PushPlan& plan,
               bool incremental, int part_size, Pushed& done) {
    // Set before the first request: a push that fails later still shows how large the table was
    // and how much was unchanged, while one that failed in reading shows no figures.
    done.planned = true;
    done.table = table.rows.size();
    done.unchanged = plan.unchanged;
    const std::size_t n = plan.rows.size();
    if (n == 0 && incremental) return;
    const std::size_t size = static_cast<std::size_t>(part_size);
    // Division rounded up: 70,000 rows in parts of 32,767 give (70,000 + 32,766) / 32,767 = 3
    // parts, the last with 4,466 rows. Zero rows would give zero parts, so the whole push of an
    // empty table is set to one.
    const std::size_t parts = n == 0 ? 1 : (n + size - 1) / size;
    PushProgress progress(c, std::string(kind.name), n, parts);
    std::size_t next_key = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        // These are positions in the plan, not in the table. The end is cut to n for a short last
        // part; with no rows both are 0 and the span is empty.
        const std::size_t begin = p * size, end = std::min(n, begin + size);
        const std::span<const std::size_t> rows(plan.rows.data() + begin, end - begin);
        // The text is built only with several parts, and then no part is empty, so front and back
        // are valid. The numbers are table rows counted from 1; in an incremental push the range
        // may take in unchanged rows that are not sent.
        const std::string part = parts == 1 ? std::string()
                                            : "part " + std::to_string(p + 1) + " of " +
                                                  std::to_string(parts) + " (rows " +
                                                  with_commas(rows.front() + 1) + " to " +
                                                  with_commas(rows.back() + 1) + " of the table)";
        if (!c.progress_enabled())
            c.progress("sending " + std::to_string(rows.size()) + " " + std::string(kind.name) +
                       (part.empty() ? "" : ", " + part) + " ...");
        progress.sending(p, rows.size());
        SHORT count = 0;
        try {
            count = with_retries(c, run.settings.retry, std::string(kind.name), [&] {
                // A new recordset each try: the failed call has walked the last one.
                const ComPtr<recordset::_Recordset> rs = make_recordset(table, rows);
                return run.session->push(kind, rs.get());
            });
        } catch (const Failure& f) {
            // Unless it never reached the server, the part went out whole.
            if (!never_reached_the_server(f)) {
                ++done.parts;
                done.sent += rows.size();
            }
            std::string why = f.what();
            if (f.hr() == kOverflow)
                why += " (the server counted more than 32,767 rows, more than were sent)";
            throw run_error((part.empty() ? "" : part + ": ") + why +
                                (p > 0 ? "; the parts before it were stored" : ""),
                            f.hr());
        }
        // The totals are updated before the count is judged, so a mismatch that throws is still
        // reported with its real figures. A negative count is left out of the sum.
        ++done.parts;
        done.sent += rows.size();
        if (count > 0) done.counted += static_cast<std::size_t>(count);
        // A mismatch throws before the hashes are stored. The rows of this part therefore stay
        // unconfirmed, and the next incremental push sends them again.
        if (count != static_cast<long>(rows.size()))
            throw run_error(
                (part.empty() ? std::string() : part + ": ") + "the server counted " +
                std::to_string(count) + " of " + std::to_string(rows.size()) + " rows sent" +
                (count < static_cast<long>(rows.size()) ? "; not every row may have been stored"
                                                        : "; more than were sent") +
                (p > 0 ? " (the parts before it were stored)" : ""));
        // Confirmed: keep the hashes of the keys whose last row was in this part.
        std::vector<std::pair<std::string, std::string>> confirmed;
        // next_key runs on across the parts, which relies on plan.keys being ordered by last, a
        // position in the plan. With parts of 2, a key at positions 0 and 2 has last = 2: the
        // first part ends at 2 and leaves it, the second ends at 4 and confirms it. Confirming
        // earlier would record a row that had not been sent yet.
        for (; next_key < plan.keys.size() && plan.keys[next_key].last < end; ++next_key)
            confirmed.emplace_back(plan.keys[next_key].key, plan.keys[next_key].hash);
        // A dry run must not store hashes: the shop's server got nothing, and the next real push
        // would leave these rows out as unchanged.
        if (!run.dry()) run.journal->confirm(std::string(kind.name), confirmed);
        progress.confirmed(p, rows.size());
    }
}

// One kind, from reading to the last part.
void push_kind(Console& c, Run& run, const PushKind& kind, const Table& table, bool incremental,
               int part_size, Pushed& done) {
    // A whole push passes no hashes, so plan_push gets a null pointer and not an empty map. It
    // still stores the hashes of what it sent, which a later incremental push can build on.
    const std::map<std::string, std::string> confirmed =
        incremental ? run.journal->confirmed(std::string(kind.name))
                    : std::map<std::string, std::string>();
    const PushPlan plan = plan_push(kind, table, incremental ? &confirmed : nullptr);
    push_rows(c, run, kind, table, plan, incremental, part_size, done);
}

// ---- Pulls ------------------------------------------------------------------------------

std::vector<Output> outputs_of(const OutputOptions& o, const Profile* profile,
                               const std::string& kind) {
    // Flags and profile are not mixed: the profile's outputs are looked up only when neither a
    // file nor a table was given as a flag. When both exist the file comes first, and
    // write_delivery keeps that order.
    std::vector<Output> out;
    if (o.out) out.push_back(Output::to_file(*o.out, o.format));
    auto key_of = [&](const std::string& k) {
        std::vector<std::string> key;
        if (o.key) {
            std::string item;
            // The added comma ends the last name, so no flush is needed after the loop. Spaces are
            // dropped wherever they stand and empty names are skipped: "id, ,line" gives id and
            // line.
            for (char ch : *o.key + ",") {
                if (ch == ',') {
                    if (!item.empty()) key.push_back(item);
                    item.clear();
                } else if (ch != ' ') {
                    item += ch;
                }
            }
            // Reached by input such as "," or a lone space. Without this check the key would be
            // silently empty, although the user asked for one.
            if (key.empty()) throw usage_error("--key names no column");
        } else if (profile) {
            if (auto it = profile->pull_key.find(k); it != profile->pull_key.end())
                key = it->second;
        }
        return key;
    };
    if (o.into) {
        // The table's database is the flag's, else the profile's database for pulls, else its
        // general one. Whether it came from the flag is passed on, since only a flag's name still
        // has to be checked.
        std::optional<fs::path> db = o.database;
        if (!db && profile)
            db = profile->pull_database ? profile->pull_database : profile->database;
        if (!db) throw usage_error("--into needs the database: give --database FILE");
        out.push_back(Output::to_table(
            *o.into,
            access_of(*db, o.database.has_value(), o.database_password_file, profile, true),
            key_of(kind)));
    } else if (o.key) {
        throw usage_error("--key is for a table: give --into TABLE");
    }
    if (out.empty() && profile) {
        if (auto it = profile->pull.find(kind); it != profile->pull.end()) {
            std::optional<Format> format;
            // Without an entry the format stays unset, which is the same state as a command line
            // without a format. A value other than "json" means CSV.
            if (auto f = profile->pull_format.find(kind); f != profile->pull_format.end())
                format = f->second == "json" ? Format::json : Format::csv;
            out.push_back(Output::to_file(it->second, format));
        }
        if (auto it = profile->pull_into.find(kind); it != profile->pull_into.end()) {
            const auto db = profile->pull_database ? profile->pull_database : profile->database;
            out.push_back(Output::to_table(
                it->second, access_of(*db, false, o.database_password_file, profile, true),
                key_of(kind)));
        }
    }
    return out;
}

// The command that writes a delivery out again.
std::string export_command(const Journal& journal, std::int64_t id, const std::string& output) {
    return "bridge journal export " + std::to_string(id) + " --journal '" +
           journal.file().string() + "' " + output;
}

std::string kept_in(const Journal& journal, std::int64_t id, std::size_t records,
                    const std::string& kind) {
    return "the " + std::to_string(records) + " " + kind +
           " received are kept in the journal (delivery " + std::to_string(id) + " of " +
           journal.file().string() + ")";
}

// What the rows of a delivery carry in a table: the account's journal and the
// delivery's number, the same for every writing of it.
std::string delivery_identity(const Journal& journal, std::int64_t id) {
    const Account& a = journal.account();
    // The newlines keep the parts apart, so "ab" with "c" does not hash like "a" with "bc".
    // Sixteen hex digits are 64 bits of the digest. Rows already written carry this text, so
    // another recipe would make an old delivery look like a new one.
    return sha256_hex(a.url + "\n" + a.merchant + "\n" + a.company).substr(0, 16) + ":" +
           std::to_string(id);
}

// Writes a delivery loaded from the journal to each output, noting each one
// written (`by_export`: written by hand, which settles the outputs that failed
// before). Throws run_error, after trying every output, saying where the
// records are kept and how to write them out again.
void write_delivery(Journal& journal, const Delivery& d, const std::vector<Output>& outputs,
                    std::vector<std::string>& written, bool by_export = false) {
    const std::int64_t id = d.id;
    const DeliveryLabel label{d.kind, d.id, d.received_at};
    std::string failures;
    for (const Output& o : outputs) {
        // Empty for the first failure and a separator afterwards, so the collected messages read
        // as one sentence.
        const std::string sep = failures.empty() ? "" : "; ";
        std::string counts;
        try {
            if (o.type == Output::Type::table) {
                const TableWrite w = write_table(o, d.records, delivery_identity(journal, id));
                counts = " (" + std::to_string(w.inserted) + " inserted, " +
                         std::to_string(w.already_there) + " already there)";
            } else {
                write_output(o, d.records, std::cout, label);
            }
        } catch (const Failure& f) {
            // One failed output does not stop the others: the message is collected, with the
            // command for this output alone, and the loop goes on. The output is not marked as
            // written, so later runs remind the user of it.
            failures += sep + f.what() + ". Write them out again with: " +
                        export_command(journal, id, o.arguments());
            continue;
        }
        // For a folder the name of the file made in it is reported, because the folder alone would
        // not say which file belongs to this delivery. Other outputs are named by their
        // description.
        const std::string where = o.type == Output::Type::file && o.folder
                                      ? delivery_file(o, label).string()
                                      : o.describe();
        // Noted before the journal is updated, so that an output which was written is reported as
        // such even if mark_written then fails.
        written.push_back(where + counts);
        // Written: telling to write them again would put rows into a table twice.
        try {
            // The description is the key that finds the planned output, the second name is what
            // was really written. The key must be the same text that planned stored when the
            // delivery was received.
            journal.mark_written(id, o.describe(), where, by_export);
        } catch (const Failure& f) {
            failures += sep + "they were written to " + where + ", but " + f.what() +
                        " (the journal does not note it; they need not be written again)";
        }
    }
    if (!failures.empty())
        throw run_error(kept_in(journal, id, d.records.rows.size(), d.kind) + ", but " + failures);
}

// The outputs a delivery is received for, as the journal keeps them.
std::vector<OutputState> planned(const std::vector<Output>& outputs) {
    // Stored together with the records, so that a run that dies before writing still leaves behind
    // which outputs are owed and which arguments would write them.
    std::vector<OutputState> out;
    for (const Output& o : outputs) {
        OutputState state;
        state.target = o.describe();
        state.arguments = o.arguments();
        out.push_back(std::move(state));
    }
    return out;
}

// Where the library keeps its copy of the last orders reply (none for payments).
std::string reply_copy_note(const PullKind& kind) {
    if (kind.name != "orders") return "the library keeps no copy of a payments reply";
    return "the library's copy of the last orders reply is " +
           (fs::path(automation::settings::drive_directory()) / "xml.xml").string();
}

// Why a download gave no recordset: the orders reply the library keeps a copy
// of tells "none" from a reply that is no orders reply; payments have no copy.
struct NoRecords {
    bool none = true;     // false: the reply was not a reply of this kind
    std::string message;  // for the user
};

NoRecords explain_no_records(const PullKind& kind) {
    if (kind.name != "orders")
        return {true,
                "the reply held no PAYMENT element (the library keeps no copy of a "
                "payments reply, so an error reply would look the same)"};
    const fs::path copy = fs::path(automation::settings::drive_directory()) / "xml.xml";
    const ReplyOutline o = outline_reply_file(copy);
    // The order of the checks matters: an outline of something that is not XML says nothing about
    // its elements. A COUNT element marks an error reply even when no error text was found, and
    // only what is left is taken as an empty answer.
    if (!o.well_formed)
        return {false, "the server's reply is not XML, so it is no orders reply (" +
                           reply_copy_note(kind) + ")"};
    if (!o.error.empty() || o.has_count)
        return {false, "the server answered with an error instead of orders" +
                           (o.error.empty() ? std::string() : ": " + o.error) + " (" +
                           reply_copy_note(kind) + ")"};
    return {true, "the server has none"};
}

struct Pulled {
    // Either none is true and there is no delivery, or the delivery number is set; pull_kind
    // throws in the remaining cases. Callers may therefore read the number once they have tested
    // none.
    std::size_t records = 0;
    bool none = false;
    std::optional<std::int64_t> delivery;
    std::vector<std::string> written;
};

// One download: kept in the journal before anything else, then written out.
Pulled pull_kind(Console& c, Run& run, const PullKind& kind, const std::vector<Output>& outputs) {
    const std::string name(kind.name);
    c.progress("fetching " + name + " ...");
    Pulled got;
    {
        // From the request to the commit, a Ctrl-C waits until the records are kept.
        interrupt::Hold hold;
        ComPtr<recordset::_Recordset> rs;
        try {
            rs = with_retries(c, run.settings.retry, name, [&] { return run.session->pull(kind); });
        } catch (const Failure& f) {
            // If the request never reached the server nothing was handed out, and the plain error
            // is enough. Otherwise the records may be gone from the server, so the message has to
            // say so and point to the copy of the reply.
            if (never_reached_the_server(f)) throw;
            throw run_error(std::string(f.what()) + "; the server may have delivered " + name +
                                " that did not arrive, and it hands them out once (" +
                                reply_copy_note(kind) + "); this download is not tried again",
                            f.hr());
        }
        // A null recordset is no error yet; it is explained after the block. Reading the rows and
        // storing them both belong under the hold, since until the commit the records exist only
        // in this process.
        if (rs) {
            try {
                const Records records = read_records(rs.get());
                got.records = records.rows.size();
                got.delivery = run.journal->receive(name, records, planned(outputs));
            } catch (const Failure& f) {
                throw run_error(std::string(f.what()) + "; the " + name +
                                    " received could not be kept (" + reply_copy_note(kind) + ")",
                                f.hr());
            }
        }
    }
    // Asked after the hold has ended, when the records are either in the journal or were never
    // received. The message can thus name the delivery and the command that writes it out, which
    // this run no longer does.
    if (const int sig = interrupt::held_signal()) {
        const std::string what = sig == SIGINT ? "interrupted" : "terminated";
        throw Failure(sig == SIGINT ? ExitCode::interrupted : ExitCode::terminated,
                      got.delivery
                          ? what + "; " + kept_in(*run.journal, *got.delivery, got.records, name) +
                                ": " + export_command(*run.journal, *got.delivery, "--out FILE")
                          : what + "; nothing was received");
    }
    if (!got.delivery) {
        const NoRecords why = explain_no_records(kind);
        // An error reply and an empty answer look alike to the library. Only the second may pass
        // as "none"; the first has to fail, or a refused download would be reported as success.
        if (!why.none) throw run_error("no " + name + ": " + why.message);
        got.none = true;
        return got;
    }
    // The records are read back from the journal instead of using the ones in memory, so the
    // outputs get exactly what a later export would write.
    write_delivery(*run.journal, run.journal->load(*got.delivery), outputs, got.written);
    return got;
}

// A reminder on every run while the journal holds records an output never
// got: a warning per output, and the list in the JSON result.
void remind_unwritten(Console& c, const Journal& journal, Json& result) {
    // Called after the command's own writing, so outputs just served no longer appear. The list is
    // stored even when empty, so the key can be relied on. A delivery received without outputs
    // gets the placeholder "--out FILE" in its command.
    Json list = Json::array();
    for (const Unwritten& u : journal.unwritten()) {
        const std::string id = std::to_string(u.delivery);
        const std::string target = u.output ? u.output->target : std::string();
        const std::string command =
            export_command(journal, u.delivery, u.output ? u.output->arguments : "--out FILE");
        c.warning(
            "delivery " + id + " (" + std::to_string(u.records) + " " + u.kind + ") " +
            (u.output ? "was never written to " + target : std::string("was never written out")) +
            "; its records are kept in the journal: " + command);
        list.push_back({{"delivery", u.delivery},
                        {"kind", u.kind},
                        {"records", u.records},
                        {"output", u.output ? Json(target) : Json(nullptr)},
                        {"export", command}});
    }
    result["not_written_out"] = list;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

}  // namespace

// ---- Commands --------------------------------------------------------------------------

ExitCode run_register(const RegisterOptions& options, Console& c) {
    Json result = {{"command", "register"}};
    return guarded(c, result, [&] {
        const fs::path library = options.library ? *options.library : default_library_path();
        const Registration r = register_library(library);
        result["ok"] = true;
        result["library"] = r.library;
        result["registry"] = r.registry;
        c.say("registered Orlivex.Bridge: " + r.library);
        // The recordset class ships beside the library; hosts create it by name.
        const fs::path rs_server = fs::path(r.library).parent_path() / "liborlivex_recordset.so";
        // A missing recordset library is not an error; the step is skipped and the JSON has no
        // recordset_library. It is looked for beside the path that the registration returned,
        // which need not be spelled like the option.
        if (std::error_code ec; fs::exists(rs_server, ec)) {
            result["recordset_library"] = register_library(rs_server).library;
            c.say("registered ADODB.Recordset: " + result["recordset_library"].get<std::string>());
        }
        c.say("registry: " + r.registry);
        print_json(c, result);
        return ExitCode::ok;
    });
}

ExitCode run_unregister(Console& c) {
    Json result = {{"command", "unregister"}};
    return guarded(c, result, [&] {
        // An empty result means there was nothing to remove. That counts as success, so the
        // command can be repeated; the JSON then has a null library and still names the registry.
        const auto r = unregister_library();
        result["ok"] = true;
        if (r) {
            result["library"] = r->library;
            result["registry"] = r->registry;
            c.say("unregistered Orlivex.Bridge (" + r->library + ") from " + r->registry);
        } else {
            result["library"] = nullptr;
            result["registry"] = registry_path();
            c.say("Orlivex.Bridge was not registered in " + registry_path() + "; nothing to do");
        }
        print_json(c, result);
        return ExitCode::ok;
    });
}

ExitCode run_typelib(Console& c) {
    Json result = {{"command", "typelib"}};
    return guarded(c, result, [&] {
        const ComPtr<_Bridge> bridge = create_bridge();
        const std::string idl = type_library_idl(bridge.get());
        if (c.json()) {
            result["ok"] = true;
            result["idl"] = idl;
            print_json(c, result);
        } else {
            // Without JSON the text goes out alone, with no message around it, so that it can be
            // redirected to a file and used as it is.
            c.out() << idl << std::flush;
        }
        return ExitCode::ok;
    });
}

ExitCode run_push(const PushOptions& o, Console& c) {
    Json result = {{"command", "push"}, {"kind", o.kind}};
    return guarded(c, result, [&] {
        const PushKind* kind = find_push_kind(o.kind);
        if (!kind)
            throw usage_error("unknown kind " + o.kind + " (customers, stock, prices, bills)");
        const std::optional<Profile> profile = profile_of(o.connection);
        const Profile* p = profile ? &*profile : nullptr;
        const std::optional<fs::path> database = o.database ? o.database
                                                 : p        ? p->database
                                                            : std::nullopt;
        if (!database) throw usage_error("no database: give --database FILE");
        const DatabaseAccess access =
            access_of(*database, o.database.has_value(), o.database_password_file, p, false);
        const int part_size = o.part_size         ? *o.part_size
                              : p && p->part_size ? *p->part_size
                                                  : kMaxPartSize;
        // The bound comes from the reply: the server's count arrives as a 16-bit SHORT, whose
        // largest value is 32,767. A larger part could be stored correctly and still not be
        // confirmed.
        if (part_size < 1 || part_size > kMaxPartSize)
            throw usage_error("--part-size must be from 1 to 32767");
        Settings settings = resolve(o.connection, p);

        // The table is read and checked before start, so a bad query or an unsendable row ends the
        // command before the lock, the password prompt and the login.
        const Table table = load(c, *kind, access, query_for(*kind, o.query, p));
        Run run = start(c, std::move(settings), o.dry_run);
        login(c, run);
        Pushed done;
        auto report = [&] {
            result["rows"] = done.table;
            result["sent"] = done.sent;
            result["count"] = done.counted;
            result["unchanged"] = done.unchanged;
            result["parts"] = done.parts;
        };
        try {
            push_kind(c, run, *kind, table, o.changed, part_size, done);
        } catch (...) {
            // The figures go into the result before the exception leaves, because guarded prints
            // that object. A push that fails in its third part thus reports the parts and rows
            // sent up to then.
            report();
            throw;
        }
        c.end_progress();
        report();
        remind_unwritten(c, *run.journal, result);
        const bool well_formed =
            !run.capture ||
            report_capture(c, *run.capture, shown_url(run.settings.connection.url), result);
        // A malformed document in a dry run fails the command without an exception: ok is false
        // and the exit code is failed, but there is no error member, and the usual summary line is
        // still printed.
        result["ok"] = well_formed;
        std::string line = std::string(kind->name) + ": sent " + std::to_string(done.sent) +
                           " rows; the server counted " + std::to_string(done.counted);
        if (done.parts > 1) line += " (" + std::to_string(done.parts) + " parts)";
        if (o.changed) line += "; " + std::to_string(done.unchanged) + " rows unchanged";
        c.say(line);
        print_json(c, result);
        return well_formed ? ExitCode::ok : ExitCode::failed;
    });
}

ExitCode run_pull(const PullOptions& o, Console& c) {
    Json result = {{"command", "pull"}, {"kind", o.kind}};
    return guarded(c, result, [&] {
        const PullKind* kind = find_pull_kind(o.kind);
        if (!kind) throw usage_error("unknown kind " + o.kind + " (orders, payments)");
        const std::optional<Profile> profile = profile_of(o.connection);
        const Profile* p = profile ? &*profile : nullptr;
        const std::vector<Output> outputs = outputs_of(o.output, p, o.kind);
        if (outputs.empty())
            throw usage_error("say where the " + o.kind +
                              " go: --out FILE and/or --into TABLE (or name them in the "
                              "profile's [pull])");
        // Before the server hands anything out, every output must be possible.
        for (const Output& out : outputs) check_creatable(out);
        Run run = start(c, resolve(o.connection, p), DryRun{});
        login(c, run);
        // Returns normally in two cases: records kept and written to every output, or none on the
        // server. Both end as ok; in the second the delivery is null and the number must not be
        // read.
        const Pulled got = pull_kind(c, run, *kind, outputs);
        c.end_progress();
        result["ok"] = true;
        result["records"] = got.records;
        result["delivery"] = got.delivery ? Json(*got.delivery) : Json(nullptr);
        result["written_to"] = got.written;
        result["journal"] = run.journal->file().string();
        remind_unwritten(c, *run.journal, result);
        if (got.none)
            c.say("no " + std::string(kind->name) + ": the server has none; nothing was written");
        else
            c.say(std::string(kind->name) + ": " + std::to_string(got.records) +
                  " records written to " + joined(got.written) + " (journal delivery " +
                  std::to_string(*got.delivery) + ")");
        print_json(c, result);
        return ExitCode::ok;
    });
}

namespace {

struct Step {
    std::string name;
    enum class Status { ok, none, failed, skipped } status = Status::ok;
    // Empty means unknown or not applicable, which is different from zero: the summary prints "-"
    // and the JSON leaves the key out.
    std::optional<std::size_t> table, sent, counted, unchanged, received;
    std::string note;  // the file written, the error
    std::optional<HRESULT> hr;
};

Step named(std::string name) {
    Step s;
    s.name = std::move(name);
    return s;
}

std::string status_text(Step::Status s) {
    switch (s) {
        case Step::Status::ok:
            return "ok";
        case Step::Status::none:
            return "none";
        case Step::Status::failed:
            return "failed";
        case Step::Status::skipped:
            return "skipped";
    }
    return "";
}

std::string pad(std::string s, std::size_t width, bool right) {
    // Text that is too long is returned uncut, so a long value pushes its row to the right rather
    // than losing digits. The width is counted in bytes.
    if (s.size() >= width) return s;
    const std::string fill(width - s.size(), ' ');
    return right ? fill + s : s + fill;
}

// step, rows in the table, rows sent, rows the server counted, rows unchanged
// (not sent again), records received, result.
void print_summary(Console& c, const std::vector<Step>& steps) {
    auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    std::ostringstream table;
    table << pad("step", 10, false) << pad("table", 7, true) << pad("sent", 7, true)
          << pad("counted", 9, true) << pad("unchanged", 11, true) << pad("received", 10, true)
          << "  result\n";
    for (const Step& s : steps) {
        const Tone tone = s.status == Step::Status::failed ? Tone::bad
                          : s.status == Step::Status::ok   ? Tone::good
                                                           : Tone::dim;
        std::string result =
            s.status == Step::Status::none ? "none on the server" : status_text(s.status);
        if (!s.note.empty()) result += ": " + s.note;
        if (s.hr) result += " (" + hresult_text(*s.hr) + ")";
        // The coloured result stands last and is not padded. Colour codes inside a padded column
        // would be counted as text and shift the columns after it.
        table << pad(s.name, 10, false) << pad(num(s.table), 7, true) << pad(num(s.sent), 7, true)
              << pad(num(s.counted), 9, true) << pad(num(s.unchanged), 11, true)
              << pad(num(s.received), 10, true) << "  " << c.paint_out(result, tone) << '\n';
    }
    // The loop ends each row with a newline; the last one is cut off, as the other texts handed to
    // say have none at their end.
    c.say(table.str().substr(0, table.str().size() - 1));
}

Json steps_json(const std::vector<Step>& steps) {
    Json out = Json::array();
    for (const Step& s : steps) {
        Json j = {{"step", s.name}, {"status", status_text(s.status)}};
        if (s.table) j["table"] = *s.table;
        if (s.sent) j["sent"] = *s.sent;
        if (s.counted) j["counted"] = *s.counted;
        if (s.unchanged) j["unchanged"] = *s.unchanged;
        if (s.received) j["received"] = *s.received;
        if (!s.note.empty()) j["note"] = s.note;
        if (s.status == Step::Status::failed) j["error"] = error_json(s.note, s.hr);
        out.push_back(std::move(j));
    }
    return out;
}

// Runs one step: what it throws marks it failed, and the run goes on; an
// interruption ends the run.
template <class Body>
void run_step(Console& c, Step& step, Body&& body) {
    try {
        body();
    } catch (const Failure& f) {
        // An interruption is not a failed step: it has to leave the whole sync, or the next step
        // would start after the user pressed Ctrl-C. Every other Failure is noted in the step and
        // the run continues.
        if (f.code() == ExitCode::interrupted || f.code() == ExitCode::terminated) throw;
        step.status = Step::Status::failed;
        step.note = f.what();
        step.hr = f.hr();
        c.error(step.name + ": " + f.what(), f.hr());
    } catch (const std::exception& e) {
        step.status = Step::Status::failed;
        step.note = e.what();
        c.error(step.name + ": " + e.what());
    }
}

}  // namespace

ExitCode run_sync(const SyncOptions& o, Console& c) {
    Json result = {{"command", "sync"}};
    return guarded(c, result, [&] {
        if (!o.connection.profile) throw usage_error("sync needs --profile FILE");
        const Profile profile = read_profile(*o.connection.profile);
        if (profile.push.empty() && profile.pull_order.empty())
            throw usage_error(o.connection.profile->string() + " names nothing to push or pull");
        const std::optional<fs::path> database = o.database ? o.database : profile.database;
        const std::optional<DatabaseAccess> access =
            database
                ? std::optional<DatabaseAccess>(access_of(
                      *database, o.database.has_value(), o.database_password_file, &profile, false))
                : std::nullopt;
        const int part_size = profile.part_size.value_or(kMaxPartSize);
        std::map<std::string, std::vector<Output>> outputs;
        for (const std::string& name : profile.pull_order) {
            // Apart from the password file these options are empty, which is what makes outputs_of
            // fall back to the outputs named in the profile.
            OutputOptions from_profile;
            from_profile.database_password_file = o.database_password_file;
            outputs[name] = outputs_of(from_profile, &profile, name);
            // Every output of every pull is tested before the login, so a bad path found late
            // cannot cost an earlier step's work. A dry run skips the test.
            if (!o.dry_run.enabled)
                for (const Output& out : outputs[name]) check_creatable(out);
        }
        Run run = start(c, resolve(o.connection, &profile), o.dry_run);

        std::vector<Step> steps;
        // The loops hold references to elements of this vector. One step for the login and one per
        // push and pull is exactly what is added, so it does not reallocate and the references
        // stay valid.
        steps.reserve(1 + profile.push.size() + profile.pull_order.size());
        Step& first = steps.emplace_back(named("login"));
        run_step(c, first, [&] { login(c, run); });
        const bool logged_in = first.status == Step::Status::ok;

        for (const std::string& name : profile.push) {
            Step& step = steps.emplace_back(named(name));
            if (!logged_in) {
                step.status = Step::Status::skipped;
                step.note = "not logged in";
                continue;
            }
            // Declared outside the guarded step, so that its figures are still there after
            // run_step has caught an exception.
            Pushed done;
            run_step(c, step, [&] {
                const PushKind& kind = *find_push_kind(name);
                const Table table = load(c, kind, *access, query_for(kind, std::nullopt, &profile));
                push_kind(c, run, kind, table, !o.full, part_size, done);
            });
            // If reading or planning failed, the zeros in it mean nothing and the columns stay
            // empty. Once planned, the figures are shown for a failed step too.
            if (done.planned) {
                step.table = done.table;
                step.sent = done.sent;
                step.counted = done.counted;
                step.unchanged = done.unchanged;
            }
            if (done.parts > 1 && step.status == Step::Status::ok)
                step.note = std::to_string(done.parts) + " parts";
        }
        for (const std::string& name : profile.pull_order) {
            Step& step = steps.emplace_back(named(name));
            if (!logged_in) {
                step.status = Step::Status::skipped;
                step.note = "not logged in";
                continue;
            }
            run_step(c, step, [&] {
                const Pulled got = pull_kind(c, run, *find_pull_kind(name), outputs[name]);
                step.received = got.records;
                if (got.none) {
                    // Set by the body itself, since run_step only changes the status on failure.
                    // It tells an empty server from a finished download, and it does not fail the
                    // sync.
                    step.status = Step::Status::none;
                } else {
                    step.note = "written to " + joined(got.written);
                }
            });
        }
        c.end_progress();

        // Skipped steps count as failures, so a refused login fails the sync even though no push
        // was tried. The status none does not count.
        bool failed = false;
        for (const Step& s : steps)
            failed =
                failed || s.status == Step::Status::failed || s.status == Step::Status::skipped;
        print_summary(c, steps);
        remind_unwritten(c, *run.journal, result);
        if (run.capture &&
            !report_capture(c, *run.capture, shown_url(run.settings.connection.url), result))
            failed = true;
        result["ok"] = !failed;
        result["steps"] = steps_json(steps);
        result["journal"] = run.journal->file().string();
        print_json(c, result);
        return failed ? ExitCode::failed : ExitCode::ok;
    });
}

// ---- The journal ---------------------------------------------------------------------

namespace {

bool regular_file_there(const fs::path& file) {
    // With the error code a path that cannot be examined simply counts as not there, instead of
    // throwing.
    std::error_code ec;
    return fs::is_regular_file(file, ec);
}

std::unique_ptr<Journal> open_journal(const JournalOptions& o) {
    // A journal named directly is opened without an account and without reading a profile, so no
    // URL, merchant or company is needed.
    if (o.journal) return std::make_unique<Journal>(*o.journal);
    const std::optional<Profile> profile = profile_of(o.connection);
    const Profile* p = profile ? &*profile : nullptr;
    const fs::path folder = journal_folder_of(p);
    const auto& f = o.connection;
    // Each part is taken on its own, so a flag may replace just one value of the profile. All
    // three are needed to derive the file name; with one missing, the folder is searched instead.
    const auto url = f.url ? f.url : p ? p->url : std::nullopt;
    const auto merchant = f.merchant ? f.merchant : p ? p->merchant : std::nullopt;
    const auto company = f.company ? f.company : p ? p->company : std::nullopt;
    if (url && merchant && company)
        return std::make_unique<Journal>(journal_file(folder, Account{*url, *merchant, *company}));
    // Without an account: the only journal in the folder.
    std::vector<fs::path> found;
    // With the error code a missing folder gives an empty loop, and the reason is added to the
    // message below. Only a single journal is opened unasked: with several, a choice could show or
    // export another shop's records.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".journal") found.push_back(e.path());
    if (found.size() == 1) return std::make_unique<Journal>(found.front());
    if (found.empty())
        throw usage_error("no journal in " + folder.string() + (ec ? ": " + ec.message() : ""));
    std::string names;
    for (const auto& f2 : found) names += "\n  " + f2.string();
    throw usage_error("there are several journals in " + folder.string() +
                      "; name one with --journal FILE or --profile FILE:" + names);
}

}  // namespace

namespace {

// "orders.csv, table T of D: NOT WRITTEN OUT": every output the delivery was
// received for, then where else it was exported.
std::string where_it_went(Console& c, const Delivery& d, std::size_t records) {
    const std::string not_written = c.paint_out("NOT WRITTEN OUT", Tone::bad);
    // A delivery kept without planned outputs has only the list of what was written. The red mark
    // is used only if there are records to lose; an empty delivery with no output shows nothing.
    if (d.outputs.empty())
        return d.written_to.empty() && records > 0 ? not_written : joined(d.written_to);
    std::vector<std::string> parts;
    // The names already shown. The loop at the end uses them to add later exports to other places
    // without repeating an output that was just listed.
    std::vector<std::string> accounted;
    for (const OutputState& o : d.outputs) {
        if (o.written) {
            parts.push_back(o.written_as.empty() ? o.target : o.written_as);
            accounted.push_back(o.written_as.empty() ? o.target : o.written_as);
        } else if (!o.settled_by.empty()) {
            parts.push_back(o.target + ": not written (exported to " + o.settled_by + ")");
        } else {
            parts.push_back(o.target + ": " + (records > 0 ? not_written : "not written"));
        }
    }
    for (const std::string& t : d.written_to)
        if (std::find(accounted.begin(), accounted.end(), t) == accounted.end()) {
            parts.push_back(t);
            accounted.push_back(t);
        }
    return joined(parts);
}

}  // namespace

ExitCode run_journal_list(const JournalOptions& o, Console& c) {
    Json result = {{"command", "journal list"}};
    return guarded(c, result, [&] {
        const std::unique_ptr<Journal> journal = open_journal(o);
        const auto entries = journal->list();
        const Account& a = journal->account();
        result["journal"] = journal->file().string();
        result["account"] = {
            {"url", shown_url(a.url)}, {"merchant", a.merchant}, {"company", a.company}};
        Json list = Json::array();
        std::ostringstream text;
        text << "journal " << journal->file().string() << "\n  " << shown_url(a.url)
             << ", merchant " << a.merchant << ", company " << a.company << "\n"
             << pad("delivery", 9, true) << "  " << pad("received (UTC)", 21, false)
             << pad("kind", 9, false) << pad("records", 8, true) << "  written to";
        // One pass fills both the JSON list and the text table, so the two show the same
        // deliveries in the same order.
        for (const auto& e : entries) {
            const Delivery& d = e.delivery;
            Json outputs = Json::array();
            for (const OutputState& out : d.outputs) {
                Json j = {{"output", out.target}, {"written", out.written}};
                if (out.written) j["written_as"] = out.written_as;
                if (!out.settled_by.empty()) j["exported_instead_to"] = out.settled_by;
                outputs.push_back(std::move(j));
            }
            list.push_back({{"delivery", d.id},
                            {"received_at", d.received_at},
                            {"kind", d.kind},
                            {"records", e.count},
                            {"written_to", d.written_to},
                            {"outputs", outputs}});
            text << "\n"
                 << pad(std::to_string(d.id), 9, true) << "  " << pad(d.received_at, 21, false)
                 << pad(d.kind, 9, false) << pad(std::to_string(e.count), 8, true) << "  "
                 << where_it_went(c, d, e.count);
        }
        if (entries.empty()) text << "\n  (nothing received yet)";
        result["ok"] = true;
        result["deliveries"] = list;
        c.say(text.str());
        print_json(c, result);
        return ExitCode::ok;
    });
}

ExitCode run_journal_export(const JournalExportOptions& o, Console& c) {
    Json result = {{"command", "journal export"}, {"delivery", o.delivery}};
    return guarded(c, result, [&] {
        const std::optional<Profile> profile = profile_of(o.which.connection);
        // An export wants its target on the command line. Because of that outputs_of does not
        // reach the profile's outputs, and the empty kind passed to it below cannot select one.
        if (!o.output.out && !o.output.into)
            throw usage_error("say where the records go: --out FILE and/or --into TABLE");
        const std::vector<Output> outputs =
            outputs_of(o.output, profile ? &*profile : nullptr, std::string());
        for (const Output& out : outputs) check_creatable(out);
        const std::unique_ptr<Journal> journal = open_journal(o.which);
        const Delivery d = journal->load(o.delivery);
        // Records added twice to a file the importer has not taken yet would be
        // two orders; a folder gets the same file again. A table keeps each record
        // of a delivery once, so writing it again only fills in rows deleted since;
        // it too is asked for.
        for (const Output& out : outputs)
            for (const std::string& before : d.written_to)
                if (before == out.describe() && !o.again && !out.folder &&
                    (out.type == Output::Type::table ||
                     (out.type == Output::Type::file && regular_file_there(out.file))))
                    throw usage_error(
                        "delivery " + std::to_string(o.delivery) + " was already " +
                        (out.type == Output::Type::table ? "inserted into " : "added to ") +
                        before + "; --again writes its records once more" +
                        (out.type == Output::Type::table
                             ? " (inserting only the rows the table lacks, never a row twice)"
                             : ""));
        std::vector<std::string> written;
        // The last argument marks this as written by hand, which settles outputs that failed when
        // the delivery was received and ends their reminders. If a target fails here, the
        // exception comes only after the others were tried.
        write_delivery(*journal, d, outputs, written, true);
        result["ok"] = true;
        result["records"] = d.records.rows.size();
        result["written_to"] = written;
        c.say("delivery " + std::to_string(o.delivery) + " (" +
              std::to_string(d.records.rows.size()) + " " + d.kind + ", received " + d.received_at +
              ") written to " + joined(written));
        print_json(c, result);
        return ExitCode::ok;
    });
}

}  // namespace host
