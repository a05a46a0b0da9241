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

// Handed to start() along with the name right.pw, the password file that profiles use when the
// login should succeed. The wrong-password test names wrong.pw instead, which holds different
// text.
constexpr const char* kPassword = "cli-test-Pa55word";

// The example shop database, made from examples/shop.sql with SQLite itself.
void make_shop(const fs::path& db) {
    // An empty script would run without an error and leave a shop with no tables, so the text is
    // checked before it is executed. The ASSERT macros return from the function they stand in,
    // which is why this one returns void.
    const std::string sql = read_text(source_dir() / "examples" / "shop.sql");
    ASSERT_FALSE(sql.empty());
    ASSERT_EQ(execute_sql(db, sql), "");
}

// Fixture for the tests below. gtest builds a new object for each test, so the rows one test
// pushes, the orders it takes and the tables it adds to shop.db are not there for the next. Tests
// write a profile with profile(), run the command with bridge(), then compare its output with what
// query() finds in the databases.
class SandboxCli : public BridgeAndSandbox<> {
  protected:
    void SetUp() override {
        start(kPassword, "right.pw");
        // A failed ASSERT inside start() returns only from start(), so SetUp has to look for the
        // failure itself before it goes on to use the folder.
        if (HasFatalFailure()) return;
        make_shop(tmp_ / "shop.db");
        write_text(tmp_ / "wrong.pw", "not-the-password\n");
    }

    // A profile for the sandbox; `push` and `pull` are its [push] kinds and [pull] lines.
    fs::path profile(const std::string& name, const std::string& password_file,
                     const std::string& push, const std::string& pull) {
        // The [server] section is always written; the other two appear only when their argument is
        // not empty. With both empty the profile just names the account, which is enough for
        // commands that give their kind and output as arguments.
        std::string text =
            "[server]\nurl = " + sandbox_->url() +
            "\nmerchant = M100\ncompany = ACME\nuser = clerk\npassword-file = " + password_file +
            "\n";
        // `push` is a bare list of kinds such as "customers, stock", because the section header
        // and the database line are added here. `pull` below is pasted in as it stands, so it must
        // hold complete lines, each with its own line end.
        if (!push.empty()) text += "\n[push]\ndatabase = shop.db\nkinds = " + push + "\n";
        if (!pull.empty()) text += "\n[pull]\n" + pull;
        write_text(tmp_ / name, text);
        return tmp_ / name;
    }
};

TEST_F(SandboxCli, SyncPushesEveryKindIntoTheSandboxsTables) {
    const fs::path p = profile("shop.profile", "right.pw", "customers, stock, prices, bills", "");
    const RunResult r = bridge({"sync", "--profile", p.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // step, rows in the table, sent, counted, unchanged.
    for (const char* line : {"customers       3      3        3          0",
                             "stock           4      4        4          0",
                             "prices          3      3        3          0",
                             "bills           3      3        3          0"}) {
        // The spacing inside the string is part of the match, so a number that slips into another
        // column fails the check as well as a wrong number.
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }

    // The awkward values are the point of these rows: the ampersand, angle brackets, quotes and
    // two-byte UTF-8 letters must survive the XML upload, and the space before Shimla and the one
    // after Dock Street must not be trimmed.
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
    // The quantity 3000000000 is above 2147483647, the largest signed 32-bit number, so it shows
    // that quantities are not cut to that size on the way. The column desc is quoted because DESC
    // is an SQL keyword.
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
    // Bills arrive with the customer's id in the name column too, so both columns are expected to
    // hold C001 or C002. Sorting by bill number puts C001 first and last.
    EXPECT_EQ(
        query(sandbox_db_, "SELECT custid, name, billno, date, amt FROM bills ORDER BY billno"),
        (Rows{{"C001", "C001", "B-1001", "2024-03-01", "15230.5"},
              {"C002", "C002", "B-1002", "2024-03-02", "980"},
              {"C001", "C001", "B-1003", "2024-03-05", "4410.25"}}));

    // A second full sync sends the same rows again; the latest wins, so nothing is doubled.
    ASSERT_EQ(bridge({"sync", "--profile", p.string(), "--full"}).status, 0);
    // Four scalar subqueries give all the counts in one row, in the order customers, stock,
    // prices, bills.
    EXPECT_EQ(query(sandbox_db_,
                    "SELECT (SELECT count(*) FROM customers), (SELECT count(*) FROM stock),"
                    " (SELECT count(*) FROM prices), (SELECT count(*) FROM bills)"),
              (Rows{{"3", "4", "3", "3"}}));
}

TEST_F(SandboxCli, PullingOrdersTwiceGetsThemOnce) {
    // Three orders for the profile's company and two for another under the same merchant: a pull
    // that filtered by merchant alone would bring five.
    seed(sandbox_db_, "orders", "M100", 3, "ACME");
    seed(sandbox_db_, "orders", "M100", 2, "OTHER");  // another company's: never delivered here
    seed(sandbox_db_, "payments", "M100", 2);
    const fs::path p =
        profile("pull.profile", "right.pw", "", "orders = orders.csv\npayments = payments.json\n");

    const RunResult first =
        bridge({"pull", "orders", "--profile", p.string(), "--out", "first.csv"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string csv = read_text(tmp_ / "first.csv");
    // rfind with position 0 can match only at the very start, so a result of 0 means the file
    // begins with this header.
    EXPECT_EQ(csv.rfind("ORDERNO,DATE,CUSTID,ITEM,QTY,RATE,AMT", 0), 0u) << csv;
    // The comma after each number ties the match to a whole CSV field that is followed by another.
    for (const char* no : {"SO000001,", "SO000002,", "SO000003,"}) {
        EXPECT_EQ(occurrences(csv, no), 1) << no << "\n" << csv;
    }
    EXPECT_EQ(occurrences(csv, "SO000004"), 0);

    const RunResult second =
        bridge({"pull", "orders", "--profile", p.string(), "--out", "second.csv"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("no orders"), std::string::npos) << second.out;  // and no file
    EXPECT_FALSE(fs::exists(tmp_ / "second.csv"));
    // count(delivered_at) skips NULLs, so it counts the orders handed out: 3 of 3 for ACME and 0
    // of 2 for OTHER. The second, empty pull has not changed that.
    EXPECT_EQ(query(sandbox_db_,
                    "SELECT company, count(*), count(delivered_at) FROM orders GROUP BY company "
                    "ORDER BY company"),
              (Rows{{"ACME", "3", "3"}, {"OTHER", "2", "0"}}));

    // The sync's pulls: payments for any company arrive; no order is left for ACME.
    const RunResult sync = bridge({"sync", "--profile", p.string()});
    EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
    // The four dashes fill the columns that only a push uses (rows, sent, counted, unchanged), and
    // the number after them is what was pulled. The leading line end keeps the match at the start
    // of a summary line.
    EXPECT_TRUE(std::regex_search(sync.out, std::regex("\norders( +-){4} +0 "))) << sync.out;
    EXPECT_TRUE(std::regex_search(sync.out, std::regex("\npayments( +-){4} +2 "))) << sync.out;
    // The key is searched with its quotes, so each payment record in the JSON counts once.
    EXPECT_EQ(occurrences(read_text(tmp_ / "payments.json"), "\"PAYNO\""), 2);
    // The profile names orders.csv, yet a pull that finds no orders leaves no file behind.
    EXPECT_FALSE(fs::exists(tmp_ / "orders.csv"));
}

TEST_F(SandboxCli, AWrongPasswordExitsOneWithAClearMessage) {
    const fs::path p = profile("wrong.profile", "wrong.pw", "customers", "orders = orders.csv\n");
    // One order is left waiting so that a pull that got past the login would show, either as a
    // delivered row or as orders.csv.
    seed(sandbox_db_, "orders", "M100", 1);
    // Each command reaches the login by its own route, so all three are run with the same wrong
    // password and must fail alike.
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
        // The message may name the user and the merchant, but the password that was tried must
        // appear in neither output stream.
        EXPECT_EQ((r.out + r.err).find("not-the-password"), std::string::npos);
    }
    EXPECT_EQ(query(sandbox_db_, "SELECT count(*) FROM customers"), (Rows{{"0"}}));
    EXPECT_EQ(query(sandbox_db_, "SELECT count(*) FROM orders WHERE delivered_at IS NULL"),
              (Rows{{"1"}}));
    EXPECT_FALSE(fs::exists(tmp_ / "orders.csv"));
    EXPECT_EQ(sandbox_->stop(), 0);
    // Three runs with one refused login each make 3 lines with status 401. A higher count would
    // mean that a refused login was tried again, which only repeats the same answer.
    EXPECT_EQ(occurrences(sandbox_->log(), "/api/xml/login/M100 401 "), 3) << sandbox_->log();
    EXPECT_EQ(occurrences(sandbox_->log(), "/api/xml/upload/"), 0);
}

// ---- Nothing received is lost ---------------------------------------------------------------

// Splits a command line as a shell would for the forms bridge prints (words and '...' quoting).
std::vector<std::string> shell_words(const std::string& line) {
    // Goes through the line once with two flags: `quoted` while inside quotes, where spaces are
    // ordinary characters, and `in_word` once a word has begun. For example, push 'a b'c gives the
    // two words push and a bc. Backslashes have no special meaning here.
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '\'')
                quoted = false;
            else
                word += c;
        } else if (c == '\'') {
            // The opening quote alone begins a word, so '' gives an empty word instead of
            // vanishing.
            quoted = in_word = true;
        } else if (c == ' ') {
            // Without a word begun nothing is added, so several spaces in a row separate words
            // just as one does.
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no space after it, so it is added here.
    if (in_word) words.push_back(word);
    return words;
}

TEST_F(SandboxCli, AFailedOutputLosesNothingAndIsWrittenOutAgain) {
    seed(sandbox_db_, "orders", "M100", 3, "ACME");
    const fs::path p = profile("pull.profile", "right.pw", "", "");
    // Asks the sandbox's database afresh at each call. An order counts as waiting until the server
    // has marked it as delivered.
    auto waiting = [&] {
        return query(sandbox_db_, "SELECT count(*) FROM orders WHERE delivered_at IS NULL");
    };

    // An output that cannot be created: the server is not asked at all.
    RunResult r =
        bridge({"pull", "orders", "--profile", p.string(), "--out", "/no/such/dir/p.json"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(waiting(), (Rows{{"3"}}));

    // A table that refuses the rows: the orders are delivered, and kept in the journal.
    ASSERT_EQ(query(tmp_ / "shop.db", "SELECT count(*) FROM customers"), (Rows{{"3"}}));
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open((tmp_ / "shop.db").c_str(), &h), SQLITE_OK);
        // Order numbers such as SO000001 have 8 characters, so the rule of fewer than 3 turns down
        // each row, while the table itself exists and can be opened.
        ASSERT_EQ(
            sqlite3_exec(h, "CREATE TABLE web_orders (ORDERNO TEXT CHECK (length(ORDERNO) < 3))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(h);
    }
    r = bridge({"pull", "orders", "--profile", p.string(), "--into", "web_orders", "--database",
                (tmp_ / "shop.db").string()});
    // Status 1 here, against 2 above: the first run stopped before it asked the server, this one
    // failed after the orders had been received.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(waiting(), (Rows{{"0"}}));  // the server has handed them out
    EXPECT_NE(r.err.find("the 3 orders received are kept in the journal (delivery 1 of "),
              std::string::npos)
        << r.err;
    const std::string lead = "Write them out again with: ";
    const std::size_t at = r.err.find(lead);
    ASSERT_NE(at, std::string::npos) << r.err;
    // Takes the text between the lead and the end of its line. `at` is known to be valid by now;
    // if no line end followed, the length would be huge and substr would take the rest of the
    // text.
    const std::string command =
        r.err.substr(at + lead.size(), r.err.find('\n', at) - at - lead.size());

    r = bridge({"journal", "list", "--profile", p.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("orders          3  table web_orders of " + (tmp_ / "shop.db").string() +
                         ": NOT WRITTEN OUT"),
              std::string::npos)
        << r.out;

    // Written out again from the journal: to a file, and, once the table takes them, the very
    // command that was printed.
    r = bridge({"journal", "export", "1", "--profile", p.string(), "--out", "recovered.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string csv = read_text(tmp_ / "recovered.csv");
    for (const char* no : {"SO000001,", "SO000002,", "SO000003,"})
        EXPECT_EQ(occurrences(csv, no), 1) << no << "\n" << csv;
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open((tmp_ / "shop.db").c_str(), &h), SQLITE_OK);
        // Only the table with the impossible rule is removed. No replacement is made, so the
        // printed command has to create web_orders itself before it can insert.
        ASSERT_EQ(sqlite3_exec(h, "DROP TABLE web_orders", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(h);
    }
    std::vector<std::string> words = shell_words(command);
    // Guards the accesses below: words[0] must exist, and a line of one or two words could not be
    // a complete journal command.
    ASSERT_GE(words.size(), 3u) << command;
    ASSERT_EQ(words[0], "bridge") << command;
    // bridge() takes only the arguments, so the program's name has to go.
    words.erase(words.begin());
    r = bridge(words);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
    EXPECT_EQ(query(tmp_ / "shop.db", "SELECT ORDERNO FROM web_orders ORDER BY ORDERNO"),
              (Rows{{"SO000001"}, {"SO000002"}, {"SO000003"}}));
    // The same command again is refused unless asked for; asked for, it inserts nothing twice.
    r = bridge(words);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("already inserted into table web_orders"), std::string::npos) << r.err;
    EXPECT_EQ(query(tmp_ / "shop.db", "SELECT count(*) FROM web_orders"), (Rows{{"3"}}));
    // The same words plus one flag, so the next run differs from the refused one in nothing else.
    words.push_back("--again");
    r = bridge(words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(0 inserted, 3 already there)"), std::string::npos) << r.out;
    EXPECT_EQ(query(tmp_ / "shop.db", "SELECT count(*) FROM web_orders"), (Rows{{"3"}}));
    // The journal remembers each place the delivery was written to, so both the file and the table
    // must be listed.
    r = bridge({"--json", "journal", "list", "--profile", p.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("recovered.csv"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("table web_orders of "), std::string::npos) << r.out;
}

// ---- Big tables, counts, incremental sync, the lock -------------------------------------------

constexpr const char* kHundredThousandItems =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
    "SELECT printf('I%06d', i) AS icode, 'Item ' || i AS name, 'Make' AS make, 'Desc' AS "
    "description, i * 1.5 AS mrp, i AS price, 5 AS tax, i % 100 AS qty FROM n";

fs::path lock_in(const fs::path& state) {
    // The folder may not exist yet when the first polls come. With an error code the iterator is
    // then simply at its end, where the other constructor would throw.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state / "orlivex", ec))
        if (e.path().extension() == ".lock" && !read_text(e.path()).empty()) return e.path();
    // An empty path means no lock yet; the polling loop tests for exactly that.
    return {};
}

TEST_F(SandboxCli, AHundredThousandRowPushGoesInPartsAndHoldsTheLock) {
    const fs::path p = profile("big.profile", "right.pw", "stock", "");
    // The push, in a process of its own; meanwhile a second run for the account must stop.
    TempDir io;
    std::map<std::string, std::string> env = env_;
    // Run with spawn() because bridge() returns only when its command has ended, and this push
    // must still be running when the second command starts.
    const pid_t first =
        spawn({bridge_program(), "push", "stock", "--profile", p.string(), "--query",
               kHundredThousandItems},
              environment_with(env), io / "out", io / "err", nullptr, "/dev/null", tmp_.path());
    fs::path lock;
    // Up to 3000 polls with 10 ms of sleep between them, so the wait for the lock is limited to
    // about 30 seconds plus the time the polls take.
    for (int i = 0; i < 3000 && lock.empty(); ++i) {
        lock = lock_in(tmp_ / "state");
        if (lock.empty()) ::usleep(10000);
    }
    ASSERT_FALSE(lock.empty());
    // Must follow directly on finding the lock: once the first push ends, the second run would no
    // longer be stopped.
    const RunResult second = bridge({"sync", "--profile", p.string()});
    EXPECT_EQ(wait_status(first), 0) << read_text(io / "err");
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("another bridge run (process " + std::to_string(first) + ")"),
              std::string::npos)
        << second.err;

    EXPECT_NE(
        read_text(io / "out").find("stock: sent 100000 rows; the server counted 100000 (4 parts)"),
        std::string::npos)
        << read_text(io / "out");
    // The codes are padded to six digits, so the order of the text is the order of the numbers and
    // min and max give the first and last row.
    EXPECT_EQ(query(sandbox_db_, "SELECT count(*), min(icode), max(icode) FROM stock"),
              (Rows{{"100000", "I000001", "I100000"}}));
    // The parts add up: 3 times 32767 is 98301, and the last part carries the remaining 1699 of
    // the 100000 rows.
    EXPECT_EQ(occurrences(sandbox_->log(), "/api/xml/upload/M100 200 records=32767 "), 3)
        << sandbox_->log();
    EXPECT_EQ(occurrences(sandbox_->log(), "/api/xml/upload/M100 200 records=1699 "), 1);

    // Nothing changed, so --changed sends nothing; a smaller part size makes more parts.
    RunResult r = bridge({"--json", "push", "stock", "--profile", p.string(), "--query",
                          kHundredThousandItems, "--changed"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"sent\":0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"unchanged\":100000"), std::string::npos) << r.out;
    // Without --changed all rows go again, even though the server has confirmed them: 100000 rows
    // in parts of 25000 make 4. No earlier part had 25000 records, so the log count below covers
    // this run alone.
    r = bridge({"--json", "push", "stock", "--profile", p.string(), "--query",
                kHundredThousandItems, "--part-size", "25000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"parts\":4"), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(sandbox_->log(), "/api/xml/upload/M100 200 records=25000 "), 4);
}

// The sandbox refuses a body over its limit with COUNT 0: the part comes back short.
TEST_F(SandboxCli, AShortCountFailsAndOnlyTheUnconfirmedRowsAreSentAgain) {
    // A second sandbox on the same database file, which takes bodies of at most 4000 bytes.
    // query() on sandbox_db_ therefore still sees what arrives here.
    Sandbox small(sandbox_db_, {"--max-body", "4000"});
    const std::string url = small.url();
    // Rows 1 to 10 have a one-letter description and rows 11 to 20 one of 500 characters, since
    // the precision of %c in SQLite repeats the character. In parts of 10 the first part fits,
    // while the second holds 5000 characters of descriptions alone and goes over the limit.
    write_text(tmp_ / "small.profile",
               "[server]\nurl = " + url +
                   "\nmerchant = M100\ncompany = ACME\nuser = clerk\npassword-file = right.pw\n"
                   "[push]\ndatabase = shop.db\nkinds = stock\npart-size = 10\n"
                   "stock.query = WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                   "WHERE i < 20) SELECT printf('S%02d', i) AS icode, 'n' AS name, 'm' AS make, "
                   "CASE WHEN i > 10 THEN printf('%.500c', 'x') ELSE 'd' END AS description, "
                   "1 AS mrp, 2 AS price, 3 AS tax, i AS qty FROM n\n");
    const std::string profile_arg = (tmp_ / "small.profile").string();
    RunResult r = bridge({"sync", "--profile", profile_arg});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("part 2 of 2 (rows 11 to 20 of the table)"), std::string::npos) << r.err;
    // The first part stays stored although the run failed, and nothing of the second part was
    // kept.
    EXPECT_EQ(query(sandbox_db_, "SELECT count(*), max(icode) FROM stock"), (Rows{{"10", "S10"}}));

    // In smaller parts the rest goes through; what the server confirmed is not sent again.
    r = bridge({"push", "stock", "--profile", profile_arg, "--changed", "--part-size", "5"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sent 10 rows; the server counted 10 (2 parts); 10 rows unchanged"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(query(sandbox_db_, "SELECT count(*) FROM stock"), (Rows{{"20"}}));
}

TEST_F(SandboxCli, ASecondSyncSendsOnlyTheChangedRows) {
    const fs::path p = profile("shop.profile", "right.pw", "customers, stock, prices, bills", "");
    RunResult r = bridge({"--json", "sync", "--profile", p.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Counts the accepted uploads since the sandbox started, so the expected numbers below are
    // running totals.
    const auto uploads = [&] { return occurrences(sandbox_->log(), "/api/xml/upload/M100 200"); };
    // Each of the four kinds is small enough for one part, which makes one upload per kind.
    EXPECT_EQ(uploads(), 4);

    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open((tmp_ / "shop.db").c_str(), &h), SQLITE_OK);
        // One changed stock row and one new customer must be sent. The changed e-mail must not, so
        // C002 still counts among the 3 unchanged customers.
        ASSERT_EQ(
            sqlite3_exec(h,
                         "UPDATE stock SET qty = 121 WHERE icode = 'A100';"
                         "INSERT INTO customers (custid, name) VALUES ('C004', 'Dev Traders');"
                         // email is never sent: changing it changes nothing on the server
                         "UPDATE customers SET email = 'new@example.com' WHERE custid = 'C002';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(h);
    }
    r = bridge({"sync", "--profile", p.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // step, rows in the table, sent, counted, unchanged.
    for (const char* line : {"customers       4      1        1          3",
                             "stock           4      1        1          3",
                             "prices          3      0        0          3",
                             "bills           3      0        0          3"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(uploads(), 6);  // nothing is sent for a kind without changes
    // The space after the 1 keeps longer numbers from matching. The first sync sent 3 or 4 records
    // per upload, so both matches belong to the second sync.
    EXPECT_EQ(occurrences(sandbox_->log(), "/api/xml/upload/M100 200 records=1 "), 2);
    EXPECT_EQ(query(sandbox_db_, "SELECT qty FROM stock WHERE icode = 'A100'"), (Rows{{"121"}}));
    EXPECT_EQ(query(sandbox_db_, "SELECT name FROM customers WHERE custid = 'C004'"),
              (Rows{{"Dev Traders"}}));

    r = bridge({"sync", "--profile", p.string(), "--full"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("customers       4      4        4          0"), std::string::npos)
        << r.out;
    // A full sync ignores what was confirmed before and uploads all four kinds: 6 and 4 make 10.
    EXPECT_EQ(uploads(), 10);
}

// ---- Retries --------------------------------------------------------------------------------

TEST_F(SandboxCli, ARefusedConnectionIsTriedAgainUntilTheServerIsUp) {
    seed(sandbox_db_, "orders", "M100", 2, "ACME");
    // A port that refuses connections: bound, not listening.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port; getsockname then tells which one.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    write_text(tmp_ / "later.profile",
               "[server]\nurl = http://127.0.0.1:" + std::to_string(port) +
                   "/\nmerchant = M100\ncompany = ACME\nuser = clerk\npassword-file = right.pw\n"
                   "tries = 3\nretry-wait = 3\n[pull]\norders = orders.csv\n");

    TempDir io;
    // Started in the background, because the server has to be brought up while this run sits in
    // its wait between two tries.
    const pid_t run =
        spawn({bridge_program(), "sync", "--profile", (tmp_ / "later.profile").string()},
              environment_with(env_), io / "out", io / "err", nullptr, "/dev/null", tmp_.path());
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; ++i) {
        waiting =
            read_text(io / "err").find("trying again in 3 s (try 2 of 3)") != std::string::npos;
        if (!waiting) ::usleep(10000);
    }
    // An EXPECT and not an ASSERT, so that the test still goes on to close the socket and collect
    // its child processes.
    EXPECT_TRUE(waiting) << read_text(io / "err");
    ::close(holder);
    // The server comes up on that port while the run waits.
    const fs::path log = tmp_ / "later.log";
    int out = -1;
    // Started only after the holder is closed, since the port cannot be bound while that socket
    // has it. It serves the same database, so the two seeded orders are there to be pulled.
    const pid_t sandbox = spawn(
        {sandbox_program(), "serve", "--port", std::to_string(port), "--db", sandbox_db_.string()},
        environment_with({}), {}, log, &out);
    // The run has to finish before the sandbox is told to stop, or its server would disappear in
    // the middle of the sync.
    const int status = wait_status(run);
    ::kill(sandbox, SIGTERM);
    wait_status(sandbox);
    ::close(out);
    EXPECT_EQ(status, 0) << read_text(io / "out") << read_text(io / "err") << read_text(log);
    // Exactly one retry: the first try was refused and the second found the server. Needing the
    // third try would print the message twice.
    EXPECT_EQ(occurrences(read_text(io / "err"), "trying again"), 1) << read_text(io / "err");
    // The line end in front counts only lines that begin with an order number, so the header is
    // left out and the two seeded orders give 2.
    EXPECT_EQ(occurrences(read_text(tmp_ / "orders.csv"), "\nSO00000"), 2);
}

}  // namespace
}  // namespace sandbox_test
