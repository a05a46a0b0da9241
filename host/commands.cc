/*
 * Carries out the commands register, unregister, typelib, push, pull and sync. Each run_ function
 * fills a JSON result inside a body given to guarded(), which turns exceptions into a reported
 * error and an exit code. Commands that talk to the server share one path: resolve() merges flags
 * and profile, start() gathers password, optional capture server and session into a Run, and
 * login() must succeed before push() or pull() uses that session. run_sync() wraps these steps in
 * run_step(), so a kind that fails does not stop the kinds after it.
 */
#include "commands.h"

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "automation/error.h"
#include "automation/raii.h"
#include "capture_server.h"
#include "database.h"
#include "failure.h"
#include "kinds.h"
#include "password.h"
#include "profile.h"
#include "records.h"
#include "server_library.h"
#include "session.h"
#include "typelib.h"

namespace host {

namespace fs = std::filesystem;
using automation::ComPtr;
using Json = nlohmann::ordered_json;

namespace {

constexpr HRESULT kInvalidUseOfNull =
    automation::hresult_from_error_number(automation::errors::kInvalidUseOfNull);

Json error_json(const std::string& message, std::optional<HRESULT> hr) {
    Json e = {{"description", message}};
    // The key is written even when there is no code, as null, so a reader of the JSON can count on
    // finding it.
    e["hresult"] = hr ? Json(hresult_text(*hr)) : Json(nullptr);
    return e;
}

void print_json(Console& c, const Json& result) {
    if (c.json()) c.out() << result.dump(2) << '\n' << std::flush;
}

// Runs a command body; a Failure (or anything else thrown) is reported on the
// console and in the JSON result, and gives its exit code.
template <class Body>
ExitCode guarded(Console& c, Json& result, Body&& body) {
    // The body may have filled part of `result` before it threw. Those keys stay, but ok is
    // overwritten: run_register sets it to true before it registers the recordset library, and a
    // throw there still ends with false.
    auto fail = [&](const std::string& message, std::optional<HRESULT> hr, ExitCode code) {
        c.error(message, hr);
        result["ok"] = false;
        result["error"] = error_json(message, hr);
        print_json(c, result);
        return code;
    };
    try {
        // On success the body prints the JSON itself. It does so as its last step before
        // returning, because a throw after that would make `fail` print a second object.
        return body();
    } catch (const Failure& f) {
        // A Failure brings its own exit code, which is how a usage error can differ from a failed
        // run; the two handlers below give ExitCode::failed.
        return fail(f.what(), f.hr(), f.code());
    } catch (const automation::Error& e) {
        return fail(e.what(), e.hr(), ExitCode::failed);
    } catch (const std::exception& e) {
        return fail(e.what(), std::nullopt, ExitCode::failed);
    }
}

// ---- Settings --------------------------------------------------------------------

struct Settings {
    Connection connection;
    PasswordSource password;
};

Settings resolve(const ConnectionFlags& flags, const Profile* profile) {
    Settings s;
    // The flag wins over the profile, and a value missing from both is a usage error. Only
    // presence is tested, so a flag given as an empty string still overrides the profile. The hint
    // in the message depends on whether a profile was named at all.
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
    s.password.file = flags.password_file ? flags.password_file
                      : profile           ? profile->password_file
                                          : std::nullopt;
    // A password file given as a flag overrides both of the profile's sources, so the profile's
    // variable is not taken over either. Without a variable from the profile, the env field keeps
    // its initial value.
    if (!flags.password_file && profile && profile->password_env)
        s.password.env = *profile->password_env;

    // A private certificate authority for the HTTP service, before its first request.
    // Certificate checks stay on: this only names the authorities to trust.
    const std::optional<fs::path> cacert = flags.cacert ? flags.cacert
                                           : profile    ? profile->cacert
                                                        : std::nullopt;
    if (cacert) {
        std::error_code ec;
        // The error_code overload does not throw, so a path that cannot be examined ends in the
        // same usage error as a missing one.
        if (!fs::is_regular_file(*cacert, ec))
            throw usage_error("no such certificate file: " + cacert->string());
        // This changes the environment of the whole process. The path is made absolute so that it
        // keeps its meaning if the working directory changes.
        setenv("SSL_CERT_FILE", fs::absolute(*cacert).c_str(), 1);
    }
    return s;
}

std::optional<Profile> profile_of(const ConnectionFlags& flags) {
    if (!flags.profile) return std::nullopt;
    return read_profile(*flags.profile);
}

// ---- Dry run ------------------------------------------------------------------------

std::unique_ptr<CaptureServer> start_capture(const DryRun& dry) {
    // Null stands for a real run; Run::url() and the reports at the end of the commands test for
    // it.
    if (!dry.enabled) return nullptr;
    fs::path folder;
    if (dry.folder) {
        folder = *dry.folder;
    } else {
        // An empty TMPDIR counts as unset, and /tmp is used instead.
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            (fs::path(tmp && *tmp ? tmp : "/tmp") / "bridge-dry-run-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so `pattern` holds the real folder name
        // afterwards. That is why it gets a writable string and not a literal.
        if (!mkdtemp(pattern.data()))
            throw run_error("cannot create a folder for the dry run under " + pattern);
        folder = pattern;
    }
    // The loopback server must never be reached through a proxy.
    std::string no_proxy = std::getenv("no_proxy") ? std::getenv("no_proxy") : "";
    setenv("no_proxy", (no_proxy.empty() ? "127.0.0.1" : no_proxy + ",127.0.0.1").c_str(), 1);
    // Both spellings get the same value, since programs differ in which one they read.
    setenv("NO_PROXY", std::getenv("no_proxy"), 1);
    return std::make_unique<CaptureServer>(folder);
}

void report_capture(Console& c, const CaptureServer& capture, const std::string& configured,
                    Json& result) {
    Json docs = Json::array();
    for (const auto& d : capture.documents())
        docs.push_back({{"file", d.file}, {"target", d.target}});
    // Adds to `result`, so this has to run before print_json().
    result["dry_run"] = {{"folder", capture.folder().string()}, {"documents", docs}};
    c.say("dry run: nothing was sent to " + configured + "; " +
          std::to_string(capture.documents().size()) + " documents are in " +
          capture.folder().string());
}

// ---- Steps shared by the commands ---------------------------------------------------------

struct Run {
    Settings settings;
    std::string password;
    // Declared before the session, so it is destroyed after it: the capture server is still there
    // while the session is torn down.
    std::unique_ptr<CaptureServer> capture;
    std::unique_ptr<Session> session;

    // The URL the library is given: the configured one, or the capture server's.
    std::string url() const {
        return capture ? capture->base_url(settings.connection.url) : settings.connection.url;
    }
};

// Password, capture server, the object; in this order, so that nothing is created for nothing.
Run start(Console& c, Settings settings, const DryRun& dry) {
    Run run;
    run.settings = std::move(settings);
    // Refers to the settings inside `run`, not to the parameter, which has just been moved from.
    const Connection& conn = run.settings.connection;
    if (!conn.url.empty() && conn.url.back() != '/')
        c.warning("the URL " + conn.url +
                  " does not end in '/'; the library joins \"api/xml/...\" to it as it stands");
    if (dry.enabled) {
        // Nothing leaves the machine, so a missing password is no reason to stop (or to ask).
        const PasswordSource& source = run.settings.password;
        // The source is looked at first, so obtain_password is called only when a file is named or
        // the variable has a value. With neither, the password stays empty and the dry run goes
        // on.
        const char* env = std::getenv(source.env.c_str());
        if (source.file || (env && *env)) run.password = obtain_password(source, "");
    } else {
        c.end_progress();  // the prompt, if any, gets a line of its own
        run.password = obtain_password(run.settings.password,
                                       "Password for " + conn.user + " at " + conn.url + ": ");
    }
    run.capture = start_capture(dry);
    // Comes last, so a password that cannot be had or a folder that cannot be made stops the run
    // before the object exists.
    run.session = std::make_unique<Session>(create_bridge());
    return run;
}

// Logs in; a refusal is a Failure that names the account but never the password.
void login(Console& c, Run& run) {
    // Works on a copy, because only the library may see the capture server's address. run.settings
    // keeps the configured URL for messages and for report_capture().
    Connection conn = run.settings.connection;
    conn.url = run.url();
    c.progress("logging in to " + run.settings.connection.url + " ...");
    // A false result means that the server said no; other trouble arrives as an exception and
    // passes through unchanged.
    if (!run.session->login(conn, run.password))
        throw run_error("the server refused the login of user '" + conn.user + "' for merchant '" +
                        conn.merchant + "' (check the user, the password and the merchant id)");
}

struct Loaded {
    Table table;
    ComPtr<recordset::_Recordset> rs;
};

Loaded load(Console& c, const PushKind& kind, const fs::path& database, const std::string& query) {
    c.progress("reading " + std::string(kind.name) + " from " + database.string() + " ...");
    Loaded l{read_table(database, query), nullptr};
    // Only too few columns are an error; extra ones pass. With position deciding the meaning, a
    // missing column would shift the ones after it, so this is checked before a recordset is made.
    if (static_cast<int>(l.table.columns.size()) < kind.columns)
        throw run_error(std::string(kind.name) + " needs " + std::to_string(kind.columns) +
                        " columns (they are read by position); the query gives " +
                        std::to_string(l.table.columns.size()));
    l.rs = make_recordset(l.table);
    return l;
}

// After an upload stopped on a Null, the recordset stands on that row: say
// which row it is and which of its columns are Null.
std::string null_detail(const Loaded& l) {
    // The row number is worked out backwards, by counting the rows from the current one to the
    // end. With 10 rows and a stop at index 3, 7 remain, 10 - 7 = 3, and the text says row 4. This
    // relies on the recordset holding the table's rows in order, and it leaves the recordset at
    // its end.
    long remaining = 0;
    for (;;) {
        VARIANT_BOOL eof = VARIANT_TRUE;
        if (FAILED(l.rs->get_EOF(&eof)) || eof) break;
        if (FAILED(l.rs->MoveNext())) return {};
        ++remaining;
    }
    const long row = static_cast<long>(l.table.rows.size()) - remaining;
    // Already at the end, or more rows than the table has: the position says nothing, so no detail
    // is added.
    if (remaining == 0 || row < 0) return {};
    std::string columns;
    for (std::size_t i = 0; i < l.table.columns.size(); ++i) {
        if (l.table.rows[static_cast<std::size_t>(row)][i].type != Cell::Type::null) continue;
        columns += (columns.empty() ? "" : ", ") + l.table.columns[i];
    }
    return " in row " + std::to_string(row + 1) +
           (columns.empty() ? "" : " (Null in: " + columns + ")");
}

SHORT push(Console& c, Run& run, const PushKind& kind, const Loaded& l) {
    c.progress("sending " + std::to_string(l.table.rows.size()) + " " + std::string(kind.name) +
               " ...");
    try {
        return run.session->push(kind, l.rs.get());
    } catch (const Failure& f) {
        // The comparison is also unequal when the failure has no HRESULT, so only the Null error
        // is reworded. The new error keeps the code, and so the summary and the JSON still show
        // it.
        if (f.hr() != kInvalidUseOfNull) throw;
        throw run_error(std::string(f.what()) + null_detail(l) +
                            "; nothing was sent (the query may COALESCE such columns)",
                        f.hr());
    }
}

std::string count_warning(std::size_t rows, SHORT count) {
    // An empty string means that the counts agree; callers test for that. With 100 rows and a
    // count of 98 the text is "the server counted 98 of 100 rows".
    if (static_cast<long>(rows) == count) return {};
    return "the server counted " + std::to_string(count) + " of " + std::to_string(rows) + " rows";
}

std::string query_for(const PushKind& kind, const std::optional<std::string>& flag,
                      const Profile* profile) {
    if (flag) return *flag;
    if (profile) {
        // The order of preference is the flag, then the profile's query for this kind, then the
        // built-in one.
        if (auto it = profile->queries.find(std::string(kind.name)); it != profile->queries.end())
            return it->second;
    }
    return std::string(kind.default_query);
}

struct Pulled {
    std::size_t records = 0;
    bool none = false;  // the server has nothing of this kind
};

Pulled pull(Console& c, Run& run, const PullKind& kind, const fs::path& out) {
    const auto format = format_for(out);
    // Settled before the fetch, so a file name with an unknown ending costs no request.
    if (!format)
        throw usage_error("cannot tell the format of " + out.string() +
                          ": use a .csv or .json file");
    c.progress("fetching " + std::string(kind.name) + " ...");
    ComPtr<recordset::_Recordset> rs = run.session->pull(kind);
    // A null recordset means that the server has nothing, and no file is written or replaced. A
    // recordset without rows is a different case: it is written out and reported as 0 records.
    if (!rs) return {0, true};
    // Everything is read into memory before the file is touched, so an error while reading leaves
    // an existing file as it was.
    const Records records = read_records(rs.get());
    write_file_atomically(out, *format == Format::csv ? to_csv(records) : to_json(records));
    return {records.rows.size(), false};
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
        // The error_code form keeps a failed lookup from throwing. The second library is optional
        // here: when it is not found, the command still succeeds without the recordset_library
        // key.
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
        const auto r = unregister_library();
        result["ok"] = true;
        // Finding nothing to remove is a success too, so the command can be repeated; the JSON
        // then has a null library.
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
        // With JSON output the IDL travels inside the object as a string, so that the output stays
        // a single JSON document.
        if (c.json()) {
            result["ok"] = true;
            result["idl"] = idl;
            print_json(c, result);
        } else {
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
        // Flags and profile are checked before the database is read, so a missing URL or user is
        // reported without waiting for the query.
        Settings settings = resolve(o.connection, p);

        // The data is read before start(), so a bad query or too few columns ends the command
        // before a password is asked for or a login made.
        const Loaded loaded = load(c, *kind, *database, query_for(*kind, o.query, p));
        Run run = start(c, std::move(settings), o.dry_run);
        login(c, run);
        const SHORT count = push(c, run, *kind, loaded);
        c.end_progress();

        const std::size_t rows = loaded.table.rows.size();
        result["ok"] = true;
        result["rows"] = rows;
        result["count"] = count;
        const std::string warning = count_warning(rows, count);
        result["warning"] = warning.empty() ? Json(nullptr) : Json(warning);
        c.say(std::string(kind->name) + ": sent " + std::to_string(rows) +
              " rows; the server counted " + std::to_string(count));
        // A differing count is only a warning: ok stays true and the exit code is ExitCode::ok.
        // run_sync treats it in the same way.
        if (!warning.empty()) c.warning(warning);
        if (run.capture) report_capture(c, *run.capture, run.settings.connection.url, result);
        print_json(c, result);
        return ExitCode::ok;
    });
}

ExitCode run_pull(const PullOptions& o, Console& c) {
    Json result = {{"command", "pull"}, {"kind", o.kind}};
    return guarded(c, result, [&] {
        const PullKind* kind = find_pull_kind(o.kind);
        if (!kind) throw usage_error("unknown kind " + o.kind + " (orders, payments)");
        // pull() makes the same check, but only after the login. Here it comes before the profile
        // is read and a password is asked for.
        if (!format_for(o.out))
            throw usage_error("cannot tell the format of " + o.out.string() +
                              ": use a .csv or .json file");
        const std::optional<Profile> profile = profile_of(o.connection);
        Run run = start(c, resolve(o.connection, profile ? &*profile : nullptr), DryRun{});
        login(c, run);
        const Pulled got = pull(c, run, *kind, o.out);
        c.end_progress();
        result["ok"] = true;
        result["records"] = got.records;
        // Null when nothing was written, so a reader of the JSON does not go looking for a file or
        // take an older one for new.
        result["file"] = got.none ? Json(nullptr) : Json(o.out.string());
        if (got.none)
            c.say("no " + std::string(kind->name) + ": the server has none; " + o.out.string() +
                  " was not written");
        else
            c.say(std::string(kind->name) + ": " + std::to_string(got.records) +
                  " records written to " + o.out.string());
        print_json(c, result);
        return ExitCode::ok;
    });
}

namespace {

struct Step {
    std::string name;
    enum class Status { ok, warning, none, failed, skipped } status = Status::ok;
    // Unset means that the step did not get that far or has no such number, as a login has none.
    // The summary shows a dash for it and the JSON leaves the key out.
    std::optional<std::size_t> sent, received;
    std::optional<SHORT> counted;
    std::string note;  // the file written, the warning, the error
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
        case Step::Status::warning:
            return "warning";
        case Step::Status::none:
            return "none";
        case Step::Status::failed:
            return "failed";
        case Step::Status::skipped:
            return "skipped";
    }
    // Reached only by a value outside the enumeration, since each status has its case above.
    return "";
}

std::string pad(std::string s, std::size_t width, bool right) {
    // Longer text is returned whole, not cut, so a long name pushes its row to the right but loses
    // nothing. With width 7 and `right` set, "120" gets four blanks in front.
    if (s.size() >= width) return s;
    const std::string fill(width - s.size(), ' ');
    return right ? fill + s : s + fill;
}

void print_summary(Console& c, const std::vector<Step>& steps) {
    auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
    std::ostringstream table;
    table << pad("step", 10, false) << pad("sent", 7, true) << pad("counted", 9, true)
          << pad("received", 10, true) << "  result\n";
    for (const Step& s : steps) {
        const Tone tone = s.status == Step::Status::failed    ? Tone::bad
                          : s.status == Step::Status::warning ? Tone::warn
                          : s.status == Step::Status::ok      ? Tone::good
                                                              : Tone::dim;
        std::string result =
            s.status == Step::Status::none ? "none on the server" : status_text(s.status);
        if (!s.note.empty()) result += ": " + s.note;
        if (s.hr) result += " (" + hresult_text(*s.hr) + ")";
        // The painted text is the last column and is not padded, so whatever paint_out adds cannot
        // disturb the alignment.
        table << pad(s.name, 10, false) << pad(num(s.sent), 7, true) << pad(num(s.counted), 9, true)
              << pad(num(s.received), 10, true) << "  " << c.paint_out(result, tone) << '\n';
    }
    // Drops the newline that ends the last row.
    c.say(table.str().substr(0, table.str().size() - 1));
}

Json steps_json(const std::vector<Step>& steps) {
    Json out = Json::array();
    for (const Step& s : steps) {
        Json j = {{"step", s.name}, {"status", status_text(s.status)}};
        if (s.sent) j["sent"] = *s.sent;
        if (s.counted) j["counted"] = *s.counted;
        if (s.received) j["received"] = *s.received;
        if (!s.note.empty()) j["note"] = s.note;
        // A failed step carries its message twice, as the note and inside error, where the HRESULT
        // is as well.
        if (s.status == Step::Status::failed) j["error"] = error_json(s.note, s.hr);
        out.push_back(std::move(j));
    }
    return out;
}

// Runs one step: what it throws marks it failed, and the run goes on.
template <class Body>
void run_step(Console& c, Step& step, Body&& body) {
    try {
        body();
    } catch (const Failure& f) {
        // Status, note and HRESULT are set on the caller's step, while numbers stored before the
        // throw stay in place. Nothing is rethrown, so the caller learns of the failure only from
        // the status.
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
        if (profile.push.empty() && profile.pull.empty())
            throw usage_error(o.connection.profile->string() + " names nothing to push or pull");
        const std::optional<fs::path> database = o.database ? o.database : profile.database;
        // Outside run_step(): without settings, password or object no step can run, so an error
        // here ends the whole command through guarded().
        Run run = start(c, resolve(o.connection, &profile), o.dry_run);

        std::vector<Step> steps;
        // Room for the login and each kind, so emplace_back does not reallocate and the references
        // `first` and `step` stay valid while the steps are filled in. A further sort of step has
        // to be added to this sum.
        steps.reserve(1 + profile.push.size() + profile.pull_order.size());
        Step& first = steps.emplace_back(named("login"));
        run_step(c, first, [&] { login(c, run); });
        const bool logged_in = first.status == Step::Status::ok;

        for (const std::string& name : profile.push) {
            Step& step = steps.emplace_back(named(name));
            if (!logged_in) {
                // After a failed login the kinds are still listed, so the summary accounts for
                // everything the profile names.
                step.status = Step::Status::skipped;
                step.note = "not logged in";
                continue;
            }
            run_step(c, step, [&] {
                // The result of the lookup is used without a null check, which relies on
                // read_profile() having rejected unknown kinds.
                const PushKind& kind = *find_push_kind(name);
                const Loaded loaded =
                    load(c, kind, *database, query_for(kind, std::nullopt, &profile));
                // Set before the upload, so the row count is in the summary even when the push
                // then fails.
                step.sent = loaded.table.rows.size();
                step.counted = push(c, run, kind, loaded);
                step.note = count_warning(*step.sent, *step.counted);
                if (!step.note.empty()) step.status = Step::Status::warning;
            });
        }
        // Pulls come after all the pushes, in the order of the profile; pull_order supplies that
        // order because the `pull` map is sorted by name.
        for (const std::string& name : profile.pull_order) {
            Step& step = steps.emplace_back(named(name));
            if (!logged_in) {
                step.status = Step::Status::skipped;
                step.note = "not logged in";
                continue;
            }
            run_step(c, step, [&] {
                const fs::path& out = profile.pull.at(name);
                const Pulled got = pull(c, run, *find_pull_kind(name), out);
                step.received = got.records;
                if (got.none) {
                    // Counts as success, with 0 records received.
                    step.status = Step::Status::none;
                } else {
                    step.note = "written to " + out.string();
                }
            });
        }
        c.end_progress();

        bool failed = false;
        // A skipped step fails the run just like a failed one; warning and none do not. One failed
        // kind is enough for ExitCode::failed, although the other kinds may have gone through.
        for (const Step& s : steps)
            failed =
                failed || s.status == Step::Status::failed || s.status == Step::Status::skipped;
        print_summary(c, steps);
        result["ok"] = !failed;
        result["steps"] = steps_json(steps);
        if (run.capture) report_capture(c, *run.capture, run.settings.connection.url, result);
        print_json(c, result);
        return failed ? ExitCode::failed : ExitCode::ok;
    });
}

}  // namespace host
