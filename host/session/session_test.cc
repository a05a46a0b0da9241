// The session's rules at its seams, without a server or a library: the
// profile as read, the rows a push plans to send, and the outputs a pull or
// an export writes to.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "session/capture_server.h"
#include "session/kinds.h"
#include "session/network.h"
#include "session/outputs.h"
#include "session/profile.h"
#include "session/push_plan.h"
#include "session/settings.h"
#include "testing/fixtures.h"

namespace host {
namespace {

namespace fs = std::filesystem;

using Folder = fixtures::TempFolder;

// The usage_error `call` throws; empty when it throws none.
std::string usage_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), ExitCode::usage) << f.what();
        return f.what();
    }
    return {};
}

// ---- The profile -------------------------------------------------------------------

constexpr const char* kServer =
    "[server]\nurl = https://shop.example/\nmerchant = M100\ncompany = ACME\nuser = clerk\n";

TEST(Profile, EachKeyBecomesItsSetting) {
    Folder dir;
    struct Case {
        const char* what;
        std::string text;
        std::function<void(const Profile&)> check;
    } cases[] = {
        {"the server's keys, a comment after a blank dropped",
         std::string(kServer) +
             "password-file = shop.password   ; beside the profile\ntries = 5\nretry-wait = 0.5\n",
         [&](const Profile& p) {
             EXPECT_EQ(p.url, "https://shop.example/");
             EXPECT_EQ(p.merchant, "M100");
             EXPECT_EQ(p.company, "ACME");
             EXPECT_EQ(p.user, "clerk");
             EXPECT_EQ(p.password_file, dir.path() / "shop.password");
             EXPECT_EQ(p.tries, 5);
             EXPECT_EQ(p.retry_wait, 0.5);
         }},
        {"a ';' inside a value without a blank before it stays",
         "[server]\nurl = https://shop.example/a;b\n",
         [](const Profile& p) { EXPECT_EQ(p.url, "https://shop.example/a;b"); }},
        {"network keys",
         "[server]\nconnect-timeout = 20\nlow-speed-limit = 512\nlow-speed-time = 30\n"
         "proxy = http://proxy:3128/\nno-proxy = localhost\nallow-http = yes\n",
         [](const Profile& p) {
             EXPECT_EQ(p.network.connect_timeout, 20.0);
             EXPECT_EQ(p.network.low_speed_limit, 512);
             EXPECT_EQ(p.network.low_speed_time, 30.0);
             EXPECT_EQ(p.network.proxy, "http://proxy:3128/");
             EXPECT_EQ(p.network.no_proxy, "localhost");
             EXPECT_EQ(p.network.allow_http, true);
         }},
        {"the push: kinds in order, a query per kind, an absolute path kept",
         "[push]\ndatabase = /var/shop.db\nkinds = stock, customers bills\n"
         "stock.query = SELECT * FROM s\npart-size = 100\n",
         [](const Profile& p) {
             EXPECT_EQ(p.database, fs::path("/var/shop.db"));
             EXPECT_EQ(p.push, (std::vector<std::string>{"stock", "customers", "bills"}));
             EXPECT_EQ(p.queries.at("stock"), "SELECT * FROM s");
             EXPECT_EQ(p.part_size, 100);
         }},
        {"an ODBC connection string is kept as it stands, not made a path",
         "[push]\ndatabase = odbc:DSN=shop\nkinds = stock\n",
         [](const Profile& p) { EXPECT_EQ(p.database, fs::path("odbc:DSN=shop")); }},
        {"the pull: outputs in the order first named, tables, formats, keys",
         "[pull]\npayments = in/payments.json\norders = in/\norders.format = json\n"
         "orders.into = web_orders\norders.key = ORDERNO, LINE\ndatabase = web.db\n",
         [&](const Profile& p) {
             EXPECT_EQ(p.pull_order, (std::vector<std::string>{"payments", "orders"}));
             EXPECT_EQ(p.pull.at("payments"), dir.path() / "in/payments.json");
             EXPECT_EQ(p.pull.at("orders"), dir.path() / "in/");
             EXPECT_EQ(p.pull_format.at("orders"), "json");
             EXPECT_EQ(p.pull_into.at("orders"), "web_orders");
             EXPECT_EQ(p.pull_key.at("orders"), (std::vector<std::string>{"ORDERNO", "LINE"}));
             EXPECT_EQ(p.pull_database, dir.path() / "web.db");
         }},
        {"the pull's database keys default to the push's, one by one",
         "[push]\ndatabase = odbc:DSN=shop\ndatabase-password-env = DBPASS\ntime-zone = "
         "Europe/Paris\n[pull]\norders.into = t\ntime-zone = UTC\n",
         [](const Profile& p) {
             const DatabaseKeys pull = p.database_keys(true);
             EXPECT_EQ(pull.password_env, "DBPASS");
             EXPECT_EQ(pull.time_zone, "UTC");
             EXPECT_EQ(p.database_keys(false).time_zone, "Europe/Paris");
         }},
        {"what the operator is told: metrics, too few rows, changed rows, the history",
         std::string(kServer) +
             "metrics-file = bridge.prom\n[push]\ndatabase = d.db\nkinds = stock\n"
             "stock.min-rows = 100\n[pull]\norders.into = t\norders.key = ORDERNO\n"
             "orders.on-change = update\n[journal]\nhistory-days = 30\nstale-after = 2h\n",
         [&](const Profile& p) {
             EXPECT_EQ(p.metrics_file, dir.path() / "bridge.prom");
             EXPECT_EQ(p.min_rows.at("stock"), 100);
             EXPECT_EQ(p.pull_on_change.at("orders"), "update");
             EXPECT_EQ(p.history_days, 30);
             EXPECT_EQ(p.stale_after, 7200);
         }},
        {"lines ended by CR LF, the last one by nothing",
         "[server]\r\nurl = https://shop.example/\r\n\r\nmerchant = M100",
         [](const Profile& p) {
             EXPECT_EQ(p.url, "https://shop.example/");
             EXPECT_EQ(p.merchant, "M100");
         }},
        {"the journal's folder, blank lines and comment lines",
         "\n# a comment\n; another\n[journal]\n  folder = state  \n",
         [&](const Profile& p) { EXPECT_EQ(p.journal_folder, dir.path() / "state"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(read_profile(dir.write("shop.profile", c.text)));
    }
}

TEST(Profile, ALineNotUnderstoodNamesTheFileAndLine) {
    Folder dir;
    struct Case {
        std::string text;
        std::string message;  // what the error says after "FILE:"
    } cases[] = {
        {"url = x\n", "1: `url` stands before any section"},
        {"[server\n", "1: a section line must end with ']'"},
        {"[servers]\n", "1: unknown section [servers]"},
        {"[server]\nurl\n", "2: expected `key = value`"},
        {"[server]\nurl =\n", "2: `url` has no value"},
        {"[server]\nurl = a\nurl = b\n", "3: `url` is given twice"},
        {"[server]\npassword = secret\n", "2: a password is not kept in a profile"},
        {"[server]\nusr = clerk\n", "2: unknown key `usr` in [server]"},
        {"[server]\ntries = 0\n", "2: `tries` must be a whole number from 1 to 10"},
        {"[server]\ntries = 3x\n", "2: `tries` must be a whole number from 1 to 10"},
        {"[server]\nretry-wait = 301\n", "2: `retry-wait` must be a number of seconds from 0"},
        {"[server]\nconnect-timeout = 0\n", "2: `connect-timeout` must be a number of seconds"},
        {"[server]\nallow-http = true\n", "2: `allow-http` must be yes or no"},
        {"[push]\ndatabase = d.db\nkinds = stock, orders\n", "3: unknown kind `orders`"},
        {"[push]\ndatabase = d.db\nkinds = stock stock\n", "3: `stock` is named twice"},
        {"[push]\nkinds = stock\n", "[push] names kinds but no database"},
        {"[push]\ndatabase = odbc:DSN=shop;PWD=x\n", "2: `database`"},
        {"[push]\ndatabase = d.db\nkinds = stock\nbills.query = SELECT 1\n",
         "a query is given for `bills`, which kinds does not name"},
        {"[push]\norders.query = SELECT 1\n", "2: unknown key `orders.query` in [push]"},
        {"[pull]\nstock = s.csv\n", "2: unknown key `stock` in [pull]"},
        {"[pull]\norders.format = xml\n", "2: `orders.format` must be csv or json"},
        {"[pull]\norders.into = t\n", "[pull] names a table (.into) but no database"},
        {"[journal]\nplace = x\n", "2: unknown key `place` in [journal]"},
        {"[push]\ndatabase = d.db\nkinds = stock\nbills.min-rows = 1\n",
         "`bills.min-rows` is given for `bills`, which kinds does not name"},
        {"[push]\nstock.min-rows = -1\n", "2: `stock.min-rows` must be a whole number from 0"},
        {"[pull]\norders.on-change = replace\n", "2: `orders.on-change` must be keep or update"},
        {"[journal]\nstale-after = soon\n", "2: `stale-after` must be a time such as 30m"},
        {"[journal]\nstale-after = 0m\n", "2: `stale-after` must be a time such as 30m"},
        {"[journal]\nhistory-days = 0\n", "2: `history-days` must be a whole number from 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path file = dir.write("bad.profile", c.text);
        const std::string error = usage_error_of([&] { read_profile(file); });
        EXPECT_NE(error.find(file.string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(Profile, AMissingFileIsAUsageError) {
    Folder dir;
    EXPECT_NE(usage_error_of([&] {
                  read_profile(dir.path() / "none.profile");
              }).find("cannot read the profile"),
              std::string::npos);
}

// ---- The settings of a run -----------------------------------------------------------

// The account's four settings, on a profile or on the flags alike.
template <class ProfileOrFlags>
void set_account(ProfileOrFlags& s, const Connection& c) {
    s.url = c.url;
    s.merchant = c.merchant;
    s.company = c.company;
    s.user = c.user;
}

TEST(Settings, AFlagWinsOverTheProfileSettingBySetting) {
    Profile profile;
    set_account(profile, {"https://profile.example/", "P100", "PCO", "puser"});
    profile.password_file = "/etc/profile.password";
    profile.password_env = "PROFILE_PASSWORD";
    profile.tries = 5;
    profile.retry_wait = 0.25;
    profile.journal_folder = "/var/lib/journal";

    ConnectionFlags none;
    ConnectionFlags all;
    all.profile = "shop.profile";
    set_account(all, {"https://flag.example/", "F100", "FCO", "fuser"});
    all.password_file = "/etc/flag.password";
    ConnectionFlags some;
    some.profile = "shop.profile";
    some.user = "fuser";

    struct Case {
        const char* what;
        const ConnectionFlags* flags;
        const Profile* profile;
        Connection connection;
        std::optional<fs::path> password_file;
        std::string password_env;
        int tries;
        long long wait_ms;
    } cases[] = {
        {"the profile's",
         &none,
         &profile,
         {"https://profile.example/", "P100", "PCO", "puser"},
         "/etc/profile.password",
         "PROFILE_PASSWORD",
         5,
         250},
        {"every flag",
         &all,
         &profile,
         {"https://flag.example/", "F100", "FCO", "fuser"},
         "/etc/flag.password",
         // A password file from a flag: the profile's variable is not read instead.
         std::string(kPasswordEnv),
         5,
         250},
        {"one flag",
         &some,
         &profile,
         {"https://profile.example/", "P100", "PCO", "fuser"},
         "/etc/profile.password",
         "PROFILE_PASSWORD",
         5,
         250},
        {"flags without a profile",
         &all,
         nullptr,
         {"https://flag.example/", "F100", "FCO", "fuser"},
         "/etc/flag.password",
         std::string(kPasswordEnv),
         3,
         2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Settings s = resolve(*c.flags, c.profile);
        EXPECT_EQ(s.connection.url, c.connection.url);
        EXPECT_EQ(s.connection.merchant, c.connection.merchant);
        EXPECT_EQ(s.connection.company, c.connection.company);
        EXPECT_EQ(s.connection.user, c.connection.user);
        EXPECT_EQ(s.password.file, c.password_file);
        EXPECT_EQ(s.password.env, c.password_env);
        EXPECT_EQ(s.retry.tries, c.tries);
        EXPECT_EQ(s.retry.wait.count(), c.wait_ms);
        EXPECT_EQ(s.journal_folder,
                  c.profile ? fs::path("/var/lib/journal") : default_journal_folder());
    }
}

TEST(Settings, WhatNeitherGivesIsAUsageErrorThatSaysWhereToGiveIt) {
    Profile partial;
    partial.url = "https://shop.example/";
    ConnectionFlags with_profile;
    with_profile.profile = "shop.profile";
    ConnectionFlags missing_cacert;
    set_account(missing_cacert, {"u", "m", "c", "x"});
    missing_cacert.cacert = "/no/such/ca.pem";
    struct Case {
        const ConnectionFlags* flags;
        const Profile* profile;
        const char* message;
    } cases[] = {
        {&with_profile, &partial, "no merchant: give --merchant or set it in the profile"},
        {&missing_cacert, nullptr, "no such certificate file: /no/such/ca.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(usage_error_of([&] { resolve(*c.flags, c.profile); }), c.message);
    }
    ConnectionFlags nothing;
    EXPECT_EQ(usage_error_of([&] { resolve(nothing, nullptr); }),
              "no url: give --url or --profile FILE");
}

// ---- The push plan -------------------------------------------------------------------

using fixtures::text;

// A price table (key: the level, in column 0): each row one level's amount.
Table prices(const std::vector<std::pair<std::string, std::string>>& rows) {
    Table t;
    t.columns = {"level", "amount", "description"};
    for (const auto& [level, amount] : rows)
        t.rows.push_back({text(level), text(amount), text("")});
    return t;
}

std::map<std::string, std::string> confirmed_after(const PushKind& kind, const Table& t) {
    std::map<std::string, std::string> confirmed;
    for (const PushPlan::Key& k : plan_push(kind, t, nullptr).keys) confirmed[k.key] = k.hash;
    return confirmed;
}

TEST(PushPlan, SendsOnlyTheKeysThatChangedSinceTheServerConfirmedThem) {
    const PushKind& kind = *find_push_kind("prices");
    // What the server confirmed last time: A 1, B 2, and C as two rows.
    const Table before = prices({{"A", "1"}, {"B", "2"}, {"C", "3"}, {"C", "4"}});
    const auto confirmed = confirmed_after(kind, before);
    struct Case {
        const char* what;
        Table now;
        std::vector<std::size_t> rows;  // sent, in table order
        std::size_t unchanged;
        std::vector<std::string> keys;  // confirmed by the parts, ordered by their last row
    } cases[] = {
        {"nothing changed", before, {}, 4, {}},
        {"one value changed",
         prices({{"A", "1"}, {"B", "9"}, {"C", "3"}, {"C", "4"}}),
         {1},
         3,
         {"B"}},
        {"a row of a key with two: both rows go again",
         prices({{"A", "1"}, {"B", "2"}, {"C", "3"}, {"C", "5"}}),
         {2, 3},
         2,
         {"C"}},
        {"a key's rows reordered is a change (the order is sent)",
         prices({{"A", "1"}, {"B", "2"}, {"C", "4"}, {"C", "3"}}),
         {2, 3},
         2,
         {"C"}},
        {"a new key",
         prices({{"A", "1"}, {"B", "2"}, {"C", "3"}, {"C", "4"}, {"D", "5"}}),
         {4},
         4,
         {"D"}},
        {"a key's rows apart in the table, the key confirmed with its last",
         prices({{"C", "3"}, {"A", "7"}, {"C", "6"}, {"B", "2"}}),
         {0, 1, 2},
         1,
         {"A", "C"}},
        {"an empty value and a missing row differ from the value",
         prices({{"A", ""}, {"B", "2"}, {"C", "3"}}),
         {0, 2},
         1,
         {"A", "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PushPlan plan = plan_push(kind, c.now, &confirmed);
        EXPECT_EQ(plan.rows, c.rows);
        EXPECT_EQ(plan.unchanged, c.unchanged);
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < plan.keys.size(); ++i) {
            keys.push_back(plan.keys[i].key);
            // Each key is confirmed once the part holding its last row is.
            EXPECT_EQ(c.now.rows[plan.rows[plan.keys[i].last]][0].text, plan.keys[i].key);
            if (i > 0) {
                EXPECT_LT(plan.keys[i - 1].last, plan.keys[i].last);
            }
        }
        EXPECT_EQ(keys, c.keys);
    }
}

TEST(PushPlan, AWholePushSendsEveryRowAndANullDiffersFromEmptyText) {
    const PushKind& kind = *find_push_kind("prices");
    const Table t = prices({{"A", "1"}, {"A", "2"}, {"B", "3"}});
    const PushPlan all = plan_push(kind, t, nullptr);
    EXPECT_EQ(all.rows, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(all.unchanged, 0u);
    ASSERT_EQ(all.keys.size(), 2u);

    // The hash is over what is sent: Null and empty text must not share one,
    // else a change from one to the other would never be sent.
    Table with_null = prices({{"A", "1"}});
    with_null.rows[0][2] = Cell{};
    const auto confirmed = confirmed_after(kind, with_null);
    EXPECT_EQ(plan_push(kind, prices({{"A", "1"}}), &confirmed).rows,
              (std::vector<std::size_t>{0}));
}

// ---- Outputs -------------------------------------------------------------------------

TEST(Outputs, TheFlagsWinAndTheProfileNamesTheRest) {
    Profile profile;
    profile.database = "shop.db";
    profile.pull["orders"] = "in/orders.csv";
    profile.pull_format["payments"] = "json";
    profile.pull["payments"] = "in/";
    profile.pull_into["orders"] = "web_orders";
    profile.pull_key["orders"] = {"ORDERNO"};
    Profile other_database = profile;
    other_database.pull_database = "web.db";

    auto out = [](const char* file) {
        OutputOptions o;
        o.out = file;
        return o;
    };
    auto into = [](const char* table, const char* db, const char* key) {
        OutputOptions o;
        o.into = table;
        if (db) o.database = db;
        if (key) o.key = key;
        return o;
    };
    struct Case {
        const char* what;
        OutputOptions options;
        const Profile* profile;
        std::string kind;
        std::vector<std::string> outputs;  // describe() of each
        std::vector<std::string> key;      // of the table output, if any
    } cases[] = {
        {"the profile's file and table",
         {},
         &profile,
         "orders",
         {"in/orders.csv", "table web_orders of shop.db"},
         {"ORDERNO"}},
        {"the profile's [pull] database for its tables",
         {},
         &other_database,
         "orders",
         {"in/orders.csv", "table web_orders of web.db"},
         {"ORDERNO"}},
        {"a folder with the profile's format", {}, &profile, "payments", {"in/"}, {}},
        {"a kind the profile does not name", {}, &profile, "refunds", {}, {}},
        {"--out replaces the profile's outputs", out("o.json"), &profile, "orders", {"o.json"}, {}},
        {"--out - is standard output", out("-"), nullptr, "orders", {"standard output"}, {}},
        {"--into with the profile's database and key",
         into("t", nullptr, nullptr),
         &profile,
         "orders",
         {"table t of shop.db"},
         {"ORDERNO"}},
        {"--key parts its columns as the profile's key does",
         into("t", "x.db", "A B,C"),
         &profile,
         "orders",
         {"table t of x.db"},
         {"A", "B", "C"}},
        {"--key wins over the profile's, blanks and empty items dropped",
         into("t", "x.db", " A, ,B "),
         &profile,
         "orders",
         {"table t of x.db"},
         {"A", "B"}},
        {"an export without a profile", out("e.csv"), nullptr, "", {"e.csv"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Output> got = outputs_of(c.options, c.profile, c.kind);
        std::vector<std::string> described;
        std::vector<std::string> key;
        for (const Output& o : got) {
            described.push_back(o.describe());
            if (o.type == Output::Type::table) key = o.key;
        }
        EXPECT_EQ(described, c.outputs);
        EXPECT_EQ(key, c.key);
    }

    OutputOptions both = into("t", "x.db", nullptr);
    both.out = "o.csv";
    EXPECT_EQ(outputs_of(both, nullptr, "orders").size(), 2u);
}

TEST(Outputs, WhatCannotBeAnOutputIsAUsageError) {
    auto with = [](const std::function<void(OutputOptions&)>& set) {
        OutputOptions o;
        set(o);
        return o;
    };
    struct Case {
        OutputOptions options;
        const char* message;
    } cases[] = {
        {with([](OutputOptions& o) { o.key = "A"; }), "--key is for a table"},
        {with([](OutputOptions& o) {
             o.into = "t";
             o.database = "x.db";
             o.key = " , ";
         }),
         "--key names no column"},
        {with([](OutputOptions& o) { o.into = "t"; }), "--into needs the database"},
        {with([](OutputOptions& o) { o.out = "orders.txt"; }), "cannot tell the format"},
        {with([](OutputOptions& o) {
             o.into = "t";
             o.database = "odbc:DSN=x;PWD=secret";
         }),
         "--database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string error = usage_error_of([&] { outputs_of(c.options, nullptr, "orders"); });
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}

// ---- URLs ----------------------------------------------------------------------------

TEST(Urls, AUserAndPasswordAreNeverShownAndPlainHttpIsToldApart) {
    struct Case {
        std::string url;
        std::string shown;
        bool plain_to_another;
    } cases[] = {
        {"https://shop.example/", "https://shop.example/", false},
        {"https://shop.example", "https://shop.example", false},  // shown as written
        {"https://clerk:s3cret@shop.example/api/", "https://shop.example/api/", false},
        {"https://clerk@shop.example/", "https://shop.example/", false},
        {"https://cl%40erk:s%40cret@shop.example/", "https://shop.example/", false},
        {"https://shop.example/a@b", "https://shop.example/a@b", false},  // '@' in the path
        {"http://clerk:s3cret@192.0.2.10:8080/", "http://192.0.2.10:8080/", true},
        {"HTTP://Shop.Example:8080/", "HTTP://Shop.Example:8080/", true},
        {"http://shop.example/", "http://shop.example/", true},
        {"http://localhost:8080/", "http://localhost:8080/", false},
        {"http://LOCALHOST./", "http://LOCALHOST./", false},
        {"http://shop.localhost/", "http://shop.localhost/", false},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/", false},
        {"http://127.1.2.3/", "http://127.1.2.3/", false},
        {"http://127.example/", "http://127.example/", true},
        {"http://[::1]:8080/", "http://[::1]:8080/", false},
        {"http://[2001:db8::1]/", "http://[2001:db8::1]/", true},
        {"shop.example/", "shop.example/", false},
        {"http://clerk:s3 cret@shop.example/", "(a URL that cannot be parsed)", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(shown_url(c.url), c.shown);
        EXPECT_EQ(unencrypted_to_another_machine(c.url), c.plain_to_another);
    }
}

// The dry run's server keeps the configured URL's path, so that every request
// has the target it would have had.
TEST(Urls, TheDryRunKeepsTheConfiguredPath) {
    Folder dir;
    const CaptureServer capture(dir.path() / "capture");
    const std::string origin = capture.base_url("https://shop.example/");
    ASSERT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
    ASSERT_TRUE(origin.ends_with("/")) << origin;
    const std::string root = origin.substr(0, origin.size() - 1);
    struct Case {
        const char* configured;
        const char* path;
    } cases[] = {
        {"https://shop.example/", "/"},
        {"https://shop.example", "/"},
        {"https://clerk:s3cret@shop.example:8443/shop/api/", "/shop/api/"},
        {"https://shop.example/shop/?tenant=2", "/shop/?tenant=2"},
        {"shop/", "/shop/"},  // no scheme: the library takes it as a path
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture.base_url(c.configured), root + c.path) << c.configured;
}

}  // namespace
}  // namespace host
