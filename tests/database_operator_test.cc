// What the operator is told with a real PostgreSQL and MariaDB as the output: a session that
// may not create the table stops the run before anything is fetched, and `bridge verify` proves
// each delivery is in the table once, naming the record deleted or added by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database_fixture.h"

namespace database_test {
namespace {

using sandbox_test::RunResult;
using Lines = std::vector<std::string>;

// Both servers get the same [pull] profile here, so each test only prepares the database, runs
// `bridge` and compares what the sandbox, the journal and the table hold afterwards.
class DatabaseOperator : public DatabaseFixture {
  protected:
    void SetUp() override {
        DatabaseFixture::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so control
        // comes back here with server_ possibly null; database() below would dereference it.
        if (!set_up()) return;
        write_profile("[pull]\ndatabase = " + database() +
                      "\ndatabase-password-file = db.pw\norders.into = web_orders\n");
    }
    // Quotes a column name the way the server in use needs it. PostgreSQL folds a bare ORDERNO to
    // orderno and would not find the upper-case column, and MariaDB by default reads double quotes
    // as a string.
    std::string q(const std::string& name) const {
        return postgres() ? "\"" + name + "\"" : "`" + name + "`";
    }
    // count() over a column skips NULL, so this is the number of orders marked as delivered, as
    // text: "0" while none has been handed out.
    std::string delivered() {
        return sandbox_test::query(sandbox_db_, "SELECT count(delivered_at) FROM orders")[0][0];
    }
};

TEST_P(DatabaseOperator, ARevokedCreateStopsTheRunBeforeAnythingIsFetched) {
    // The statements run as shop, the owner of the database, who can hold CREATE through the role
    // that owns the schema public. Taking the schema over in its own name first lets the REVOKE
    // from shop really remove the right; as owner it can still grant it back below. USAGE stays,
    // so only making a table is refused.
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
    // A journal without a single "delivery" key shows that the run stopped before it recorded
    // anything.
    EXPECT_EQ(r.out.find("\"delivery\":"), std::string::npos) << r.out;

    // Granted again, the next run gets them.
    if (postgres())
        server_->sql("GRANT CREATE ON SCHEMA public TO shop");
    else
        server_->sql("GRANT CREATE ON shop.* TO 'shop'@'127.0.0.1'");
    r = with_profile({"pull", "orders"});
    EXPECT_EQ(r.status, 0) << r.err;
    // All four orders arrive, so the refused run cost none of them.
    EXPECT_EQ(server_->rows("SELECT count(*) FROM web_orders"), (Lines{"4"}));
}

TEST_P(DatabaseOperator, VerifyPassesOnAGoodTableAndNamesTheRowChangedByHand) {
    sandbox_test::seed(sandbox_db_, "orders", "M100", 3, "ACME");
    ASSERT_EQ(with_profile({"pull", "orders"}).status, 0);
    // The numbering goes on from the first seed: delivery 1 holds SO000001 to SO000003, delivery 2
    // holds SO000004 and SO000005.
    sandbox_test::seed(sandbox_db_, "orders", "M100", 2, "ACME");
    ASSERT_EQ(with_profile({"pull", "orders"}).status, 0);
    RunResult r = with_profile({"verify"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("2 deliveries, 5 records; 5 there once"), std::string::npos) << r.out;

    server_->sql("DELETE FROM web_orders WHERE " + q("ORDERNO") + " = 'SO000002'");
    // The copy takes its delivery number, 2, from SO000005 but claims position 7. The true row
    // stays at position 2, so this adds one difference, not two; SO000002, deleted above, was
    // position 2 of delivery 1 and gives the other.
    server_->sql("INSERT INTO web_orders (" + q("ORDERNO") +
                 ", bridge_delivery, bridge_position) "
                 "SELECT " +
                 q("ORDERNO") + ", bridge_delivery, 7 FROM web_orders WHERE " + q("ORDERNO") +
                 " = 'SO000005'");
    r = with_profile({"--json", "verify"});
    EXPECT_EQ(r.status, 1) << r.out;
    const auto result = nlohmann::json::parse(r.out);
    // Stops the test on another count, since the checks below index both entries.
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
    auto order = [](const std::string& no, const std::string& qty) {
        return "<ORDER><ORDERNO>" + no + "</ORDERNO><QTY>" + qty + "</QTY></ORDER>";
    };
    // Read once before the loop, so each round adds its settings to the same base and not to those
    // of the round before. The text ends inside [pull], which is where the appended lines then
    // belong.
    const std::string profile = sandbox_test::read_text(tmp_ / "shop.profile");
    for (const std::string& on_change : {std::string("keep"), std::string("update")}) {
        SCOPED_TRACE(on_change);
        // The second round needs an empty start; with the first round's table its first pull would
        // already find SO000001 there.
        server_->sql("DROP TABLE IF EXISTS web_orders");
        std::string keyed = profile;
        keyed.append("orders.key = ORDERNO\norders.on-change = ").append(on_change).append("\n");
        sandbox_test::write_text(tmp_ / "shop.profile", keyed);
        seed_orders_document("<ORDERS>" + order("SO000001", "7") + "</ORDERS>");
        ASSERT_EQ(with_profile({"pull", "orders"}).status, 0);
        seed_orders_document("<ORDERS>" + order("SO000001", "70") + order("SO000002", "1") +
                             "</ORDERS>");
        RunResult r = with_profile({"--json", "pull", "orders"});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto result = nlohmann::json::parse(r.out);
        // The text before the bracket names the connection with its changing port, so only the
        // part from '(' on is compared. SO000002 is the one inserted, SO000001 the one already
        // there with QTY 70 against 7.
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
        // At least two, not exactly: the second round still sees the deliveries of the first.
        EXPECT_GE(nlohmann::json::parse(r.out)["deliveries"].size(), 2u);
    }
}

// The parameter is also the test's name suffix, so it has to stay plain letters and digits. The
// fixture starts MariaDB for whatever is not exactly "PostgreSQL".
INSTANTIATE_TEST_SUITE_P(Servers, DatabaseOperator, ::testing::Values("PostgreSQL", "MariaDB"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace database_test
