// The `bridge` command and the library against bridge-sandbox, over real HTTP on loopback: what
// the shop pushes arrives in the sandbox's tables, orders come once, a wrong password is refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "sandbox_support.h"

namespace sandbox_test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kPassword = "cli-test-Pa55word";

// The example shop database, made from examples/shop.sql with SQLite itself.
void make_shop(const fs::path& db) {
    const std::string sql = read_text(source_dir() / "examples" / "shop.sql");
    ASSERT_FALSE(sql.empty());
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    const std::string why = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << why;
}

class SandboxCli : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_db_ = tmp_ / "sandbox.db";
        add_merchant(sandbox_db_, "M100", "clerk", kPassword);
        server_ = std::make_unique<Sandbox>(sandbox_db_);
        make_shop(tmp_ / "shop.db");
        write_text(tmp_ / "right.pw", std::string(kPassword) + "\n");
        write_text(tmp_ / "wrong.pw", "not-the-password\n");
        env_ = {{"ORLIVEX_REGISTRY", (tmp_ / "registry").string()},
                {"ORLIVEX_DRIVE_C", (tmp_ / "drive_c").string()},
                {"XDG_STATE_HOME", (tmp_ / "state").string()},
                {"ORLIVEX_PASSWORD", ""},
                {"LC_ALL", "C"},
                {"NO_PROXY", "127.0.0.1"},
                {"no_proxy", "127.0.0.1"}};
        const RunResult reg = bridge({"register"});
        ASSERT_EQ(reg.status, 0) << reg.err;
    }

    RunResult bridge(std::vector<std::string> args) {
        args.insert(args.begin(), bridge_program());
        return run(args, env_, tmp_.path());
    }

    // A profile for the sandbox; `push` and `pull` are its [push] kinds and [pull] lines.
    fs::path profile(const std::string& name, const std::string& password_file,
                     const std::string& push, const std::string& pull) {
        std::string text =
            "[server]\nurl = " + server_->url() +
            "\nmerchant = M100\ncompany = ACME\nuser = clerk\npassword-file = " + password_file +
            "\n";
        if (!push.empty()) text += "\n[push]\ndatabase = shop.db\nkinds = " + push + "\n";
        if (!pull.empty()) text += "\n[pull]\n" + pull;
        write_text(tmp_ / name, text);
        return tmp_ / name;
    }

    TempDir tmp_;
    fs::path sandbox_db_;
    std::unique_ptr<Sandbox> server_;
    std::map<std::string, std::string> env_;
};

TEST_F(SandboxCli, SyncPushesEveryKindIntoTheSandboxsTables) {
    const fs::path p = profile("shop.profile", "right.pw", "customers, stock, prices, bills", "");
    const RunResult r = bridge({"sync", "--profile", p.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // step, rows in the table, sent, counted, unchanged.
    for (const char* line :
         {"customers       3      3        3          0", "stock           4      4        4          0",
          "prices          3      3        3          0", "bills           3      3        3          0"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }

    EXPECT_EQ(
        query(
            sandbox_db_,
            "SELECT merchant, comp, custid, name, address1, address2, phone, mob, email, vat, cst,"
            " creditlimit, route, pricelevel, bal FROM customers ORDER BY custid"),
        (Rows{{"M100", "ACME", "C001", "Anand General Stores", "Shop 4, Market Yard",
               "Station Road Pune", "020-2345678", "98220 12345", "NA", "27AAACA1234F1Z5", "NA",
               "50000", "R1", "TRADE", "0"},
              {"M100", "ACME", "C002", "Bhatia & Sons", "12 Mall Road", " Shimla", "",
               "98160 22222", "NA", "", "NA", "20000", "R2", "RETAIL", "0"},
              {"M100", "ACME", "C003", "Caf\xC3\xA9 Cr\xC3\xA8me \"Deli\"", "7 <Harbour> Lane",
               "Dock Street ", "022-7654321", "", "NA", "27AAACC7777K1Z1", "NA", "0", "R1", "",
               "0"}}));
    EXPECT_EQ(
        query(sandbox_db_,
              "SELECT icode, name, make, \"desc\", mrp, price, tax, qty FROM stock ORDER BY icode"),
        (Rows{{"A100", "Basmati rice 5 kg", "Kohinoor", "Long grain", "899", "845.5", "5", "120"},
              {"B200", "Bolts & nuts M8", "Tata", "Box of 100", "250", "230", "18", "3000000000"},
              {"C300", "Green tea 100 g", "Organic India", "", "180", "171", "12", "0"},
              {"D400", "Ghee 1 l", "Amul", "Cow ghee", "640", "615", "12", "48"}}));
    EXPECT_EQ(
        query(sandbox_db_,
              "SELECT item, pricelevel, pricelevelamt, priceleveldsc FROM prices ORDER BY item"),
        (Rows{{"RETAIL", "RETAIL", "0", "Retail price"},
              {"TRADE", "TRADE", "5", "Trade: 5% off"},
              {"WHOLESALE", "WHOLESALE", "12.5", "Wholesale: 12.5% off"}}));
    EXPECT_EQ(
        query(sandbox_db_, "SELECT custid, name, billno, date, amt FROM bills ORDER BY billno"),
        (Rows{{"C001", "C001", "B-1001", "2024-03-01", "15230.5"},
              {"C002", "C002", "B-1002", "2024-03-02", "980"},
              {"C001", "C001", "B-1003", "2024-03-05", "4410.25"}}));

    // A second full sync sends the same rows again; the latest wins, so nothing is doubled.
    ASSERT_EQ(bridge({"sync", "--profile", p.string(), "--full"}).status, 0);
    EXPECT_EQ(query(sandbox_db_,
                    "SELECT (SELECT count(*) FROM customers), (SELECT count(*) FROM stock),"
                    " (SELECT count(*) FROM prices), (SELECT count(*) FROM bills)"),
              (Rows{{"3", "4", "3", "3"}}));
}

TEST_F(SandboxCli, PullingOrdersTwiceGetsThemOnce) {
    seed(sandbox_db_, "orders", "M100", 3, "ACME");
    seed(sandbox_db_, "orders", "M100", 2, "OTHER");  // another company's: never delivered here
    seed(sandbox_db_, "payments", "M100", 2);
    const fs::path p =
        profile("pull.profile", "right.pw", "", "orders = orders.csv\npayments = payments.json\n");

    const RunResult first =
        bridge({"pull", "orders", "--profile", p.string(), "--out", "first.csv"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string csv = read_text(tmp_ / "first.csv");
    EXPECT_EQ(csv.rfind("ORDERNO,DATE,CUSTID,ITEM,QTY,RATE,AMT", 0), 0u) << csv;
    for (const char* no : {"SO000001,", "SO000002,", "SO000003,"}) {
        EXPECT_EQ(occurrences(csv, no), 1) << no << "\n" << csv;
    }
    EXPECT_EQ(occurrences(csv, "SO000004"), 0);

    const RunResult second =
        bridge({"pull", "orders", "--profile", p.string(), "--out", "second.csv"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("no orders"), std::string::npos) << second.out;  // and no file
    EXPECT_FALSE(fs::exists(tmp_ / "second.csv"));
    EXPECT_EQ(query(sandbox_db_,
                    "SELECT company, count(*), count(delivered_at) FROM orders GROUP BY company "
                    "ORDER BY company"),
              (Rows{{"ACME", "3", "3"}, {"OTHER", "2", "0"}}));

    // The sync's pulls: payments for any company arrive; no order is left for ACME.
    const RunResult sync = bridge({"sync", "--profile", p.string()});
    EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
    EXPECT_TRUE(std::regex_search(sync.out, std::regex("\norders( +-){4} +0 "))) << sync.out;
    EXPECT_TRUE(std::regex_search(sync.out, std::regex("\npayments( +-){4} +2 "))) << sync.out;
    EXPECT_EQ(occurrences(read_text(tmp_ / "payments.json"), "\"PAYNO\""), 2);
    EXPECT_FALSE(fs::exists(tmp_ / "orders.csv"));
}

TEST_F(SandboxCli, AWrongPasswordExitsOneWithAClearMessage) {
    const fs::path p = profile("wrong.profile", "wrong.pw", "customers", "orders = orders.csv\n");
    seed(sandbox_db_, "orders", "M100", 1);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"push", {"push", "customers", "--profile", p.string()}},
        {"pull", {"pull", "orders", "--profile", p.string(), "--out", "orders.csv"}},
        {"sync", {"sync", "--profile", p.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = bridge(c.args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("refused the login of user 'clerk' for merchant 'M100'"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ((r.out + r.err).find("not-the-password"), std::string::npos);
    }
    EXPECT_EQ(query(sandbox_db_, "SELECT count(*) FROM customers"), (Rows{{"0"}}));
    EXPECT_EQ(query(sandbox_db_, "SELECT count(*) FROM orders WHERE delivered_at IS NULL"),
              (Rows{{"1"}}));
    EXPECT_FALSE(fs::exists(tmp_ / "orders.csv"));
    EXPECT_EQ(server_->stop(), 0);
    EXPECT_EQ(occurrences(server_->log(), "/api/xml/login/M100 401 "), 3) << server_->log();
    EXPECT_EQ(occurrences(server_->log(), "/api/xml/upload/"), 0);
}

}  // namespace
}  // namespace sandbox_test
