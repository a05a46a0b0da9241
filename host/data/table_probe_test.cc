/*
 * Checks on a temporary SQLite file that proving a table writable leaves no trace, and that a
 * table refusing inserts ends in an error carrying the database's own words. Each check opens its
 * own connection to the file, so it sees what was really kept there.
 */
#include "data/table_probe.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "data/output.h"
#include "data/table_writer.h"
#include "testing/fixtures.h"

namespace host {
namespace {

class TableProbe : public ::testing::Test {
  protected:
    void run(const std::string& sql) { open_sqlite(file_, Purpose::write)->execute(sql); }
    std::size_t count(const std::string& sql) {
        const Table t = open_sqlite(file_, Purpose::read)->query(sql);
        return static_cast<std::size_t>(t.rows.at(0).at(0).integer);
    }
    void prove(const std::string& table) {
        check_creatable(Output::to_table(table, DatabaseAccess{file_, {}, {}, "UTC"}));
    }
    fixtures::TempFile temp_{"orlivex-probe"};
    const std::string file_ = temp_.path().string();
};

TEST_F(TableProbe, AWritableTableIsShownSoAndLeftAsItWas) {
    // Missing: created and taken back with the transaction.
    prove("web_orders");
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'web_orders'"), 0u);
    // There, with rows: none added, and the first delivery still goes in whole.
    const auto db = open_sqlite(file_, Purpose::write);
    const Records records{{"ORDERNO"}, {{"SO1"}, {"SO2"}}};
    write_table(*db, "web_orders", records, "abc:1", {"ORDERNO"});
    prove("web_orders");
    EXPECT_EQ(count("SELECT count(*) FROM web_orders"), 2u);
    // Both keys are held by abc:1, so the new delivery adds no row and counts both records as
    // already there.
    EXPECT_EQ(write_table(*db, "web_orders", records, "abc:2", {"ORDERNO"}).already_there, 2u);
    // A table of the shop's own, without the tool's columns, is left alone.
    run("CREATE TABLE shop_orders (ORDERNO TEXT NOT NULL)");
    // An insert of the tool's columns alone would break NOT NULL on ORDERNO; without those columns
    // in the table the probe skips its insert.
    prove("shop_orders");
    EXPECT_EQ(count("SELECT count(*) FROM shop_orders"), 0u);
}

TEST_F(TableProbe, ATableThatRefusesInsertsStopsTheRunBeforeAnythingIsFetched) {
    // Both tool columns have to be there, or the probe would not try the insert and the trigger
    // would never fire.
    run("CREATE TABLE web_orders (ORDERNO TEXT, bridge_delivery TEXT, bridge_position INTEGER)");
    run("CREATE TRIGGER no_insert BEFORE INSERT ON web_orders "
        "BEGIN SELECT RAISE(ABORT, 'inserts are not allowed here'); END");
    try {
        prove("web_orders");
        // Without this, a probe that throws nothing would let the test pass.
        FAIL() << "the refusal was not seen";
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), ExitCode::failed);
        const std::string m = f.what();
        // For SQLite the database's name in the message is the file's path.
        EXPECT_NE(m.find("cannot write into table web_orders of " + file_), std::string::npos) << m;
        EXPECT_NE(m.find("inserts are not allowed here"), std::string::npos) << m;
        EXPECT_NE(m.find("nothing was fetched"), std::string::npos) << m;
    }
    EXPECT_EQ(count("SELECT count(*) FROM web_orders"), 0u);
}

}  // namespace
}  // namespace host
