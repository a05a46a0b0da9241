// `bridge` against real PostgreSQL and MariaDB servers through ODBC, started
// from nothing by each case: pushes send every value exactly (decimals, text
// beyond the BMP, long text, NULL, dates in the session's time zone), pulls
// insert a delivery once however often it is written, a failed insert leaves
// nothing, and a server that cannot be reached stops a run before it sends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database_fixture.h"

namespace database_test {
namespace {

using sandbox_test::RunResult;
using sandbox_test::fs::path;
using Rows = std::vector<std::vector<std::string>>;
using Lines = std::vector<std::string>;

class Database : public DatabaseFixture {
  protected:
    void SetUp() override {
        DatabaseFixture::SetUp();
        if (set_up()) profile("");
    }

    // The profile: the sandbox account, the database and its password file, and `extra` lines.
    void profile(const std::string& extra) {
        write_profile("[push]\ndatabase = " + database() + "\ndatabase-password-file = db.pw\n" +
                      extra);
    }
    Rows sandbox(const std::string& sql) { return sandbox_test::query(sandbox_db_, sql); }
    void pull_fails_whole_then_exports(int orders, const std::string& refused, bool keyed);
};

// ---- Pushes ------------------------------------------------------------------------------------

TEST_P(Database, APushSendsEveryValueExactly) {
    // The two types test different things: the decimal column must keep all its digits, while the
    // floating one holds values such as 899.25 that binary represents exactly.
    const std::string money = postgres() ? "NUMERIC(18,4)" : "DECIMAL(18,4)";
    const std::string real = postgres() ? "DOUBLE PRECISION" : "DOUBLE";
    server_->sql(
        "CREATE TABLE stock (icode VARCHAR(10) PRIMARY KEY, name VARCHAR(40), make "
        "VARCHAR(40), description " +
        std::string(postgres() ? "TEXT" : "MEDIUMTEXT") + ", mrp " + real + ", price " + money +
        ", tax INTEGER, qty BIGINT)" + (postgres() ? "" : " CHARACTER SET utf8mb4"));
    // A long text is read whole, in pieces; characters beyond the BMP survive UTF-16.
    server_->sql(
        "INSERT INTO stock VALUES "
        "('A100', 'Basmati', 'Kohinoor', " +
        std::string(postgres() ? "repeat('x', 100000)" : "REPEAT('x', 100000)") +
        ", 899.25, 845.50, 5, 120), "
        "('B200', '\xC5\x81\xC3\xB3"
        "d\xC5\xBA \xF0\x9F\x98\x80 Caf\xC3\xA9', 'Tata', "
        "'Box', 250, 12345678901234.5678, 18, 3000000000)");
    const RunResult r = with_profile({"push", "stock"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Two counts are compared here: the rows `bridge` sent and the rows the receiving server says
    // it took.
    EXPECT_NE(r.out.find("stock: sent 2 rows; the server counted 2"), std::string::npos) << r.out;
    // The price 12345678901234.5678 has 18 digits, more than a double can hold, so it survives
    // only if it never becomes one. The quantity 3000000000 is above the 32-bit limit of
    // 2147483647. Trailing zeros go: 845.50 arrives as 845.5. The long text is compared by its
    // length, and "desc" is quoted because it is an SQL keyword.
    EXPECT_EQ(sandbox("SELECT icode, name, make, length(\"desc\"), mrp, price, tax, qty FROM "
                      "stock ORDER BY icode"),
              (Rows{{"A100", "Basmati", "Kohinoor", "100000", "899.25", "845.5", "5", "120"},
                    {"B200",
                     // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one literal, split
                     "\xC5\x81\xC3\xB3"
                     "d\xC5\xBA \xF0\x9F\x98\x80 Caf\xC3\xA9",
                     "Tata", "3", "250", "12345678901234.5678", "18", "3000000000"}}));
}

// Bound columns (every one of a bounded size): text beyond the BMP filling a
// column to its length, and a latin1 column, arrive as they are stored.
TEST_P(Database, BoundTextColumnsArriveWholeInEveryCharset) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    std::string full;
    // Twelve characters fill VARCHAR(12) exactly, yet they take 24 UTF-16 units and 48 bytes of
    // UTF-8. A buffer sized by the column's character count would cut the text.
    for (int i = 0; i < 12; ++i) full += emoji;
    // On MariaDB only `make` is latin1, where an é is one byte instead of two; the rest of the
    // table is utf8mb4. PostgreSQL has one encoding for the whole database, so it gets no charset
    // clause.
    server_->sql("CREATE TABLE stock (icode VARCHAR(10), name VARCHAR(12), make VARCHAR(20)" +
                 std::string(postgres() ? "" : " CHARACTER SET latin1") +
                 ", description VARCHAR(40), mrp NUMERIC(10,2), price NUMERIC(10,2), tax INTEGER, "
                 "qty INTEGER)" +
                 (postgres() ? "" : " CHARACTER SET utf8mb4"));
    // The literal is split before the "d" because a hex escape takes every hex digit that follows:
    // \xB3d would be read as one escape.
    server_->sql("INSERT INTO stock VALUES ('A100', '" + full +
                 "', 'Caf\xC3\xA9 M\xC3\xBCller', '\xC5\x81\xC3\xB3"
                 "d\xC5\xBA " +
                 emoji + "', 1.5, 2.25, 5, 1)");
    const RunResult r = with_profile({"push", "stock"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sandbox("SELECT icode, name, make, \"desc\", mrp, price FROM stock"),
              (Rows{{"A100", full, "Caf\xC3\xA9 M\xC3\xBCller",
                     "\xC5\x81\xC3\xB3"
                     "d\xC5\xBA " +
                         emoji,
                     "1.5", "2.25"}}));
}

TEST_P(Database, ANullIsNullAndNamesItsRowKeyAndColumn) {
    server_->sql(
        "CREATE TABLE stock (icode VARCHAR(10), name VARCHAR(40), make VARCHAR(40), "
        "description VARCHAR(40), mrp NUMERIC(10,2), price NUMERIC(10,2), tax INTEGER, "
        "qty INTEGER)");
    // The first row is valid and the second has the NULL, so the test can tell whether a good row
    // slips through ahead of a bad one.
    server_->sql(
        "INSERT INTO stock VALUES ('A100', 'Rice', 'K', 'd', 1, 1, 5, 1), "
        "('B200', NULL, 'T', 'd', 1, 1, 5, 1)");
    const RunResult r = with_profile({"push", "stock"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The message must give the row's number, its key value and the column, enough to find the row
    // in a large table.
    EXPECT_NE(r.err.find("row 2 (icode 'B200') (Null in: name)"), std::string::npos) << r.err;
    // Row A100 had nothing wrong, yet it is not stored either: one bad row holds back the whole
    // push.
    EXPECT_EQ(sandbox("SELECT count(*) FROM stock"), (Rows{{"0"}}));
}

// MariaDB's BOOLEAN is a TINYINT(1), an integer like any other: its boolean is BIT(1).
// (A truth value is text to a field, never an amount.)
TEST_P(Database, BooleansArriveAsBooleans) {
    server_->sql(
        "CREATE TABLE price_levels (level VARCHAR(10), amount NUMERIC(5,2), "
        "description " +
        std::string(postgres() ? "BOOLEAN" : "BIT(1)") + ")");
    server_->sql("INSERT INTO price_levels VALUES ('RETAIL', 0, TRUE), ('TRADE', 5, FALSE)");
    const RunResult r = with_profile({"push", "prices"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sandbox("SELECT item, priceleveldsc FROM prices ORDER BY item"),
              (Rows{{"RETAIL", "True"}, {"TRADE", "False"}}));
}

// A schema of the shop's own (an id first, the names in another order, a column the upload does
// not know): taken by name, sent right; read by position, refused before the login, naming row,
// key and column.
TEST_P(Database, AQueryOfTheShopsOwnSchemaIsTakenByNameOrRefused) {
    server_->sql(
        "CREATE TABLE article (id INTEGER, price NUMERIC(12,2), icode VARCHAR(10), name "
        "VARCHAR(40), mrp NUMERIC(12,2), make VARCHAR(10), description VARCHAR(40), unit "
        "VARCHAR(5), tax INTEGER, qty INTEGER)");
    server_->sql(
        "INSERT INTO article VALUES (1, 10.00, 'A-1', 'Rice', 12.50, 'K', 'Long grain', 'kg', 5, "
        "7), (2, 4.00, 'A-2', 'Tea', 4.50, 'T', '', 'g', 12, 0)");
    const std::string query = "kinds = stock\nstock.query = SELECT * FROM article ORDER BY id\n";
    profile(query + "stock.columns = by-position\n");
    RunResult r = with_profile({"push", "stock"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("stock, row 1 (id '1'), column 'make': 'K' is not an amount (PRICE takes "
                         "an amount)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("column 'unit': 'kg' is not a number"), std::string::npos) << r.err;
    EXPECT_EQ(sandbox("SELECT count(*) FROM stock"), (Rows{{"0"}}));

    profile(query);
    r = with_profile({"sync", "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("not sent: id, unit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ICODE='A-1' NAME='Rice' MAKE='K' DESC='Long grain' MRP='12.5' "
                         "PRICE='10' TAX='5' QTY='7'"),
              std::string::npos)
        << r.out;
    r = with_profile({"push", "stock"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sandbox("SELECT icode, name, make, \"desc\", mrp, price, tax, qty FROM stock ORDER "
                      "BY icode"),
              (Rows{{"A-1", "Rice", "K", "Long grain", "12.5", "10", "5", "7"},
                    {"A-2", "Tea", "T", "", "4.5", "4", "12", "0"}}));
}

// Bound columns in row arrays (every column has a size); dates in the session's time zone.
TEST_P(Database, DatesArriveInTheSessionsTimeZone) {
    // Both branches store the same first instant. PostgreSQL's literals carry their offset, while
    // MariaDB reads a TIMESTAMP literal in the session's zone, so the SET must stand in the same
    // call as the INSERT. The second dates differ because MariaDB's TIMESTAMP cannot hold a date
    // before 1970.
    if (postgres()) {
        server_->sql(
            "SET TIME ZONE 'UTC'; CREATE TABLE bills (custid VARCHAR(10), billno "
            "VARCHAR(10), bill_date TIMESTAMP WITH TIME ZONE, amount NUMERIC(12,2)); "
            "INSERT INTO bills VALUES ('C001', 'B-1', '2024-03-01 23:30:00+00', 980.00), "
            "('C002', 'B-2', '1899-12-29 06:00:00+00', 15230.50)");
    } else {
        server_->sql(
            "SET time_zone = '+00:00'; CREATE TABLE bills (custid VARCHAR(10), billno "
            "VARCHAR(10), bill_date TIMESTAMP NULL, amount DECIMAL(12,2)); "
            "INSERT INTO bills VALUES ('C001', 'B-1', '2024-03-01 23:30:00', 980.00), "
            "('C002', 'B-2', '1971-01-01 06:00:00', 15230.50)");
    }
    ASSERT_EQ(with_profile({"push", "bills"}).status, 0);
    const std::string second = postgres() ? "12/29/1899 6:00:00 AM" : "1/1/1971 6:00:00 AM";
    // The profile names no zone so far, and the dates arrive on the UTC clock: 23:30 becomes
    // 11:30:00 PM, with no leading zeros in month, day or hour.
    EXPECT_EQ(sandbox("SELECT billno, date, amt FROM bills ORDER BY billno"),
              (Rows{{"B-1", "3/1/2024 11:30:00 PM", "980"}, {"B-2", second, "15230.5"}}));

    // Another zone named in the profile: the same instants, as that zone's clock shows them.
    profile(std::string("time-zone = ") + (postgres() ? "Asia/Kolkata" : "+05:30") + "\n");
    // MariaDB is given an offset because named zones work there only once its time zone tables
    // have been loaded.
    const RunResult r = with_profile({"push", "bills"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 23:30 UTC plus 5:30 is 05:00 on the next day, so the date changes as well as the hour. The
    // single row also shows that the second push replaced the first bill and did not add another.
    EXPECT_EQ(sandbox("SELECT date FROM bills WHERE billno = 'B-1'"),
              (Rows{{"3/2/2024 5:00:00 AM"}}));
}

// Values no upload can carry: each refused before anything is sent, naming
// the row, its key and the column, in words of its own.
TEST_P(Database, AValueNoUploadCanCarryIsRefusedNamingRowKeyAndColumn) {
    struct Case {
        std::string date_type, date, amount_type, amount, expected;
    };
    // The other row's date: the query orders by date.
    const std::string early = postgres() ? "'1999-01-01'" : "'00:00:01'";
    const std::vector<Case> cases =
        postgres()
            ? std::vector<Case>{
                  {"TIMESTAMP", "'infinity'", "NUMERIC(12,2)", "1",
                   "row 2 (billno 'B-2'), column 'bill_date': holds infinity"},
                  {"TIMESTAMP", "'-infinity'", "NUMERIC(12,2)", "1",
                   "row 1 (billno 'B-2'), column 'bill_date': holds -infinity"},
                  {"TIMESTAMP WITH TIME ZONE", "'-infinity'", "NUMERIC(12,2)", "1",
                   "row 1 (billno 'B-2'), column 'bill_date': holds -infinity"},
                  {"DATE", "'infinity'", "NUMERIC(12,2)", "1",
                   "row 2 (billno 'B-2'), column 'bill_date': holds infinity or -infinity"},
                  {"TIMESTAMP", "'9999-12-31 23:59:59.999999'", "NUMERIC(12,2)", "1",
                   "row 2 (billno 'B-2'), column 'bill_date': holds 9999-12-31 23:59:59.999999, "
                   "which rounds past the last second"},
                  {"TIMESTAMP", "'2024-03-01'", "NUMERIC", "'NaN'",
                   "row 2 (billno 'B-2'), column 'amount': holds NaN, which is not a number"},
                  {"TIMESTAMP", "'2024-03-01'", "DOUBLE PRECISION", "'NaN'",
                   "row 2 (billno 'B-2'), column 'amount': holds NaN, which is not a number"},
                  {"TIMESTAMP", "'2024-03-01'", "DOUBLE PRECISION", "'-Infinity'",
                   "row 2 (billno 'B-2'), column 'amount': holds -infinity, which is no number"},
                  {"TIMESTAMP", "'2024-03-01'", "NUMERIC", "1e30",
                   "row 2 (billno 'B-2'), column 'amount': holds 1000000000000000000000000000000, "
                   "which the platform's decimal type cannot hold exactly (at most 28 digits)"},
              }
            : std::vector<Case>{
                  {"DATETIME(6)", "'9999-12-31 23:59:59.999999'", "DECIMAL(12,2)", "1",
                   "row 2 (billno 'B-2'), column 'bill_date': holds 9999-12-31 23:59:59.999999, "
                   "which rounds past the last second"},
                  {"TIME", "'838:59:59'", "DECIMAL(12,2)", "1",
                   "row 2 (billno 'B-2'), column 'bill_date': holds the time 838:59:59, which is "
                   "no time of day"},
                  {"DATETIME", "'2024-03-01'", "DECIMAL(65,0)", "REPEAT('9', 30)",
                   "row 2 (billno 'B-2'), column 'amount': holds 999999999999999999999999999999, "
                   "which the platform's decimal type cannot hold exactly (at most 28 digits)"},
              };
    for (const Case& c : cases) {
        const bool time = c.date_type == "TIME";
        server_->sql(
            "DROP TABLE IF EXISTS bills; CREATE TABLE bills (custid VARCHAR(10), billno "
            "VARCHAR(10), bill_date " +
            c.date_type + ", amount " + c.amount_type +
            "); INSERT INTO bills VALUES ('C001', 'B-1', " +
            (time ? early : std::string("'2000-01-01'")) + ", 1), ('C002', 'B-2', " + c.date +
            ", " + c.amount + ")");
        const RunResult r = with_profile({"push", "bills"});
        const std::string what = c.date_type + " " + c.date + ", " + c.amount_type + " " + c.amount;
        EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("bills, " + c.expected), std::string::npos) << what << "\n" << r.err;
    }
    EXPECT_EQ(sandbox("SELECT count(*) FROM bills"), (Rows{{"0"}}));
}

// MySQL's zero dates (PostgreSQL has none).
class MariaDbOnly : public Database {};

TEST_P(MariaDbOnly, AZeroDateIsRefusedNamingRowAndColumn) {
    server_->sql(
        "SET SESSION sql_mode = ''; CREATE TABLE bills (custid VARCHAR(10), billno "
        "VARCHAR(10), bill_date DATETIME, amount DECIMAL(12,2)); INSERT INTO bills VALUES "
        "('C001', 'B-1', '2024-03-01', 1), ('C002', 'B-2', '0000-00-00', 2)");
    const RunResult r = with_profile({"push", "bills"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The query orders by date: the zero date comes first.
    EXPECT_NE(r.err.find("bills, row 1 (billno 'B-2'), column 'bill_date': holds the zero date "
                         "0000-00-00"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sandbox("SELECT count(*) FROM bills"), (Rows{{"0"}}));
}

// A server whose mode would cut a value that does not fit: the writing session
// is strict, so the delivery fails whole and stays in the journal.
TEST_P(MariaDbOnly, AValueThatDoesNotFitIsAnErrorNeverAShorterValue) {
    server_->sql("SET GLOBAL sql_mode = ''; CREATE TABLE web_orders (ORDERNO VARCHAR(5))");
    sandbox_test::seed(sandbox_db_, "orders", "M100", 2, "ACME");
    profile("\n[pull]\norders.into = web_orders\n");
    const RunResult r = with_profile({"pull", "orders"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the 2 orders received are kept in the journal"), std::string::npos)
        << r.err;
    EXPECT_EQ(server_->rows("SELECT count(*) FROM web_orders"), (Lines{"0"}));
}

// ---- Pulls -------------------------------------------------------------------------------------

TEST_P(Database, ADeliveryWrittenAgainInsertsNothing) {
    sandbox_test::seed(sandbox_db_, "orders", "M100", 3, "ACME");
    // The flags shared by the pull and the later export, so that both write to the same table. The
    // connection string holds no password; that comes from the file.
    const std::vector<std::string> into{
        "--into", "web_orders", "--database", database(), "--database-password-file", "db.pw"};
    std::vector<std::string> pull{"pull", "orders"};
    pull.insert(pull.end(), into.begin(), into.end());
    RunResult r = with_profile(pull);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(3 inserted, 0 already there)"), std::string::npos) << r.out;
    // PostgreSQL folds unquoted names to lower case, so ORDERNO is found only in double quotes.
    // MariaDB quotes names with backticks.
    const std::string q = postgres() ? "\"" : "`";
    // bridge_position is expected to number the orders within the delivery, from 1 upwards.
    EXPECT_EQ(server_->rows("SELECT " + q + "ORDERNO" + q +
                            ", bridge_position FROM web_orders ORDER BY 1"),
              (Lines{"SO000001|1", "SO000002|2", "SO000003|3"}));

    // Writes journal entry 1, the delivery just pulled, to the same table once more. No key column
    // is given, so the rows must be recognised by the delivery they came with.
    std::vector<std::string> again{"journal", "export", "1", "--again"};
    again.insert(again.end(), into.begin(), into.end());
    r = with_profile(again);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(0 inserted, 3 already there)"), std::string::npos) << r.out;
    EXPECT_EQ(server_->rows("SELECT count(*) FROM web_orders"), (Lines{"3"}));
    // The password went nowhere: not into the journal, not into a message.
    EXPECT_EQ(r.out.find(kDatabasePassword), std::string::npos);
    r = with_profile({"--json", "journal", "list"});
    EXPECT_EQ(r.out.find(kDatabasePassword), std::string::npos) << r.out;
    // The journal does name the table and the database, so the search for the password above looks
    // at a text that could have contained it.
    EXPECT_NE(r.out.find("table web_orders of odbc:"), std::string::npos) << r.out;
}

TEST_P(Database, PulledTextArrivesWholeAndNullStaysNull) {
    const std::string long_note(20000, 'n');
    const std::string city =
        "\xC5\x81\xC3\xB3"
        "d\xC5\xBA \xF0\x9F\x98\x80";  // beyond the BMP too
    seed_orders_document("<ORDERS><ORDER><ORDERNO>SO1</ORDERNO><CUSTID>" + city +
                         "</CUSTID><NOTE>" + long_note +
                         "</NOTE></ORDER>"
                         "<ORDER><ORDERNO>SO2</ORDERNO><CUSTID></CUSTID></ORDER></ORDERS>");
    profile("\n[pull]\norders.into = web_orders\n");
    const RunResult r = with_profile({"pull", "orders"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string q = postgres() ? "\"" : "`";
    auto col = [&](const char* name) { return q + name + q; };
    EXPECT_EQ(server_->rows("SELECT " + col("ORDERNO") + ", " + col("CUSTID") + ", " + "COALESCE(" +
                            col("NOTE") + ", 'NULL') = 'NULL', " +
                            (postgres() ? "length(" : "CHAR_LENGTH(") + col("NOTE") +
                            ") FROM web_orders ORDER BY 1"),
              (Lines{"SO1|" + city + (postgres() ? "|f|20000" : "|0|20000"),
                     postgres() ? "SO2||t|NULL" : "SO2||1|NULL"}));
}

TEST_P(Database, WithAKeyAnOrderHandedOutAgainIsLeftAlone) {
    sandbox_test::seed(sandbox_db_, "orders", "M100", 3, "ACME");
    // With orders.key a row counts as already there when its ORDERNO is in the table, whichever
    // delivery brought it.
    profile("\n[pull]\norders.into = web_orders\norders.key = ORDERNO\n");
    RunResult r = with_profile({"pull", "orders"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(3 inserted, 0 already there)"), std::string::npos) << r.out;
    // The server hands the same orders out again: a new delivery, the same keys.
    ASSERT_EQ(sandbox_test::execute_sql(sandbox_db_, "UPDATE orders SET delivered_at = NULL"), "");
    r = with_profile({"pull", "orders"});
    ASSERT_EQ(r.status, 0) << r.err;
    // This is a new delivery, so its orders can be recognised only by their key.
    EXPECT_NE(r.out.find("(0 inserted, 3 already there)"), std::string::npos) << r.out;
    EXPECT_EQ(server_->rows("SELECT count(*) FROM web_orders"), (Lines{"3"}));
}

// Keys that differ only in letter case or accents are different keys: a
// table the tool makes compares them byte for byte.
TEST_P(Database, KeysThatDifferInCaseOrAccentsAreEachInserted) {
    std::string xml = "<ORDERS>";
    for (const char* n : {"SO-A1", "so-a1", "Caf\xC3\xA9", "Cafe"})
        xml += std::string("<ORDER><ORDERNO>") + n + "</ORDERNO><CUSTID>C1</CUSTID></ORDER>";
    seed_orders_document(xml + "</ORDERS>");
    profile("\n[pull]\norders.into = web_orders\norders.key = ORDERNO\n");
    const RunResult r = with_profile({"pull", "orders"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(4 inserted, 0 already there)"), std::string::npos) << r.out;
    EXPECT_EQ(server_->rows("SELECT count(*) FROM web_orders"), (Lines{"4"}));
}

// A table made beforehand whose key column ignores case: two keys would count
// as one, so the run stops before it fetches anything and names the column.
TEST_P(Database, AKeyColumnThatIgnoresCaseIsRefusedBeforeAnythingIsFetched) {
    sandbox_test::seed(sandbox_db_, "orders", "M100", 3, "ACME");
    if (postgres())
        server_->sql(
            "CREATE COLLATION nocase (provider = icu, locale = 'und-u-ks-level2', "
            "deterministic = false); CREATE TABLE web_orders (\"ORDERNO\" TEXT COLLATE nocase)");
    else
        server_->sql(
            "CREATE TABLE web_orders (ORDERNO VARCHAR(255) COLLATE utf8mb4_general_ci) "
            "CHARACTER SET utf8mb4");
    profile("\n[pull]\norders.into = web_orders\norders.key = ORDERNO\n");
    const RunResult r = with_profile({"pull", "orders"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("the key column ORDERNO of table web_orders"), std::string::npos) << r.err;
    EXPECT_NE(
        r.err.find(postgres() ? "(the collation nocase)" : "(the collation utf8mb4_general_ci)"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(sandbox("SELECT count(*) FROM orders WHERE delivered_at IS NULL"), (Rows{{"3"}}));
    EXPECT_EQ(server_->rows("SELECT count(*) FROM web_orders"), (Lines{"0"}));
}

// Names longer than the server takes would be cut (two tables becoming one, a
// value name "already existing" on every run): a table is refused before
// anything is fetched, a value name at the delivery, which stays in the journal.
TEST_P(Database, NamesLongerThanTheServerTakesAreRefusedNotCut) {
    // PostgreSQL takes 63 bytes, MariaDB 64 characters.
    const std::string long_name = std::string(postgres() ? 60 : 61, 'n') + "_orders";
    sandbox_test::seed(sandbox_db_, "orders", "M100", 2, "ACME");
    RunResult r = with_profile({"pull", "orders", "--into", long_name});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("the table name '" + long_name + "' is " +
                         (postgres() ? "67 bytes long" : "68 characters long")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sandbox("SELECT count(*) FROM orders WHERE delivered_at IS NULL"), (Rows{{"2"}}));

    const std::string value_name(postgres() ? 64 : 65, 'V');
    seed_orders_document("<ORDERS><ORDER><ORDERNO>SO-L1</ORDERNO><" + value_name + ">x</" +
                         value_name + "></ORDER></ORDERS>");
    r = with_profile({"pull", "orders", "--into", "web_orders"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the value name '" + value_name + "' is " +
                         (postgres() ? "64 bytes long" : "65 characters long")),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("write these records to a file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("received are kept in the journal"), std::string::npos) << r.err;
    r = with_profile({"journal", "export", "1", "--out", "long.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(sandbox_test::read_text(tmp_ / "long.csv").find(value_name), std::string::npos);
}

// Pulls `orders` seeded orders into web_orders, made beforehand to refuse the order `refused`: the
// run fails, and the table holds none of them while the journal keeps them all; once the table is
// gone, the export writes them all. `keyed`: ORDERNO is the key (a column that compares bytes:
// MariaDB's default collation ignores case).
void Database::pull_fails_whole_then_exports(int orders, const std::string& refused, bool keyed) {
    sandbox_test::seed(sandbox_db_, "orders", "M100", orders, "ACME");
    const std::string q = postgres() ? "\"" : "`";
    server_->sql("CREATE TABLE web_orders (" + q + "ORDERNO" + q + " VARCHAR(20)" +
                 (keyed && !postgres() ? " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin" : "") +
                 " CHECK (" + q + "ORDERNO" + q + " <> '" + refused + "'))");
    const std::vector<std::string> key =
        keyed ? std::vector<std::string>{"--key", "ORDERNO"} : std::vector<std::string>{};
    profile("\n[pull]\norders.into = web_orders\n" +
            std::string(keyed ? "orders.key = ORDERNO\n" : ""));
    RunResult r = with_profile({"pull", "orders"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(
        r.err.find("the " + std::to_string(orders) + " orders received are kept in the journal"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(server_->rows("SELECT count(*) FROM web_orders"), (Lines{"0"}));

    server_->sql("DROP TABLE web_orders");
    std::vector<std::string> export_again{"journal", "export", "1", "--into", "web_orders"};
    export_again.insert(export_again.end(), key.begin(), key.end());
    r = with_profile(export_again);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(" + std::to_string(orders) + " inserted, 0 already there)"),
              std::string::npos)
        << r.out;
}

// More orders than one statement takes (PostgreSQL gets groups of rows in one
// INSERT): every one inserted once, none again, and a failure in a later group
// leaves nothing of the delivery.
TEST_P(Database, ADeliveryOfManyStatementsIsWrittenOnceAndWhole) {
    pull_fails_whole_then_exports(230, "SO000201", true);
    if (HasFatalFailure()) return;
    const RunResult r = with_profile(
        {"journal", "export", "1", "--again", "--into", "web_orders", "--key", "ORDERNO"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(0 inserted, 230 already there)"), std::string::npos) << r.out;
    const std::string q = postgres() ? "\"" : "`";
    EXPECT_EQ(server_->rows("SELECT count(*), count(DISTINCT " + q + "ORDERNO" + q + "), min(" + q +
                            "ORDERNO" + q + "), max(" + q + "ORDERNO" + q + ") FROM web_orders"),
              (Lines{"230|230|SO000001|SO000230"}));
}

TEST_P(Database, AFailingInsertLeavesNothingOfTheDelivery) {
    pull_fails_whole_then_exports(3, "SO000002", false);
}

// ---- Connections -------------------------------------------------------------------------------

TEST_P(Database, ADatabaseThatCannotBeReachedStopsTheRunBeforeAnythingIsSent) {
    const std::string driver = postgres() ? "PostgreSQL Unicode" : "MariaDB Unicode";
    sandbox_test::write_text(tmp_ / "wrong.pw", "not-the-db-password\n");
    struct Case {
        std::string name, database, password_file, expected;
    };
    const Case cases[] = {
        {"no such driver", "odbc:Driver={No Such Driver};Server=127.0.0.1", "db.pw", "[01000]"},
        {"a dead server",
         "odbc:Driver={" + driver + "};Server=127.0.0.1;Port=1;Database=shop;Uid=shop", "db.pw",
         "cannot connect to server 127.0.0.1:1"},
        {"a wrong password", database(), "wrong.pw",
         postgres() ? "[08001] connection to server at \"127.0.0.1\", port " +
                          std::to_string(server_->port()) +
                          " failed: FATAL:  password authentication failed for user \"shop\""
                    : "[28000]"},
    };
    for (const Case& c : cases) {
        const RunResult r =
            bridge({"push", "stock", "--database", c.database, "--database-password-file",
                    c.password_file, "--profile", (tmp_ / "shop.profile").string()});
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find("not-the-db-password"), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find(kDatabasePassword), std::string::npos) << c.name << "\n" << r.err;
    }
    EXPECT_EQ(sandbox("SELECT count(*) FROM stock"), (Rows{{"0"}}));

    // A password in the flag's connection string is refused without repeating
    // it, whatever white space the drivers would skip around its key.
    const std::pair<std::string, std::string> refused[] = {
        {";pwd={" + std::string(kDatabasePassword) + "}", "holds a password (pwd=)"},
        {";\nPWD=" + std::string(kDatabasePassword), "holds a control character"},
        {";\f Password\n= " + std::string(kDatabasePassword), "holds a control character"},
    };
    for (const auto& [added, expected] : refused) {
        const RunResult r = bridge({"push", "stock", "--database", database() + added, "--profile",
                                    (tmp_ / "shop.profile").string()});
        EXPECT_EQ(r.status, 2) << added << "\n" << r.err;
        EXPECT_NE(r.err.find(expected), std::string::npos) << added << "\n" << r.err;
        EXPECT_EQ((r.out + r.err).find(kDatabasePassword), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(sandbox("SELECT count(*) FROM stock"), (Rows{{"0"}}));
}

// ---- The servers themselves -------------------------------------------------------------------

// A test process that ends without running its destructors (killed by a
// time-out, aborted) takes its servers with it: none is left running.
TEST(DatabaseServers, EndWhenTheProcessThatStartedThemIsKilled) {
    struct Case {
        const char* name;
        std::unique_ptr<Server> (*start)(std::string&);
    };
    for (const Case& c : {Case{"PostgreSQL", start_postgresql}, Case{"MariaDB", start_mariadb}}) {
        const sandbox_test::TempDir scratch;  // the server's folder, left by the killed test
        sandbox_test::fs::permissions(
            scratch.path(),
            sandbox_test::fs::perms::others_exec | sandbox_test::fs::perms::group_exec,
            sandbox_test::fs::perm_options::add);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t test = ::fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            ::close(pipe_fds[0]);
            ::setenv("TMPDIR", scratch.path().c_str(), 1);
            int pid = -1;
            try {
                std::string why;
                const std::unique_ptr<Server> server = c.start(why);
                if (server) pid = server->pid();
                (void)!::write(pipe_fds[1], &pid, sizeof pid);
                ::pause();  // killed here, the server still up
            } catch (...) {
                (void)!::write(pipe_fds[1], &pid, sizeof pid);
            }
            ::_exit(1);
        }
        ::close(pipe_fds[1]);
        int server = -1;
        const bool told = ::read(pipe_fds[0], &server, sizeof server) == sizeof server;
        ::close(pipe_fds[0]);
        ::kill(test, SIGKILL);
        ::waitpid(test, nullptr, 0);
        if (!told || server <= 0) {
            if (under_ci()) ADD_FAILURE() << c.name << " did not start (CI=true: it must)";
            continue;
        }
        // Ended: no such process, or one that ended and waits for its parent (a zombie).
        auto running = [&] {
            const std::string stat =
                sandbox_test::read_text("/proc/" + std::to_string(server) + "/stat");
            const auto close = stat.rfind(')');
            return close != std::string::npos && close + 2 < stat.size() &&
                   stat[close + 2] != 'Z' && stat[close + 2] != 'X';
        };
        for (int i = 0; i < 300 && running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(running()) << c.name << " (process " << server
                                << ") still runs after the test that started it was killed";
        if (running()) ::kill(server, SIGKILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Database, ::testing::Values("PostgreSQL", "MariaDB"),
                         [](const auto& info) { return info.param; });
// Tests belong to the fixture they are written for, so this runs only the MariaDbOnly tests and
// does not repeat those of Database.
INSTANTIATE_TEST_SUITE_P(Servers, MariaDbOnly, ::testing::Values("MariaDB"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace database_test
