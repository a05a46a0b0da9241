// bridge: the command-line host of the Orlivex library. main parses the
// arguments and runs the subcommand the table kSubcommands names; each command
// is a function in commands.cc.
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "automation/oleauto.h"
#include "cli/commands.h"
#include "cli/observe.h"
#include "cli/suggest.h"
#include "common/console.h"
#include "common/failure.h"
#include "common/interrupt.h"
#include "journal/runs.h"
#include "session/kinds.h"

#ifndef ORLIVEX_VERSION
// Stands in when the build defines no ORLIVEX_VERSION. It has to be a string, since --version
// appends it to the program's name and usage_failure writes it as the "version" of its JSON.
#define ORLIVEX_VERSION "unknown"
#endif

namespace {

using host::ExitCode;
namespace fs = std::filesystem;

// The footer of `bridge --help`. As a raw string it ends at the first closing parenthesis that is
// directly followed by a double quote, so the text must not hold that pair before its end. The
// line break after the opening parenthesis is part of the text.
constexpr const char* kExamples = R"(
Examples:
  bridge register                               register the library this program ships with
  bridge typelib                                print the type library as IDL
  ORLIVEX_PASSWORD=... bridge push stock --url https://shop.example/ --merchant M100 \
      --company ACME --user clerk --database shop.db
  bridge push customers --profile shop.profile --dry-run --capture-dir out/dry
  bridge pull orders --profile shop.profile --out in/     one new file per delivery
  bridge pull orders --profile shop.profile --out orders.csv
  bridge pull orders --profile shop.profile --into web_orders --database shop.db
  bridge sync --profile shop.profile            login, the pushes (only what changed) and pulls
  bridge sync --profile shop.profile --full     send every row again
  bridge --json sync --profile shop.profile >> sync.log   one JSON line per run
  bridge journal list --profile shop.profile    what was received and where it went
  bridge journal export 12 --profile shop.profile --out orders-12.csv
  bridge journal runs --profile shop.profile --since 24h   every run and how it ended
  bridge status --profile shop.profile          at a glance; exit 0 only when nothing waits
  bridge verify --profile shop.profile          each output holds each delivery once

The password is never taken on the command line: --password-file FILE, the
environment variable ORLIVEX_PASSWORD (or the profile's password-env), or a
prompt without echo at a terminal.
Every download is kept in a journal under ${XDG_STATE_HOME:-~/.local/state}/orlivex
(or the profile's [journal] folder) before it is written out.
Exit status: 0 success; 1 a failed exchange, a server answer that is not what
was sent (a count other than the rows sent), data that cannot be sent, an
output that could not be written (the records stay in the journal), or
another run holding the lock; 2 wrong usage or input files; 3 done, but
records wait (a delivery not written out, fewer rows than KIND.min-rows);
130 interrupted (143 terminated).
Network: --connect-timeout S (ORLIVEX_HTTP_CONNECT_TIMEOUT_MS), --low-speed-limit
B and --low-speed-time S (ORLIVEX_HTTP_LOW_SPEED_BYTES_PER_S,
ORLIVEX_HTTP_LOW_SPEED_WINDOW_MS), --proxy URL (http_proxy, https_proxy),
--no-proxy HOSTS (no_proxy, NO_PROXY), --allow-http; or connect-timeout, low-speed-limit, low-speed-time, proxy, no-proxy, allow-http in
the profile's [server]. A plain http:// URL to another machine is warned about.
Seeing what happened: -v (ORLIVEX_HTTP_LOG_FD), --trace FILE
(ORLIVEX_HTTP_TRACE_FD; the password element's text is written as ***).
Environment: ORLIVEX_REGISTRY (the registry file), ORLIVEX_DRIVE_C (where the
diagnostic reply file goes), XDG_STATE_HOME (the journal), NO_COLOR,
SSL_CERT_FILE (see --cacert).)";

// Flags bound as text, turned into the commands' options after parsing.
struct ConnectionText {
    // An empty string means the flag was not given; given and given_path turn it into an empty
    // optional. A flag passed with an empty value therefore counts as absent.
    std::string profile, url, merchant, company, user, password_file;
    // The two times stay text so that host::seconds_of decides what a valid time is, and
    // seconds_flag can name the flag in its error.
    std::string connect_timeout, low_speed_time, proxy, no_proxy;
    // 0 stands for "not given". A user cannot enter it, because the flag's range check starts at
    // 1.
    long low_speed_limit = 0;
    bool allow_http = false;
    // Set by add_metrics, not by add_connection, so a command can offer it without the other
    // connection flags. flags_of carries it along with them.
    std::string metrics_file;
};

// The network flags of a command that talks to the server (session/network.h).
void add_network(CLI::App* sub, ConnectionText& t) {
    sub->add_option("--connect-timeout", t.connect_timeout,
                    "seconds to connect (ORLIVEX_HTTP_CONNECT_TIMEOUT_MS; default 60)");
    // The check lets 1 to 1073741824 (2 to the 30th) through and refuses anything else while
    // parsing, which keeps 0 free as the mark for an absent flag.
    sub->add_option("--low-speed-limit", t.low_speed_limit,
                    "bytes/s under which a transfer is too slow "
                    "(ORLIVEX_HTTP_LOW_SPEED_BYTES_PER_S; default 1024)")
        ->check(CLI::Range(1L, 1L << 30));
    sub->add_option("--low-speed-time", t.low_speed_time,
                    "seconds a transfer may stay too slow (ORLIVEX_HTTP_LOW_SPEED_WINDOW_MS; "
                    "default 60)");
    sub->add_option("--proxy", t.proxy, "the proxy's URL (http_proxy, https_proxy)");
    sub->add_option("--no-proxy", t.no_proxy, "hosts reached without the proxy (no_proxy)");
    sub->add_flag("--allow-http", t.allow_http,
                  "no warning for a plain http:// URL to another machine");
}

// The seconds of a network flag; a usage error when it is no time.
std::optional<double> seconds_flag(const std::string& text, const char* flag) {
    // Absent is not an error: the setting stays unset. Only text that was given and that
    // seconds_of turns down reaches the throw below.
    if (text.empty()) return std::nullopt;
    if (auto n = host::seconds_of(text)) return n;
    throw host::usage_error(std::string(flag) +
                            " must be a number of seconds above 0, at most 86400");
}

// Copies over just the flags that were given and leaves the other settings as NetworkSettings
// makes them. It throws a usage error on a bad time, which is why run_bridge calls it once as a
// check before flags_of calls it again for the command.
host::NetworkSettings network_of(const ConnectionText& t) {
    host::NetworkSettings n;
    n.connect_timeout = seconds_flag(t.connect_timeout, "--connect-timeout");
    n.low_speed_time = seconds_flag(t.low_speed_time, "--low-speed-time");
    if (t.low_speed_limit > 0) n.low_speed_limit = t.low_speed_limit;
    if (!t.proxy.empty()) n.proxy = t.proxy;
    if (!t.no_proxy.empty()) n.no_proxy = t.no_proxy;
    // Set only when the flag is there. Without it the field is left alone, so a missing
    // --allow-http is not recorded as an explicit "no".
    if (t.allow_http) n.allow_http = true;
    return n;
}

// Looks among the direct children of app by exact name and gives nullptr when none fits.
// run_bridge uses it to find a group made by an earlier table row, and with_suggestion to follow
// the command line down the tree.
CLI::App* subcommand_named(CLI::App* app, const std::string& name) {
    // The empty filter matters: it yields the subcommands that are defined, whereas
    // get_subcommands() without an argument yields those that were parsed.
    for (CLI::App* sub : app->get_subcommands({}))
        if (sub->get_name() == name) return sub;
    return nullptr;
}

// A mistyped subcommand or option: the parser's message, and the known word
// nearest to the first word of the command line that names nothing.
std::string with_suggestion(CLI::App& app, const CLI::ParseError& e,
                            const std::vector<std::string>& argv) {
    // The fallback result, used whenever no better guess is found.
    std::string message = e.what();
    // The subcommand the words have led to so far. For `journal exprt 12` it moves from the
    // program to journal, so exprt is compared with list, export and runs and not with push or
    // pull.
    CLI::App* at = &app;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        std::vector<std::string> known;
        if (word.starts_with("-")) {
            // Cuts off a value joined with '=', so `--profil=shop.profile` is looked up as
            // `--profil` and the message does not repeat the value.
            const std::string name = word.substr(0, word.find('='));
            const CLI::Option* option = nullptr;
            // Searches the current subcommand first and then its parents, because options of the
            // program such as --json may also stand after a subcommand.
            for (CLI::App* a = at; a && !option; a = a->get_parent())
                option = a->get_option_no_throw(name);
            if (option) {
                // In `--profile shop.profile` the value is the next word and is stepped over, so
                // that it is not mistaken for a subcommand. In `--profile=shop.profile` it is part
                // of this word and nothing is skipped.
                if (option->get_type_size() != 0 && word.find('=') == std::string::npos) ++i;
                continue;
            }
            // The candidates come from the same chain of parents as the lookup above. The dashes
            // are put back because CLI11 stores the names without them, while the typed word still
            // has its own.
            for (CLI::App* a = at; a; a = a->get_parent())
                for (const CLI::Option* o : a->get_options()) {
                    for (const std::string& n : o->get_lnames()) known.push_back("--" + n);
                    for (const std::string& n : o->get_snames()) known.push_back("-" + n);
                }
            if (const auto guess = host::nearest(name, known))
                return "unknown option " + name + " (did you mean `" + *guess + "`?)";
            return message;
        }
        // A known subcommand: go down into it and judge the following words by its options and
        // children.
        if (CLI::App* sub = subcommand_named(at, word)) {
            at = sub;
            continue;
        }
        if (at->get_subcommands({}).empty()) continue;  // a positional value
        // Here the word stands where a subcommand is expected. For `bridge pus stock` the
        // candidates are the program's own subcommands, and the result can propose push for pus.
        for (const CLI::App* sub : at->get_subcommands({})) known.push_back(sub->get_name());
        if (const auto guess = host::nearest(word, known))
            return "unknown subcommand " + word + " (did you mean `" + *guess + "`?)";
        // The search stops at the first unknown word even without a guess, since the words after
        // it cannot be placed in the tree.
        return message;
    }
    // Every word could be placed, so the mistake lies elsewhere. For `push stok` the word stok is
    // a positional value of push, and for `sync` alone --profile is missing; the parser's own
    // message tells both.
    return message;
}

// Binds the connection flags, network flags included, to t. profile_required is true for sync,
// whose profile also names the work to do; push and pull pass false, as their connection can be
// given by flags alone.
void add_connection(CLI::App* sub, ConnectionText& t, bool profile_required) {
    auto* profile =
        sub->add_option("--profile", t.profile,
                        "profile file with the connection settings (and for sync, what to do)");
    if (profile_required) profile->required();
    sub->add_option("--url", t.url, "the server's base URL, ending in '/'");
    sub->add_option("--merchant", t.merchant, "the merchant id");
    sub->add_option("--company", t.company, "the company code");
    sub->add_option("--user", t.user, "the user name");
    sub->add_option("--password-file", t.password_file, "a file whose first line is the password");
    add_network(sub, t);
}

// Turns the "empty means absent" of the bound texts into an optional, which is how the commands
// tell a flag that was given from one to be filled in elsewhere.
std::optional<std::string> given(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional(s);
}
std::optional<fs::path> given_path(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<fs::path>(s);
}

// Builds a command's connection flags from the bound text. cacert comes as a separate argument
// because it is an option of the whole program, kept outside ConnectionText. Throws a usage error
// when a network time is invalid.
host::ConnectionFlags flags_of(const ConnectionText& t, const std::string& cacert) {
    host::ConnectionFlags f;
    f.profile = given_path(t.profile);
    f.url = given(t.url);
    f.merchant = given(t.merchant);
    f.company = given(t.company);
    f.user = given(t.user);
    f.password_file = given_path(t.password_file);
    f.cacert = given_path(cacert);
    f.network = network_of(t);
    f.metrics_file = given_path(t.metrics_file);
    return f;
}

// Looks through the raw arguments because the answer is needed before parsing and also when
// parsing fails, at which point Flags::json may not be filled yet. argv[0], the program's name, is
// skipped.
bool json_requested(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--json") return true;
    return false;
}

// A usage error before any command runs, as the --json result when asked for.
int usage_failure(bool json, const std::string& message) {
    // With --json the result goes to standard output and the message still goes to standard error,
    // so a log of JSON lines and a person at the terminal both get it.
    if (json) {
        // The ordered type keeps the keys as written here, with time first; plain nlohmann::json
        // would sort them by name. hresult is null because no command has run.
        nlohmann::ordered_json r = {{"time", host::utc_now()},
                                    {"version", ORLIVEX_VERSION},
                                    {"ok", false},
                                    {"error", {{"description", message}, {"hresult", nullptr}}},
                                    {"exit", host::to_int(ExitCode::usage)}};
        // dump() without an indent writes one line and escapes line breaks inside strings. The
        // refusal of a password holds a line break and still takes one line of a log.
        std::cout << r.dump() << '\n';
    }
    std::cerr << "error: " << message << '\n';
    return host::to_int(ExitCode::usage);
}

// An unknown or empty name gives nullopt. --format is checked against csv and json while parsing,
// so after that nullopt means the flag was absent and the format is decided elsewhere.
std::optional<host::Format> format_named(const std::string& s) {
    if (s == "csv") return host::Format::csv;
    if (s == "json") return host::Format::json;
    return std::nullopt;
}

// A password given as an argument would stand in the process list and the
// shell's history: refuse it, without repeating it.
bool password_on_command_line(int argc, char** argv) {
    // Reads the raw arguments so that it can run before the parser, whose message for an
    // unexpected argument would quote it, password included.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Whole names or names followed by '=' are matched, not mere prefixes: `--password-file
        // pw.txt` equals neither name and has no '=' after --password, so it passes.
        if (a == "--password" || a.starts_with("--password=") || a == "--pass" ||
            a.starts_with("--pass="))
            return true;
    }
    return false;
}

// Every flag of every subcommand, bound as text; a command's options are made
// of them after parsing.
struct Flags {
    // Options of the program itself, as are cacert and trace below. The other fields are bound by
    // the subcommands, and several subcommands bind the same field: database belongs to push,
    // pull, sync, journal export and verify. That works because one subcommand runs per call.
    bool json = false, verbose = false, quiet = false;
    std::string cacert, trace;
    std::string library;
    ConnectionText conn;
    std::string kind, database, query, out, capture_dir, format, into, journal;
    std::string database_password_file, key;
    bool dry_run = false, changed = false, full = false, again = false, skip_bad_rows = false,
         failed = false;
    // The --kind filter of `journal runs`, kept apart from kind, which the positional argument of
    // push and pull fills.
    std::string since, runs_kind;
    // 0 means not given, as --part-size accepts 1 to 32767. run_push turns it into an empty
    // optional so that the default applies.
    int part_size = 0;
    // The 0 does not reach `journal export`: its positional argument is required and must be
    // positive.
    long long delivery = 0;

    // The folder is passed on whether or not --dry-run was given; the two flags are independent
    // for the parser.
    host::DryRun dry() const { return host::DryRun{dry_run, given_path(capture_dir)}; }

    // Which journal the journal commands, status and verify read (add_which).
    host::JournalOptions journal_options() const {
        // The certificate file is passed as empty because the commands that use this work on a
        // journal and not on the server. run_bridge warns when --cacert is given to one of them.
        return host::JournalOptions{flags_of(conn, ""), given_path(journal)};
    }

    // Gathers what add_output, add_database_password and a command's own --database have bound. A
    // command that leaves one of these flags out simply yields an empty optional for it.
    host::OutputOptions output() const {
        host::OutputOptions o;
        o.database_password_file = given_path(database_password_file);
        o.key = given(key);
        o.out = given_path(out);
        o.format = format_named(format);
        o.into = given(into);
        o.database = given_path(database);
        return o;
    }
};

// The shared start of each --database help text; the callers add their own ending on the default.
// They wrap it in std::string because two character pointers cannot be joined with +.
constexpr const char* kDatabaseHelp =
    "a SQLite file, or odbc: and an ODBC connection string (odbc:DSN=shop) without a "
    "password";

void add_database_password(CLI::App* sub, Flags& f) {
    sub->add_option("--database-password-file", f.database_password_file,
                    "for an ODBC database: a file whose first line is its password");
}

// Leaves out --database on purpose of its text: pull, journal export and verify each describe the
// default differently and add it themselves. CLI11 throws when one subcommand gets the same option
// name twice, so a flag added here must not appear in those commands or in the other helpers they
// call.
void add_output(CLI::App* sub, Flags& f) {
    sub->add_option("--out", f.out,
                    "the file to write; .csv or .json decides the format; - for standard "
                    "output");
    sub->add_option("--format", f.format, "csv | json (default: by the file's extension)")
        ->check(CLI::IsMember({"csv", "json"}));
    sub->add_option("--into", f.into,
                    "insert into this table of the database (created if missing, one TEXT "
                    "column per value name)");
    sub->add_option("--key", f.key,
                    "COL[,COL...]: a record whose key the table holds is left alone");
}

// Writes into f.conn, so the file name travels with the connection flags. For `journal export` it
// arrives by way of journal_options.
void add_metrics(CLI::App* sub, Flags& f) {
    sub->add_option("--metrics-file", f.conn.metrics_file,
                    "after the run, write the account's metrics (Prometheus text format) to FILE "
                    "(default: the profile's metrics-file)");
}

void add_dry_run(CLI::App* sub, Flags& f) {
    sub->add_flag("--dry-run", f.dry_run,
                  "talk to a capture server on loopback instead; write the documents");
    sub->add_option("--capture-dir", f.capture_dir,
                    "where --dry-run writes the documents (default: a new temp folder)");
}

// Which journal: the file, or the account of a profile or of these flags.
void add_which(CLI::App* sub, Flags& f) {
    // Binds the same fields as add_connection but fewer of them: no user, password or network
    // flags. A subcommand must call one of the two helpers, not both, since their shared names
    // would clash.
    sub->add_option("--journal", f.journal, "the journal file (default: by the account)");
    sub->add_option("--profile", f.conn.profile, "the account of this profile");
    sub->add_option("--url", f.conn.url, "the server's base URL");
    sub->add_option("--merchant", f.conn.merchant, "the merchant id");
    sub->add_option("--company", f.conn.company, "the company code");
}

// ---- The subcommands: their flags, and the command each runs ----------------------

void add_register(CLI::App* sub, Flags& f) {
    sub->add_option("--library", f.library,
                    "path of libbridge.so (default: the one beside this program)");
}
// This wrapper and those below have the one signature that Subcommand::run points to. Each turns
// Flags into the options of the command with the same name in namespace host; the qualifier tells
// the two apart.
ExitCode run_register(const Flags& f, host::Console& c) {
    return host::run_register(host::RegisterOptions{given_path(f.library)}, c);
}

ExitCode run_unregister(const Flags&, host::Console& c) { return host::run_unregister(c); }

ExitCode run_typelib(const Flags&, host::Console& c) { return host::run_typelib(c); }

void add_skip_bad_rows(CLI::App* sub, Flags& f) {
    sub->add_flag("--skip-bad-rows", f.skip_bad_rows,
                  "send the rows that can be sent, list the others and exit 4 (default: refuse "
                  "the push when a row cannot be sent)");
}

void add_push(CLI::App* sub, Flags& f) {
    // A name without dashes makes a positional argument. The help text and the check both come
    // from host::push_kinds(), so a kind added there is accepted and listed here without a change.
    sub->add_option("kind", f.kind, host::listed(host::push_kinds(), " | ", " | "))
        ->required()
        ->check(CLI::IsMember(host::names_of(host::push_kinds())));
    sub->add_option("--database", f.database,
                    std::string(kDatabaseHelp) + " (default: the profile's)");
    add_database_password(sub, f);
    sub->add_option("--query", f.query,
                    "one SELECT naming the kind's columns, in any order (default: per kind)");
    add_dry_run(sub, f);
    sub->add_flag("--changed", f.changed,
                  "send only the rows new or changed since the server last confirmed them");
    add_skip_bad_rows(sub, f);
    sub->add_option("--part-size", f.part_size,
                    "at most this many rows per upload call (1 to 32767; default 32767)")
        ->check(CLI::Range(1, 32767));
    // The profile stays optional here, so the whole connection can be given by flags.
    add_connection(sub, f.conn, false);
    add_metrics(sub, f);
}
ExitCode run_push(const Flags& f, host::Console& c) {
    // The values fill PushOptions by position and must follow the order of its fields in
    // commands.h. database and database_password_file have the same type, as do changed and
    // skip_bad_rows, so a swap would still compile.
    return host::run_push(
        host::PushOptions{flags_of(f.conn, f.cacert), f.kind, given_path(f.database),
                          given_path(f.database_password_file), given(f.query), f.dry(), f.changed,
                          f.part_size > 0 ? std::optional<int>(f.part_size) : std::nullopt,
                          f.skip_bad_rows},
        c);
}

void add_pull(CLI::App* sub, Flags& f) {
    sub->add_option("kind", f.kind, host::listed(host::pull_kinds(), " | ", " | "))
        ->required()
        ->check(CLI::IsMember(host::names_of(host::pull_kinds())));
    add_output(sub, f);
    sub->add_option("--database", f.database,
                    "for --into: " + std::string(kDatabaseHelp) + " (default: the profile's)");
    add_database_password(sub, f);
    add_connection(sub, f.conn, false);
    add_metrics(sub, f);
}
ExitCode run_pull(const Flags& f, host::Console& c) {
    return host::run_pull(host::PullOptions{flags_of(f.conn, f.cacert), f.kind, f.output()}, c);
}

void add_sync(CLI::App* sub, Flags& f) {
    sub->add_option("--database", f.database,
                    std::string(kDatabaseHelp) + " (default: the profile's)");
    add_database_password(sub, f);
    add_dry_run(sub, f);
    sub->add_flag("--full", f.full, "send every row, not only what changed since the last sync");
    add_skip_bad_rows(sub, f);
    // The profile is required: it names the pushes and pulls, so sync would have nothing to do
    // without one.
    add_connection(sub, f.conn, true);
    add_metrics(sub, f);
}
ExitCode run_sync(const Flags& f, host::Console& c) {
    // Filled by position as for push: the two paths, and full and skip_bad_rows, must keep the
    // order of SyncOptions.
    return host::run_sync(
        host::SyncOptions{flags_of(f.conn, f.cacert), given_path(f.database),
                          given_path(f.database_password_file), f.dry(), f.full, f.skip_bad_rows},
        c);
}

void add_journal_list(CLI::App* sub, Flags& f) { add_which(sub, f); }
ExitCode run_journal_list(const Flags& f, host::Console& c) {
    return host::run_journal_list(f.journal_options(), c);
}

void add_journal_export(CLI::App* sub, Flags& f) {
    // The check turns away 0 and negative numbers while parsing, before a journal is opened.
    sub->add_option("delivery", f.delivery, "the delivery's number (journal list)")
        ->required()
        ->check(CLI::PositiveNumber);
    add_output(sub, f);
    sub->add_option("--database", f.database, "for --into: " + std::string(kDatabaseHelp));
    add_database_password(sub, f);
    sub->add_flag(
        "--again", f.again,
        "write a delivery once more into a file not yet taken that holds it, or into a table "
        "that holds it (only the rows it lacks are inserted)");
    add_which(sub, f);
    add_metrics(sub, f);
}
ExitCode run_journal_export(const Flags& f, host::Console& c) {
    return host::run_journal_export(
        host::JournalExportOptions{f.journal_options(), f.delivery, f.output(), f.again}, c);
}

void add_journal_runs(CLI::App* sub, Flags& f) {
    add_which(sub, f);
    sub->add_option("--since", f.since,
                    "runs started at or after this time (UTC: 2027-01-04, 2027-01-04T08:00) or "
                    "within this age (90m, 24h, 7d)");
    // The lambda is called on the spot to join the push and pull kinds into one list, since a run
    // can hold either. A kind of one direction is thus accepted whichever direction the run took.
    sub->add_option("--kind", f.runs_kind, "runs in which this kind took part")
        ->check(CLI::IsMember([] {
            std::vector<std::string> all = host::names_of(host::push_kinds());
            for (const std::string& k : host::names_of(host::pull_kinds())) all.push_back(k);
            return all;
        }()));
    sub->add_flag("--failed", f.failed, "only runs that did not end with status 0");
}
ExitCode run_journal_runs(const Flags& f, host::Console& c) {
    // since and kind are both optional strings filled by position, so their order must match
    // JournalRunsOptions.
    return host::run_journal_runs(
        host::JournalRunsOptions{f.journal_options(), given(f.since), given(f.runs_kind), f.failed},
        c);
}

void add_status(CLI::App* sub, Flags& f) { add_which(sub, f); }
ExitCode run_status(const Flags& f, host::Console& c) {
    return host::run_status(host::StatusOptions{f.journal_options()}, c);
}

void add_verify(CLI::App* sub, Flags& f) {
    add_which(sub, f);
    // Uses the flags that name outputs to write elsewhere; here they name the outputs to check.
    add_output(sub, f);
    sub->add_option("--database", f.database, "for --into: " + std::string(kDatabaseHelp));
    add_database_password(sub, f);
}
ExitCode run_verify(const Flags& f, host::Console& c) {
    return host::run_verify(host::VerifyOptions{f.journal_options(), f.output()}, c);
}

// The description with "{push}" and "{pull}" standing for the kinds' names
// ("customers, stock, prices or bills").
std::string with_kinds(std::string text) {
    // Replaces the first occurrence of each mark and leaves a text without marks as it is. "send
    // {push} from ..." becomes "send customers, stock, prices or bills from ..." if those are the
    // push kinds. A second occurrence of the same mark would stay in the help.
    for (const auto& [mark, names] :
         {std::pair{std::string_view("{push}"), host::listed(host::push_kinds(), ", ", " or ")},
          std::pair{std::string_view("{pull}"), host::listed(host::pull_kinds(), ", ", " or ")}})
        if (const auto at = text.find(mark); at != std::string::npos)
            text.replace(at, mark.size(), names);
    return text;
}

// A word of the command line that only groups subcommands ("journal list").
struct Group {
    const char* name;
    const char* description;
    const char* footer;  // its own examples
};

// Rows of kSubcommands refer to this object by address. It must therefore have static storage, as
// it has at namespace scope, for that table to be constexpr.
constexpr Group kJournal{
    "journal", "what was received from the server, and writing it out again",
    "\nExamples:\n"
    "  bridge journal list --profile shop.profile       what was received and where it went\n"
    "  bridge journal export 12 --profile shop.profile --out orders-12.csv\n"
    "  bridge journal runs --profile shop.profile --since 24h   every run, how it ended\n"
    "  bridge journal runs --profile shop.profile --failed\n"
    "  bridge journal list --journal ~/.local/state/orlivex/M100-ACME-0123456789ab.journal"};

struct Subcommand {
    // Rows that belong together share the group's address. run_bridge creates the group's word
    // when it meets the first of them and finds it again by name for the rest.
    const Group* group;  // nullptr: a word of its own
    const char* name;
    const char* description;
    // Called while the command line is being set up, before anything is parsed: it may bind fields
    // of f but must not read them.
    void (*add)(CLI::App* sub, Flags& f);  // its flags; nullptr: none
    // Called after parsing with the filled Flags; its exit code becomes that of the process.
    ExitCode (*run)(const Flags& f, host::Console& c);
    // Controls just the warning in run_bridge. Passing the certificate on is up to the command's
    // run function, as in flags_of(f.conn, f.cacert), so a new command that talks to the server
    // needs both.
    bool reaches_server;  // --cacert applies to it
    const char* footer;   // its examples, and its exit status where that says more
};

// In the order `bridge --help` lists them.
constexpr Subcommand kSubcommands[] = {
    {nullptr, "register", "register the library (runs its DllRegisterServer)", add_register,
     run_register, false,
     "\nExample:\n  bridge register\n  bridge register --library /opt/orlivex/lib/libbridge.so"},
    {nullptr, "unregister", "unregister the library (runs its DllUnregisterServer)", nullptr,
     run_unregister, false, "\nExample:\n  bridge unregister"},
    {nullptr, "typelib", "print the type library of Orlivex.Bridge as IDL", nullptr, run_typelib,
     false, "\nExample:\n  bridge typelib > bridge.idl\n  bridge --json typelib"},
    {nullptr, "push", "send {push} from the shop's database (SQLite or ODBC)", add_push, run_push,
     true,
     "\nExample:\n  bridge push stock --profile shop.profile\n  bridge push bills --database "
     "shop.db "
     "--query \"SELECT custid, billno, bill_date, amount FROM bills\" --profile shop.profile"},
    {nullptr, "pull", "fetch new {pull} into a CSV or JSON file, or a table", add_pull, run_pull,
     true,
     "\nExample:\n  bridge pull orders --profile shop.profile --out orders.json\n  bridge pull "
     "orders --profile shop.profile --into web_orders"},
    {nullptr, "sync", "login, then the pushes and pulls that a profile names", add_sync, run_sync,
     true,
     "\nExample:\n  bridge sync --profile shop.profile\n  bridge sync --profile shop.profile "
     "--dry-run\n  bridge --json sync --profile shop.profile >> sync.log   one line per run"},
    {&kJournal, "list", "every delivery and where it went", add_journal_list, run_journal_list,
     false,
     "\nExample:\n  bridge journal list --profile shop.profile\n  bridge --json journal list "
     "--journal ~/.local/state/orlivex/M100-ACME-0123456789ab.journal"},
    {&kJournal, "export", "write a delivery out again from the journal", add_journal_export,
     run_journal_export, false,
     "\nExample:\n  bridge journal export 12 --profile shop.profile --out orders-12.csv\n"
     "  bridge journal export 12 --profile shop.profile --into web_orders --database shop.db"},
    {&kJournal, "runs", "every run: when, what each kind did, how it ended", add_journal_runs,
     run_journal_runs, false,
     "\nExample:\n  bridge journal runs --profile shop.profile --since 24h\n  bridge journal "
     "runs --profile shop.profile --failed --kind orders\n  bridge --json journal runs "
     "--profile shop.profile   one line per run"},
    {nullptr, "status", "the account at a glance; exit 0 only when nothing waits", add_status,
     run_status, false,
     "\nExit status: 0 only when nothing waits and the last run succeeded; 3 something "
     "waits (a delivery\nnot written out, bad rows, keys gone, another journal's deliveries); "
     "1 the last run failed,\none died, or none succeeded within stale-after.\n\nExample:\n"
     "  bridge status --profile shop.profile\n  bridge --json status --profile shop.profile"},
    {nullptr, "verify", "prove that each output holds each delivery once", add_verify, run_verify,
     false,
     "\nExit status: 0 when every output holds each delivery written to it once; 1 naming "
     "delivery and\nrecord otherwise.\n\nExample:\n  bridge verify --profile "
     "shop.profile                 every output of its [pull]\n  bridge verify --profile "
     "shop.profile --into web_orders --database shop.db"},
};

// Works in a fixed order: look at the raw arguments, build the parser from kSubcommands, parse
// into one Flags, set up signals and the console, check the remaining flags, then run the chosen
// command. Usage errors return before the command starts, as JSON too when --json was asked for.
int run_bridge(int argc, char** argv) {
    const bool json_asked = json_requested(argc, argv);
    if (password_on_command_line(argc, argv))
        return usage_failure(json_asked,
                             "the password is never taken on the command line; use "
                             "--password-file FILE,\nthe environment variable ORLIVEX_PASSWORD, "
                             "or the prompt at a terminal");

    CLI::App app{"bridge: exchange a shop's data with its web server through the Orlivex library",
                 "bridge"};
    app.set_version_flag("--version", std::string("bridge ") + ORLIVEX_VERSION);
    // Exactly one subcommand per call. The shared fields of Flags rely on this.
    app.require_subcommand(1);
    // Lets a subcommand hand options it does not know to its parent, so `bridge sync --json` works
    // like `bridge --json sync`. CLI11 copies this setting into a subcommand when it is created,
    // so it must come before the loop that adds them.
    app.fallthrough();
    app.footer(kExamples);

    // The options bound below keep references into f, and parsing writes through them, so f has to
    // stay in place until app.parse is done.
    Flags f;
    app.add_flag("--json", f.json, "print machine-readable results (JSON) on stdout");
    app.add_option("--cacert", f.cacert,
                   "trust this certificate authority bundle (PEM); checks stay on");
    app.add_flag("-v,--verbose", f.verbose,
                 "on stderr, a line per step and per request (method, URL, status, bytes, time)");
    app.add_option("--trace", f.trace,
                   "write every request and reply body to FILE (0600; the password as ***)");
    app.add_flag("-q,--quiet", f.quiet, "print only warnings and errors");

    // Gets one entry per row of kSubcommands, in the same order; the index links the two after
    // parsing. For a grouped row it holds the inner word, such as list, and not the group.
    std::vector<CLI::App*> subs;
    for (const Subcommand& s : kSubcommands) {
        CLI::App* parent = &app;
        if (s.group) {
            // For `journal list` this finds nothing and the group is created; for `journal export`
            // and `journal runs` it returns that same group.
            parent = subcommand_named(&app, s.group->name);
            if (!parent) {
                parent = app.add_subcommand(s.group->name, s.group->description);
                // Makes a bare `bridge journal` a usage error, as the group has no command of its
                // own.
                parent->require_subcommand(1);
                parent->footer(s.group->footer);
            }
        }
        CLI::App* sub = parent->add_subcommand(s.name, with_kinds(s.description));
        if (s.add) s.add(sub, f);
        // A new subcommand takes over its parent's footer in CLI11, so setting its own keeps the
        // long examples of the program out of its help.
        sub->footer(s.footer);
        subs.push_back(sub);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions with exit code 0. app.exit prints their
        // text and returns 0, so they must be sorted out before the usage errors.
        if (e.get_exit_code() == 0) return app.exit(e);
        // Relies on json_asked and not on f.json, which parsing may not have reached. The
        // program's name is left out of the words because with_suggestion would take it for an
        // unknown subcommand.
        return usage_failure(
            json_asked, with_suggestion(app, e, std::vector<std::string>(argv + 1, argv + argc)));
    }

    // Installed after parsing, so help, version and parse errors return without it, but before the
    // command that may be interrupted.
    interrupt::install();
    // A write past the file-size limit (ulimit -f) fails with EFBIG, an error
    // like a full disk, instead of ending the process between the server's
    // reply and the journal's commit.
    std::signal(SIGXFSZ, SIG_IGN);
    // Checked by hand because each flag is valid alone. No record has been written yet, so the
    // refusal itself can still go to standard output as JSON.
    if (f.out == "-" && f.json)
        return usage_failure(f.json, "--out - and --json both use standard output; choose one");
    // The records go to standard output: messages and results go to standard error.
    host::Console console = f.out == "-"
                                ? host::Console::for_terminal(std::cerr, std::cerr, f.json)
                                : host::Console::for_terminal(std::cout, std::cerr, f.json);
    if (f.quiet) console.set_quiet();
    if (f.verbose) console.set_verbose();
    // Finds faults in --trace and the network flags now, so that they end as usage errors. The
    // settings network_of returns are dropped, because the command builds them again through
    // flags_of; for a command without network flags the texts are empty and the check passes.
    try {
        host::observe_exchanges(f.verbose, given_path(f.trace));
        (void)network_of(f.conn);
    } catch (const host::Failure& e) {
        return usage_failure(f.json, e.what());
    }

    const Subcommand* chosen = nullptr;
    // subs[i] belongs to kSubcommands[i]. For `journal runs` the group counts as parsed too, but
    // it is not in subs, so the row found is that of runs.
    for (std::size_t i = 0; i < subs.size(); ++i)
        if (subs[i]->parsed()) chosen = &kSubcommands[i];
    // A warning and not an error: the option belongs to the program and is accepted with any
    // subcommand, but a command that does not reach the server makes no use of it.
    if (!f.cacert.empty() && !(chosen && chosen->reaches_server))
        console.warning("--cacert has no effect on this command");

    // Comes after the last early return, so no usage error leaves an initialisation without its
    // CoUninitialize.
    CoInitialize(nullptr);
    // With no row chosen the result is the usage code; no command is called through a null
    // pointer.
    const ExitCode rc = chosen ? chosen->run(f, console) : ExitCode::usage;
    CoUninitialize();
    return host::to_int(rc);
}

}  // namespace

// What a command does not catch itself (no memory left, a fault in the
// command-line setup) ends the process with a message and the failure status,
// not with an abort.
int main(int argc, char** argv) {
    // Covers the setup of the parser as well: an option name added twice to one subcommand makes
    // CLI11 throw outside the try blocks of run_bridge, and the message appears here.
    try {
        return run_bridge(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "error: an unexpected failure ended the command\n";
    }
    // Reached after either handler; the normal path has already returned the command's own code.
    return host::to_int(ExitCode::failed);
}
