// What the operator is told with a real PostgreSQL and MariaDB as the output: a session that
// may not create the table stops the run before anything is fetched, and `bridge verify` proves
// each delivery is in the table once, naming the record deleted or added by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database_servers.h"
#include "sandbox_support.h"

namespace database_test {
namespace {

using sandbox_test::RunResult;
using Lines = std::vector<std::string>;

constexpr const char* kShopPassword = "shop-Pa55word";

class DatabaseOperator : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        std::string why;
        server_ = GetParam() == "PostgreSQL" ? start_postgresql(why) : start_mariadb(why);
        if (!server_) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << why << " (CI=true: they must run)";
            GTEST_SKIP() << why;
        }
        sandbox_db_ = tmp_ / "sandbox.db";
        sandbox_test::add_merchant(sandbox_db_, "M100", "clerk", kShopPassword);
        sandbox_ = std::make_unique<sandbox_test::Sandbox>(sandbox_db_);
        // NOLINTBEGIN(performance-inefficient-string-concatenation): a test profile per case
        sandbox_test::write_text(tmp_ / "shop.pw", std::string(kShopPassword) + "\n");
        sandbox_test::write_text(tmp_ / "db.pw", std::string(kDatabasePassword) + "\n");
        env_ = sandbox_test::isolated_bridge_environment(tmp_.path());
        ASSERT_EQ(bridge({"register"}).status, 0);
        sandbox_test::write_text(tmp_ / "shop.profile",
                                 "[server]\nurl = " + sandbox_->url() +
                                     "\nmerchant = M100\ncompany = ACME\nuser = clerk\n"
                                     "password-file = shop.pw\n\n[pull]\ndatabase = odbc:" +
                                     server_->connection_string() +
                                     "\ndatabase-password-file = db.pw\n"
                                     "orders.into = web_orders\n");
    }
    bool postgres() const { return GetParam() == "PostgreSQL"; }
    std::string q(const std::string& name) const {
        return postgres() ? "\"" + name + "\"" : "`" + name + "`";
    }
    RunResult bridge(std::vector<std::string> args) {
        args.insert(args.begin(), sandbox_test::bridge_program());
        return sandbox_test::run(args, env_, tmp_.path());
    }
    RunResult with_profile(std::vector<std::string> args) {
        args.insert(args.end(), {"--profile", (tmp_ / "shop.profile").string()});
        return bridge(args);
    }
    std::string delivered() {
        return sandbox_test::query(sandbox_db_, "SELECT count(delivered_at) FROM orders")[0][0];
    }

    sandbox_test::TempDir tmp_;
    std::unique_ptr<Server> server_;
    sandbox_test::fs::path sandbox_db_;
    std::unique_ptr<sandbox_test::Sandbox> sandbox_;
    std::map<std::string, std::string> env_;
};

TEST_P(DatabaseOperator, ARevokedCreateStopsTheRunBeforeAnythingIsFetched) {
    if (postgres())
        server_->sql(
            "ALTER SCHEMA public OWNER TO CURRENT_USER; REVOKE CREATE ON SCHEMA public FROM "
            "PUBLIC; REVOKE CREATE ON SCHEMA public FROM shop; GRANT USAGE ON SCHEMA public TO "
            "shop");
    else
        server_->sql("REVOKE CREATE ON shop.* FROM 'shop'@'127.0.0.1'");
    sandbox_test::seed(sandbox_db_, "orders", "M100", 4, "ACME");
    RunResult r = with_profile({"pull", "orders"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write into table web_orders of odbc:"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing was fetched"), std::string::npos) << r.err;
    EXPECT_EQ(delivered(), "0");  // the server still holds the orders
    r = with_profile({"--json", "journal", "list"});
    EXPECT_EQ(r.out.find("\"delivery\":"), std::string::npos) << r.out;

    // Granted again, the next run gets them.
    if (postgres())
        server_->sql("GRANT CREATE ON SCHEMA public TO shop");
    else
        server_->sql("GRANT CREATE ON shop.* TO 'shop'@'127.0.0.1'");
    r = with_profile({"pull", "orders"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server_->rows("SELECT count(*) FROM web_orders"), (Lines{"4"}));
}

TEST_P(DatabaseOperator, VerifyPassesOnAGoodTableAndNamesTheRowChangedByHand) {
    sandbox_test::seed(sandbox_db_, "orders", "M100", 3, "ACME");
    ASSERT_EQ(with_profile({"pull", "orders"}).status, 0);
    sandbox_test::seed(sandbox_db_, "orders", "M100", 2, "ACME");
    ASSERT_EQ(with_profile({"pull", "orders"}).status, 0);
    RunResult r = with_profile({"verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 deliveries, 5 records; 5 there once"), std::string::npos) << r.out;

    server_->sql("DELETE FROM web_orders WHERE " + q("ORDERNO") + " = 'SO000002'");
    server_->sql("INSERT INTO web_orders (" + q("ORDERNO") +
                 ", bridge_delivery, bridge_position) "
                 "SELECT " +
                 q("ORDERNO") + ", bridge_delivery, 7 FROM web_orders WHERE " + q("ORDERNO") +
                 " = 'SO000005'");
    r = with_profile({"--json", "verify"});
    EXPECT_EQ(r.status, 1) << r.out;
    const auto result = nlohmann::json::parse(r.out);
    ASSERT_EQ(result["differences"].size(), 2u) << r.out;
    EXPECT_EQ(result["differences"][0]["delivery"], 1);
    EXPECT_EQ(result["differences"][0]["position"], 2);
    EXPECT_EQ(result["differences"][0]["what"], "is missing from the table");
    EXPECT_EQ(result["differences"][1]["delivery"], 2);
    EXPECT_EQ(result["differences"][1]["what"],
              "1 rows at position 7, which the delivery (2 records) does not have");
}

// The server hands an order out again with other values (QTY 70 where the table has 7): the
// run says so, in its output, its --json and the journal's history; the table keeps the first
// values unless orders.on-change = update.
TEST_P(DatabaseOperator, AnOrderHandedOutAgainWithOtherValuesIsReported) {
    auto seed_file = [&](const std::string& name, const std::string& orders) {
        sandbox_test::write_text(tmp_ / name, "<ORDERS>" + orders + "</ORDERS>");
        const RunResult r = sandbox_test::run({sandbox_test::sandbox_program(), "seed", "orders",
                                               "--db", sandbox_db_.string(), "--merchant", "M100",
                                               "--file", (tmp_ / name).string()});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    auto order = [](const std::string& no, const std::string& qty) {
        return "<ORDER><ORDERNO>" + no + "</ORDERNO><QTY>" + qty + "</QTY></ORDER>";
    };
    const std::string profile = sandbox_test::read_text(tmp_ / "shop.profile");
    for (const std::string& on_change : {std::string("keep"), std::string("update")}) {
        SCOPED_TRACE(on_change);
        server_->sql("DROP TABLE IF EXISTS web_orders");
        sandbox_test::write_text(
            tmp_ / "shop.profile",
            profile + "orders.key = ORDERNO\n" + "orders.on-change = " + on_change + "\n");
        // NOLINTEND(performance-inefficient-string-concatenation)
        seed_file("first.xml", order("SO000001", "7"));
        ASSERT_EQ(with_profile({"pull", "orders"}).status, 0);
        seed_file("again.xml", order("SO000001", "70") + order("SO000002", "1"));
        RunResult r = with_profile({"--json", "pull", "orders"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto result = nlohmann::json::parse(r.out);
        EXPECT_EQ(result["written_to"][0].get<std::string>().substr(
                      result["written_to"][0].get<std::string>().find('(')),
                  std::string("(1 inserted, 1 already there, 1 of them with other values") +
                      (on_change == "update" ? ", updated" : "") + ": SO000001)")
            << r.out;
        EXPECT_EQ(result["run"]["kinds"][0]["other_values"], 1) << r.out;
        EXPECT_EQ(result["run"]["kinds"][0]["other_value_keys"][0], "SO000001") << r.out;
        EXPECT_EQ(server_->rows("SELECT " + q("ORDERNO") + ", " + q("QTY") +
                                " FROM web_orders ORDER BY 1"),
                  (Lines{on_change == "update" ? "SO000001|70" : "SO000001|7", "SO000002|1"}));
        r = with_profile({"journal", "runs", "--kind", "orders"});
        EXPECT_NE(r.out.find("1 with other values"), std::string::npos) << r.out;
        // Both deliveries stay in the journal as received.
        r = with_profile({"--json", "journal", "list"});
        EXPECT_GE(nlohmann::json::parse(r.out)["deliveries"].size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, DatabaseOperator, ::testing::Values("PostgreSQL", "MariaDB"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace database_test
