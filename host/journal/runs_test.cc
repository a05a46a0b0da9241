#include "journal/runs.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "common/failure.h"
#include "journal/digest.h"
#include "journal/names.h"
#include "testing/fixtures.h"

namespace host {
namespace {

namespace fs = std::filesystem;

using Folder = fixtures::TempFolder;

const Account kAccount{"http://127.0.0.1:47765/", "M100", "ACME"};

Records two_orders() { return {{"ORDERNO", "QTY"}, {{"SO1", "7"}, {"SO2", std::nullopt}}}; }

void sql(const fs::path& file, const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, text, nullptr, nullptr, &error);
    const std::string why = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << why;
}

std::string digest_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

RunRecord a_sync(const std::string& started, int exit_status) {
    RunRecord r;
    r.command = "sync";
    r.version = "1.2.3";
    r.started_at = started;
    KindRun& stock = r.kind("stock");
    stock.push = true;
    stock.read = 10;
    stock.sent = 4;
    stock.counted = 4;
    stock.unchanged = 6;
    stock.parts = 1;
    KindRun& orders = r.kind("orders");
    orders.deliveries = 1;
    orders.records = 2;
    orders.outputs.push_back({"table web_orders of shop.db", exit_status == 0, 7});
    r.exit_status = exit_status;
    return r;
}

// ---- The history ----------------------------------------------------------------------

TEST(RunHistory, AJournalOfTheFirstLayoutOpensKeepsItsDeliveriesAndGainsTheHistory) {
    Folder dir;
    const fs::path file = dir.path() / "old.journal";
    // The tables as the first journals had them, with one delivery never written out.
    sql(file,
        "CREATE TABLE account (url TEXT NOT NULL, merchant TEXT NOT NULL, company TEXT NOT NULL);"
        "INSERT INTO account VALUES ('http://127.0.0.1:47765/', 'M100', 'ACME');"
        "CREATE TABLE deliveries (id INTEGER PRIMARY KEY, kind TEXT NOT NULL,"
        "  received_at TEXT NOT NULL, records INTEGER NOT NULL, columns TEXT NOT NULL);"
        "INSERT INTO deliveries VALUES (1, 'orders', '2026-12-01T10:00:00Z', 1, '[\"ORDERNO\"]');"
        "CREATE TABLE delivery_rows (delivery INTEGER NOT NULL, row INTEGER NOT NULL,"
        "  data TEXT NOT NULL, PRIMARY KEY (delivery, row));"
        "INSERT INTO delivery_rows VALUES (1, 0, '[\"SO9\"]');"
        "CREATE TABLE outputs (delivery INTEGER NOT NULL, target TEXT NOT NULL,"
        "  written_at TEXT NOT NULL);"
        "CREATE TABLE confirmed (kind TEXT NOT NULL, record_key TEXT NOT NULL,"
        "  hash TEXT NOT NULL, confirmed_at TEXT NOT NULL, PRIMARY KEY (kind, record_key));"
        "INSERT INTO confirmed VALUES ('stock', 'A1', 'h', '2026-12-01T10:00:00Z');");
    Journal journal(file, kAccount);
    RunHistory history(journal);
    EXPECT_TRUE(history.list().empty());
    RunRecord run = a_sync("", 0);
    history.begin(run);
    history.finish(run);

    const Delivery d = journal.load(1);
    ASSERT_EQ(d.records.rows.size(), 1u);
    EXPECT_EQ(*d.records.rows[0][0], "SO9");
    EXPECT_EQ(journal.unwritten().size(), 1u);
    EXPECT_EQ(journal.confirmed("stock").at("A1"), "h");
    const auto runs = history.list();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, run.id);

    // Opened again by the reading constructor, as `journal runs` does.
    Journal again(file);
    EXPECT_EQ(RunHistory(again).list().size(), 1u);
}

TEST(RunHistory, ARunReadsBackAsItWasNotedAndOneNeverEndedShowsSo) {
    Folder dir;
    Journal journal(dir.path() / "a.journal", kAccount);
    RunHistory history(journal);
    RunRecord done = a_sync("2027-01-04T08:00:00Z", 0);
    done.dry_run = true;
    done.kind("orders").other_values = 1;
    done.kind("orders").other_value_keys = {"SO000001"};
    done.kind("stock").refused = 2;
    done.kind("stock").keys_gone = 1;
    history.begin(done);
    done.ended_at = "2027-01-04T08:00:42Z";
    history.finish(done);
    RunRecord died;
    died.command = "pull orders";
    died.started_at = "2027-01-04T08:15:00Z";
    history.begin(died);

    const auto runs = history.list();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(to_json(runs[0]), to_json(done));
    EXPECT_EQ(runs[0].seconds(), 42);
    EXPECT_TRUE(runs[0].succeeded());
    EXPECT_FALSE(runs[1].ended());
    EXPECT_EQ(runs[1].pid, static_cast<long>(getpid()));
    EXPECT_EQ(runs[1].ended_at, "");
}

TEST(RunHistory, ListsBySinceKindAndFailure) {
    Folder dir;
    Journal journal(dir.path() / "a.journal", kAccount);
    RunHistory history(journal);
    for (auto [start, rc] : {std::pair{"2027-01-01T10:00:00Z", 0},
                             {"2027-01-02T10:00:00Z", 1},
                             {"2027-01-03T10:00:00Z", 3}}) {
        RunRecord r = a_sync(start, rc);
        history.begin(r);
        history.finish(r);
    }
    RunRecord push;
    push.command = "push customers";
    push.started_at = "2027-01-03T11:00:00Z";
    push.kind("customers").push = true;
    push.exit_status = 0;
    history.begin(push);
    history.finish(push);

    struct Case {
        RunFilter filter;
        std::vector<std::string> started;
    } cases[] = {
        {{},
         {"2027-01-01T10:00:00Z", "2027-01-02T10:00:00Z", "2027-01-03T10:00:00Z",
          "2027-01-03T11:00:00Z"}},
        {{"2027-01-02T10:00:00Z", {}, false},
         {"2027-01-02T10:00:00Z", "2027-01-03T10:00:00Z", "2027-01-03T11:00:00Z"}},
        {{{}, "customers", false}, {"2027-01-03T11:00:00Z"}},
        {{{}, "orders", true}, {"2027-01-02T10:00:00Z", "2027-01-03T10:00:00Z"}},
        {{"2027-01-03T00:00:00Z", "stock", true}, {"2027-01-03T10:00:00Z"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const RunRecord& r : history.list(c.filter)) got.push_back(r.started_at);
        EXPECT_EQ(got, c.started) << c.filter.since.value_or("") << " "
                                  << c.filter.kind.value_or("") << " " << c.filter.failed;
    }
}

TEST(RunHistory, RunsOlderThanTheHistoryDaysArePrunedAsANewOneBegins) {
    Folder dir;
    Journal journal(dir.path() / "a.journal", kAccount);
    RunHistory history(journal);
    for (const char* start : {"2026-01-01T00:00:00Z", "2026-12-01T00:00:00Z"}) {
        RunRecord r = a_sync(start, 0);
        history.begin(r, 0);  // 0: nothing pruned
        history.finish(r);
    }
    RunRecord r = a_sync("2027-01-04T00:00:00Z", 0);
    history.begin(r, 40);
    std::vector<std::string> left;
    for (const RunRecord& k : history.list()) left.push_back(k.started_at);
    EXPECT_EQ(left, (std::vector<std::string>{"2026-12-01T00:00:00Z", "2027-01-04T00:00:00Z"}));
    // The deliveries are never pruned with the runs.
    journal.receive("orders", two_orders());
    RunRecord later = a_sync("2028-06-01T00:00:00Z", 0);
    history.begin(later, 1);
    EXPECT_EQ(history.list().size(), 1u);
    EXPECT_EQ(journal.list().size(), 1u);
}

TEST(RunHistory, TimesAndAges) {
    const long long now = *utc_seconds("2027-01-04T12:00:00Z");
    struct Case {
        std::string text;
        std::optional<std::string> since;
    } cases[] = {
        {"2027-01-03", "2027-01-03T00:00:00Z"},
        {"2027-01-03T08:30", "2027-01-03T08:30:00Z"},
        {"2027-01-03T08:30:05Z", "2027-01-03T08:30:05Z"},
        {"90m", "2027-01-04T10:30:00Z"},
        {"24h", "2027-01-03T12:00:00Z"},
        {"7d", "2026-12-28T12:00:00Z"},
        {"7w", std::nullopt},
        {"d", std::nullopt},
        {"-3d", std::nullopt},
        {"yesterday", std::nullopt},
        {"99999999999d", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(since_time(c.text, now), c.since) << c.text;
}

// ---- The journal's name -----------------------------------------------------------------

TEST(JournalName, UrlsTheSameByNormalisationAreOne) {
    struct Case {
        std::string url, normal;
    } cases[] = {
        {"http://127.0.0.1:47765/", "http://127.0.0.1:47765/"},
        {"HTTP://Shop.Example.COM:80", "http://shop.example.com/"},
        {"https://shop.example.com:443/api/../", "https://shop.example.com/"},
        {"https://shop.example.com:8443/a/./b/%7euser/%2f?x=%3a",
         "https://shop.example.com:8443/a/b/~user/%2F?x=%3A"},
        {"https://clerk:secret@shop.example.com/", "https://shop.example.com/"},
        {"https://[::1]:443/", "https://[::1]/"},
        {"http://[::1]:8080", "http://[::1]:8080/"},
        {"shop.example.com", "shop.example.com"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalized_url(c.url), c.normal) << c.url;
    EXPECT_FALSE(same_url("http://shop.example.com/", "https://shop.example.com/"));
    EXPECT_FALSE(same_url("http://shop.example.com/a", "http://shop.example.com/a/"));
}

TEST(JournalName, OneJournalHoweverTheUrlIsSpeltAndOlderNamesAreFound) {
    Folder dir;
    const fs::path first = journal_file(dir.path(), kAccount);
    { Journal j(first, kAccount); }
    for (const std::string url : {"HTTP://127.0.0.1:47765", "http://127.0.0.1:47765/./"}) {
        const Account other{url, "M100", "ACME"};
        EXPECT_EQ(journal_file(dir.path(), other), first) << url;
        Journal j(journal_file(dir.path(), other), other);  // not "another account"
        EXPECT_EQ(j.account().url, "http://127.0.0.1:47765/");
    }

    // A journal named by the URL as it was spelt, before URLs were normalised, is still the
    // one; so is one of any other name that holds the account.
    const Account spelt{"http://127.0.0.1:47765", "M100", "ACME"};
    Folder older;
    const fs::path by_spelling =
        older.path() /
        ("M100-ACME-" + sha256_hex(spelt.url + "\nM100\nACME").substr(0, 12) + ".journal");
    { Journal j(by_spelling, spelt); }
    EXPECT_EQ(journal_file(older.path(), spelt), by_spelling);
    EXPECT_EQ(journal_file(older.path(), kAccount), by_spelling);
    Folder old;
    sql(old.path() / "M100-ACME-000000000000.journal",
        "CREATE TABLE account (url TEXT, merchant TEXT, company TEXT);"
        "INSERT INTO account VALUES ('http://127.0.0.1:47765', 'M100', 'ACME');");
    EXPECT_EQ(journal_file(old.path(), spelt), old.path() / "M100-ACME-000000000000.journal");
    EXPECT_EQ(journal_file(old.path(), kAccount), old.path() / "M100-ACME-000000000000.journal");
    // Another host is another journal, named as a sibling of the same merchant and company.
    const Account https{"https://127.0.0.1:47765/", "M100", "ACME"};
    EXPECT_NE(journal_file(old.path(), https), old.path() / "M100-ACME-000000000000.journal");
    EXPECT_EQ(sibling_journals(old.path(), https, journal_file(old.path(), https)),
              std::vector<fs::path>{old.path() / "M100-ACME-000000000000.journal"});
    EXPECT_TRUE(
        sibling_journals(old.path(), kAccount, old.path() / "M100-ACME-000000000000.journal")
            .empty());
}

// ---- The dry run's copy -------------------------------------------------------------------

TEST(DryRunJournal, TheCopyReadsAsTheJournalAndLeavesItsFileAsItWas) {
    Folder dir;
    const fs::path file = journal_file(dir.path(), kAccount);
    {
        Journal j(file, kAccount);
        j.receive("orders", two_orders(), {{"orders.csv", "--out orders.csv", false, "", ""}});
        j.confirm("stock", {{"A1", "h1"}});
    }
    const std::string before = digest_of(file);
    {
        Journal copy(file, kAccount, Journal::InMemory{});
        EXPECT_EQ(copy.file(), file);
        EXPECT_EQ(copy.unwritten().size(), 1u);
        EXPECT_EQ(copy.confirmed("stock").at("A1"), "h1");
        copy.receive("orders", two_orders());
        copy.confirm("stock", {{"A1", "h2"}});
        copy.mark_written(1, "orders.csv");
        RunHistory history(copy);
        RunRecord r = a_sync("", 0);
        history.begin(r);
        history.finish(r);
        EXPECT_EQ(copy.list().size(), 2u);
    }
    EXPECT_EQ(digest_of(file), before);
    Journal j(file);
    EXPECT_EQ(j.list().size(), 1u);
    EXPECT_EQ(j.unwritten().size(), 1u);

    // No journal yet: the copy is an empty one, and no file appears.
    Folder none;
    const fs::path missing = journal_file(none.path(), kAccount);
    {
        Journal copy(missing, kAccount, Journal::InMemory{});
        EXPECT_TRUE(copy.list().empty());
    }
    EXPECT_FALSE(fs::exists(missing));
    // Another account's journal is refused as by the journal itself.
    EXPECT_THROW(Journal(file, Account{"http://other/", "M100", "ACME"}, Journal::InMemory{}),
                 Failure);
}

}  // namespace
}  // namespace host
