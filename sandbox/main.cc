// bridge-sandbox: a local reference server for the protocol the library speaks.
//
//   bridge-sandbox serve        [--host H] [--port P] [--db FILE] [--session-ttl S] ...
//   bridge-sandbox add-merchant --merchant M --user U [--password-file F] [--db FILE]
//   bridge-sandbox seed orders|payments (--count N | --file F) --merchant M [--company C]
//   bridge-sandbox status [--merchant M] [--db FILE]
//   bridge-sandbox --version | --help
//
// Passwords come from a file or from ORLIVEX_SANDBOX_PASSWORD, never from the command line.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "password.h"
#include "seed.h"
#include "server.h"
#include "service.h"
#include "store.h"

namespace {

// Turns a command line into one action on a SQLite database: serving the protocol, storing an
// account, adding records, or printing counts. Parsing fills one Command object, which the chosen
// action then reads, so nothing opens the database until the whole line has been accepted. Errors
// found while parsing end with status 2, and failures while an action runs end with status 1.
// Serving can also create an account and seed records first, through the same helpers the separate
// commands use, which is what makes an in-memory database usable in one process. Results go to
// standard output and progress messages to standard error.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr const char* kPasswordVariable = "ORLIVEX_SANDBOX_PASSWORD";

constexpr const char* kExamples = R"(
Examples:
  # a merchant and its user (the password from a file, or from $ORLIVEX_SANDBOX_PASSWORD)
  printf 'secret\n' > pw.txt
  bridge-sandbox add-merchant --db shop.db --merchant M100 --user clerk --password-file pw.txt

  # orders and payments for the host to fetch: generated, or read from an XML file
  bridge-sandbox seed orders --db shop.db --merchant M100 --company C1 --count 25
  bridge-sandbox seed payments --db shop.db --merchant M100 --file payments.xml

  # serve on loopback (prints "listening on http://127.0.0.1:PORT/"; stop with Ctrl-C)
  bridge-sandbox serve --db shop.db --port 8765

  # all in one, in memory: a throw-away server with one merchant and 10 orders
  ORLIVEX_SANDBOX_PASSWORD=secret bridge-sandbox serve --db :memory: --port 0 \
      --merchant M100 --user clerk --orders 10

  # what the database holds
  bridge-sandbox status --db shop.db --merchant M100
)";

// Raised by the helpers here for bad input that parsing can't detect, such as an unreadable file
// or an empty password. main catches it as std::exception, prints its text after the program name
// and exits with kExitFailure, so the text must make sense by itself.
class CommandError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Returns the whole content unchanged. Both the password and the seed document come through here,
// so "-" means standard input for either option.
std::string read_file(const std::string& path) {
    if (path == "-") {
        return std::string(std::istreambuf_iterator<char>(std::cin),
                           std::istreambuf_iterator<char>());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CommandError("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) throw CommandError("cannot read " + path);
    return s.str();
}

// The password from --password-file (its first line; "-" reads standard input), else from the
// environment. Throws CommandError when there is none or it is empty.
std::string read_password(const std::string& password_file) {
    std::string password;
    if (!password_file.empty()) {
        password = read_file(password_file);
        // Cuts at the first CR or LF, so a file holding "secret\r\n" yields "secret" and later
        // lines are ignored. A file that starts with a line break yields an empty password, which
        // is refused below. Spaces are kept.
        const std::size_t eol = password.find_first_of("\r\n");
        if (eol != std::string::npos) password.resize(eol);
    } else if (const char* env = std::getenv(kPasswordVariable); env != nullptr) {
        // Taken whole: unlike the file's content, the variable's value is not cut at a line break.
        // It is consulted only when no password file was named, so the option wins when both are
        // given.
        password = env;
    } else {
        throw CommandError(std::string("no password: give --password-file FILE or set ") +
                           kPasswordVariable);
    }
    if (password.empty()) throw CommandError("the password is empty");
    return password;
}

// Shared by add-merchant and serve. Names are checked before the password is read, and the
// password is hashed before the store is called, so a failure in either step leaves the account as
// it was. An existing user gets the new password instead of an error.
void add_account(sandbox::Store& store, const std::string& merchant, const std::string& user,
                 const std::string& password_file) {
    if (merchant.empty() || user.empty()) throw CommandError("merchant and user must not be empty");
    const std::string password = read_password(password_file);
    const bool created = store.put_account(merchant, user, sandbox::hash_password(password));
    std::cerr << "bridge-sandbox: " << (created ? "added" : "updated the password of") << " user "
              << user << " of merchant " << merchant << "\n";
}

// Everything the command line says, filled in by CLI11 as it parses.
struct Command {
    // The parser writes into these members through references, so the object must stay at one
    // address until parsing ends. Several commands bind the same member (db, merchant, company),
    // which is harmless because exactly one command is accepted per run. The initial values double
    // as the defaults shown in the help.
    std::string db = "sandbox.db";
    sandbox::ServeOptions serve_options;
    sandbox::LoginLimits login_limits;
    std::string merchant, user, password_file, company;
    std::size_t serve_orders = 0, serve_payments = 0;  // serve: records seeded first
    std::string kind_name, seed_file;                  // seed
    std::size_t count = 0;
    std::string status_merchant;
    // Which subcommand was given, and how seed was told what to add.
    CLI::App *serve = nullptr, *add = nullptr, *seed = nullptr, *status = nullptr;
    // Kept so that an option's presence can be told from its value: `--count 0` is a valid request
    // that adds nothing, while leaving out both options is an error, yet `count` is 0 in both
    // cases.
    CLI::Option *seed_count = nullptr, *seed_from_file = nullptr;
};

std::string password_file_help() {
    return std::string("file holding the password (first line; - for stdin); else $") +
           kPasswordVariable;
}

// serve's limits on connections: how many at once, and how long each may take.
void add_connection_limits(CLI::App& serve, sandbox::ConnectionLimits& limits) {
    serve
        .add_option("--max-connections", limits.max_connections,
                    "requests served at once (a thread each); more wait, and idle connections "
                    "hold no thread")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    serve
        .add_option("--header-timeout", limits.header_seconds,
                    "seconds a request line and its headers may take to arrive")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    // Sets the read limit only; the write limit is copied from it in serve(), after parsing, so
    // this one option governs both directions.
    serve
        .add_option("--io-timeout", limits.read_seconds,
                    "seconds to wait for more of a body, or to write a reply")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serve
        .add_option("--keep-alive", limits.keep_alive_seconds,
                    "seconds an idle connection stays open")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    serve
        .add_option("--keep-alive-requests", limits.keep_alive_requests,
                    "requests served on one connection")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
}

// serve's limits on logins: failed ones per client address, and password checks at once.
void add_login_limits(CLI::App& serve, sandbox::LoginLimits& limits) {
    // With the defaults of 10 and 6, an address may fail ten logins in a row, and after that gets
    // one more attempt every six seconds.
    serve
        .add_option("--login-failures", limits.burst,
                    "failed logins one client address may have in a row before 429")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000000));
    serve
        .add_option("--login-retry", limits.refill_seconds,
                    "then one more login attempt per this many seconds")
        ->capture_default_str()
        ->check(CLI::Range(1, 86400));
    serve
        .add_option("--password-checks", limits.concurrent_checks,
                    "password checks run at once, over all clients (0: half the processors)")
        ->capture_default_str();
}

// Registers serve's options, including those that prepare an account and records before serving.
// Rules that span several of them, such as a merchant needing a user, are not expressed here but
// checked in serve() once the values are known.
void add_serve_command(CLI::App& app, Command& c) {
    CLI::App* serve = c.serve =
        app.add_subcommand("serve", "serve the protocol over HTTP (the default)");
    sandbox::ServeOptions& o = c.serve_options;
    serve->add_option("--host", o.host, "address to listen on")->capture_default_str();
    // With 0 the port is known only once the server listens, so a script should read it from the
    // "listening on" line on standard output.
    serve->add_option("--port", o.port, "port; 0 picks a free one")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    serve->add_option("--db", c.db, "database file, or :memory:")->capture_default_str();
    serve->add_option("--session-ttl", o.session_ttl, "seconds a session lives after its last use")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // Login requests are held to the smaller of this and 64 KiB: with 1000000 a login body may
    // still have only 65536 bytes, while with 1000 it may have 1000.
    serve->add_option("--max-body", o.max_body, "largest request body in bytes")
        ->capture_default_str();
    serve->footer(
        "\nExamples:\n  bridge-sandbox serve --db shop.db --port 8765\n"
        "  ORLIVEX_SANDBOX_PASSWORD=secret bridge-sandbox serve --db :memory: --port 0 "
        "--merchant M100 --user clerk --orders 10");
    add_connection_limits(*serve, o.connections);
    add_login_limits(*serve, c.login_limits);
    serve->add_option("--merchant", c.merchant, "add or update this merchant's account first");
    serve->add_option("--user", c.user, "user of that account");
    serve->add_option("--password-file", c.password_file, password_file_help());
    serve->add_option("--orders", c.serve_orders, "seed this many orders for --merchant first");
    serve->add_option("--payments", c.serve_payments,
                      "seed this many payments for --merchant first");
    serve->add_option("--company", c.company, "company of the seeded records (default: any)");
}

void add_merchant_command(CLI::App& app, Command& c) {
    CLI::App* add = c.add =
        app.add_subcommand("add-merchant", "add a merchant's user, or change its password");
    add->add_option("--merchant", c.merchant, "merchant id")->required();
    add->add_option("--user", c.user, "user name")->required();
    add->add_option("--password-file", c.password_file, password_file_help());
    add->add_option("--db", c.db, "database file")->capture_default_str();
    add->footer(
        "\nExample:\n  bridge-sandbox add-merchant --db shop.db --merchant M100 --user clerk "
        "--password-file pw.txt");
}

void add_seed_command(CLI::App& app, Command& c) {
    CLI::App* seed = c.seed =
        app.add_subcommand("seed", "add orders or payments for hosts to fetch");
    // A name without dashes makes this a positional argument. The membership check matters beyond
    // the error message: seed() dereferences the kind looked up by this name without testing for
    // nullptr.
    seed->add_option("kind", c.kind_name, "orders or payments")
        ->required()
        ->check(CLI::IsMember({"orders", "payments"}));
    c.seed_count = seed->add_option("--count", c.count, "generate this many records");
    c.seed_from_file = seed->add_option("--file", c.seed_file,
                                        "read the records from this XML file (ORDER or PAYMENT "
                                        "elements under any document element)");
    // Giving both options is a parse error. Giving neither can't be expressed by this call, so
    // main checks for it after parsing.
    c.seed_count->excludes(c.seed_from_file);
    seed->add_option("--merchant", c.merchant, "merchant id")->required();
    seed->add_option("--company", c.company, "company code (default: any company)");
    seed->add_option("--db", c.db, "database file")->capture_default_str();
    seed->footer(
        "\nExamples:\n  bridge-sandbox seed orders --db shop.db --merchant M100 --company C1 "
        "--count 25\n  bridge-sandbox seed payments --db shop.db --merchant M100 --file "
        "payments.xml");
}

void add_status_command(CLI::App& app, Command& c) {
    CLI::App* status = c.status = app.add_subcommand("status", "count what the database holds");
    // Bound to a member of its own; left empty, it makes the status cover all merchants.
    status->add_option("--merchant", c.status_merchant, "count only this merchant's records");
    status->add_option("--db", c.db, "database file")->capture_default_str();
}

// The arguments as CLI11 takes them (reversed), with `serve` put first when no command is named:
// `bridge-sandbox --port 0` serves.
std::vector<std::string> arguments(int argc, char** argv) {
    // Drops the program name, which the parser does not expect in its vector form.
    std::vector<std::string> args(argv + 1, argv + argc);
    // A leading option means serve, except for the help and version flags, which must reach the
    // top-level parser to describe the whole program. So `--port 0` becomes `serve --port 0`, and
    // no arguments at all become `serve`. A first word without a dash is left alone, so a mistyped
    // command is reported as an error.
    if (args.empty() || (args[0].starts_with("-") && args[0] != "-h" && args[0] != "--help" &&
                         args[0] != "--version")) {
        args.insert(args.begin(), "serve");
    }
    // CLI11 takes arguments from the back of the vector, so `serve --port 0` must be passed as
    // `0`, `--port`, `serve`.
    std::reverse(args.begin(), args.end());
    return args;
}

// Picks the source by whether --file was given, not by whether its value is empty. Only the chosen
// branch is evaluated, so no file is read when records are generated. An empty company means the
// records are for any company.
void seed(sandbox::Store& store, const Command& c) {
    const sandbox::DownloadKind& kind = *sandbox::find_download_kind_by_name(c.kind_name);
    const std::size_t n =
        c.seed_from_file->count() > 0
            ? sandbox::seed_from_xml(store, kind, c.merchant, c.company, read_file(c.seed_file))
            : sandbox::seed_generated(store, kind, c.merchant, c.company, c.count);
    std::cerr << "bridge-sandbox: seeded " << n << " " << c.kind_name << " for merchant "
              << c.merchant << (c.company.empty() ? std::string() : ", company " + c.company)
              << "\n";
}

// One line per table: "customers 12", "orders 3 waiting 5 delivered".
void print_status(sandbox::Store& store, const std::string& merchant) {
    for (const auto& c : store.counts(merchant)) {
        // For tables of uploaded records this number is the plain count; for outgoing tables it is
        // the part not yet delivered, and the words added below tell the two apart.
        std::cout << c.table << " " << c.waiting;
        if (c.outgoing) std::cout << " waiting " << c.delivered << " delivered";
        std::cout << "\n";
    }
}

// Sets up the account and records that serve's options ask for, then serves until stopped.
int serve(sandbox::Store& store, Command& c) {
    // Either name alone is refused, because an account needs both. With neither, the accounts
    // already in the database are used. The password is then never asked for, so the environment
    // variable need not be set.
    if (!c.merchant.empty() || !c.user.empty()) {
        if (c.merchant.empty() || c.user.empty()) {
            throw CommandError("serve: --merchant and --user go together");
        }
        add_account(store, c.merchant, c.user, c.password_file);
    }
    // Runs after the account step, so by now a merchant given here has its account. A kind left at
    // 0 passes through with a count of 0 and adds nothing. Seeding adds to what is there, so
    // starting again with `--orders 10` on the same database file adds ten more.
    if (c.serve_orders + c.serve_payments > 0) {
        if (c.merchant.empty())
            throw CommandError("serve: --orders and --payments need --merchant");
        sandbox::seed_generated(store, *sandbox::find_download_kind_by_name("orders"), c.merchant,
                                c.company, c.serve_orders);
        sandbox::seed_generated(store, *sandbox::find_download_kind_by_name("payments"), c.merchant,
                                c.company, c.serve_payments);
    }
    // Must come before the options are handed to the server, which takes its connection limits
    // from them.
    c.serve_options.connections.write_seconds = c.serve_options.connections.read_seconds;
    sandbox::Service service(store, c.serve_options.session_ttl, sandbox::system_now,
                             c.login_limits);
    std::cerr << "bridge-sandbox: database " << c.db << "\n";
    // Blocks until the server stops. Its result, 0 for an orderly stop and 1 when it can't listen
    // or accepting fails, matches kExitOk and kExitFailure and becomes the exit status.
    return sandbox::serve(service, c.serve_options, std::cout, std::cerr);
}

}  // namespace

// What can throw before the try blocks is the option table itself (a mistake that
// every run shows) or std::bad_alloc: both end the program, as they should.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): see above
    CLI::App app("bridge-sandbox: a local reference server for the bridge protocol",
                 "bridge-sandbox");
    app.set_version_flag("--version", std::string("bridge-sandbox ") + ORLIVEX_VERSION);
    // Requires exactly one command, which lets main treat serve as the remaining case after
    // testing the other three.
    app.require_subcommand(1);
    app.footer(kExamples);
    Command c;
    add_serve_command(app, c);
    add_merchant_command(app, c);
    add_seed_command(app, c);
    add_status_command(app, c);
    try {
        app.parse(arguments(argc, argv));
        // Thrown inside the try block so that it is reported like the parser's own errors and
        // exits with kExitUsage.
        if (*c.seed && c.seed_count->count() == 0 && c.seed_from_file->count() == 0) {
            throw CLI::ValidationError("seed", "give --count N or --file F");
        }
    } catch (const CLI::ParseError& e) {
        // Help and version requests arrive here as exceptions too. CLI11 prints the text and
        // returns 0 for them, and its own nonzero codes for real errors, which are all folded into
        // kExitUsage.
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }

    try {
        // Declared inside the try block so that a failure to open the database is reported like
        // any other, and so that the store outlives whichever action uses it.
        sandbox::Store store(c.db);
        if (*c.add) {
            add_account(store, c.merchant, c.user, c.password_file);
        } else if (*c.seed) {
            seed(store, c);
        } else if (*c.status) {
            print_status(store, c.status_merchant);
        } else {
            return serve(store, c);
        }
        return kExitOk;
    } catch (const std::exception& e) {
        std::cerr << "bridge-sandbox: " << e.what() << "\n";
        return kExitFailure;
    }
}
