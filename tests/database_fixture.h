// The set-up the tests against real database servers share: a throwaway PostgreSQL or MariaDB
// (the test's parameter names it) and its password in db.pw, besides the sandbox, its account's
// password in shop.pw and the registered `bridge` (sandbox_support.h), and a profile for that
// account.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database_servers.h"
#include "sandbox_support.h"

namespace database_test {

inline constexpr const char* kShopPassword = "shop-Pa55word";

// CI=true: the servers must start there, a test that cannot start one fails.
inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

class DatabaseFixture
    : public sandbox_test::BridgeAndSandbox<::testing::TestWithParam<std::string>> {
  protected:
    void SetUp() override {
        std::string why;
        server_ = GetParam() == "PostgreSQL" ? start_postgresql(why) : start_mariadb(why);
        if (!server_) {
            if (under_ci()) FAIL() << why << " (CI=true: the database tests must run)";
            GTEST_SKIP() << why;
        }
        sandbox_test::write_text(tmp_ / "db.pw", std::string(kDatabasePassword) + "\n");
        start(kShopPassword, "shop.pw");
    }
    // Whether SetUp got as far as a server and a registered `bridge` (a derived SetUp stops when
    // not).
    bool set_up() const { return server_ && !HasFatalFailure() && !IsSkipped(); }

    bool postgres() const { return GetParam() == "PostgreSQL"; }
    std::string database() const { return "odbc:" + server_->connection_string(); }

    // shop.profile: the sandbox account's [server], then `rest` (its other sections).
    void write_profile(const std::string& rest) {
        sandbox_test::write_text(tmp_ / "shop.profile",
                                 "[server]\nurl = " + sandbox_->url() +
                                     "\nmerchant = M100\ncompany = ACME\nuser = clerk\n"
                                     "password-file = shop.pw\n\n" +
                                     rest);
    }

    // Seeds the sandbox with the orders of a reply document ("<ORDERS><ORDER>...").
    void seed_orders_document(const std::string& xml) {
        sandbox_test::write_text(tmp_ / "orders.xml", xml);
        const sandbox_test::RunResult r = sandbox_test::run(
            {sandbox_test::sandbox_program(), "seed", "orders", "--db", sandbox_db_.string(),
             "--merchant", "M100", "--file", (tmp_ / "orders.xml").string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    sandbox_test::RunResult with_profile(std::vector<std::string> args) {
        args.insert(args.end(), {"--profile", (tmp_ / "shop.profile").string()});
        return bridge(args);
    }

    std::unique_ptr<Server> server_;  // the database server
};

}  // namespace database_test
