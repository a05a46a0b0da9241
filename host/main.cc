// bridge: the command-line host of the Orlivex library. main parses the
// arguments and dispatches; each command is a function in commands.cc.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <string_view>

#include "automation/oleauto.h"
#include "commands.h"
#include "console.h"
#include "interrupt.h"

#ifndef ORLIVEX_VERSION
// Used when the build defines no version; --version then prints "bridge unknown".
#define ORLIVEX_VERSION "unknown"
#endif

namespace {

using host::ExitCode;
namespace fs = std::filesystem;

// A raw string, so line breaks and backslashes appear in the help exactly as typed here.
constexpr const char* kExamples = R"(
Examples:
  bridge register                               register the library this program ships with
  bridge typelib                                print the type library as IDL
  ORLIVEX_PASSWORD=... bridge push stock --url https://shop.example/ --merchant M100 \
      --company ACME --user clerk --database shop.db
  bridge push customers --profile shop.profile --dry-run --capture-dir out/dry
  bridge pull orders --profile shop.profile --out orders.csv
  bridge sync --profile shop.profile            login, the pushes and pulls the profile names
  bridge sync --profile shop.profile --json > result.json

The password is never taken on the command line: --password-file FILE, the
environment variable ORLIVEX_PASSWORD (or the profile's password-env), or a
prompt without echo at a terminal.
Exit status: 0 success, 1 a failed exchange or server answer, 2 wrong usage,
130 interrupted.
Environment: ORLIVEX_REGISTRY (the registry file), ORLIVEX_DRIVE_C (where the
diagnostic reply file goes), NO_COLOR, SSL_CERT_FILE (see --cacert).)";

// Flags bound as text, turned into the commands' options after parsing.
struct ConnectionText {
    // An empty string stands for an option that was not given; flags_of turns it into nullopt.
    std::string profile, url, merchant, company, user, password_file;
};

// CLI11 keeps references to the fields of `t` and fills them during parsing, so `t` must outlive
// the parse. When profile_required is set, a missing --profile is already a parse error.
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
}

// Giving an empty value, as in --url "", therefore has the same effect as leaving the option out.
std::optional<std::string> given(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional(s);
}
std::optional<fs::path> given_path(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<fs::path>(s);
}

// The bundle path comes in separately because --cacert is bound on the main app, while the fields
// of `t` belong to the subcommands.
host::ConnectionFlags flags_of(const ConnectionText& t, const std::string& cacert) {
    host::ConnectionFlags f;
    f.profile = given_path(t.profile);
    f.url = given(t.url);
    f.merchant = given(t.merchant);
    f.company = given(t.company);
    f.user = given(t.user);
    f.password_file = given_path(t.password_file);
    f.cacert = given_path(cacert);
    return f;
}

// A password given as an argument would stand in the process list and the
// shell's history: refuse it, without repeating it.
bool password_on_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Both spellings are caught: "--password x" by equality and "--password=x" by its prefix.
        // "--password-file" matches neither test, since the character after "--password" is '-'
        // and not '='.
        if (a == "--password" || a.starts_with("--password=") || a == "--pass" ||
            a.starts_with("--pass="))
            return true;
    }
    return false;
}

}  // namespace

// Refuses passwords, declares the options, parses, then runs exactly one command and returns its
// exit code. The password check has to precede parsing, because CLI11's message for an unexpected
// argument would print that argument back.
int main(int argc, char** argv) {
    if (password_on_command_line(argc, argv)) {
        std::cerr
            << "error: the password is never taken on the command line; use --password-file FILE,\n"
               "the environment variable ORLIVEX_PASSWORD, or the prompt at a terminal\n";
        return host::to_int(ExitCode::usage);
    }

    CLI::App app{"bridge: exchange a shop's data with its web server through the Orlivex library",
                 "bridge"};
    app.set_version_flag("--version", std::string("bridge ") + ORLIVEX_VERSION);
    // Exactly one subcommand must be named; none or two is a parse error. The shared variables and
    // the dispatch below rely on this.
    app.require_subcommand(1);
    // Lets --json and --cacert, which belong to the main app, also follow the subcommand, as in
    // "bridge sync --profile shop.profile --json". Subcommands copy this setting when they are
    // created, so it must be set before the first add_subcommand.
    app.fallthrough();
    app.footer(kExamples);

    bool json = false;
    std::string cacert;
    app.add_flag("--json", json, "print machine-readable results (JSON) on stdout");
    app.add_option("--cacert", cacert,
                   "trust this certificate authority bundle (PEM); checks stay on");

    std::string library;
    auto* reg = app.add_subcommand("register", "register the library (runs its DllRegisterServer)");
    reg->add_option("--library", library,
                    "path of libbridge.so (default: the one beside this program)");
    auto* unreg =
        app.add_subcommand("unregister", "unregister the library (runs its DllUnregisterServer)");
    auto* typelib =
        app.add_subcommand("typelib", "print the type library of Orlivex.Bridge as IDL");

    // The subcommands bind their options to the same variables: `kind` serves push and pull,
    // `database` push and sync. Only one subcommand is parsed in a run, so they cannot overwrite
    // each other's values.
    ConnectionText conn;
    std::string kind, database, query, out, capture_dir;
    bool dry_run = false;

    auto* push =
        app.add_subcommand("push", "send customers, stock, prices or bills from a SQLite database");
    // The match is exact, so "Stock" is refused, and run_push receives only one of these four
    // words.
    push->add_option("kind", kind, "customers | stock | prices | bills")
        ->required()
        ->check(CLI::IsMember({"customers", "stock", "prices", "bills"}));
    push->add_option("--database", database, "the SQLite database (default: the profile's)");
    push->add_option("--query", query,
                     "one SELECT giving the columns in upload order (default: per kind)");
    push->add_flag("--dry-run", dry_run,
                   "talk to a capture server on loopback instead; write the documents");
    push->add_option("--capture-dir", capture_dir,
                     "where --dry-run writes the documents (default: a new temp folder)");
    add_connection(push, conn, false);
    push->footer(
        "\nExample:\n  bridge push stock --profile shop.profile\n  bridge push bills --database "
        "shop.db "
        "--query \"SELECT custid, billno, bill_date, amount FROM bills\" --profile shop.profile");

    auto* pull = app.add_subcommand("pull", "fetch new orders or payments into a CSV or JSON file");
    pull->add_option("kind", kind, "orders | payments")
        ->required()
        ->check(CLI::IsMember({"orders", "payments"}));
    // Required, so pull never starts without a place for what it fetches.
    pull->add_option("--out", out, "the file to write; .csv or .json decides the format")
        ->required();
    add_connection(pull, conn, false);
    pull->footer("\nExample:\n  bridge pull orders --profile shop.profile --out orders.json");

    auto* sync =
        app.add_subcommand("sync", "login, then the pushes and pulls that a profile names");
    sync->add_option("--database", database, "the SQLite database (default: the profile's)");
    sync->add_flag("--dry-run", dry_run,
                   "talk to a capture server on loopback instead; write the documents");
    sync->add_option("--capture-dir", capture_dir,
                     "where --dry-run writes the documents (default: a new temp folder)");
    // Unlike push and pull, sync cannot run on flags alone: the profile also names the pushes and
    // pulls to do.
    add_connection(sync, conn, true);
    sync->footer(
        "\nExample:\n  bridge sync --profile shop.profile\n  bridge sync --profile shop.profile "
        "--dry-run");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help and --version; exit prints their text and returns 0. Its
        // other codes, such as the one for a missing --out, are replaced by the usage status, so
        // callers see only the statuses listed in the help.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : host::to_int(ExitCode::usage);
    }

    interrupt::install();
    // Built after parsing because `json` has its final value only then.
    host::Console console = host::Console::for_terminal(std::cout, std::cerr, json);
    // Filled from options that push and sync declare; pull has neither, so it is not handed this
    // value.
    const host::DryRun dry{dry_run, given_path(capture_dir)};
    // Only push, pull and sync receive the bundle path, through flags_of. Elsewhere the option is
    // accepted with a warning, and the command still runs.
    if (!cacert.empty() && !(push->parsed() || pull->parsed() || sync->parsed()))
        console.warning("--cacert has no effect on this command");

    // Brackets whichever command runs. The branches store their result in `rc` instead of
    // returning it, so that CoUninitialize is reached after each of them.
    CoInitialize(nullptr);
    // Just a starting value: the parse guarantees one subcommand, and each of the six has a branch
    // that replaces it.
    ExitCode rc = ExitCode::usage;
    if (reg->parsed()) {
        rc = host::run_register(host::RegisterOptions{given_path(library)}, console);
    } else if (unreg->parsed()) {
        rc = host::run_unregister(console);
    } else if (typelib->parsed()) {
        rc = host::run_typelib(console);
    } else if (push->parsed()) {
        // The values are matched to the members of PushOptions by position, so a change in the
        // order of those members must be repeated here.
        rc = host::run_push(host::PushOptions{flags_of(conn, cacert), kind, given_path(database),
                                              given(query), dry},
                            console);
    } else if (pull->parsed()) {
        rc = host::run_pull(host::PullOptions{flags_of(conn, cacert), kind, out}, console);
    } else if (sync->parsed()) {
        rc = host::run_sync(host::SyncOptions{flags_of(conn, cacert), given_path(database), dry},
                            console);
    }
    CoUninitialize();
    return host::to_int(rc);
}
