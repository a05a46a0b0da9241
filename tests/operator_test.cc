// What the operator of a shop is told, through `bridge` against bridge-sandbox: every run in the
// journal's history, `status` as a monitoring check, the exit status of a run while records
// wait, the metrics file, `verify`, a dry run that leaves no trace, one journal per account.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_support.h"

namespace sandbox_test {
namespace {

using Json = nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

// SetUp hands this to start() together with the name right.pw, which profile() writes as
// password-file, so the two file names must stay the same.
constexpr const char* kPassword = "operator-test-Pa55word";

// Each line has to be a complete JSON value of its own; a blank line throws as well. Empty output
// gives an empty vector, so callers check the size or use at(0), which throws instead of reading
// past the end.
std::vector<Json> json_lines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(Json::parse(line));  // throws if not JSON
    return lines;
}

// Returns the 32 raw bytes, not hex text, so it is fit for comparing but not for printing. The
// explicit length keeps zero bytes inside the digest from cutting it short.
std::string digest(const fs::path& file) {
    const std::string bytes = read_text(file);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

// Every file under `dir` with the digest of its bytes.
std::map<std::string, std::string> digests(const fs::path& dir) {
    // Keyed by path, so comparing two of these maps shows a file added, removed or changed. Empty
    // folders and file times do not count, and a `dir` that does not exist throws.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().string()] = digest(e.path());
    return out;
}

// A shop with its own database and a running sandbox, all under tmp_. A test first calls profile()
// to write the configuration, seeds orders on the server side, then runs bridge and compares its
// exit status and messages with what the shop database, the sandbox database and the sandbox log
// hold.
class Operator : public BridgeAndSandbox<> {
  protected:
    void SetUp() override {
        start(kPassword, "right.pw");
        // A fatal assertion inside start() only leaves start(), so without this check SetUp would
        // go on with a sandbox that may not be running.
        if (HasFatalFailure()) return;
        ASSERT_EQ(execute_sql(tmp_ / "shop.db", read_text(source_dir() / "examples" / "shop.sql")),
                  "");
        // The profile names in/ as the folder output of orders, next to the table web_orders.
        fs::create_directory(tmp_ / "in");
    }

    // Stock pushed, orders pulled into a folder and a table; `extra` goes into the sections.
    fs::path profile(const std::string& url, const std::string& push_extra = "",
                     const std::string& pull_extra = "", const std::string& journal = "") {
        // Each call overwrites the same file. The extras land at the end of their own section,
        // before the next header, and [journal] is written only when asked for. M100 and ACME are
        // also what the tests pass to seed(), so seeded orders belong to this account.
        write_text(tmp_ / "shop.profile",
                   "[server]\nurl = " + url +
                       "\nmerchant = M100\ncompany = ACME\nuser = clerk\npassword-file = "
                       "right.pw\nmetrics-file = bridge.prom\n"
                       "\n[push]\ndatabase = shop.db\nkinds = stock\n" +
                       push_extra + "\n[pull]\norders = in/\norders.into = web_orders\n" +
                       pull_extra + (journal.empty() ? "" : "\n[journal]\n" + journal));
        return tmp_ / "shop.profile";
    }
    std::vector<std::string> sync() { return {"sync", "--profile", "shop.profile"}; }

    // count(delivered_at) skips NULLs, so orders not yet delivered are left out. An aggregate
    // without GROUP BY gives one row even for an empty table, so [0][0] exists; the number comes
    // back as text.
    std::string delivered() {
        return query(sandbox_db_, "SELECT count(delivered_at) FROM orders")[0][0];
    }
};

// The order of the runs matters, because the history is compared with it at the end: a good sync,
// one whose table refuses, two while the delivery waits, the pasted export and a last sync. The
// status calls in between add no entry.
TEST_F(Operator, EveryRunIsInTheHistoryAndStatusTellsTheTruthUntilADeliveryIsWrittenOut) {
    profile(sandbox_->url());
    seed(sandbox_db_, "orders", "M100", 2, "ACME");
    RunResult r = bridge(sync());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = bridge({"status", "--profile", "shop.profile"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("status          ok"), std::string::npos) << r.out;

    // The table refuses the next orders: they are received, kept, and not written out.
    ASSERT_EQ(execute_sql(tmp_ / "shop.db",
                          "CREATE TRIGGER refuse BEFORE INSERT ON web_orders WHEN NEW.ORDERNO IS "
                          "NOT NULL BEGIN SELECT RAISE(ABORT, 'refused by hand'); END"),
              "");
    // These three orders become delivery 2, the number that the export command and the verify
    // message below refer to. Adding another pull before this point would shift it.
    seed(sandbox_db_, "orders", "M100", 3, "ACME");
    r = bridge(sync());
    EXPECT_EQ(r.status, 1) << r.err;
    // Every later run ends 3 while it waits, and status says what waits and how to settle it.
    for (int again = 0; again < 2; ++again) {
        r = bridge({"--json", "sync", "--profile", "shop.profile"});
        EXPECT_EQ(r.status, 3) << r.err;
        const std::vector<Json> lines = json_lines(r.out);
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_EQ(lines[0]["exit"], 3);
        // Three orders wait, yet the number is 1: it counts the one refused output of the
        // delivery, not its records.
        EXPECT_EQ(lines[0]["run"]["not_written_out"], 1);
    }
    r = bridge({"status", "--profile", "shop.profile"});
    EXPECT_EQ(r.status, 3) << r.out;
    // Only the beginning of the command is fixed here, so the quote stays open: the path goes on
    // below this folder. It has to be absolute, since the command is run from / further down.
    const std::string command_start =
        "bridge journal export 2 --journal '" + (tmp_ / "state" / "orlivex").string();
    const auto at = r.out.find(command_start);
    ASSERT_NE(at, std::string::npos) << r.out;
    // The printed command, pasted from another folder, settles it.
    ASSERT_EQ(execute_sql(tmp_ / "shop.db", "DROP TRIGGER refuse"), "");
    // Takes the rest of that line. Were there no newline after it, the huge length would be cut to
    // the end of the output by substr.
    const std::string command = r.out.substr(at, r.out.find('\n', at) - at);
    // The leading word bridge is replaced by the path of the program under test, so the shell need
    // not find it on PATH. The remainder runs exactly as printed, quotes included.
    const RunResult pasted =
        run({"/bin/sh", "-c", bridge_program() + command.substr(std::string("bridge").size())},
            env_, "/");
    EXPECT_EQ(pasted.status, 0) << command << "\n" << pasted.err;
    r = bridge({"status", "--profile", "shop.profile"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(bridge(sync()).status, 0);

    // The history: every run, the failed ones apart, one JSON line each.
    r = bridge({"journal", "runs", "--profile", "shop.profile"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line :
         {"sync                 stock ok 4/4; orders ok 2 in 1", "    2  ", "journal export 2"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    r = bridge({"--json", "journal", "runs", "--profile", "shop.profile"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> runs = json_lines(r.out);
    ASSERT_EQ(runs.size(), 6u) << r.out;
    std::vector<int> exits;
    for (const Json& run : runs) {
        exits.push_back(run["exit_status"]);
        EXPECT_FALSE(run["started_at"].get<std::string>().empty());
        EXPECT_EQ(run["account"]["merchant"], "M100");
        EXPECT_EQ(run["version"], runs[0]["version"]);
    }
    // 0 for the first sync, 1 for the refused one, 3 and 3 while it waits, 0 for the export and 0
    // for the last sync. --failed below therefore finds three: a run that ends 3 counts as failed
    // too.
    EXPECT_EQ(exits, (std::vector<int>{0, 1, 3, 3, 0, 0}));
    // Index 1 of kinds is orders, after stock; index 1 of outputs is the table, after the folder.
    EXPECT_EQ(runs[1]["kinds"][1]["outputs"][1]["written"], false) << runs[1];
    EXPECT_EQ(runs[4]["command"], "journal export 2");
    r = bridge({"--json", "journal", "runs", "--profile", "shop.profile", "--failed"});
    EXPECT_EQ(json_lines(r.out).size(), 3u) << r.out;
    r = bridge({"journal", "runs", "--profile", "shop.profile", "--kind", "customers"});
    EXPECT_NE(r.out.find("(no run recorded that matches)"), std::string::npos) << r.out;
    r = bridge({"journal", "runs", "--profile", "shop.profile", "--since", "yesterday"});
    EXPECT_EQ(r.status, 2);

    // Every output holds each delivery once, until a row is deleted by hand.
    r = bridge({"verify", "--profile", "shop.profile"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The delivery mark ends in a colon and the delivery number, and position 3 is the last of the
    // three orders in delivery 2, so exactly that record should be reported.
    ASSERT_EQ(execute_sql(tmp_ / "shop.db",
                          "DELETE FROM web_orders WHERE bridge_delivery LIKE '%:2' AND "
                          "bridge_position = 3"),
              "");
    r = bridge({"verify", "--profile", "shop.profile"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("delivery 2 record 3 is missing from the table"), std::string::npos)
        << r.out;
}

TEST_F(Operator, TheMetricsFileAgreesWithTheRunsJsonAndPassesPromtool) {
    profile(sandbox_->url());
    seed(sandbox_db_, "orders", "M100", 2, "ACME");
    RunResult r = bridge({"--json", "sync", "--profile", "shop.profile"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A copy, not a reference: the vector that json_lines returns is gone at the end of this
    // statement.
    const Json run = json_lines(r.out).at(0)["run"];
    const std::string metrics = read_text(tmp_ / "bridge.prom");
    // The qualified name is needed because the local variable `run` hides the function. Where
    // promtool is not installed the shell ends non-zero, so the test fails rather than skips.
    const RunResult check = sandbox_test::run(
        {"/bin/sh", "-c", "promtool check metrics < bridge.prom"}, {}, tmp_.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err << "\n(promtool: ./run setup)\n"
                               << metrics;
    // The brace is left open so that a sample can either close it or add a kind label first, as in
    // bridge_rows_sent{merchant="M100",company="ACME",kind="stock"} 4.
    const std::string labels = "{merchant=\"M100\",company=\"ACME\"";
    // The expected values come from the run's JSON, so file and JSON are held to each other. The
    // newline added in the search keeps a value of 4 from matching 40.
    for (const std::string& sample : {"bridge_last_run_exit_status" + labels + "} " +
                                          std::to_string(run["exit_status"].get<int>()),
                                      "bridge_rows_sent" + labels + ",kind=\"stock\"} " +
                                          std::to_string(run["kinds"][0]["sent"].get<int>()),
                                      "bridge_rows_counted" + labels + ",kind=\"stock\"} " +
                                          std::to_string(run["kinds"][0]["counted"].get<int>()),
                                      "bridge_records_received" + labels + ",kind=\"orders\"} " +
                                          std::to_string(run["kinds"][1]["records"].get<int>()),
                                      "bridge_deliveries_not_written_out" + labels + "} 0"})
        EXPECT_NE(metrics.find(sample + "\n"), std::string::npos) << sample << "\n" << metrics;
}

TEST_F(Operator, ARefusedTableStopsTheRunBeforeAnythingIsFetched) {
    profile(sandbox_->url());
    // Unlike the triggers in the other tests, this one has no WHEN clause and refuses a row
    // without ORDERNO too. Its message reaches stderr although the log shows no login, so the
    // insert is tried before the server is contacted.
    ASSERT_EQ(execute_sql(tmp_ / "shop.db",
                          "CREATE TABLE web_orders (ORDERNO TEXT, bridge_delivery TEXT, "
                          "bridge_position INTEGER);"
                          "CREATE TRIGGER refuse BEFORE INSERT ON web_orders "
                          "BEGIN SELECT RAISE(ABORT, 'no inserts for this user'); END"),
              "");
    // Without waiting orders, the count of 0 delivered would prove nothing.
    seed(sandbox_db_, "orders", "M100", 4, "ACME");
    const RunResult r = bridge(sync());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write into table web_orders of"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no inserts for this user"), std::string::npos) << r.err;
    EXPECT_EQ(delivered(), "0");  // the server still holds them
    EXPECT_EQ(sandbox_->log().find("/api/xml/login"), std::string::npos) << sandbox_->log();
    // The run that stopped is in the history, and status says it failed.
    EXPECT_EQ(bridge({"status", "--profile", "shop.profile"}).status, 1);
}

// The example shop has 4 stock rows, below the minimum of 100. Both the server's table and its log
// are checked, so an upload that was sent but stored nothing would show as well.
TEST_F(Operator, TooFewRowsSendNothingAndEndThree) {
    profile(sandbox_->url(), "stock.min-rows = 100\n");
    const RunResult r = bridge(sync());
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("the query read 4 rows, fewer than stock.min-rows = 100"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(query(sandbox_db_, "SELECT count(*) FROM stock")[0][0], "0");
    EXPECT_EQ(sandbox_->log().find("/api/xml/upload"), std::string::npos);
}

TEST_F(Operator, ADryRunLeavesTheJournalAndEveryOutputAsItWas) {
    profile(sandbox_->url());
    // No journal yet: a dry run makes none.
    RunResult r =
        bridge({"sync", "--profile", "shop.profile", "--dry-run", "--capture-dir", "dry"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(tmp_ / "state" / "orlivex")) << "a dry run made the journal folder";

    seed(sandbox_db_, "orders", "M100", 2, "ACME");
    ASSERT_EQ(bridge(sync()).status, 0);
    // Changes all four stock rows, so the next real run has four to send. Had the dry run recorded
    // them as sent, the final count would fall short of 4.
    ASSERT_EQ(execute_sql(tmp_ / "shop.db", "UPDATE stock SET qty = qty + 1"), "");
    fs::remove_all(tmp_ / "dry");
    // Taken after the real sync and the UPDATE, so that any difference later can only come from
    // the dry run.
    const auto before_state = digests(tmp_ / "state");
    const auto before_in = digests(tmp_ / "in");
    const std::string before_db = digest(tmp_ / "shop.db");
    r = bridge(
        {"--json", "sync", "--profile", "shop.profile", "--dry-run", "--capture-dir", "dry"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_lines(r.out).at(0)["run"]["dry_run"], true);
    EXPECT_EQ(digests(tmp_ / "state"), before_state);
    EXPECT_EQ(digests(tmp_ / "in"), before_in);
    EXPECT_EQ(digest(tmp_ / "shop.db"), before_db);
    // The changed row goes at the next real run, as if the dry run had not been.
    r = bridge({"--json", "sync", "--profile", "shop.profile"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json_lines(r.out).at(0)["run"]["kinds"][0]["sent"], 4) << r.out;
}

TEST_F(Operator, OneJournalHoweverTheUrlIsSpeltAndAnotherOneWaitingIsNamed) {
    const std::string port = std::to_string(sandbox_->port());
    profile("http://localhost:" + port + "/");
    // Both spellings are set because programs differ in which one they read; a proxy configured in
    // the environment must not catch requests to the local sandbox.
    env_["no_proxy"] = env_["NO_PROXY"] = "127.0.0.1,localhost";
    seed(sandbox_db_, "orders", "M100", 1, "ACME");
    ASSERT_EQ(bridge(sync()).status, 0);
    // Scheme and host name are case-insensitive in a URL, so these reach the same account as the
    // profile's spelling. With one order per run, the single journal ends up with three
    // deliveries.
    for (const std::string& url :
         {"HTTP://LOCALHOST:" + port + "/", "http://LocalHost:" + port + "/"}) {
        seed(sandbox_db_, "orders", "M100", 1, "ACME");
        const RunResult r = bridge({"pull", "orders", "--profile", "shop.profile", "--url", url});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    std::size_t journals = 0;
    for (const auto& e : fs::directory_iterator(tmp_ / "state" / "orlivex"))
        journals += e.path().extension() == ".journal";
    EXPECT_EQ(journals, 1u);
    RunResult r = bridge({"--json", "journal", "list", "--profile", "shop.profile"});
    EXPECT_EQ(Json::parse(r.out)["deliveries"].size(), 3u) << r.out;

    // Another host name is another journal: a delivery waiting in the first is named.
    ASSERT_EQ(execute_sql(tmp_ / "shop.db",
                          "CREATE TRIGGER refuse BEFORE INSERT ON web_orders WHEN NEW.ORDERNO IS "
                          "NOT NULL BEGIN SELECT RAISE(ABORT, 'refused by hand'); END"),
              "");
    seed(sandbox_db_, "orders", "M100", 1, "ACME");
    EXPECT_EQ(bridge(sync()).status, 1);
    // The same sandbox under its numeric address. It is compared as a different host, although
    // localhost leads to the same place.
    const std::vector<std::string> other = {"--url", "http://127.0.0.1:" + port + "/"};
    std::vector<std::string> args = sync();
    args.insert(args.end(), other.begin(), other.end());
    r = bridge(args);
    EXPECT_NE(r.err.find("under another URL holds 1 outputs of deliveries not written out"),
              std::string::npos)
        << r.err;
    args = {"status", "--profile", "shop.profile"};
    args.insert(args.end(), other.begin(), other.end());
    r = bridge(args);
    // The trigger is still in place, so the first journal's output keeps waiting, and status ends
    // 3 even when asked about the other URL.
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("other journal"), std::string::npos) << r.out;
}

TEST_F(Operator, MessagesSayWhatIsWrongAndWhatToDo) {
    profile(sandbox_->url());
    fs::permissions(tmp_ / "right.pw", fs::perms::owner_read | fs::perms::owner_write);
    write_text(tmp_ / "db.pw", "db-Secret-0815\n");
    fs::permissions(tmp_ / "db.pw", fs::perms::owner_read | fs::perms::owner_write);
    // Used bare in the first case and with odbc: in front in the second. The first message
    // shortens everything after the driver to dots, so the rest of the string is not repeated.
    const std::string odbc = "Driver={No Such Driver};Server=127.0.0.1;Database=shop";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string said;  // in stderr, or stdout for help
    } cases[] = {
        {"a connection string without odbc:",
         {"push", "stock", "--profile", "shop.profile", "--database", odbc},
         2,
         "--database 'Driver={No Such Driver};...' looks like an ODBC connection string: write "
         "odbc: before it"},
        {"a driver that is not installed",
         {"push", "stock", "--profile", "shop.profile", "--database", "odbc:" + odbc,
          "--database-password-file", "db.pw"},
         1,
         "Can't open lib 'No Such Driver'"},
        {"the journal's own help", {"journal", "--help"}, 0, "bridge journal runs --profile"},
    };
    for (const Case& c : cases) {
        const RunResult r = bridge(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE((r.err + r.out).find(c.said), std::string::npos) << c.name << "\n"
                                                                   << r.err << r.out;
        // Which drivers exist depends on the machine, so either ending is accepted. The check is
        // chosen by the case's name: renaming the case would silently drop it.
        if (std::string(c.name) == "a driver that is not installed") {
            EXPECT_TRUE(r.err.find("; the installed ODBC drivers are {") != std::string::npos ||
                        r.err.find("; no ODBC driver is installed") != std::string::npos)
                << r.err;
        }
        EXPECT_EQ(r.err.find("db-Secret-0815"), std::string::npos) << r.err;
    }

    // A password file others can read is warned about on every run.
    EXPECT_EQ(bridge({"push", "stock", "--profile", "shop.profile"}).err.find("chmod 600"),
              std::string::npos);
    // Adds to the owner-only mode set above, 0600, which gives the 0644 that the warning quotes.
    fs::permissions(tmp_ / "right.pw", fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
    // Run twice, since a warning given only the first time would pass a single run. The status
    // stays 0: the warning does not stop the push.
    for (int run = 0; run < 2; ++run) {
        const RunResult r = bridge({"push", "stock", "--profile", "shop.profile"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("the password file " + (tmp_ / "right.pw").string() +
                             " (mode 0644) can be read by other users of this machine: chmod 600"),
                  std::string::npos)
            << r.err;
    }
}

}  // namespace
}  // namespace sandbox_test
