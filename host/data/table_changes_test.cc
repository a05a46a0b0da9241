/*
 * Writes overlapping deliveries into a temporary SQLite file through write_table and checks which
 * records are reported as changed, and whether the table's rows follow them. The steps share one
 * file and build on each other, so their order matters.
 */
#include "data/table_changes.h"

#include <gtest/gtest.h>

#include "data/table_writer.h"
#include "testing/fixtures.h"

namespace host {
namespace {

class TableChanges : public ::testing::Test {
  protected:
    TableWrite write(const Records& r, const std::string& delivery, bool update = false) {
        const auto db = open_sqlite(file_, Purpose::write);
        return write_table(*db, "web_orders", r, delivery, {"ORDERNO"}, update);
    }
    // ifnull spells Null out, so a Null quantity (SO3=NULL) can be told from an empty one (SO3=).
    std::vector<std::string> qty() {
        std::vector<std::string> out;
        const Table t = open_sqlite(file_, Purpose::read)
                            ->query(
                                "SELECT ORDERNO || '=' || ifnull(QTY, 'NULL') FROM web_orders "
                                "ORDER BY ORDERNO");
        for (const auto& row : t.rows) out.push_back(row[0].text);
        return out;
    }
    fixtures::TempFile temp_{"orlivex-changes"};
    // Initialised from temp_, which therefore has to be declared first.
    const std::string file_ = temp_.path().string();
};

TEST_F(TableChanges, AnOrderHandedOutAgainWithOtherValuesIsNamedAndUpdatedOnlyWhenAsked) {
    const Records first{{"ORDERNO", "QTY"}, {{"SO1", "7"}, {"SO2", "1"}, {"SO3", std::nullopt}}};
    EXPECT_EQ(write(first, "abc:1").inserted, 3u);
    // SO1 again with QTY 70, SO2 again as it was, SO3 with a value where the row has Null.
    const Records again{{"ORDERNO", "QTY"},
                        {{"SO1", "70"}, {"SO2", "1"}, {"SO3", ""}, {"SO4", "2"}}};
    struct Case {
        const char* name;
        std::string delivery;
        bool update;
        std::vector<std::string> table;
    } cases[] = {
        {"keep", "abc:2", false, {"SO1=7", "SO2=1", "SO3=NULL", "SO4=2"}},
        {"update", "abc:3", true, {"SO1=70", "SO2=1", "SO3=", "SO4=2"}},
    };
    // "keep" must run first: it inserts SO4 and leaves SO1 and SO3 alone, so "update" inserts
    // nothing and still finds the same two differences.
    for (const Case& c : cases) {
        const TableWrite w = write(again, c.delivery, c.update);
        EXPECT_EQ(w.inserted, c.update ? 0u : 1u) << c.name;
        EXPECT_EQ(w.other_values, 2u) << c.name;
        EXPECT_EQ(w.other_value_keys, (std::vector<std::string>{"SO1", "SO3"})) << c.name;
        EXPECT_EQ(w.updated, c.update) << c.name;
        EXPECT_EQ(qty(), c.table) << c.name;
    }
    // A delivery written again is compared with the other deliveries' rows only.
    EXPECT_EQ(write(first, "abc:1").other_values, 0u);
    // No row carries abc:3, since that delivery only updated; all four are compared, and they
    // match because the update made them equal.
    EXPECT_EQ(write(again, "abc:3").other_values, 0u);
}

}  // namespace
}  // namespace host
