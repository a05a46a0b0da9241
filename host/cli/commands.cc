/*
 * Each command function here builds a JSON result and hands its body to a wrapper that turns
 * exceptions into a console error, a JSON line and an exit code. Runs of an account (push, pull,
 * sync, journal export) use recorded(), which also finishes a RunNote and prints the JSON itself,
 * so their bodies just fill the result. The other commands use guarded(), which prints JSON on
 * failure and leaves the success output to the body. Push, pull and sync check their options and
 * outputs or rows before start(), because a login may follow. Near the end they look for
 * deliveries still unwritten in the journal, which can turn an exit code of ok into waiting.
 */
#include "cli/commands.h"

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "automation/error.h"
#include "automation/raii.h"
#include "cli/typelib.h"
#include "cli/version.h"
#include "common/failure.h"
#include "data/output.h"
#include "journal/journal.h"
#include "journal/lock.h"
#include "journal/names.h"
#include "journal/runs.h"
#include "report/status.h"
#include "report/verify.h"
#include "session/capture_server.h"
#include "session/delivery.h"
#include "session/history.h"
#include "session/kinds.h"
#include "session/login.h"
#include "session/pull_run.h"
#include "session/push_run.h"
#include "session/run.h"
#include "session/server_library.h"
#include "session/sync.h"

namespace host {

namespace fs = std::filesystem;
using automation::ComPtr;
using Json = nlohmann::ordered_json;

namespace {

// Every output must be possible before the server hands anything out; one
// that other users could tamper with is warned about.
void check_outputs(Console& c, const std::vector<Output>& outputs) {
    // Nothing is returned to the caller, so an output can stop the command only through an
    // exception from check_creatable. A warning does not end the loop, and the outputs after it
    // are still checked.
    for (const Output& out : outputs) {
        check_creatable(out);
        if (const auto warning = exposed_output(out)) c.warning(*warning);
    }
}

// The hresult key is present in both cases, null when the failure carries no HRESULT, so a reader
// of the JSON can test its value without first asking whether the key exists.
Json error_json(const std::string& message, std::optional<HRESULT> hr) {
    Json e = {{"description", message}};
    e["hresult"] = hr ? Json(hresult_text(*hr)) : Json(nullptr);
    return e;
}

// One line per result (JSON Lines), so that results appended to a file make a log that
// parses: the time and the version first, then the command's own fields.
void print_json(Console& c, const Json& result) {
    // Commands call this without asking for the mode first; outside JSON mode the call does
    // nothing.
    if (!c.json()) return;
    Json line = {{"time", utc_now()}, {"version", kVersion}};
    // Fields of these two names in the result are dropped, so a command cannot overwrite the
    // stamp. The ordered JSON type keeps insertion order, which is what leaves the stamp in front.
    for (const auto& [key, value] : result.items())
        if (key != "time" && key != "version") line[key] = value;
    // dump() without an indent escapes line breaks inside strings, so even a message of several
    // lines stays on one line of output. A pretty-printing indent would break the
    // one-record-per-line format.
    c.out() << line.dump() << '\n' << std::flush;
}

// Applies shown_url itself, so callers pass the account as the journal or the settings hold it,
// not one whose URL has been converted already.
Json account_json(const Account& a) {
    return {{"url", shown_url(a.url)}, {"merchant", a.merchant}, {"company", a.company}};
}

// Runs the body of a command that is a run of the account (push, pull, sync,
// journal export): what it throws is reported, the run is noted in the
// journal's history with its exit status, the metrics file written, and the
// JSON result printed once.
template <class Body>
ExitCode recorded(Console& c, Json& result, RunNote& note, Body&& body) {
    std::string error;
    std::optional<HRESULT> hr;
    // The starting value is the outcome for exceptions that bring no exit code of their own: an
    // automation::Error or a plain std::exception ends as failed, while a Failure replaces it with
    // its own code.
    ExitCode code = ExitCode::failed;
    try {
        code = body();
    } catch (const Failure& f) {
        code = f.code();
        error = f.what();
        hr = f.hr();
    } catch (const automation::Error& e) {
        error = e.what();
        hr = e.hr();
    } catch (const std::exception& e) {
        error = e.what();
    }
    // A body may also return a bad code without throwing, as sync does after a failed step. The
    // message is then empty and no error is printed or added here; the body has to have reported
    // the reason itself.
    if (!error.empty()) {
        c.error(error, hr);
        result["ok"] = false;
        result["error"] = error_json(error, hr);
    }
    // The note is finished before its record is turned into JSON below, so the run field shows the
    // record as finish() leaves it. This also happens after an exception, with whatever the body
    // had put into the record by then.
    note.finish(c, code, error);
    // Overrides what the body stored under ok. A pull that stored true and then returned waiting,
    // because an older delivery is still unwritten, is printed with ok false.
    result["ok"] = code == ExitCode::ok;
    result["exit"] = to_int(code);
    result["run"] = to_json(note.record);
    print_json(c, result);
    return code;
}

// 0 becomes 3 while the journal holds a delivery not written out: a run that
// leaves records waiting never reads as a success, however often it runs.
ExitCode unless_waiting(ExitCode code, const Journal& journal) {
    // Just ok is replaced. A code such as failed or bad_rows passes through unchanged even when
    // deliveries are waiting, so the more specific reason is not hidden.
    if (code == ExitCode::ok && !journal.unwritten().empty()) return ExitCode::waiting;
    return code;
}

// Converts a sync step into the form the run history keeps. The step's name and status replace
// those in its run data. The note becomes an error for the failed, skipped and waiting statuses
// alone, so a remark on a successful step is not recorded as an error.
KindRun step_run(const Step& s) {
    KindRun k = s.run;
    k.kind = s.name;
    k.status = status_text(s.status);
    if (s.status == Step::Status::failed || s.status == Step::Status::skipped ||
        s.status == Step::Status::waiting)
        k.error = s.note;
    return k;
}

// Runs a command body; a Failure (or anything else thrown) is reported on the
// console and in the JSON result, and gives its exit code.
template <class Body>
ExitCode guarded(Console& c, Json& result, Body&& body) {
    // Prints the JSON because a body that throws does not reach its own print_json. Fields the
    // body had set before throwing stay in the result beside ok, error and exit.
    auto fail = [&](const std::string& message, std::optional<HRESULT> hr, ExitCode code) {
        c.error(message, hr);
        result["ok"] = false;
        result["error"] = error_json(message, hr);
        result["exit"] = to_int(code);
        print_json(c, result);
        return code;
    };
    try {
        return body();
    } catch (const Failure& f) {
        return fail(f.what(), f.hr(), f.code());
    } catch (const automation::Error& e) {
        return fail(e.what(), e.hr(), ExitCode::failed);
    } catch (const std::exception& e) {
        return fail(e.what(), std::nullopt, ExitCode::failed);
    }
}

// Reports the captured documents; false when one of them is not well-formed
// XML (a server would refuse it, so the dry run fails).
bool report_capture(Console& c, const CaptureServer& capture, const std::string& configured,
                    Json& result) {
    // The loop goes on after a malformed document, so one dry run names all the bad files. The
    // outcome is returned, not thrown: the callers still add their own results and then choose the
    // failed exit code.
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

// A reminder on every run while the journal holds records an output never
// got: a warning per output, and the list in the JSON result.
void remind_unwritten(Console& c, const Journal& journal, Json& result) {
    // An entry without an output stands for a delivery with no known target. Its JSON output is
    // null, and the suggested export command carries the placeholder --out FILE, where an entry
    // with an output supplies that output's own arguments.
    Json list = Json::array();
    for (const Unwritten& u : journal.unwritten()) {
        const std::string id = std::to_string(u.delivery);
        const std::string target = u.output ? u.output->target : std::string();
        const std::string command =
            export_command(journal, u.delivery, u.output ? u.output->arguments : "--out FILE");
        // NOLINTBEGIN(performance-inefficient-string-concatenation): a warning, once per delivery
        c.warning(
            "delivery " + id + " (" + std::to_string(u.records) + " " + u.kind + ") " +
            (u.output ? "was never written to " + target : std::string("was never written out")) +
            "; its records are kept in the journal: " + command);
        // NOLINTEND(performance-inefficient-string-concatenation)
        list.push_back({{"delivery", u.delivery},
                        {"kind", u.kind},
                        {"records", u.records},
                        {"output", u.output ? Json(target) : Json(nullptr)},
                        {"export", command}});
    }
    // Set even when nothing is waiting, as an empty array, so a reader can tell "checked, none"
    // from a run that stopped before this check.
    result["not_written_out"] = list;
}

}  // namespace

// ---- Commands --------------------------------------------------------------------------

ExitCode run_register(const RegisterOptions& options, Console& c) {
    Json result = {{"command", "register"}};
    return guarded(c, result, [&] {
        const fs::path library = options.library ? *options.library : default_library_path();
        const Registration r = register_library(library);
        // Stored before the second registration below. If that one throws, guarded() sets ok to
        // false, but library and registry stay in the result and show that the bridge itself was
        // registered.
        result["ok"] = true;
        result["library"] = r.library;
        result["registry"] = r.registry;
        c.say("registered Orlivex.Bridge: " + r.library);
        // The recordset class ships beside the library; hosts create it by name.
        const fs::path rs_server = fs::path(r.library).parent_path() / "liborlivex_recordset.so";
        // The error_code form of exists() does not throw. A path that cannot be examined counts as
        // absent, so the second library is skipped and the command does not fail after the first
        // registration has been made.
        if (std::error_code ec; fs::exists(rs_server, ec)) {
            result["recordset_library"] = register_library(rs_server).library;
            c.say("registered ADODB.Recordset: " + result["recordset_library"].get<std::string>());
        }
        c.say("registry: " + r.registry);
        print_json(c, result);
        return ExitCode::ok;
    });
}

// Having nothing to remove is a success: the result then has a null library and the registry path,
// and the exit code is ok. A script can therefore run this repeatedly without handling a special
// case.
ExitCode run_unregister(Console& c) {
    Json result = {{"command", "unregister"}};
    return guarded(c, result, [&] {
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

// Reads the type library from a live bridge object, so create_bridge() has to succeed first; a
// failure there is reported by guarded() like any other.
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
            // Written straight to the output stream with nothing added, not even a final newline,
            // so the IDL can be redirected into a file as it is.
            c.out() << idl << std::flush;
        }
        return ExitCode::ok;
    });
}

// The rows are loaded and counted first, then the run is started, the login made and the rows
// pushed. A database that cannot be read or has too few rows thus stops the command before the
// server is contacted by login(). The kind, database and part size are checked earlier still, and
// since that happens inside recorded(), even a usage error goes through the run note.
ExitCode run_push(const PushOptions& o, Console& c) {
    Json result = {{"command", "push"}, {"kind", o.kind}};
    RunNote note("push " + o.kind, o.dry_run.enabled);
    return recorded(c, result, note, [&] {
        const PushKind* kind = find_push_kind(o.kind);
        if (!kind) throw usage_error("unknown kind " + o.kind + " (" + listed(push_kinds()) + ")");
        const std::optional<Profile> profile = profile_of(o.connection);
        // Null when no profile was named, which the choices below test for. It points into the
        // local profile above, so it must not be kept beyond this body.
        const Profile* p = profile ? &*profile : nullptr;
        note.configure(p, o.connection.metrics_file);
        // The command line wins over the profile. With neither, the value is empty and the next
        // check turns that into a usage error.
        const std::optional<fs::path> database = o.database ? o.database
                                                 : p        ? p->database
                                                            : std::nullopt;
        if (!database) throw usage_error("no database: give --database FILE");
        // access_of is told separately whether the path came from the command line, since by now
        // the path alone no longer shows it.
        const DatabaseAccess access =
            access_of(*database, o.database.has_value(), o.database_password_file, p, false);
        warn_if_exposed_password(c, access.password_file, "database password");
        // Option first, then profile, then the maximum: with --part-size 500 and a profile value
        // of 2000 the parts have 500 rows, and without the option 2000.
        const int part_size = o.part_size         ? *o.part_size
                              : p && p->part_size ? *p->part_size
                                                  : kMaxPartSize;
        // Tests the value after the choice, so a size from the profile must be in range as well; 0
        // is refused, and so is 40000.
        if (part_size < 1 || part_size > kMaxPartSize)
            throw usage_error("--part-size must be from 1 to 32767");
        Settings settings = resolve(o.connection, p);
        result["account"] = account_json(account_of(settings.connection));
        note.account(journal_file(settings.journal_folder, account_of(settings.connection)),
                     account_of(settings.connection));
        // A reference into the note's record. What is stored through it reaches the history even
        // when the push throws, because recorded() finishes the note after catching.
        KindRun& kind_note = note.record.kind(o.kind);
        kind_note.push = true;

        // Beside the account's journal; a dry run leaves no trace there.
        const std::optional<fs::path> journal =
            o.dry_run.enabled ? std::nullopt
                              : std::optional<fs::path>(journal_file(
                                    settings.journal_folder, account_of(settings.connection)));
        const std::string query = query_for(*kind, o.query, p);
        // Declared outside the try block so that the handler below can still report the counts of
        // what went out before a failure.
        Pushed done;
        // Copies the counts into both the JSON result and the history. It runs once on either
        // path: after a complete push, or in the handler with the counts reached so far.
        auto report = [&] {
            result["rows"] = done.table;
            result["sent"] = done.sent;
            result["count"] = done.counted;
            result["unchanged"] = done.unchanged;
            result["parts"] = done.parts;
            note_push(kind_note, done);
        };
        try {
            const PreparedPush prepared =
                load(c, *kind, access, query, choices_for(*kind, p, o.skip_bad_rows), journal,
                     o.dry_run.enabled, result);
            // Recorded before the minimum is checked, so a push refused for too few rows still
            // shows in the history how many rows were read.
            kind_note.read = prepared.rows.size();
            check_min_rows(*kind, prepared.rows.size(), p);
            // The settings are moved into the run here. What needs them, such as the account and
            // the journal path, has been worked out above; later lines must read run.settings.
            Run run = start(c, std::move(settings), o.dry_run, &note);
            login(c, run);
            push_kind(c, run, *kind, access, query, prepared, o.changed, part_size, done, result);
            c.end_progress();
            report();
            remind_unwritten(c, *run.journal, result);
            // Without a capture, as in a real push, the test stops at its first half and counts as
            // well-formed. In a dry run the captured documents are reported here and decide the
            // value.
            const bool well_formed =
                !run.capture ||
                report_capture(c, *run.capture, shown_url(run.settings.connection.url), result);
            result["ok"] = well_formed && done.left_out == 0;
            result["left_out"] = done.left_out;
            c.say(push_summary(*kind, done, o.changed));
            // The worst outcome comes first: a malformed document gives failed even when rows were
            // left out too. With well-formed documents and 2 rows left out the code is bad_rows,
            // and unless_waiting leaves that alone; just a clean ok can still become waiting.
            return unless_waiting(!well_formed    ? ExitCode::failed
                                  : done.left_out ? ExitCode::bad_rows
                                                  : ExitCode::ok,
                                  *run.journal);
        } catch (const Failure& f) {
            // A push may fail after some parts have been sent, so the counts are stored before the
            // exception goes on. It must be rethrown, because recorded() takes the message and
            // exit code from it.
            report();
            // A Failure with the waiting code is noted as waiting, so the history keeps it apart
            // from a push that failed outright.
            kind_note.status = f.code() == ExitCode::waiting ? "waiting" : "failed";
            kind_note.error = f.what();
            throw;
        }
    });
}

// Resolves the outputs, checks that they can be created, and then logs in, pulls and reports.
// There is no dry run here: the note is made with false and start() gets an empty DryRun.
ExitCode run_pull(const PullOptions& o, Console& c) {
    Json result = {{"command", "pull"}, {"kind", o.kind}};
    RunNote note("pull " + o.kind, false);
    return recorded(c, result, note, [&] {
        const PullKind* kind = find_pull_kind(o.kind);
        if (!kind) throw usage_error("unknown kind " + o.kind + " (" + listed(pull_kinds()) + ")");
        const std::optional<Profile> profile = profile_of(o.connection);
        const Profile* p = profile ? &*profile : nullptr;
        note.configure(p, o.connection.metrics_file);
        const std::vector<Output> outputs = outputs_of(o.output, p, o.kind);
        // Outputs can come from the options or from the profile's entry for this kind, so the
        // command is refused only when both yield nothing.
        if (outputs.empty())
            throw usage_error("say where the " + o.kind +
                              " go: --out FILE and/or --into TABLE (or name them in the "
                              "profile's [pull])");
        Settings settings = resolve(o.connection, p);
        result["account"] = account_json(account_of(settings.connection));
        note.account(journal_file(settings.journal_folder, account_of(settings.connection)),
                     account_of(settings.connection));
        KindRun& kind_note = note.record.kind(o.kind);
        try {
            // Before the server hands anything out, every output must be possible.
            check_outputs(c, outputs);
            Run run = start(c, std::move(settings), DryRun{}, &note);
            login(c, run);
            // The kind's history entry is handed down so that the pull can fill it in as it goes;
            // what it holds survives an exception, since it belongs to the note outside this body.
            const Pulled got = pull_kind(c, run, *kind, outputs, &kind_note);
            c.end_progress();
            result["ok"] = true;
            result["records"] = got.records;
            result["delivery"] = got.delivery ? Json(*got.delivery) : Json(nullptr);
            result["written_to"] = got.written;
            if (!got.warnings.empty()) result["warnings"] = got.warnings;
            result["journal"] = run.journal->file().string();
            remind_unwritten(c, *run.journal, result);
            // The second branch dereferences got.delivery without a test, so pull_kind must set a
            // delivery number whenever none is false.
            if (got.none)
                c.say("no " + std::string(kind->name) +
                      ": the server has none; nothing was written");
            else
                c.say(std::string(kind->name) + ": " + std::to_string(got.records) +
                      " records written to " + joined(got.written) + " (journal delivery " +
                      std::to_string(*got.delivery) + ")");
            // This pull may have written all its records and still return waiting, when an earlier
            // delivery in the same journal has not been written out.
            return unless_waiting(ExitCode::ok, *run.journal);
        } catch (const Failure& f) {
            // The kind is noted as failed whatever code the Failure carries; the code itself
            // travels on with the rethrown exception to recorded().
            kind_note.status = "failed";
            kind_note.error = f.what();
            throw;
        }
    });
}

namespace {

// With right set the blanks go in front, so pad("42", 7, true) gives five blanks and then 42. Text
// that is already as wide as the column comes back uncut: a long name shifts its row but loses
// nothing.
std::string pad(std::string s, std::size_t width, bool right) {
    if (s.size() >= width) return s;
    const std::string fill(width - s.size(), ' ');
    return right ? fill + s : s + fill;
}

// step, rows in the table, rows sent, rows the server counted, rows unchanged
// (not sent again), records received, result.
void print_summary(Console& c, const std::vector<Step>& steps) {
    // A missing count prints as "-" and a known count of zero as "0", so a step that did not get
    // that far differs from one that handled no rows.
    auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    std::ostringstream table;
    table << pad("step", 10, false) << pad("table", 7, true) << pad("sent", 7, true)
          << pad("counted", 9, true) << pad("unchanged", 11, true) << pad("received", 10, true)
          << "  result\n";
    for (const Step& s : steps) {
        // Good and bad are kept for ok and failed; the remaining statuses, such as skipped,
        // waiting or none, are dimmed.
        const Tone tone = s.status == Step::Status::failed ? Tone::bad
                          : s.status == Step::Status::ok   ? Tone::good
                                                           : Tone::dim;
        std::string result =
            s.status == Step::Status::none ? "none on the server" : status_text(s.status);
        if (!s.note.empty()) result += ": " + s.note;
        if (s.hr) result += " (" + hresult_text(*s.hr) + ")";
        // The painted result is the last column and is not padded, because whatever paint_out adds
        // around the text would count towards the width that pad() measures.
        table << pad(s.name, 10, false) << pad(num(s.table), 7, true) << pad(num(s.sent), 7, true)
              << pad(num(s.counted), 9, true) << pad(num(s.unchanged), 11, true)
              << pad(num(s.received), 10, true) << "  " << c.paint_out(result, tone) << '\n';
    }
    // Drops the newline after the last row. The header line is there even without steps, so the
    // string is not empty and the subtraction cannot wrap around.
    c.say(table.str().substr(0, table.str().size() - 1));
}

// Counts that a step does not have are left out, not written as null or zero, so a missing key
// means the number does not apply or was not reached.
Json steps_json(const std::vector<Step>& steps) {
    Json out = Json::array();
    for (const Step& s : steps) {
        Json j = {{"step", s.name}, {"status", status_text(s.status)}};
        if (s.table) j["table"] = *s.table;
        if (s.sent) j["sent"] = *s.sent;
        if (s.counted) j["counted"] = *s.counted;
        if (s.unchanged) j["unchanged"] = *s.unchanged;
        if (s.received) j["received"] = *s.received;
        if (s.left_out) j["left_out"] = s.left_out;
        if (!s.note.empty()) j["note"] = s.note;
        if (!s.warnings.empty()) j["warnings"] = s.warnings;
        if (s.status == Step::Status::failed) j["error"] = error_json(s.note, s.hr);
        // Merged last, so a key in the details that matches one set above replaces it. New fixed
        // keys should therefore not share a name with a detail.
        for (const auto& [key, value] : s.details.items()) j[key] = value;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

// Failures of single steps come back as Step values, not as exceptions. The code after sync_steps
// can therefore print the table, fill the history and give the reminder even when a step failed.
// Exceptions are left for problems before the steps begin or for errors that end the whole run.
ExitCode run_sync(const SyncOptions& o, Console& c) {
    Json result = {{"command", "sync"}};
    RunNote note("sync", o.dry_run.enabled);
    return recorded(c, result, note, [&] {
        if (!o.connection.profile) throw usage_error("sync needs --profile FILE");
        const Profile profile = read_profile(*o.connection.profile);
        note.configure(&profile, o.connection.metrics_file);
        if (profile.push.empty() && profile.pull_order.empty())
            throw usage_error(o.connection.profile->string() + " names nothing to push or pull");
        const std::optional<fs::path> database = o.database ? o.database : profile.database;
        // Unlike push, a sync does not insist on a database here: without one, sync_steps receives
        // an empty access.
        const std::optional<DatabaseAccess> access =
            database
                ? std::optional<DatabaseAccess>(access_of(
                      *database, o.database.has_value(), o.database_password_file, &profile, false))
                : std::nullopt;
        const int part_size = profile.part_size.value_or(kMaxPartSize);
        if (access) warn_if_exposed_password(c, access->password_file, "database password");
        Settings settings = resolve(o.connection, &profile);
        result["account"] = account_json(account_of(settings.connection));
        note.account(journal_file(settings.journal_folder, account_of(settings.connection)),
                     account_of(settings.connection));
        // The outputs of all the pulled kinds are resolved, and outside a dry run checked, before
        // the run starts. An impossible output of the last kind thus stops the sync before the
        // first step has done anything.
        std::map<std::string, std::vector<Output>> outputs;
        for (const std::string& name : profile.pull_order) {
            OutputOptions from_profile;
            // The profile supplies the outputs, but a database password file given on the command
            // line still has to reach each of them.
            from_profile.database_password_file = o.database_password_file;
            outputs[name] = outputs_of(from_profile, &profile, name);
            if (!o.dry_run.enabled) check_outputs(c, outputs[name]);
        }
        Run run = start(c, std::move(settings), o.dry_run, &note);

        std::vector<Step> steps =
            sync_steps(c, run, profile, access, part_size, o.full, o.skip_bad_rows, outputs);
        c.end_progress();
        // The login is a step in the table but not a kind of record, so it is kept out of the
        // history's kinds. If it failed, its note becomes the error of the run itself.
        for (const Step& s : steps)
            if (s.name == "login") {
                if (s.status == Step::Status::failed) note.record.error = s.note;
            } else {
                note.record.kinds.push_back(step_run(s));
            }

        bool failed = any_failed(steps);
        bool left_out = false;
        for (const Step& s : steps) left_out = left_out || s.left_out > 0;
        print_summary(c, steps);
        remind_unwritten(c, *run.journal, result);
        // A malformed document fails the dry run even when no step failed. The any_failed result
        // has to be taken first, because this can only turn it from false to true.
        if (run.capture &&
            !report_capture(c, *run.capture, shown_url(run.settings.connection.url), result))
            failed = true;
        result["ok"] = !failed && !left_out;
        result["steps"] = steps_json(steps);
        result["journal"] = run.journal->file().string();
        if (failed) {
            std::string why;
            for (const Step& s : steps)
                if (s.status == Step::Status::failed)
                    why += (why.empty() ? "" : "; ") + s.name + ": " + s.note;
            // Joins the failed steps into one text: "a: timed out; b: refused" for two steps a and
            // b with those notes. The code is returned, not thrown, because the table has already
            // shown the failures and recorded() prints an error just for exceptions.
            note.record.error = why;
            return ExitCode::failed;
        }
        // Waiting ranks above bad_rows: a sync with one waiting step and rows left out in another
        // returns waiting. When neither applies, unless_waiting still looks for older deliveries
        // in the journal.
        return unless_waiting(any_waiting(steps) ? ExitCode::waiting
                              : left_out         ? ExitCode::bad_rows
                                                 : ExitCode::ok,
                              *run.journal);
    });
}

// ---- The journal ---------------------------------------------------------------------

namespace {

// The error_code form does not throw; a missing file, a folder or a path that cannot be examined
// all give false.
bool regular_file_there(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec);
}

// Tries three ways in order: the file named by --journal, the file derived from a complete
// account, and the single journal in the folder. It refuses to guess between several, and the
// caller gets a usage error listing them.
std::unique_ptr<Journal> open_journal(const JournalOptions& o) {
    if (o.journal) return std::make_unique<Journal>(*o.journal);
    const std::optional<Profile> profile = profile_of(o.connection);
    const Profile* p = profile ? &*profile : nullptr;
    const fs::path folder = journal_folder_of(p);
    const auto& f = o.connection;
    // The three parts are chosen one by one, option before profile, so --merchant alone can be
    // combined with the URL and company of the profile.
    const auto url = f.url ? f.url : p ? p->url : std::nullopt;
    const auto merchant = f.merchant ? f.merchant : p ? p->merchant : std::nullopt;
    const auto company = f.company ? f.company : p ? p->company : std::nullopt;
    // A journal's file name needs all three parts. If one is missing, the others do not narrow the
    // folder search that follows.
    if (url && merchant && company)
        return std::make_unique<Journal>(journal_file(folder, Account{*url, *merchant, *company}));
    // Without an account: the only journal in the folder.
    std::vector<fs::path> found;
    // With an error_code a missing or unreadable folder gives an empty loop, not an exception. The
    // code is kept because the message for "no journal" adds its text, which tells such a folder
    // from one that is merely empty.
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
    // The red mark is used just for deliveries that hold records. An empty delivery has nothing to
    // lose, so an output it did not reach is described as plain "not written".
    const std::string not_written = c.paint_out("NOT WRITTEN OUT", Tone::bad);
    // Without recorded outputs, the list of places it was written to is all there is to show; if
    // that is empty too and there are records, the mark stands alone.
    if (d.outputs.empty())
        return d.written_to.empty() && records > 0 ? not_written : joined(d.written_to);
    std::vector<std::string> parts;
    // Names already listed as written. With output a.csv written and written_to holding a.csv and
    // b.csv, the loop at the end adds b.csv but does not repeat a.csv.
    std::vector<std::string> accounted;
    for (const OutputState& o : d.outputs) {
        if (o.written) {
            parts.push_back(o.written_as.empty() ? o.target : o.written_as);
            accounted.push_back(o.written_as.empty() ? o.target : o.written_as);
        } else if (!o.settled_by.empty()) {
            // The replacement is mentioned but not entered in accounted. If written_to also holds
            // it, it appears a second time as a place of its own.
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

// Builds the text table and the JSON list in the same pass over the entries, and prints both after
// the loop, so an error halfway does not leave a partial table.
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
        for (const auto& e : entries) {
            const Delivery& d = e.delivery;
            Json outputs = Json::array();
            for (const OutputState& out : d.outputs) {
                Json j = {{"output", out.target}, {"written", out.written}};
                // Present just for a written output; the target is what was asked for, while this
                // is the name it was actually written under.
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

// Writes a delivery kept in the journal to outputs given on the command line, without contacting a
// server. The order is outputs, journal, delivery, repeat check, writing, so a refusal at any of
// the earlier points leaves the outputs without new records.
ExitCode run_journal_export(const JournalExportOptions& o, Console& c) {
    Json result = {{"command", "journal export"}, {"delivery", o.delivery}};
    RunNote note("journal export " + std::to_string(o.delivery), false);
    return recorded(c, result, note, [&] {
        const std::optional<Profile> profile = profile_of(o.which.connection);
        note.configure(profile ? &*profile : nullptr, o.which.connection.metrics_file);
        // The profile may supply connection details, but its pull outputs are not taken as a
        // default: an export must say explicitly where the records go.
        if (!o.output.out && !o.output.into)
            throw usage_error("say where the records go: --out FILE and/or --into TABLE");
        const std::vector<Output> outputs =
            outputs_of(o.output, profile ? &*profile : nullptr, std::string());
        check_outputs(c, outputs);
        const std::shared_ptr<Journal> journal = open_journal(o.which);
        result["account"] = account_json(journal->account());
        note.account(journal->file(), journal->account());
        // There is no start() here to be given the note, as there is in push, pull and sync, so
        // the run is begun directly once the journal is open. That is also why the journal is held
        // by a shared pointer.
        note.begin(journal);
        const Delivery d = journal->load(o.delivery);
        KindRun& kind_note = note.record.kind(d.kind);
        kind_note.deliveries = 1;
        kind_note.records = d.records.rows.size();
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
        // The check above has gone through all the outputs before the first write, so a refused
        // repeat on the second output does not leave the first one written. The names of the
        // outputs are collected here for the result and the message.
        std::vector<std::string> written;
        try {
            write_delivery(*journal, d, outputs, written, true, &kind_note);
        } catch (const Failure& f) {
            kind_note.status = "failed";
            kind_note.error = f.what();
            throw;
        }
        result["records"] = d.records.rows.size();
        result["written_to"] = written;
        c.say("delivery " + std::to_string(o.delivery) + " (" +
              std::to_string(d.records.rows.size()) + " " + d.kind + ", received " + d.received_at +
              ") written to " + joined(written));
        // Exporting one of two waiting deliveries succeeds but still returns waiting, because the
        // other one remains.
        return unless_waiting(ExitCode::ok, *journal);
    });
}

namespace {

std::string runs_line(const RunRecord& r) {
    std::string kinds;
    for (const KindRun& k : r.kinds) {
        std::string part = k.kind + " " + k.status;
        // Sent and counted are shown as a pair, with a missing count as 0: 12 rows sent with no
        // count reads 12/0. A pull shows records and deliveries instead, so 5 records from 2
        // deliveries read "5 in 2".
        if (k.push && k.sent)
            part += " " + std::to_string(*k.sent) + "/" + std::to_string(k.counted.value_or(0));
        if (!k.push && k.deliveries)
            part += " " + std::to_string(k.records) + " in " + std::to_string(k.deliveries);
        if (k.refused) part += ", " + std::to_string(k.refused) + " bad rows";
        if (k.other_values) part += ", " + std::to_string(k.other_values) + " with other values";
        kinds += (kinds.empty() ? "" : "; ") + part;
    }
    const auto secs = r.seconds();
    // exit_status is dereferenced only after ended() says so; a run that has no end yet shows "-"
    // there, and likewise for a duration that is not known.
    return pad(std::to_string(r.id), 5, true) + "  " + pad(r.started_at, 21, false) +
           pad(secs ? std::to_string(*secs) + " s" : std::string("-"), 7, true) + "  " +
           pad(r.ended() ? std::to_string(*r.exit_status) : std::string("-"), 4, true) + "  " +
           pad(r.command + (r.dry_run ? " (dry run)" : ""), 20, false) + " " + kinds;
}

// The profile of the options, when one is named.
std::optional<Profile> profile_for(const JournalOptions& o) { return profile_of(o.connection); }

}  // namespace

ExitCode run_journal_runs(const JournalRunsOptions& o, Console& c) {
    Json result = {{"command", "journal runs"}};
    return guarded(c, result, [&] {
        RunFilter filter;
        if (o.since) {
            // The current time is passed in so that an age such as 24h can be counted back from
            // it. An empty answer means that neither form matched, which the next check reports
            // with examples.
            filter.since = since_time(*o.since, *utc_seconds(utc_now()));
            if (!filter.since)
                throw usage_error("--since " + *o.since +
                                  " is neither a time (2027-01-04, 2027-01-04T08:00) nor an age "
                                  "(90m, 24h, 7d)");
        }
        filter.kind = o.kind;
        filter.failed = o.failed;
        const std::unique_ptr<Journal> journal = open_journal(o.which);
        const std::vector<RunRecord> runs = RunHistory(*journal).list(filter);
        // Bypasses print_json: each run is a line of its own, without the command's time and
        // version stamp, and an empty history prints nothing at all. Failures before this point
        // still give the usual result object through guarded().
        if (c.json()) {
            // One line per run: a log of runs, appendable and parsed line by line.
            for (const RunRecord& r : runs) {
                Json line = to_json(r);
                // Repeated on each line so that lines from several journals can be collected in
                // one log and still be told apart.
                line["account"] = account_json(journal->account());
                c.out() << line.dump() << '\n';
            }
            c.out() << std::flush;
            return ExitCode::ok;
        }
        std::ostringstream text;
        text << "journal " << journal->file().string() << "\n"
             << pad("run", 5, true) << "  " << pad("started (UTC)", 21, false)
             << pad("took", 7, true) << "  " << pad("exit", 4, true) << "  "
             << pad("command", 20, false) << " kinds";
        for (const RunRecord& r : runs) text << "\n" << runs_line(r);
        // An empty answer is worded differently under a filter, so the user does not take "nothing
        // matched" for a journal without any runs.
        if (runs.empty())
            text << "\n  (no run recorded" << (o.since || o.kind || o.failed ? " that matches" : "")
                 << ")";
        c.say(text.str());
        return ExitCode::ok;
    });
}

// Collects the facts first (runs, waiting deliveries, other journals, lock, time) and lets
// status_of judge them from that one input. The exit code comes from that judgement, so a bad
// state is returned as a normal result and not reported as an error.
ExitCode run_status(const StatusOptions& o, Console& c) {
    Json result = {{"command", "status"}};
    return guarded(c, result, [&] {
        const std::optional<Profile> profile = profile_for(o.which);
        const std::unique_ptr<Journal> journal = open_journal(o.which);
        StatusInput in;
        in.journal = journal->file();
        in.account = journal->account();
        in.account.url = shown_url(in.account.url);
        in.runs = RunHistory(*journal).list();
        in.unwritten = journal->unwritten();
        in.other_journals =
            other_journals_waiting(nullptr, journal->file().parent_path(), *journal);
        in.lock_held = lock_is_held(lock_file(journal->file()));
        // The limit comes from the profile alone; without one the field keeps the default of
        // StatusInput.
        if (profile) in.stale_after = profile->stale_after;
        in.now = *utc_seconds(utc_now());
        const Status st = status_of(in);
        if (c.json()) {
            Json j = status_json(in, st);
            for (const auto& [k, v] : j.items()) result[k] = v;
            // Taken from the journal again and not from in.account, whose URL has been through
            // shown_url already, as account_json applies it once more. Being set after the merge,
            // it also replaces an account key coming from status_json.
            result["account"] = account_json(journal->account());
            print_json(c, result);
        } else {
            c.say(status_text(in, st));
        }
        return st.exit;
    });
}

// Outputs named in the options replace the profile's; the two are not combined. Otherwise the
// outputs of all the kinds in the profile's pull list are gathered into one list and compared with
// the journal in a single report.
ExitCode run_verify(const VerifyOptions& o, Console& c) {
    Json result = {{"command", "verify"}};
    return guarded(c, result, [&] {
        const std::optional<Profile> profile = profile_for(o.which);
        const Profile* p = profile ? &*profile : nullptr;
        std::vector<Output> outputs;
        if (o.output.out || o.output.into) {
            outputs = outputs_of(o.output, p, std::string());
        } else if (p) {
            for (const std::string& kind : p->pull_order) {
                OutputOptions from_profile;
                from_profile.database_password_file = o.output.database_password_file;
                for (Output& out : outputs_of(from_profile, p, kind)) outputs.push_back(out);
            }
        }
        // Also reached with a profile that pulls nothing, since its empty list adds no outputs.
        // Without this check such a call would verify nothing and could look like a success.
        if (outputs.empty())
            throw usage_error(
                "say which outputs to verify: --out FILE and/or --into TABLE, or "
                "--profile FILE with a [pull]");
        const std::unique_ptr<Journal> journal = open_journal(o.which);
        const VerifyReport report = verify_outputs(*journal, outputs);
        const Json j = verify_json(report);
        for (const auto& [k, v] : j.items()) result[k] = v;
        result["journal"] = journal->file().string();
        result["account"] = account_json(journal->account());
        const ExitCode code = report.ok() ? ExitCode::ok : ExitCode::failed;
        // A difference is a result, not an exception, so guarded() does not add the exit field on
        // this path and it has to be set here.
        result["exit"] = to_int(code);
        if (c.json())
            print_json(c, result);
        else
            c.say(verify_text(report));
        return code;
    });
}

}  // namespace host
