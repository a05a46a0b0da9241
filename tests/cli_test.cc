// The `bridge` program, run as a subprocess against the scripted test HTTP
// server over real HTTP, with its own registry, drive folder and database
// (examples/shop.sql) in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "cli_support.h"
#include "member_table.h"
#include "test_http_server.h"
#include "xml_records.h"

namespace {

namespace fs = std::filesystem;
using cli_test::Result;
using http::testing::RecordedRequest;
using http::testing::Reply;
using http::testing::TestHttpServer;
using Json = nlohmann::json;

constexpr const char* kPassword = "Pa55-word-7f3e9";

// ---- Documents ---------------------------------------------------------------------

using test_xml::Record;
using test_xml::records_of;

// ---- The shop database -----------------------------------------------------------

// A value as the column text of its storage class gives it.
std::string text_of(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
            return std::to_string(sqlite3_column_int64(st, i));
        case SQLITE_FLOAT: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.15g", sqlite3_column_double(st, i));
            return buf;
        }
        case SQLITE_NULL:
            return "";
        default:
            return reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    }
}

using Row = std::vector<std::string>;

std::vector<Row> select(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    std::vector<Row> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        Row row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) row.push_back(text_of(st, i));
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
}

// What each upload must carry for the rows of the shop database.
std::vector<Record> expected_customers(const fs::path& db) {
    std::vector<Record> out;
    for (const Row& r : select(db,
                               "SELECT custid, name, address1, street, town, phone, mobile, vat, "
                               "credit_limit, route, price_level FROM customers ORDER BY custid"))
        out.push_back({"CUSTOMER",
                       {{"CUSTID", r[0]},
                        {"NAME", r[1]},
                        {"ADDRESS1", r[2]},
                        {"ADDRESS2", r[3] + " " + r[4]},
                        {"PHONE", r[5]},
                        {"MOB", r[6]},
                        {"EMAIL", "NA"},
                        {"VAT", r[7]},
                        {"CST", "NA"},
                        {"CREDITLIMIT", r[8]},
                        {"ROUTE", r[9]},
                        {"PRICELEVEL", r[10]},
                        {"MERCH", "M100"},
                        {"COMP", "ACME"},
                        {"BAL", "0"}}});
    return out;
}

std::vector<Record> expected_stock(const fs::path& db) {
    std::vector<Record> out;
    for (const Row& r : select(db,
                               "SELECT icode, name, make, description, mrp, price, tax, qty FROM "
                               "stock ORDER BY icode"))
        out.push_back({"STOCK",
                       {{"ICODE", r[0]},
                        {"NAME", r[1]},
                        {"MAKE", r[2]},
                        {"DESC", r[3]},
                        {"MRP", r[4]},
                        {"PRICE", r[5]},
                        {"TAX", r[6]},
                        {"QTY", r[7]},
                        {"MERCH", "M100"},
                        {"COMP", "ACME"}}});
    return out;
}

std::vector<Record> expected_prices(const fs::path& db) {
    std::vector<Record> out;
    for (const Row& r :
         select(db, "SELECT level, amount, description FROM price_levels ORDER BY level"))
        out.push_back({"PRICE",
                       {{"ITEM", r[0]},
                        {"PRICELEVEL", r[0]},
                        {"PRICELEVELAMT", r[1]},
                        {"PRICELEVELDSC", r[2]},
                        {"MERCH", "M100"},
                        {"COMP", "ACME"}}});
    return out;
}

std::vector<Record> expected_bills(const fs::path& db) {
    std::vector<Record> out;
    for (const Row& r : select(
             db, "SELECT custid, billno, bill_date, amount FROM bills ORDER BY bill_date, billno"))
        out.push_back({"BILLS",
                       {{"CUSTID", r[0]},
                        {"NAME", r[0]},
                        {"BILLNO", r[1]},
                        {"DATE", r[2]},
                        {"AMT", r[3]},
                        {"MERCH", "M100"},
                        {"COMP", "ACME"}}});
    return out;
}

// Orders as a server sends them: a value with a comma, quotes and a line
// break; a value present but empty; a value missing (Null) in the second.
constexpr const char* kOrdersReply =
    "<ORDERS>"
    "<ORDER><ORDERNO>1001</ORDERNO><CUSTID>C001</CUSTID><NOTE>ring, \"twice\"\nback "
    "door</NOTE><ITEM>A100</ITEM></ORDER>"
    "<ORDER><ORDERNO>1002</ORDERNO><CUSTID>Crème</CUSTID><NOTE></NOTE></ORDER>"
    "</ORDERS>";

// ---- The fixture -------------------------------------------------------------------

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
        const std::string script =
            cli_test::read_file(fs::path(ORLIVEX_SOURCE_DIR) / "examples/shop.sql");
        char* error = nullptr;
        const int rc = sqlite3_exec(h, script.c_str(), nullptr, nullptr, &error);
        sqlite3_close(h);
        ASSERT_EQ(rc, SQLITE_OK) << (error ? error : "");
        cli_test::write_file(dir / "password", std::string(kPassword) + "\n");
        // As the manual says to keep it: one that others can read is warned about.
        fs::permissions(dir / "password", fs::perms::owner_read | fs::perms::owner_write);
    }

    fs::path db() const { return dir / "shop.db"; }

    std::map<std::string, std::string> environment() const {
        auto env = cli_test::clean_environment();
        env["ORLIVEX_REGISTRY"] = (dir / "registry").string();
        env["ORLIVEX_DRIVE_C"] = (dir / "drive").string();
        env["XDG_STATE_HOME"] = (dir / "state").string();
        env["TMPDIR"] = dir.path().string();
        env["ORLIVEX_PASSWORD"] = kPassword;
        return env;
    }

    Result bridge(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
                  std::function<void(int)> while_running = {}) {
        cli_test::Command c;
        c.argv = {ORLIVEX_BRIDGE_CLI};
        c.argv.insert(c.argv.end(), args.begin(), args.end());
        c.env = environment();
        for (auto& [k, v] : env) {
            if (v.empty())
                c.env.erase(k);
            else
                c.env[k] = v;
        }
        c.cwd = dir.path();
        c.while_running = std::move(while_running);
        Result r = cli_test::run(c);
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    void register_library() {
        const Result r = bridge({"register", "--library", ORLIVEX_BRIDGE_LIBRARY});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::vector<std::string> connection(const std::string& url = {}) const {
        return {"--url",      url.empty() ? server.url("/") : url,
                "--merchant", "M100",
                "--company",  "ACME",
                "--user",     "clerk"};
    }

    std::vector<std::string> push(std::string kind, std::vector<std::string> more = {}) const {
        std::vector<std::string> a = {"push", std::move(kind), "--database", db().string()};
        for (auto& s : connection()) a.push_back(s);
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    std::vector<std::string> pull(std::string kind, std::string out) const {
        std::vector<std::string> a = {"pull", std::move(kind), "--out", std::move(out)};
        for (auto& s : connection()) a.push_back(s);
        return a;
    }

    // A profile naming this server, the database and everything to do.
    fs::path write_profile(const std::string& extra_server = {},
                           const std::string& url = {}) const {
        fs::path p = dir / "shop.profile";
        cli_test::write_file(
            p, "# test profile\n[server]\nurl = " + (url.empty() ? server.url("/") : url) +
                   "\nmerchant = M100\ncompany = ACME\nuser = clerk\npassword-file = password\n" +
                   extra_server +
                   "\n[push]\ndatabase = shop.db\nkinds = customers, stock, prices, bills\n"
                   "\n[pull]\norders = orders.csv\npayments = payments.json\n");
        return p;
    }

    // A profile of [push] lines only (columns, skip-bad-rows), for push's --profile.
    std::string write_columns_profile(const std::string& lines) const {
        cli_test::write_file(dir / "columns.profile", "[push]\n" + lines);
        return (dir / "columns.profile").string();
    }

    std::vector<RecordedRequest> requests_to(std::string_view path) const {
        std::vector<RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.target.find(path) != std::string::npos) out.push_back(r);
        return out;
    }

    // The server's script: login COUNT, upload COUNT by the records received
    // (or what `upload_count` says), download replies by their type.
    Reply answer(const RecordedRequest& r) {
        std::lock_guard<std::mutex> lock(mutex);
        if (r.target.find("/api/xml/login/") != std::string::npos) {
            if (login_reply) return *login_reply;
            return Reply::ok("<RESPONSE><COUNT>" + login_count + "</COUNT></RESPONSE>");
        }
        if (r.target.find("/api/xml/upload/") != std::string::npos) {
            if (hang_at_upload && ++uploads_seen == *hang_at_upload) {
                Reply hang;
                hang.never_reply = true;
                return hang;
            }
            const auto records = records_of(r.body);
            const std::string name = records.empty() ? "" : records.front().name;
            Reply reply = upload_replies.count(name)
                              ? Reply::ok(upload_replies.at(name))
                              : Reply::ok("<RESPONSE><COUNT>" + std::to_string(records.size()) +
                                          "</COUNT></RESPONSE>");
            reply.delay = upload_delay;
            return reply;
        }
        for (const auto& [type, body] : download_replies)
            if (r.target.find("type=" + type) != std::string::npos) return Reply::ok(body);
        return Reply::ok("<RESPONSE/>");
    }

    void set(const std::function<void()>& change) {
        std::lock_guard<std::mutex> lock(mutex);
        change();
    }

    cli_test::TempDir dir;
    std::mutex mutex;
    std::string login_count = "1";
    std::optional<Reply> login_reply;
    std::map<std::string, std::string> upload_replies;  // record element -> reply
    std::optional<std::size_t> hang_at_upload;          // this upload (from 1) gets no reply
    std::size_t uploads_seen = 0;
    std::chrono::milliseconds upload_delay{0};
    std::map<std::string, std::string> download_replies = {{"svchdll", "<ORDERS/>"},
                                                           {"pvchdll", "<PAYMENTS/>"}};
    TestHttpServer server{[this](const RecordedRequest& r) { return answer(r); }};
};

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// ---- Push ------------------------------------------------------------------------------

TEST_F(CliTest, PushSendsTheRowsOfEachKindAndPrintsTheServersCount) {
    register_library();
    struct Case {
        std::string kind;
        std::vector<Record> (*expected)(const fs::path&);
    };
    for (const Case& c : {Case{"customers", expected_customers}, Case{"stock", expected_stock},
                          Case{"prices", expected_prices}, Case{"bills", expected_bills}}) {
        SCOPED_TRACE(c.kind);
        const std::size_t before = requests_to("/api/xml/upload/").size();
        const Result r = bridge(push(c.kind));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // no progress, no colour when redirected
        const auto uploads = requests_to("/api/xml/upload/");
        ASSERT_EQ(uploads.size(), before + 1);
        EXPECT_EQ(uploads.back().target, "/api/xml/upload/M100");
        const std::vector<Record> expected = c.expected(db());
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(records_of(uploads.back().body), expected);
        EXPECT_TRUE(contains(r.out, "sent " + std::to_string(expected.size()) +
                                        " rows; the server counted " +
                                        std::to_string(expected.size())))
            << r.out;
    }
}

// Each value keeps its storage class: integers beyond 32 bits, reals, and a
// column that mixes text and numbers (stored as variants) all give their own text.
TEST_F(CliTest, PushKeepsEachValuesTypeFromTheQuery) {
    register_library();
    const Result r = bridge(
        push("stock", {"--query",
                       "SELECT 'A1' AS icode, 'n1' AS name, 'm1' AS make, 'd1' AS description, "
                       "1 AS mrp, 2.5 AS price, 4 AS tax, 3000000000 AS qty "
                       "UNION ALL SELECT 'A2', 'n2', 'm2', 10, '10.50', 7, 0.125, -5"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto uploads = requests_to("/api/xml/upload/");
    ASSERT_EQ(uploads.size(), 1u);
    const auto records = records_of(uploads[0].body);
    ASSERT_EQ(records.size(), 2u);
    const std::vector<std::pair<std::string, std::string>> first = {
        {"ICODE", "A1"},   {"NAME", "n1"},   {"MAKE", "m1"}, {"DESC", "d1"},
        {"MRP", "1"},      {"PRICE", "2.5"}, {"TAX", "4"},   {"QTY", "3000000000"},
        {"MERCH", "M100"}, {"COMP", "ACME"}};
    const std::vector<std::pair<std::string, std::string>> second = {
        {"ICODE", "A2"}, {"NAME", "n2"},   {"MAKE", "m2"}, {"DESC", "10"},    {"MRP", "10.50"},
        {"PRICE", "7"},  {"TAX", "0.125"}, {"QTY", "-5"},  {"MERCH", "M100"}, {"COMP", "ACME"}};
    EXPECT_EQ(records[0].fields, first);
    EXPECT_EQ(records[1].fields, second);
}

// Data the upload cannot send: the whole table is checked before the login,
// nothing goes out, and the message names the kind, the row, its key and the column.
TEST_F(CliTest, PushRefusesDataItCannotSendAndSaysWhere) {
    register_library();
    struct Case {
        std::string name;
        std::string kind;
        std::string query;
        std::vector<std::string> message;
        std::vector<std::string> absent;  // what the message must not say
    };
    const Case cases[] = {
        {"blob",
         "stock",
         "SELECT icode, name, make, description, mrp, price, tax, x'00ff' AS qty FROM stock",
         {"'qty'", "BLOB", "row 1"},
         {}},
        {"null in a sent column",
         "stock",
         "SELECT 'A1' AS icode, 'n' AS name, 'm' AS make, 'd' AS description, 1 AS mrp, 2 AS "
         "price, "
         "3 AS tax, 4 AS qty "
         "UNION ALL SELECT 'A2', 'n', 'm', 'd', 1, 2, 3, NULL",
         {"Invalid use of Null", "row 2", "icode 'A2'", "Null in: qty", "0x800A005E"},
         {}},
        // street and town are joined (Null is empty text there); email and balance are never read.
        {"null only where it may be",
         "customers",
         "SELECT 'C1' AS custid, NULL AS name, 'a1' AS address1, NULL AS street, NULL AS town, "
         "NULL AS email, 'p' AS phone, 'm' AS mobile, 'v' AS vat, 0 AS credit_limit, NULL AS "
         "balance, 'r' AS route, 'l' AS price_level",
         {"Invalid use of Null", "row 1", "Null in: name)"},
         {"street", "town", "email", "balance"}},
        {"a control character",
         "stock",
         "SELECT icode, name || char(1) AS name, make, description, mrp, price, tax, qty FROM "
         "stock WHERE icode = 'B200'",
         {"stock, row 1 (icode 'B200'), column 'name'", "U+0001", "XML 1.0", "nothing was sent"},
         {}},
        {"U+FFFF in a bill",
         "bills",
         "SELECT custid, billno, 'x' || char(65535) AS bill_date, amount FROM bills",
         {"bills, row 1 (billno 'B-1001'), column 'bill_date'", "U+FFFF"},
         {}},
        {"a column missing",
         "stock",
         "SELECT icode, name, make, description, mrp, price, tax FROM stock",
         {"no column named qty", "AS qty", "nothing was sent"},
         {}},
        {"sql error",
         "stock",
         "SELECT price FROM nowhere",
         {"no such table: nowhere"},
         {"default"}},
        {"a statement that writes", "stock", "DELETE FROM stock", {"must only read"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server.request_count();
        const Result r = bridge(push(c.kind, {"--query", c.query}));
        EXPECT_EQ(r.status, 1) << r.err;
        for (const auto& piece : c.message) EXPECT_TRUE(contains(r.err, piece)) << r.err;
        for (const auto& piece : c.absent) EXPECT_FALSE(contains(r.err, piece)) << r.err;
        EXPECT_EQ(server.request_count(), before);  // not even the login
    }
    EXPECT_TRUE(requests_to("/api/xml/upload/").empty());

    // Tab, line feed and carriage return are characters XML carries: they are sent.
    const Result ok =
        bridge(push("stock", {"--query",
                              "SELECT 'T1' AS icode, 'a' || char(9) || 'b' || char(10) || 'c' || "
                              "char(13) AS name, 'm' AS make, 'd' AS description, 1 AS mrp, 2 AS "
                              "price, 3 AS tax, 4 AS qty"}));
    ASSERT_EQ(ok.status, 0) << ok.err;
    ASSERT_EQ(requests_to("/api/xml/upload/").size(), 1u);
    EXPECT_EQ(records_of(requests_to("/api/xml/upload/")[0].body)[0].fields[1].second,
              "a\tb\nc\r");  // CR travels as &#13;
}

// ---- Columns by name -----------------------------------------------------------------------

// A schema of the shop's own: an id first, the kind's names in another order, columns the
// uploads do not know; the push takes each column by its name or refuses before the login.
constexpr const char* kOwnSchema =
    "CREATE TABLE article (id INTEGER PRIMARY KEY, name TEXT, icode TEXT, description TEXT, "
    "make TEXT, price NUMERIC, mrp NUMERIC, unit TEXT, tax NUMERIC, qty INTEGER, created_at TEXT);"
    "INSERT INTO article VALUES (1, 'Rice', 'A-1', 'Long grain', 'K', 10, 12.5, 'kg', 5, 7, "
    "'2025-01-02'), (2, 'Tea', 'A-2', '', 'T', 4, 4.5, 'g', 12, 0, '2025-01-03');"
    "CREATE TABLE customer (id INTEGER, custid TEXT, name TEXT, address1 TEXT, street TEXT, "
    "town TEXT, email TEXT, phone TEXT, mobile TEXT, vat TEXT, credit_limit NUMERIC, balance "
    "NUMERIC, route TEXT, price_level TEXT);"
    "INSERT INTO customer VALUES (1, 'K-1', 'Jan Kowalski', 'ul. Polna 1', NULL, 'Lodz', "
    "'jan@example.com', '42', '600', 'PL7251234567', 5000, 10, 'R1', 'RETAIL');"
    "CREATE TABLE invoice (number TEXT, customer TEXT, day TEXT, total NUMERIC);"
    "INSERT INTO invoice VALUES ('FV/2025/00001', 'K-1', '2025-01-02', 100.5), "
    "('FV/2025/00002', 'K-1', '2025-01-03', 20);";

void exec_sql(const fs::path& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << (error ? error : "");
}

std::string field(const Record& r, const std::string& name) {
    for (const auto& [k, v] : r.fields)
        if (k == name) return v;
    return "(no " + name + ")";
}

TEST_F(CliTest, PushTakesColumnsByNameOrRefusesBeforeTheLogin) {
    register_library();
    exec_sql(db(), kOwnSchema);
    const std::string bills =
        "SELECT i.customer AS custid, c.name, i.number AS billno, i.day AS "
        "bill_date, i.total AS amount FROM invoice i JOIN customer c ON "
        "c.custid = i.customer ORDER BY i.number";
    struct Case {
        std::string name;
        std::string kind;
        std::string query;
        std::string profile;  // [push] lines
        int status;
        std::vector<std::pair<std::string, std::string>> first;  // fields of the first record
        std::vector<std::string> message;                        // on stderr (or stdout when 0)
    } cases[] = {
        {"SELECT * with an id first",
         "stock",
         "SELECT * FROM article ORDER BY id",
         "",
         0,
         {{"ICODE", "A-1"},
          {"NAME", "Rice"},
          {"DESC", "Long grain"},
          {"MRP", "12.5"},
          {"PRICE", "10"},
          {"QTY", "7"}},
         {}},
        {"named right, out of order",
         "stock",
         "SELECT qty, tax, mrp AS price, price AS mrp, description, make, name, icode FROM article",
         "",
         0,
         {{"MRP", "10"}, {"PRICE", "12.5"}, {"TAX", "5"}},
         {}},
        {"a name the kind does not know",
         "stock",
         "SELECT icode AS article_no, name, make, description, mrp, price, tax, qty FROM article",
         "",
         1,
         {},
         {"no column named icode", "SELECT article_no AS icode, ...", "nothing was sent"}},
        {"by position, the id first",
         "stock",
         "SELECT * FROM article ORDER BY id",
         "stock.columns = by-position\n",
         1,
         {},
         {"read by position",
          "stock, row 1 (id '1'), column 'make': 'K' is not an amount (MRP takes an amount)",
          "column 'unit': 'kg' is not a number (QTY takes a number)", "bad-rows.csv"}},
        {"bills with the customer's name added",
         "bills",
         bills,
         "",
         0,
         {{"CUSTID", "K-1"}, {"BILLNO", "FV/2025/00001"}, {"DATE", "2025-01-02"}, {"AMT", "100.5"}},
         {}},
        // Every bill of a customer on one key, a bill number as the date: both seen, both named.
        {"bills by position with the name added",
         "bills",
         bills,
         "bills.columns = by-position\n",
         1,
         {},
         {"bills, row 1 (name 'Jan Kowalski'), column 'billno': 'FV/2025/00001' is not a date",
          "its key name 'Jan Kowalski' is also the key of row 2", "2 of 2 rows"}},
        {"14 columns for customers",
         "customers",
         "SELECT * FROM customer",
         "",
         0,
         {{"CUSTID", "K-1"},
          {"ADDRESS2", " Lodz"},
          {"EMAIL", "NA"},
          {"VAT", "PL7251234567"},
          {"CREDITLIMIT", "5000"}},
         {}},
        {"14 columns for customers by position",
         "customers",
         "SELECT * FROM customer",
         "customers.columns = by-position\n",
         1,
         {},
         {"column 'vat': 'PL7251234567' is not an amount (CREDITLIMIT takes an amount)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cli_test::write_file(dir / "columns.profile", "[push]\n" + c.profile);
        const std::size_t before = server.request_count();
        const Result r = bridge(
            push(c.kind, {"--query", c.query, "--profile", (dir / "columns.profile").string()}));
        ASSERT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& piece : c.message) EXPECT_TRUE(contains(r.err, piece)) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(server.request_count(), before);  // not even the login
            continue;
        }
        const auto uploads = requests_to("/api/xml/upload/");
        ASSERT_FALSE(uploads.empty());
        const auto records = records_of(uploads.back().body);
        ASSERT_FALSE(records.empty());
        for (const auto& [name, value] : c.first) EXPECT_EQ(field(records[0], name), value) << name;
    }
}

// What the dry run, -v and --json say of the columns: the mapping, what is not sent, the first
// rows as the server will see them; a push by position says so on every run.
TEST_F(CliTest, DryRunShowsTheMappingAndTheFirstRows) {
    register_library();
    exec_sql(db(), kOwnSchema);
    const fs::path p = dir / "own.profile";
    cli_test::write_file(p, "[server]\nurl = " + server.url("/") +
                                "\nmerchant = M100\ncompany = ACME\nuser = clerk\n"
                                "[push]\ndatabase = shop.db\nkinds = stock\n"
                                "stock.query = SELECT * FROM article ORDER BY id\n");
    Result r = bridge({"sync", "--profile", p.string(), "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string piece :
         {"stock: query column -> field", "  icode -> ICODE", "  mrp -> MRP",
          "  not sent: id, unit, created_at", "stock: the first rows as the server will see them",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one literal, split
          "  ICODE='A-1' NAME='Rice' MAKE='K' DESC='Long grain' MRP='12.5' PRICE='10' TAX='5' "
          "QTY='7'",
          "  ICODE='A-2'"})
        EXPECT_TRUE(contains(r.out, piece)) << piece << "\n" << r.out;
    EXPECT_EQ(server.request_count(), 0u);

    r = bridge({"--json", "sync", "--profile", p.string(), "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json j = Json::parse(r.out);
    const Json& stock = j["steps"][1];
    EXPECT_EQ(stock["columns"]["not_sent"], Json::parse(R"(["id", "unit", "created_at"])"));
    EXPECT_EQ(stock["columns"]["columns"]["price"], "PRICE");
    EXPECT_EQ(stock["first_rows"].size(), 2u);

    r = bridge({"-v", "push", "stock", "--profile", p.string(), "--database", db().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "stock: not sent: id, unit, created_at")) << r.err;

    r = bridge(
        push("stock", {"--query",
                       "SELECT icode, name, make, description, mrp, price, tax, "
                       "qty FROM stock",
                       "--profile", write_columns_profile("stock.columns = by-position\n")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "warning: stock: the query's columns are read by position"))
        << r.err;
}

fs::path only_journal(const fs::path& state);

// Bad rows stop the push unless they are to be skipped: then the good rows go, the bad keep no
// hash (so they go out once mended), and the run ends with status 4.
TEST_F(CliTest, BadRowsAreSkippedOnlyWhenAskedAndGoOutOnceMended) {
    register_library();
    const std::string bad =
        "SELECT icode, name, make, description, CASE WHEN icode IN ('B200', 'C300') THEN 'n/a' "
        "ELSE mrp END AS mrp, price, tax, qty FROM stock ORDER BY icode";
    Result r = bridge(push("stock", {"--query", bad}));
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(
        contains(r.err, "stock, row 2 (icode 'B200'), column 'mrp': 'n/a' is not an amount"));
    EXPECT_TRUE(contains(r.err, "stock, row 3 (icode 'C300')"));
    EXPECT_TRUE(contains(r.err, "--skip-bad-rows")) << r.err;
    EXPECT_EQ(server.request_count(), 0u);

    r = bridge(push("stock", {"--query", bad, "--skip-bad-rows", "--json"}));
    ASSERT_EQ(r.status, 4) << r.err;
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["sent"], 2);
    EXPECT_EQ(j["left_out"], 2);
    ASSERT_EQ(j["bad_rows"].size(), 2u);
    EXPECT_EQ(j["bad_rows"][0]["key"], "B200");
    EXPECT_EQ(j["bad_rows"][0]["column"], "mrp");
    const fs::path list = j["bad_rows_file"].get<std::string>();
    EXPECT_EQ(list.parent_path(), only_journal(dir / "state").parent_path());
    EXPECT_TRUE(contains(cli_test::read_file(list), "2,B200,mrp,'n/a' is not an amount"));
    std::vector<std::string> sent;
    for (const Record& rec : records_of(requests_to("/api/xml/upload/").back().body))
        sent.push_back(rec.fields[0].second);
    EXPECT_EQ(sent, (std::vector<std::string>{"A100", "D400"}));

    // Mended: the rows left out go with the next incremental push, and the list goes away.
    r = bridge(push("stock", {"--changed", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    j = Json::parse(r.out);
    EXPECT_EQ(j["sent"], 2);
    EXPECT_EQ(j["unchanged"], 2);
    EXPECT_FALSE(fs::exists(list));

    // One key, one row: two rows of A100 are refused, naming both; skipped, neither is sent.
    const std::string twice =
        "SELECT icode, name, make, description, mrp, price, tax, qty FROM "
        "stock UNION ALL SELECT 'A100', 'other', 'm', 'd', 1, 2, 3, 4";
    r = bridge(push("stock", {"--query", twice}));
    ASSERT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err,
                         "stock, row 1 (icode 'A100'): its key icode 'A100' is also the "
                         "key of row 5 (the server would keep only the last)"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "stock, row 5 (icode 'A100')"));
    r = bridge(push("stock", {"--query", twice, "--skip-bad-rows"}));
    ASSERT_EQ(r.status, 4) << r.err;
    sent.clear();
    for (const Record& rec : records_of(requests_to("/api/xml/upload/").back().body))
        sent.push_back(rec.fields[0].second);
    EXPECT_EQ(sent, (std::vector<std::string>{"B200", "C300", "D400"}));

    // The profile's skip-bad-rows, in a sync: the step says what it left out, the run ends with 4.
    const fs::path p = dir / "skip.profile";
    cli_test::write_file(p, "[server]\nurl = " + server.url("/") +
                                "\nmerchant = M100\ncompany = ACME\nuser = clerk\n[push]\n"
                                "database = shop.db\nkinds = stock\nstock.skip-bad-rows = yes\n"
                                "stock.query = " +
                                bad + "\n");
    r = bridge({"sync", "--profile", p.string(), "--full"});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "2 bad rows left out")) << r.out;
    r = bridge({"--json", "sync", "--profile", p.string(), "--full"});
    EXPECT_EQ(r.status, 4) << r.err;
    j = Json::parse(r.out);
    EXPECT_EQ(j["steps"][1]["left_out"], 2);
    EXPECT_EQ(j["steps"][1]["bad_rows"].size(), 2u);
}

// The push reads its rows twice (checked before the login, sent after it, one part at a time):
// a row that differs the second time is checked again and sent as then read, and the server's
// copy, the journal's hash and the warning agree on it.
TEST_F(CliTest, ARowThatChangesBetweenTheTwoReadingsIsSentAsReadTheSecondTime) {
    register_library();
    const std::string moving =
        "SELECT icode, name, make, description, mrp, price, tax, "
        "abs(random() % 1000000) + 1 AS qty FROM stock ORDER BY icode";
    Result r = bridge(push("stock", {"--query", moving}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "stock: 4 rows changed in the database while the push read them"))
        << r.err;
    const auto sent = records_of(requests_to("/api/xml/upload/").back().body);
    ASSERT_EQ(sent.size(), 4u);
    // The journal keeps the hash of what was sent: those very rows are unchanged now.
    std::string same = "SELECT icode, name, make, description, mrp, price, tax, CASE icode";
    for (const Record& rec : sent)
        same += " WHEN '" + field(rec, "ICODE") + "' THEN " + field(rec, "QTY");
    same += " END AS qty FROM stock ORDER BY icode";
    r = bridge(push("stock", {"--query", same, "--changed", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Json j = Json::parse(r.out);
    EXPECT_EQ(j["sent"], 0);
    EXPECT_EQ(j["unchanged"], 4);
}

// The journal knows every key the server confirmed: one the query no longer gives is told on
// every run (the upload cannot delete it), listed with -v and in --json.
TEST_F(CliTest, KeysGoneFromTheQueryAreReported) {
    register_library();
    ASSERT_EQ(bridge(push("stock")).status, 0);
    const std::string fewer =
        "SELECT icode, name, make, description, mrp, price, tax, qty FROM "
        "stock WHERE icode IN ('A100', 'D400')";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const Result r = bridge(push("stock", {"--query", fewer, "--changed"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err,
                             "stock: 2 keys the server confirmed before the query no "
                             "longer gives; the server keeps them"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "(-v or --json lists them)"));
        EXPECT_TRUE(contains(r.out, "2 keys gone from the query")) << r.out;
    }
    Result r = bridge(push("stock", {"--query", fewer, "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["keys_gone"], Json::parse(R"(["B200", "C300"])"));
    r = bridge({"-v", "push", "stock", "--database", db().string(), "--query", fewer, "--url",
                server.url("/"), "--merchant", "M100", "--company", "ACME", "--user", "clerk"});
    EXPECT_TRUE(contains(r.err, "remove them on the shop's side: B200, C300")) << r.err;
}

// ---- Pull ------------------------------------------------------------------------------

TEST_F(CliTest, PullWritesOrdersAsCsvOrJsonKeepingNullApartFromEmpty) {
    register_library();
    set([&] { download_replies["svchdll"] = kOrdersReply; });

    const Result csv = bridge(pull("orders", "orders.csv"));
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_TRUE(contains(csv.out, "orders: 2 records written to orders.csv")) << csv.out;
    EXPECT_EQ(cli_test::read_file(dir / "orders.csv"),
              "ORDERNO,CUSTID,NOTE,ITEM\r\n"
              "1001,C001,\"ring, \"\"twice\"\"\nback door\",A100\r\n"
              "1002,Crème,\"\",\r\n");

    const Result json = bridge(pull("orders", "orders.JSON"));
    ASSERT_EQ(json.status, 0) << json.err;
    const Json expected = Json::parse(R"([
        {"ORDERNO": "1001", "CUSTID": "C001", "NOTE": "ring, \"twice\"\nback door", "ITEM": "A100"},
        {"ORDERNO": "1002", "CUSTID": "Crème", "NOTE": "", "ITEM": null}])");
    const Json got = Json::parse(cli_test::read_file(dir / "orders.JSON"));
    EXPECT_EQ(got, expected);
    // Keys in column order.
    ASSERT_TRUE(got.is_array() && got.size() == 2);
    EXPECT_LT(cli_test::read_file(dir / "orders.JSON").find("\"ORDERNO\""),
              cli_test::read_file(dir / "orders.JSON").find("\"ITEM\""));

    const auto downloads = requests_to("/api/xml/download/");
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].target, "/api/xml/download/M100?type=svchdll&mode=dll&comp=ACME");
}

TEST_F(CliTest, PullWithNothingOnTheServerWritesNoFileAndSaysSo) {
    register_library();
    cli_test::write_file(dir / "keep.json", "old");
    for (const std::string kind : {"orders", "payments"}) {
        SCOPED_TRACE(kind);
        const Result r = bridge(pull(kind, kind + ".json"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "no " + kind)) << r.out;
        EXPECT_FALSE(fs::exists(dir / (kind + ".json")));
    }
    const Result r = bridge(pull("payments", "keep.json"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli_test::read_file(dir / "keep.json"), "old");
}

TEST_F(CliTest, PullWithAnUnknownExtensionIsAUsageError) {
    register_library();
    const Result r = bridge(pull("orders", "orders.txt"));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, ".csv or .json")) << r.err;
    EXPECT_EQ(server.request_count(), 0u);
}

// ---- Login and activation ---------------------------------------------------------------

TEST_F(CliTest, FailedLoginOrExchangeExitsOneWithAClearMessage) {
    register_library();
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string url;  // empty: the test server
        std::vector<std::string> message;
    };
    const Case cases[] = {
        {"refused",
         [&] { login_count = "0"; },
         "",
         {"refused the login of user 'clerk' for merchant 'M100'"}},
        {"reply without COUNT",
         [&] { login_reply = Reply::ok("<RESPONSE/>"); },
         "",
         {"Login:", "0x800A005B"}},
        {"no server", [] {}, "http://127.0.0.1:1/", {"Login:", "127.0.0.1", "0x80072EFD"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set([&] {
            login_count = "1";
            login_reply.reset();
            c.setup();
        });
        const std::size_t before = server.request_count();
        std::vector<std::string> args = {"push", "stock", "--database", db().string()};
        for (auto& s : connection(c.url)) args.push_back(s);
        const Result r = bridge(args);
        EXPECT_EQ(r.status, 1) << r.err;
        for (const auto& piece : c.message) EXPECT_TRUE(contains(r.err, piece)) << r.err;
        EXPECT_EQ(server.request_count() - before, c.url.empty() ? 1u : 0u);  // the login only
    }
    EXPECT_TRUE(requests_to("/api/xml/upload/").empty());
}

TEST_F(CliTest, UnregisteredLibraryTellsTheUserToRegisterIt) {
    for (const auto& args : {push("stock"), std::vector<std::string>{"typelib"}}) {
        SCOPED_TRACE(args[0]);
        const Result r = bridge(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            contains(r.err, "Orlivex.Bridge is not registered in " + (dir / "registry").string()))
            << r.err;
        EXPECT_TRUE(contains(r.err, "bridge register")) << r.err;
        EXPECT_TRUE(contains(r.err, "(0x80040154)")) << r.err;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CliTest, RegisterTypelibAndUnregister) {
    // The default library is the one beside the program (../lib in the build tree).
    Result r = bridge({"register"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, fs::canonical(ORLIVEX_BRIDGE_LIBRARY).string())) << r.out;

    r = bridge({"typelib"});
    ASSERT_EQ(r.status, 0) << r.err;
    // What the host rebuilds from the object's type information is the listing
    // of the library's own tables.
    EXPECT_EQ(r.out, automation::dispatch::to_idl(orlivex::type_library()));
    for (const char* line :
         {"library Orlivex", "interface _Bridge : IDispatch {",
          "uuid(D5EBB808-375C-4E42-98B7-A92A49FFFCD4)",
          "[id(0x40030000), propget] HRESULT loggedin([out, retval] VARIANT_BOOL* rhs);",
          "[id(0x40030002), propput] HRESULT strCompany([in] BSTR rhs);",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one literal, split
          "[id(0x60030000)] HRESULT Login([in, out] BSTR* user, [in, out] BSTR* password, [in, "
          "out] BSTR* "
          "merchantid, [in, out] BSTR* url, [in, out] BSTR* Company, [out, retval] VARIANT_BOOL* "
          "result);",
          "[id(0x60030002)] HRESULT SyncStock([in, out] ", "[id(0x60030006)] HRESULT getPayments(",
          "coclass Bridge {", "[default] interface _Bridge;"})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;

    r = bridge({"unregister"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = bridge({"typelib"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "not registered")) << r.err;
    r = bridge({"unregister"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "nothing to do")) << r.out;
}

// ---- Dry run -----------------------------------------------------------------------------

TEST_F(CliTest, DryRunWritesTheDocumentsAndSendsNothingToTheServer) {
    register_library();
    const Result r = bridge(push("stock", {"--dry-run", "--capture-dir", (dir / "dry").string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(contains(r.out, "dry run: nothing was sent to " + server.url("/"))) << r.out;
    EXPECT_EQ(cli_test::read_file(dir / "dry/01-login.xml"),
              "<ENVELOPE><REQUEST><LOGIN><USER>clerk</USER><PASSWORD>********</"
              "PASSWORD><MERCH>M100</MERCH>"
              "</LOGIN></REQUEST></ENVELOPE>\r\n");
    EXPECT_EQ(records_of(cli_test::read_file(dir / "dry/02-upload-stock.xml")),
              expected_stock(db()));
    // The capture server counts what it received, as a server would.
    EXPECT_TRUE(
        contains(r.out, "the server counted " + std::to_string(expected_stock(db()).size())))
        << r.out;
    EXPECT_TRUE(
        contains(cli_test::read_file(dir / "dry/requests.txt"), "POST /api/xml/upload/M100"))
        << r.out;

    // sync: every step against the capture server, in a new folder under $TMPDIR.
    const Result s = bridge({"sync", "--profile", write_profile().string(), "--dry-run"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(server.request_count(), 0u);
    const auto at = s.out.find("documents are in ");
    ASSERT_NE(at, std::string::npos) << s.out;
    const fs::path folder = s.out.substr(at + 17, s.out.find('\n', at) - at - 17);
    EXPECT_EQ(folder.parent_path(), dir.path());
    for (const char* file :
         {"01-login.xml", "02-upload-customer.xml", "03-upload-stock.xml", "04-upload-price.xml",
          "05-upload-bills.xml", "06-download-getorders.xml", "07-download-getpayments.xml"})
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    EXPECT_EQ(records_of(cli_test::read_file(folder / "05-upload-bills.xml")),
              expected_bills(db()));
}

// ---- Sync ----------------------------------------------------------------------------------

TEST_F(CliTest, SyncRunsEveryStepReportsFailuresAndSummarises) {
    register_library();
    set([&] {
        upload_replies["PRICE"] = "<RESPONSE><COUNT>2</COUNT></RESPONSE>";  // one fewer than sent
        upload_replies["BILLS"] =
            "<RESPONSE><STATUS>busy</STATUS></RESPONSE>";  // no COUNT: an error
        download_replies["svchdll"] = kOrdersReply;
    });
    const fs::path profile = write_profile();
    const Result r = bridge({"sync", "--profile", profile.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    auto line_of = [&](const std::string& step) {
        for (std::size_t at = 0; at < r.out.size();) {
            const std::size_t end = r.out.find('\n', at);
            std::string line = r.out.substr(at, end - at);
            if (line.rfind(step + " ", 0) == 0) return line;
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return std::string();
    };
    EXPECT_TRUE(contains(line_of("login"), "ok")) << r.out;
    EXPECT_TRUE(contains(line_of("customers"), "3        3")) << r.out;
    // A count below the rows sent is a failure, not a warning.
    EXPECT_TRUE(contains(line_of("prices"), "failed: the server counted 2 of 3 rows")) << r.out;
    EXPECT_TRUE(contains(line_of("bills"), "failed: SyncBills:")) << r.out;
    EXPECT_TRUE(contains(line_of("bills"), "0x800A005B")) << r.out;
    EXPECT_TRUE(contains(line_of("orders"), "written to")) << r.out;
    EXPECT_TRUE(contains(line_of("payments"), "none on the server")) << r.out;
    EXPECT_TRUE(contains(r.err, "bills: SyncBills:")) << r.err;
    EXPECT_TRUE(fs::exists(dir / "orders.csv"));
    EXPECT_EQ(requests_to("/api/xml/upload/").size(), 4u);
    EXPECT_EQ(requests_to("/api/xml/download/").size(), 2u);

    // The same as JSON.
    const Result j = bridge({"--json", "sync", "--profile", profile.string()});
    EXPECT_EQ(j.status, 1);
    const Json result = Json::parse(j.out);
    EXPECT_EQ(result["ok"], false);
    std::vector<std::string> statuses;
    for (const auto& step : result["steps"]) statuses.push_back(step["status"]);
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"ok", "ok", "ok", "failed", "failed", "ok", "none"}));
    EXPECT_EQ(result["steps"][3]["sent"], 3);
    EXPECT_EQ(result["steps"][3]["counted"], 2);
    EXPECT_EQ(result["steps"][4]["error"]["hresult"], "0x800A005B");
    EXPECT_EQ(result["steps"][5]["received"], 2);
}

TEST_F(CliTest, SyncAfterAFailedLoginSkipsTheRestAndFails) {
    register_library();
    set([&] { login_count = "0"; });
    const Result r = bridge({"--json", "sync", "--profile", write_profile().string()});
    EXPECT_EQ(r.status, 1);
    const Json result = Json::parse(r.out);
    ASSERT_EQ(result["steps"].size(), 7u);
    EXPECT_EQ(result["steps"][0]["status"], "failed");
    for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(result["steps"][i]["status"], "skipped");
    EXPECT_EQ(server.request_count(), 1u);
}

// ---- The password ------------------------------------------------------------------------

TEST_F(CliTest, ThePasswordNeverAppearsInArgumentsOrOutput) {
    register_library();
    // Refused on the command line, without being repeated.
    for (const auto& arg : {std::string("--password=") + kPassword, std::string("--password")}) {
        std::vector<std::string> args = push("stock", {arg});
        if (arg == "--password") args.push_back(kPassword);
        const Result r = bridge(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "never taken on the command line")) << r.err;
        EXPECT_FALSE(contains(r.out + r.err, kPassword));
    }
    EXPECT_EQ(server.request_count(), 0u);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"from the environment", push("stock"), {}, [] {}},
        {"from a file",
         push("stock", {"--password-file", (dir / "password").string()}),
         {{"ORLIVEX_PASSWORD", ""}},
         [] {}},
        {"a refused login", push("stock"), {}, [&] { login_count = "0"; }},
        {"sync as JSON",
         {"--json", "sync", "--profile", write_profile().string()},
         {{"ORLIVEX_PASSWORD", ""}},
         [&] { login_count = "1"; }},
        {"a dry run",
         push("stock", {"--dry-run", "--capture-dir", (dir / "dry").string()}),
         {},
         [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(c.setup);
        const std::size_t before = requests_to("/api/xml/login/").size();
        const Result r = bridge(c.args, c.env);
        EXPECT_FALSE(contains(r.out, kPassword)) << r.out;
        EXPECT_FALSE(contains(r.err, kPassword)) << r.err;
        const auto logins = requests_to("/api/xml/login/");
        if (logins.size() > before) {  // it did reach Login, and that is where the password went
            EXPECT_TRUE(contains(logins.back().body,
                                 std::string("<PASSWORD>") + kPassword + "</PASSWORD>"));
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file() || entry.path().filename() == "password") continue;
        EXPECT_FALSE(contains(cli_test::read_file(entry.path()), kPassword)) << entry.path();
    }
    // Without any source, and no terminal to ask at: a usage error.
    const Result r = bridge(push("stock"), {{"ORLIVEX_PASSWORD", ""}});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "no password")) << r.err;
}

// ---- Usage -----------------------------------------------------------------------------------

TEST_F(CliTest, WrongUsageExitsTwoAndSendsNothing) {
    register_library();
    cli_test::write_file(dir / "bad.profile", "[server]\nurl = x\npassword = hunter2\n");
    cli_test::write_file(dir / "odd.profile",
                         "[server]\nurl = x\n[push]\nkinds = stock, gadgets\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<Case> cases = {
        {"no command", {}, "A subcommand is required"},
        {"unknown kind", {"push", "gadgets"}, "gadgets"},
        {"no url", {"push", "stock", "--database", db().string()}, "no url"},
        {"missing database", push("stock"), ""},
        {"sync without a profile", {"sync"}, "--profile"},
        {"password in a profile",
         {"sync", "--profile", (dir / "bad.profile").string()},
         "bad.profile:3:"},
        {"unknown kind in a profile",
         {"sync", "--profile", (dir / "odd.profile").string()},
         "gadgets"},
        {"missing certificate file", {}, "no such certificate file"},
    };
    cases[3].args[3] = (dir / "missing.db").string();
    cases[3].message = "no such database";
    cases[7].args = push("stock", {"--cacert", (dir / "missing.pem").string()});
    // Settings of their own range, each named with its line.
    struct Setting {
        std::string line, message;
    };
    for (const Setting& s :
         {Setting{"[server]\ntries = 0", "from 1 to 10"},
          Setting{"[server]\ntries = 11", "from 1 to 10"},
          Setting{"[server]\nretry-wait = 301", "from 0 to 300"},
          Setting{"[server]\nretry-wait = soon", "number of seconds"},
          Setting{"[push]\npart-size = 32768", "from 1 to 32767"},
          Setting{"[journal]\nplace = x", "unknown key `place` in [journal]"},
          Setting{"[pull]\norders.into = t", "a table (.into) but no database"}}) {
        const std::string name = "setting " + s.line.substr(s.line.find('\n') + 1);
        const fs::path file = dir / ("setting" + std::to_string(cases.size()) + ".profile");
        cli_test::write_file(file, s.line + "\n");
        cases.push_back(Case{name, {"sync", "--profile", file.string()}, s.message});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = bridge(c.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, c.message)) << r.err;
    }
    EXPECT_EQ(server.request_count(), 0u);

    const Result help = bridge({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, "Examples:")) << help.out;
    const Result version = bridge({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("bridge ", 0), 0u) << version.out;
}

// ---- What the server stored --------------------------------------------------------------

// The exit status says what the server stored: any count but the rows sent fails.
TEST_F(CliTest, ACountOtherThanTheRowsSentFails) {
    register_library();
    struct Case {
        std::string name;
        std::string reply;
        std::vector<std::string> message;
    };
    const Case cases[] = {
        {"below",
         "<R><COUNT>3</COUNT></R>",
         {"the server counted 3 of 4 rows sent", "not every row"}},
        {"above", "<R><COUNT>5</COUNT></R>", {"the server counted 5 of 4 rows sent", "more than"}},
        {"not XML", "Service Unavailable", {"the server counted 0 of 4 rows sent"}},
        {"beyond 16 bits", "<R><COUNT>40000</COUNT></R>", {"Overflow", "0x800A0006"}},
        {"no COUNT",
         "<R><ERROR>busy</ERROR></R>",
         {"the server refused the stock upload: busy (SyncStock:", "0x800A005B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set([&] { upload_replies["STOCK"] = c.reply; });
        const Result r = bridge(push("stock"));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        for (const auto& piece : c.message) EXPECT_TRUE(contains(r.err, piece)) << r.err;
    }
    set([&] { upload_replies.clear(); });
    const Result r = bridge(push("stock"));
    EXPECT_EQ(r.status, 0) << r.err;
}

// Parts of at most 32,767 rows (or fewer, by a setting), one call each, each count checked.
TEST_F(CliTest, BigTablesArePushedInPartsEachCounted) {
    register_library();
    const std::string rows =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7) "
        "SELECT 'I' || i AS icode, 'n' AS name, 'm' AS make, 'd' AS description, 1 AS mrp, "
        "2 AS price, 3 AS tax, i AS qty FROM n";
    Result r = bridge(push("stock", {"--query", rows, "--part-size", "3", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["parts"], 3);
    EXPECT_EQ(j["sent"], 7);
    EXPECT_EQ(j["count"], 7);
    auto uploads = requests_to("/api/xml/upload/");
    ASSERT_EQ(uploads.size(), 3u);
    std::vector<std::size_t> sizes;
    sizes.reserve(uploads.size());
    for (const auto& u : uploads) sizes.push_back(records_of(u.body).size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
    EXPECT_EQ(records_of(uploads[1].body)[0].fields[0].second, "I4");

    // The second part comes back short: the run fails there and says which rows.
    std::atomic<int> seen{0};
    server.set_handler([&](const RecordedRequest& q) {
        if (q.target.find("/api/xml/upload/") != std::string::npos && ++seen == 2)
            return Reply::ok("<R><COUNT>2</COUNT></R>");
        return answer(q);
    });
    r = bridge(push("stock", {"--query", rows, "--part-size", "3"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        contains(r.err, "part 2 of 3 (rows 4 to 6 of the table): the server counted 2 of 3"))
        << r.err;
    EXPECT_EQ(requests_to("/api/xml/upload/").size(), 3u + 2u);  // the third part is not sent

    r = bridge(push("stock", {"--part-size", "32768"}));
    EXPECT_EQ(r.status, 2) << r.err;
}

// The text of the ERROR element of a part's reply, whatever its status, is
// quoted in the failure: at most 200 characters (not bytes), controls escaped.
// A reply without one fails as a short count always did.
TEST_F(CliTest, TheServersReasonForRefusingAPartIsQuoted) {
    register_library();
    const std::string rows =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 7) "
        "SELECT 'I' || i AS icode, 'n' AS name, 'm' AS make, 'd' AS description, 1 AS mrp, "
        "2 AS price, 3 AS tax, i AS qty FROM n";
    const std::string part = "part 2 of 3 (rows 4 to 6 of the table): ";
    std::string long_text, cut;
    for (int i = 0; i < 250; ++i) long_text += "\xC3\xA9";  // é, two bytes each
    for (int i = 0; i < 200; ++i) cut += "\xC3\xA9";
    struct Case {
        std::string name;
        Reply reply;
        std::vector<std::string> message;
        std::string never;  // not in the message
    };
    const Case cases[] = {
        {"413, no COUNT",
         Reply::with_status(413, "Payload Too Large",
                            "<RESPONSE><ERROR>request body too large</ERROR></RESPONSE>"),
         {"the server refused " + part + "request body too large (SyncStock:", "0x800A005B",
          "; the parts before it were stored"},
         ""},
        {"500, COUNT 0",
         Reply::with_status(500, "Oops", "<R><COUNT>0</COUNT><ERROR>database down</ERROR></R>"),
         {"the server refused " + part +
          "database down (the server counted 0 of 3 rows sent; not every row"},
         ""},
        {"longer than 200 characters",
         Reply::ok("<R><ERROR>" + long_text + "</ERROR></R>"),
         {"the server refused " + part + cut + "... (SyncStock:"},
         cut + "\xC3\xA9"},
        {"control characters",
         Reply::ok("<R><COUNT>1</COUNT><ERROR>line one&#10;line two&#9;tab&#x9B;csi</ERROR></R>"),
         {"the server refused " + part +
          "line one\\x0Aline two\\x09tab\\u009Bcsi (the server counted 1 of 3"},
         "line one\n"},
        {"no ERROR",
         Reply::ok("<R><COUNT>2</COUNT></R>"),
         {part + "the server counted 2 of 3"},
         "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> seen{0};
        server.set_handler([&](const RecordedRequest& q) {
            if (q.target.find("/api/xml/upload/") != std::string::npos && ++seen == 2)
                return c.reply;
            return answer(q);
        });
        const Result r = bridge(push("stock", {"--query", rows, "--part-size", "3"}));
        EXPECT_EQ(r.status, 1) << r.err;
        for (const std::string& piece : c.message) EXPECT_TRUE(contains(r.err, piece)) << r.err;
        if (!c.never.empty()) {
            EXPECT_FALSE(contains(r.err, c.never)) << r.err;
        }
    }
}

// ---- The journal -----------------------------------------------------------------------

fs::path only_journal(const fs::path& state) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(state / "orlivex"))
        if (e.path().extension() == ".journal") found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
}

// Records the server handed out are kept before any output is written; an
// output that cannot be created stops the run before the server is asked.
TEST_F(CliTest, AnOutputThatCannotBeWrittenLosesNoRecord) {
    register_library();
    set([&] { download_replies["svchdll"] = kOrdersReply; });
    Result r = bridge(pull("orders", (dir / "no/such/dir/p.json").string()));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "no such folder")) << r.err;
    EXPECT_EQ(server.request_count(), 0u);  // not even the login

    // A table whose rule refuses the rows: the insert fails after the download.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE web_orders (ORDERNO TEXT CHECK (ORDERNO IS NULL))",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    std::vector<std::string> args = pull("orders", "");
    args.erase(args.begin() + 2, args.begin() + 4);  // no --out
    for (const std::string& a :
         std::vector<std::string>{"--into", "web_orders", "--database", db().string()})
        args.push_back(a);
    r = bridge(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "the 2 orders received are kept in the journal (delivery 1 of "))
        << r.err;
    EXPECT_TRUE(contains(r.err, "CHECK constraint failed")) << r.err;
    const fs::path journal = only_journal(dir / "state");
    EXPECT_TRUE(contains(r.err, "Write them out again with: bridge journal export 1 --journal '" +
                                    journal.string() + "' --into web_orders --database " +
                                    db().string()))
        << r.err;
    EXPECT_EQ(select(db(), "SELECT count(*) FROM web_orders"), (std::vector<Row>{{"0"}}));

    r = bridge({"journal", "list", "--journal", journal.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\n +1  \\S+ orders +2  table web_orders of \\S+: NOT WRITTEN OUT")))
        << r.out;
    // Every run reminds of it until it is written out, and ends 3 (waiting), not 0.
    r = bridge(pull("payments", "payments.csv"));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "delivery 1 (2 orders) was never written to table web_orders"))
        << r.err;

    // Written out again, from the journal alone (the server is not asked).
    const std::size_t before = server.request_count();
    r = bridge({"journal", "export", "1", "--journal", journal.string(), "--out", "again.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli_test::read_file(dir / "again.csv"),
              "ORDERNO,CUSTID,NOTE,ITEM\r\n"
              "1001,C001,\"ring, \"\"twice\"\"\nback door\",A100\r\n"
              "1002,Crème,\"\",\r\n");
    EXPECT_EQ(server.request_count(), before);
    r = bridge(pull("payments", "payments.csv"));
    EXPECT_FALSE(contains(r.err, "never written")) << r.err;
    r = bridge({"--json", "journal", "list", "--journal", journal.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const Json list = Json::parse(r.out);
    ASSERT_EQ(list["deliveries"].size(), 1u);
    EXPECT_EQ(list["deliveries"][0]["records"], 2);
    EXPECT_EQ(list["deliveries"][0]["written_to"], Json::array({"again.csv"}));
    EXPECT_EQ(list["account"]["merchant"], "M100");

    r = bridge({"journal", "export", "7", "--journal", journal.string(), "--out", "x.csv"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "no delivery 7")) << r.err;
}

// Records written out whose writing the journal cannot note are not to be written again.
TEST_F(CliTest, AnOutputTheJournalCannotNoteIsNotToBeWrittenAgain) {
    register_library();
    set([&] { download_replies["svchdll"] = kOrdersReply; });
    Result r = bridge(pull("orders", "orders.csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path journal = only_journal(dir / "state");
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(journal.c_str(), &h), SQLITE_OK);
    const int rc = sqlite3_exec(h,
                                "CREATE TRIGGER full BEFORE INSERT ON outputs "
                                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                                nullptr, nullptr, nullptr);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK);
    r = bridge({"journal", "export", "1", "--journal", journal.string(), "--into", "web_orders",
                "--database", db().string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "they were written to table web_orders of " + db().string() +
                                    ", but cannot note the output in the journal"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "database or disk is full")) << r.err;
    EXPECT_TRUE(contains(r.err, "they need not be written again")) << r.err;
    EXPECT_FALSE(contains(r.err, "Write them out again")) << r.err;
    EXPECT_EQ(select(db(), "SELECT count(*) FROM web_orders"), (std::vector<Row>{{"2"}}));
}

// Without an account, the only journal there is; a folder that cannot be read says why.
TEST_F(CliTest, JournalListWithoutAJournalSaysWhereItLooked) {
    const fs::path folder = dir / "state" / "orlivex";
    Result r = bridge({"journal", "list"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "no journal in " + folder.string() + ": No such file or directory"))
        << r.err;
    fs::create_directories(folder.parent_path());
    cli_test::write_file(folder, "not a folder");
    r = bridge({"journal", "list"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "no journal in " + folder.string() + ": Not a directory")) << r.err;
}

// A journal damaged after the download is never written out in part, and the
// message says what is wrong with it.
TEST_F(CliTest, ADamagedJournalIsNeverWrittenOutInPart) {
    register_library();
    set([&] { download_replies["svchdll"] = kOrdersReply; });
    Result r = bridge(pull("orders", "orders.csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path journal = only_journal(dir / "state");
    struct Case {
        const char* damage;
        const char* told;
    };
    for (const Case& c :
         std::vector<Case>{{"DELETE FROM delivery_rows WHERE row = 1",
                            "delivery 1 damaged: it was received with 2 records and holds 1"},
                           {"UPDATE delivery_rows SET data = '[\"1001\"' WHERE row = 0",
                            "delivery 1 damaged: [json.exception.parse_error"},
                           {"UPDATE delivery_rows SET data = '[\"1001\", null]' WHERE row = 0",
                            "delivery 1 damaged: record 1 has 2 values for 4 columns"},
                           {"UPDATE delivery_rows SET data = '[1, 2, 3, 4]' WHERE row = 0",
                            "delivery 1 damaged: [json.exception.type_error"},
                           {"DROP TABLE delivery_rows", "cannot read the journal "}}) {
        SCOPED_TRACE(c.damage);
        const fs::path copy = dir / "copy.journal";
        fs::copy_file(journal, copy, fs::copy_options::overwrite_existing);
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(copy.c_str(), &h), SQLITE_OK);
        const int rc = sqlite3_exec(h, c.damage, nullptr, nullptr, nullptr);
        sqlite3_close(h);
        ASSERT_EQ(rc, SQLITE_OK);
        r = bridge({"journal", "export", "1", "--journal", copy.string(), "--out", "again.csv"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.told)) << r.err;
        EXPECT_FALSE(fs::exists(dir / "again.csv"));
    }
}

// A Ctrl-C while the download is on its way waits until the records are kept.
TEST_F(CliTest, AnInterruptDuringADownloadKeepsTheRecords) {
    register_library();
    Reply slow = Reply::ok(kOrdersReply);
    slow.delay = std::chrono::milliseconds(1500);
    server.set_handler([&](const RecordedRequest& q) {
        if (q.target.find("type=svchdll") != std::string::npos) return slow;
        return answer(q);
    });
    const Result r = bridge(pull("orders", "orders.csv"), {}, [&](int pid) {
        ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(30)));
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(contains(r.err, "the 2 orders received are kept in the journal (delivery 1"))
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "orders.csv"));
    const Result list = bridge({"--json", "journal", "list"});  // the only journal there is
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(Json::parse(list.out)["deliveries"][0]["records"], 2);
}

// ---- Retries ----------------------------------------------------------------------------

TEST_F(CliTest, OnlyWhatNeverReachedTheServerIsTriedAgain) {
    register_library();
    // A refused connection: every step is tried again, here up to 3 times in all.
    cli_test::write_file(dir / "refused.profile",
                         "[server]\nurl = http://127.0.0.1:1/\nmerchant = M100\ncompany = ACME\n"
                         "user = clerk\npassword-file = password\ntries = 3\nretry-wait = 0.05\n");
    Result r = bridge(
        {"pull", "orders", "--profile", (dir / "refused.profile").string(), "--out", "o.csv"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "trying again in 0.05 s (try 2 of 3)")) << r.err;
    EXPECT_TRUE(contains(r.err, "trying again in 0.1 s (try 3 of 3)")) << r.err;
    EXPECT_TRUE(contains(r.err, "0x80072EFD")) << r.err;

    // A download whose connection broke may have been delivered: not tried again.
    Reply cut;
    cut.close_before_reply = true;
    // The login's connection is closed after its reply, so the download goes out on a new one
    // (the HTTP service itself sends a request again once when a reused connection dies).
    Reply login_then_close = Reply::ok("<RESPONSE><COUNT>1</COUNT></RESPONSE>");
    login_then_close.keep_alive = false;
    server.set_handler([&](const RecordedRequest& q) {
        if (q.target.find("type=svchdll") != std::string::npos) return cut;
        if (q.target.find("/api/xml/login/") != std::string::npos) return login_then_close;
        return answer(q);
    });
    r = bridge(pull("orders", "o.csv"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(requests_to("/api/xml/download/").size(), 1u);
    EXPECT_FALSE(contains(r.err, "trying again")) << r.err;
    EXPECT_TRUE(contains(r.err, "the server may have delivered orders that did not arrive"))
        << r.err;
    // The library's copy still holds an earlier reply: never named as a source of records.
    EXPECT_FALSE(contains(r.err, "xml.xml")) << r.err;
    EXPECT_TRUE(contains(r.err, "no byte of the reply arrived")) << r.err;
    EXPECT_TRUE(contains(r.err, "not tried again")) << r.err;
}

// ---- Replies told apart -------------------------------------------------------------------

TEST_F(CliTest, RepliesThatAreNotWhatWasAskedForAreToldApart) {
    register_library();
    struct Case {
        std::string name;
        std::string kind;
        std::optional<Reply> login;
        std::string download;
        int status;
        std::vector<std::string> message;
    };
    const Case cases[] = {
        {"login refused with an error status",
         "orders",
         Reply::with_status(401, "Unauthorized",
                            "<REPLY><COUNT>0</COUNT><ERROR>login refused</ERROR></REPLY>"),
         "<ORDERS/>",
         1,
         {"the server refused the login of user 'clerk'", "or was not XML"}},
        {"login reply without COUNT",
         "orders",
         Reply::with_status(500, "Oops", "<ERROR>database down</ERROR>"),
         "<ORDERS/>",
         1,
         {"not a login reply (it holds no COUNT element)"}},
        {"orders: an error reply",
         "orders",
         std::nullopt,
         "<REPLY><COUNT>0</COUNT><ERROR>no live session for merchant 'M100'</ERROR></REPLY>",
         1,
         {"no orders: the server answered with an error instead of orders: no live session"}},
        {"orders: an error reply over two lines",
         "orders",
         std::nullopt,
         "<REPLY><COUNT>0</COUNT><ERROR>no live session&#10;for M100</ERROR></REPLY>",
         1,
         {"instead of orders: no live session\\x0Afor M100"}},
        {"orders: not XML", "orders", std::nullopt, "<html>Bad gateway", 1, {"is not XML"}},
        {"orders: none", "orders", std::nullopt, "<ORDERS/>", 0, {}},
        {"payments: none", "payments", std::nullopt, "<PAYMENTS/>", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set([&] {
            login_reply = c.login;
            download_replies[c.kind == "orders" ? "svchdll" : "pvchdll"] = c.download;
        });
        const Result r = bridge(pull(c.kind, c.kind + ".csv"));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& piece : c.message) EXPECT_TRUE(contains(r.err, piece)) << r.err;
        if (c.status == 0) {
            EXPECT_TRUE(contains(r.out, "no " + c.kind)) << r.out;
        }
        EXPECT_FALSE(contains(r.err, "check the user") && !c.login) << r.err;
    }
}

// ---- Into a table --------------------------------------------------------------------------

TEST_F(CliTest, PullIntoATableCreatesItAndAddsNewNames) {
    register_library();
    const std::string table = "web \"orders\"; DROP TABLE stock";  // only ever a name
    auto into = [&] {
        std::vector<std::string> a = {"pull", "orders",     "--into",
                                      table,  "--database", db().string()};
        for (auto& s : connection()) a.push_back(s);
        return a;
    };
    set([&] { download_replies["svchdll"] = kOrdersReply; });
    Result r = bridge(into());
    ASSERT_EQ(r.status, 0) << r.err;
    set([&] {
        download_replies["svchdll"] =
            "<ORDERS><ORDER><ORDERNO>1003</ORDERNO><PHONE>555</PHONE></ORDER></ORDERS>";
    });
    r = bridge(into());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string quoted = "\"web \"\"orders\"\"; DROP TABLE stock\"";
    EXPECT_EQ(select(db(), "SELECT ORDERNO, CUSTID, quote(NOTE), quote(ITEM), quote(PHONE) FROM " +
                               quoted + " ORDER BY rowid"),
              (std::vector<Row>{{"1001", "C001", "'ring, \"twice\"\nback door'", "'A100'", "NULL"},
                                {"1002", "Crème", "''", "NULL", "NULL"},
                                {"1003", "", "NULL", "NULL", "'555'"}}));
    EXPECT_EQ(select(db(), "SELECT count(*) FROM stock"), (std::vector<Row>{{"4"}}));
    EXPECT_EQ(select(db(),
                     "SELECT group_concat(type) FROM pragma_table_info('web \"orders\"; DROP "
                     "TABLE stock')"),
              (std::vector<Row>{{"TEXT,TEXT,TEXT,TEXT,TEXT,INTEGER,TEXT"}}));
    // Each row carries its delivery and its position in it.
    const auto rows =
        select(db(), "SELECT bridge_delivery, bridge_position FROM " + quoted + " ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][1] + rows[1][1] + rows[2][1], "121");
    EXPECT_EQ(rows[0][0], rows[1][0]);
    EXPECT_NE(rows[0][0], rows[2][0]);
}

// ---- Lock ------------------------------------------------------------------------------------

TEST_F(CliTest, ASecondRunForTheSameAccountStopsAndNamesTheFirst) {
    register_library();
    Reply hang;
    hang.never_reply = true;
    set([&] { login_reply = hang; });
    Result second;
    int first_pid = 0;
    const Result first = bridge(push("stock"), {}, [&](int pid) {
        first_pid = pid;
        ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
        second = bridge({"sync", "--profile", write_profile().string()});
        kill(pid, SIGTERM);
    });
    EXPECT_EQ(first.status, 143);
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(contains(second.err, "another bridge run (process " + std::to_string(first_pid) +
                                         ") is working for this account"))
        << second.err;
    EXPECT_EQ(server.request_count(), 1u);  // the second run sent nothing
    // The lock ends with its process, however it ended.
    set([&] { login_reply.reset(); });
    EXPECT_EQ(bridge(push("stock")).status, 0);
}

// ---- Small things ----------------------------------------------------------------------------

TEST_F(CliTest, ProfileCommentsStandardOutputAndJsonUsageErrors) {
    register_library();
    set([&] { download_replies["svchdll"] = kOrdersReply; });
    // `; comment` after a value, as the profile's documentation shows.
    cli_test::write_file(dir / "c.profile",
                         "[server]\nurl = " + server.url("/") +
                             "   ; the shop's server\nmerchant = M100 ; id\ncompany = ACME\n"
                             "user = clerk\npassword-file = password   ; mode 0600\n");
    Result r = bridge({"pull", "orders", "--profile", (dir / "c.profile").string(), "--out", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("ORDERNO,CUSTID,NOTE,ITEM\r\n1001,", 0), 0u) << r.out;
    EXPECT_FALSE(contains(r.out, "records written")) << r.out;  // messages go to stderr
    EXPECT_TRUE(contains(r.err, "written to standard output")) << r.err;
    EXPECT_EQ(requests_to("/api/xml/login/").back().target, "/api/xml/login/M100");

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string message;
    };
    cli_test::write_file(dir / "not-a-db", std::string(2048, 'x'));
    const Case cases[] = {
        {"unknown option", {"--json", "push", "stock", "--frobnicate"}, "frobnicate"},
        {"password on the command line", {"--json", "push", "stock", "--password=x"}, "never"},
        {"--out - with --json", {"--json", "pull", "orders", "--out", "-"}, "standard output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        r = bridge(c.args);
        EXPECT_EQ(r.status, 2);
        const Json j = Json::parse(r.out);
        EXPECT_EQ(j["ok"], false);
        EXPECT_TRUE(contains(j["error"]["description"].get<std::string>(), c.message)) << r.out;
    }
    // A missing database and a file that is not one: the same exit status.
    for (const std::string file : {"missing.db", "not-a-db"}) {
        SCOPED_TRACE(file);
        std::vector<std::string> a = push("stock");
        a[3] = (dir / file).string();
        r = bridge(a);
        EXPECT_EQ(r.status, 2) << r.err;
    }
    // The default query against another schema points at --query.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "other.db").c_str(), &h), SQLITE_OK);
    sqlite3_exec(h, "CREATE TABLE items (code TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    std::vector<std::string> a = push("stock");
    a[3] = (dir / "other.db").string();
    r = bridge(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "no such table: stock")) << r.err;
    EXPECT_TRUE(contains(r.err, "give your own with --query, or as `stock.query = SELECT"))
        << r.err;
    EXPECT_EQ(requests_to("/api/xml/upload/").size(), 0u);
}

// The example profile is read as it stands (its comments after values included), and a
// pull without --out takes its output from the profile.
TEST_F(CliTest, TheExampleProfileWorksAndNamesThePullsOutputs) {
    register_library();
    const std::string example = std::string(ORLIVEX_SOURCE_DIR) + "/examples/shop.profile";
    Result r = bridge({"sync", "--profile", example, "--database", db().string(), "--dry-run",
                       "--capture-dir", (dir / "dry").string()},
                      {{"SHOP_PASSWORD", kPassword}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir / "dry" / "05-upload-bills.xml"));

    set([&] { download_replies["svchdll"] = kOrdersReply; });
    std::vector<std::string> args = {"pull", "orders", "--profile", write_profile().string()};
    r = bridge(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(cli_test::read_file(dir / "orders.csv"), "1001,C001")) << r.out;
}

// The profile's [pull] may name a table: sync inserts the orders there, from the journal.
TEST_F(CliTest, SyncInsertsOrdersIntoTheTableTheProfileNames) {
    register_library();
    set([&] { download_replies["svchdll"] = kOrdersReply; });
    cli_test::write_file(dir / "into.profile",
                         "[server]\nurl = " + server.url("/") +
                             "\nmerchant = M100\ncompany = ACME\nuser = clerk\n"
                             "password-file = password\n[pull]\norders.into = web_orders\n"
                             "database = shop.db\n");
    const Result r = bridge({"sync", "--profile", (dir / "into.profile").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "written to table web_orders of " + db().string())) << r.out;
    EXPECT_EQ(select(db(), "SELECT ORDERNO, CUSTID FROM web_orders ORDER BY ORDERNO"),
              (std::vector<Row>{{"1001", "C001"}, {"1002", "Crème"}}));
    EXPECT_TRUE(requests_to("/api/xml/upload/").empty());
}

// A dry run fails when a document it captured is not well-formed.
TEST_F(CliTest, DryRunReportsADocumentThatIsNotWellFormed) {
    register_library();
    std::vector<std::string> args = push("stock", {"--dry-run", "--capture-dir", "dry"});
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--user") args[i + 1] = "cl\x01rk";
    const Result r = bridge(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "01-login.xml is not well-formed XML")) << r.err;
    EXPECT_EQ(server.request_count(), 0u);
}

// ---- Ctrl-C -----------------------------------------------------------------------------------

TEST_F(CliTest, InterruptEndsTheRunAtOnceWithExitStatus130) {
    register_library();
    Reply hang;
    hang.never_reply = true;
    set([&] { login_reply = hang; });
    const Result r = bridge(push("stock"), {}, [&](int pid) {
        ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.status, 130);
    EXPECT_TRUE(contains(r.err, "interrupted")) << r.err;
}

// On a terminal a push shows its progress part by part, redrawn at most ten times a second;
// with --json or -q, or without a terminal, it shows none.
TEST_F(CliTest, APushShowsItsProgressOnlyOnATerminal) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) gives the run a terminal";
    register_library();
    set([&] { upload_delay = std::chrono::milliseconds(150); });
    auto on_terminal = [&](const std::vector<std::string>& flags) {
        std::string command = "'" + std::string(ORLIVEX_BRIDGE_CLI) + "'";
        for (const std::string& a : flags) command += " '" + a + "'";
        for (const std::string& a : push("stock", {"--part-size", "1"})) command += " '" + a + "'";
        cli_test::Command c;
        c.argv = {"/usr/bin/script", "-qfec", command, "/dev/null"};
        c.env = environment();
        c.env["TERM"] = "xterm";
        c.cwd = dir.path();
        const auto start = std::chrono::steady_clock::now();
        Result r = cli_test::run(c);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return std::make_pair(r.out, took);
    };
    const auto [shown, took] = on_terminal({});
    EXPECT_TRUE(contains(shown, "\r\033[K")) << shown;
    EXPECT_TRUE(contains(shown, "stock: part 1 of 4, 0 of 4 rows sent")) << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex("stock: part [34] of 4, [23] of 4 rows sent, "
                                                    "\\d+ rows/s, about \\d+ s left")))
        << shown;
    const auto draws = static_cast<long>(std::count(shown.begin(), shown.end(), '\r'));
    EXPECT_LE(draws,
              2 * (std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100 + 2))
        << "a draw and its clearing, at most ten times a second\n"
        << shown;
    for (const std::vector<std::string>& flags :
         std::vector<std::vector<std::string>>{{"--json"}, {"-q"}}) {
        const auto [quiet, _] = on_terminal(flags);
        EXPECT_FALSE(contains(quiet, "rows sent")) << flags[0] << "\n" << quiet;
    }
    const Result r = bridge(push("stock", {"--part-size", "1"}));
    EXPECT_FALSE(contains(r.err, "rows sent")) << r.err;
}

TEST_F(CliTest, InterruptDuringAPushSaysWhichPartsTheServerConfirmed) {
    register_library();
    set([&] { hang_at_upload = 3; });
    const Result r = bridge(push("stock", {"--part-size", "1"}), {}, [&](int pid) {
        ASSERT_TRUE(server.wait_for_requests(4, std::chrono::seconds(30)));  // login, 3 uploads
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.status, 130);
    EXPECT_TRUE(contains(r.err,
                         "stock: the server confirmed parts 1 to 2 of 4 (2 of 4 rows); "
                         "part 3 was being sent and may have been stored"))
        << r.err;
}

// ---- Network settings and plain http
// ---------------------------------------------------------------

// The test server stands in for a proxy: a request for another machine arrives there in absolute
// form. Plain http to another machine is warned about unless allowed; loopback never is.
TEST_F(CliTest, PlainHttpToAnotherMachineIsWarnedAboutUnlessAllowed) {
    register_library();
    const std::string warning = "is plain http to another machine";
    const std::string proxy = server.url("/");
    struct Case {
        std::string name, url;
        std::vector<std::string> flags;
        std::string profile_line;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"another machine", "http://192.0.2.10:8080/", {"--proxy", proxy}, "", true},
        {"allowed by flag",
         "http://192.0.2.10:8080/",
         {"--proxy", proxy, "--allow-http"},
         "",
         false},
        {"allowed by profile",
         "http://192.0.2.10:8080/",
         {},
         "proxy = " + proxy + "\nallow-http = yes\n",
         false},
        {"a name, upper case", "HTTP://Shop.Example:8080/", {"--proxy", proxy}, "", true},
        {"a user and password in the URL, never shown",
         "http://clerk:s3cret@192.0.2.10:8080/",
         {"--proxy", proxy},
         "",
         true},
        {"loopback", server.url("/"), {}, "", false},
        {"localhost", "http://localhost:" + server.url("/").substr(17), {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = write_profile(c.profile_line, c.url);
        std::vector<std::string> args = {"pull",     "payments", "--profile",
                                         p.string(), "--out",    "payments.csv"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const std::size_t before = server.request_count();
        const Result r = bridge(args, {{"no_proxy", ""}, {"NO_PROXY", ""}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(contains(r.err, warning), c.warned) << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "s3cret")) << r.err;
        ASSERT_GT(server.request_count(), before) << "the request went through the proxy";
        if (c.url.starts_with("http://192.0.2.10")) {
            EXPECT_EQ(server.requests()[before].target,
                      "http://192.0.2.10:8080/api/xml/login/M100");
        }
    }
}

// The slow-transfer bound of the profile or flags reaches the library's HTTP service.
TEST_F(CliTest, NetworkSettingsReachTheLibrary) {
    register_library();
    Reply slow = Reply::ok("<RESPONSE><COUNT>1</COUNT></RESPONSE>" + std::string(400, ' '));
    slow.trickle_bytes = 1;
    slow.trickle_interval = std::chrono::milliseconds(20);
    set([&] { login_reply = slow; });
    for (const auto& [how, profile_line, flags] :
         std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
             {"flags", "", {"--low-speed-limit", "100000", "--low-speed-time", "0.3"}},
             {"profile", "low-speed-limit = 100000\nlow-speed-time = 0.3\n", {}}}) {
        SCOPED_TRACE(how);
        std::vector<std::string> args = {"pull",      "payments",
                                         "--profile", write_profile(profile_line).string(),
                                         "--out",     "p.csv"};
        args.insert(args.end(), flags.begin(), flags.end());
        const Result r = bridge(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "under 100000 bytes/s over 300 ms")) << r.err;
    }
    const Result r = bridge({"pull", "payments", "--profile", write_profile().string(), "--out",
                             "p.csv", "--connect-timeout", "soon"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "--connect-timeout must be a number of seconds")) << r.err;
}

// ---- The command line --------------------------------------------------------------------------

TEST_F(CliTest, MistypedWordsAreAnsweredWithTheNearestOne) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"synk"}, "unknown subcommand synk (did you mean `sync`?)"},
        {{"journal", "lst"}, "unknown subcommand lst (did you mean `list`?)"},
        {{"push", "stock", "--dryrun"}, "unknown option --dryrun (did you mean `--dry-run`?)"},
        {{"sync", "--profle", "x"}, "unknown option --profle (did you mean `--profile`?)"},
        {{"--jsno", "typelib"}, "unknown option --jsno (did you mean `--json`?)"},
        {{"pull", "orders", "--ot=x.csv"}, "unknown option --ot (did you mean `--out`?)"},
    };
    for (const auto& [args, expected] : cases) {
        const Result r = bridge(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_TRUE(contains(r.err, expected)) << r.err;
    }
    // Nothing near enough: no guess.
    const Result r = bridge({"frobnicate"});
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(contains(r.err, "did you mean")) << r.err;
}

TEST_F(CliTest, QuietPrintsOnlyWarningsAndEachHelpItsOwnExamples) {
    register_library();
    set([&] {
        download_replies["pvchdll"] = "<PAYMENTS><PAYMENT><PAYNO>7</PAYNO></PAYMENT></PAYMENTS>";
    });
    std::vector<std::string> args = pull("payments", "payments.csv");
    args[5] = server.url("/").substr(0, server.url("/").size() - 1);  // warned: no final '/'
    args.insert(args.begin(), "-q");
    Result r = bridge(args);
    // The library joins "api/xml/..." to the URL as it stands: the reply is no payments reply.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "warning: the URL")) << r.err;
    r = bridge(
        {"-q", "pull", "payments", "--profile", write_profile().string(), "--out", "payments.csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(cli_test::read_file(dir / "payments.csv"), "PAYNO"));

    for (const auto& [command, example] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"pull", "--help"}, "bridge pull orders --profile shop.profile --out orders.json"},
             {{"journal", "export", "--help"}, "bridge journal export 12 --profile shop.profile"},
             {{"typelib", "--help"}, "bridge typelib > bridge.idl"}}) {
        r = bridge(command);
        EXPECT_EQ(r.status, 0) << command[0];
        EXPECT_TRUE(contains(r.out, example)) << r.out;
        EXPECT_FALSE(contains(r.out, "bridge sync --profile shop.profile --full")) << r.out;
    }
    r = bridge({"--help"});
    EXPECT_TRUE(contains(r.out, "bridge sync --profile shop.profile --full")) << r.out;
    EXPECT_TRUE(contains(r.out, "ORLIVEX_HTTP_CONNECT_TIMEOUT_MS")) << r.out;
}

// ---- The timer example ------------------------------------------------------------------------

TEST_F(CliTest, TheTimerExamplePassesSystemdAnalyzeVerify) {
    const fs::path units = fs::path(ORLIVEX_SOURCE_DIR) / "examples/systemd";
    const std::string service = cli_test::read_file(units / "bridge-sync.service");
    EXPECT_FALSE(
        std::regex_search(service, std::regex("\n(Wants|After|Requires)=.*network-online")))
        << service;
    EXPECT_TRUE(contains(service, "OnFailure=bridge-sync-failed@%n.service"));
    const char* ci = std::getenv("CI");
    if (!fs::exists("/usr/bin/systemd-analyze") && !(ci && std::string(ci) == "true"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    // The units as installed: ExecStart names a program that exists.
    for (const auto& e : fs::directory_iterator(units)) {
        std::string text = cli_test::read_file(e.path());
        const std::string from = "/opt/orlivex/bin/bridge";
        if (auto at = text.find(from); at != std::string::npos)
            text.replace(at, from.size(), ORLIVEX_BRIDGE_CLI);
        cli_test::write_file(dir / e.path().filename(), text);
    }
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    cli_test::Command c;
    c.argv = {"/usr/bin/systemd-analyze",
              "verify",
              "--user",
              "--man=no",
              (dir / "bridge-sync.service").string(),
              (dir / "bridge-sync.timer").string(),
              (dir / "bridge-sync-failed@bridge-sync.service.service").string()};
    fs::copy_file(dir / "bridge-sync-failed@.service",
                  dir / "bridge-sync-failed@bridge-sync.service.service");
    c.env = cli_test::clean_environment();
    c.env["XDG_RUNTIME_DIR"] = (dir / "runtime").string();
    c.env["SYSTEMD_LOG_LEVEL"] = "warning";
    const Result r = cli_test::run(c);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "no warning either";
}

// ---- The example host, built against an installed tree -----------------------------------------

TEST_F(CliTest, ExampleHostBuildsAgainstAnInstallPrefixAndRuns) {
    set([&] { download_replies["svchdll"] = kOrdersReply; });
    cli_test::Command c;
    c.argv = {"/bin/sh",           std::string(ORLIVEX_SOURCE_DIR) + "/tests/cli_example_host.sh",
              ORLIVEX_BINARY_DIR,  ORLIVEX_SOURCE_DIR,
              dir.path().string(), server.url("/")};
    c.env = environment();
    c.env["CMAKE"] = ORLIVEX_CMAKE_COMMAND;
    c.env["CMAKE_GENERATOR"] = ORLIVEX_CMAKE_GENERATOR;
    c.env["CMAKE_MAKE_PROGRAM"] = ORLIVEX_CMAKE_MAKE_PROGRAM;
    c.env["CXX"] = ORLIVEX_CXX_COMPILER;
    c.env["CXXFLAGS"] = ORLIVEX_EXAMPLE_CXX_FLAGS;
    // Arguments and the password arrive as UTF-8 and must reach the server as such.
    const std::string password = "p\xC3\xA4ssw\xC3\xB6rd-\xE2\x82\xAC";  // pässwörd-€
    c.env["ORLIVEX_PASSWORD"] = password;
    c.timeout = std::chrono::minutes(5);
    const Result r = cli_test::run(c);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "logged in")) << r.out;
    const auto logins = requests_to("/api/xml/login/");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(contains(logins[0].body, "<PASSWORD>" + password + "</PASSWORD>"))
        << logins[0].body;
    EXPECT_TRUE(contains(r.out, "CUSTID=Cr\xC3\xA8me")) << r.out;  // the order's text, whole
    EXPECT_TRUE(contains(r.out, "stock: sent 2 items, the server counted 2")) << r.out;
    EXPECT_TRUE(contains(r.out, "order: ORDERNO=1001 CUSTID=C001")) << r.out;
    EXPECT_TRUE(contains(r.out, "NOTE= ITEM=(null)")) << r.out;

    const auto uploads = requests_to("/api/xml/upload/");
    ASSERT_EQ(uploads.size(), 1u);
    const auto records = records_of(uploads[0].body);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].fields[0], (std::pair<std::string, std::string>{"ICODE", "X100"}));
    EXPECT_EQ(records[1].fields[7], (std::pair<std::string, std::string>{"QTY", "36"}));
    EXPECT_EQ(requests_to("/api/xml/download/").size(), 1u);
}

// ---- What the tool lets the library write ----------------------------------------------

// Descriptor numbers inherited from the caller name no file of this run, or
// the one it opens next (the journal): they are cleared, and two pulls with
// them set leave a journal that reads, and no trace text anywhere.
TEST_F(CliTest, DescriptorsNamedByTheCallersEnvironmentAreNeverWritten) {
    register_library();
    set([&] { download_replies["svchdll"] = kOrdersReply; });
    for (int fd = 3; fd <= 9; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd));
        const std::string n = std::to_string(fd);
        const Result r = bridge(pull("orders", "orders-" + n + ".csv"),
                                {{"ORLIVEX_HTTP_TRACE_FD", n},
                                 {"ORLIVEX_HTTP_LOG_FD", std::to_string(fd + 1)},
                                 {"ORLIVEX_HTTP_REPLY_FD", std::to_string(fd + 2)}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "--- request body ---")) << r.err;
    }
    const Result list = bridge({"journal", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_TRUE(contains(list.out, "orders")) << list.out;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "state"))
        if (entry.is_regular_file()) {
            EXPECT_FALSE(contains(cli_test::read_file(entry.path()), "--- request body ---"))
                << entry.path();
        }
}

// --trace takes a regular file of this user only, and never waits on a FIFO
// or empties a file it then refuses.
TEST_F(CliTest, TraceTakesOnlyARegularFileOfThisUser) {
    register_library();
    set([&] { download_replies["svchdll"] = kOrdersReply; });
    const fs::path fifo = dir / "trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const fs::path theirs = dir / "theirs.txt";
    cli_test::write_file(theirs, "another user's text\n");
    fs::permissions(theirs, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                               fs::perms::others_exec));
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    }
    const fs::path link = dir / "trace.link";
    fs::create_symlink(dir / "elsewhere.txt", link);
    const fs::path mine = dir / "mine.txt";
    cli_test::write_file(mine, "an old trace\n");
    struct Case {
        const char* name;
        fs::path file;
        int status;
        std::string message;
    };
    std::vector<Case> cases = {
        {"a FIFO", fifo, 2, "not a regular file"},
        {"a symbolic link", link, 2, "it is a symbolic link"},
        {"a file of this user's", mine, 0, ""},
    };
    if (root) cases.push_back({"another user's file, mode 0666", theirs, 2, "it belongs to "});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = pull("orders", "orders.csv");
        args.insert(args.end(), {"--trace", c.file.string()});
        const auto start = std::chrono::steady_clock::now();
        const Result r = bridge(args);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
    EXPECT_EQ(cli_test::read_file(theirs), "another user's text\n");
    const std::string traced = cli_test::read_file(mine);
    EXPECT_FALSE(contains(traced, "an old trace")) << traced;
    EXPECT_TRUE(contains(traced, "<PASSWORD>***</PASSWORD>")) << traced;
    EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// After a transfer that failed or a reply that did not parse, the bytes that
// arrived are kept in a private file beside the journal, which the message
// names; the library's copy, which holds the delivery before (already
// imported), is never named.
TEST_F(CliTest, TheBytesOfAFailedOrUnreadableReplyAreKeptBesideTheJournal) {
    register_library();
    const std::string orders = "<ORDERS><ORDER><ORDERNO>2001</ORDERNO></ORDER>" +
                               std::string(3000, ' ') +
                               "<ORDER><ORDERNO>2002</ORDERNO></ORDER></ORDERS>";
    struct Case {
        const char* name;
        std::string kind;
        std::function<Reply()> reply;
        std::string kept;  // the bytes the kept file holds
        std::string message;
    };
    const Case cases[] = {
        {"orders cut in the middle of the body", "orders",
         [&] {
             Reply r = Reply::ok(orders);
             r.close_after_body_bytes = 60;
             return r;
         },
         orders.substr(0, 60), "the server may have delivered orders that did not arrive"},
        {"orders: not XML", "orders", [] { return Reply::ok("<html>Bad gateway"); },
         "<html>Bad gateway", "is not XML"},
        {"orders: an error reply", "orders",
         [] { return Reply::ok("<REPLY><COUNT>0</COUNT><ERROR>busy</ERROR></REPLY>"); },
         "<REPLY><COUNT>0</COUNT><ERROR>busy</ERROR></REPLY>", "instead of orders: busy"},
        {"payments: not XML", "payments", [] { return Reply::ok("oops <PAYMENTS"); },
         "oops <PAYMENTS", "is not XML"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A delivery first, imported: the library's copy holds it.
        set([&] { download_replies["svchdll"] = kOrdersReply; });
        server.set_handler([this](const RecordedRequest& q) { return answer(q); });
        ASSERT_EQ(bridge(pull("orders", "first.csv")).status, 0);
        server.set_handler([&](const RecordedRequest& q) {
            if (q.target.find(c.kind == "orders" ? "type=svchdll" : "type=pvchdll") !=
                std::string::npos)
                return c.reply();
            return answer(q);
        });
        const Result r = bridge(pull(c.kind, "second.csv"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_FALSE(contains(r.err, "xml.xml")) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex("are kept in (\\S+\\.xml)"))) << r.err;
        const fs::path kept = m[1].str();
        EXPECT_EQ(kept.parent_path(), dir / "state" / "orlivex");
        EXPECT_EQ(cli_test::read_file(kept), c.kept);
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(kept);
    }
    // A delivery that went well keeps no file.
    server.set_handler([this](const RecordedRequest& q) { return answer(q); });
    ASSERT_EQ(bridge(pull("orders", "third.csv")).status, 0);
    for (const auto& entry : fs::directory_iterator(dir / "state" / "orlivex"))
        EXPECT_FALSE(entry.path().extension() == ".xml") << entry.path();
}

}  // namespace
