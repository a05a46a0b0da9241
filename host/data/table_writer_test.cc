/*
 * Checks the SQL text that TableSql builds for each dialect, the helpers that turn decimals, dates
 * and connection strings into values or refuse them, and write_table() on an SQLite file. The
 * dialect tests compare whole statements as strings, so they need no server, and any change of
 * spacing or order shows up in them. The SqliteTable fixture opens the file afresh for each write
 * and each query, so a test counts what reached the file and not what one connection still held.
 */
#include "data/table_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "automation/convert.h"
#include "automation/text.h"
#include "common/failure.h"
#include "testing/fixtures.h"

namespace host {
namespace {

// ---- The statements of each dialect (SQL Server cannot run here: its SQL is checked as text) ---

TEST(TableSql, EachDialectSpeaksItsOwnInsertOrSkip) {
    // The order insert() expects: delivery, position, then the record's own columns.
    const std::vector<std::string> cols{"bridge_delivery", "bridge_position", "ORDERNO", "QTY"};
    // ON CONFLICT DO NOTHING names no index, so the key does not show in the SQLite and PostgreSQL
    // text. MySQL has no such form here and assigns a column to itself: the position without a
    // key, the key column with one. SQL Server spells out both matches, joined with OR, and
    // HOLDLOCK keeps another session from inserting the same row between the match and the insert.
    struct Case {
        Dialect dialect;
        char quote;
        std::vector<std::string> key;
        std::string insert;
    } cases[] = {
        {Dialect::sqlite,
         '"',
         {},
         R"(INSERT INTO "web""orders" ("bridge_delivery", "bridge_position", "ORDERNO", "QTY") )"
         R"(VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING)"},
        {Dialect::postgresql,
         '"',
         {"ORDERNO"},
         R"(INSERT INTO "web""orders" ("bridge_delivery", "bridge_position", "ORDERNO", "QTY") )"
         R"(VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING)"},
        {Dialect::mysql,
         '`',
         {},
         "INSERT INTO `web\"orders` (`bridge_delivery`, `bridge_position`, `ORDERNO`, `QTY`) "
         "VALUES (?, ?, ?, ?) ON DUPLICATE KEY UPDATE `bridge_position` = `bridge_position`"},
        {Dialect::mysql,
         '`',
         {"ORDERNO"},
         "INSERT INTO `web\"orders` (`bridge_delivery`, `bridge_position`, `ORDERNO`, `QTY`) "
         "VALUES (?, ?, ?, ?) ON DUPLICATE KEY UPDATE `ORDERNO` = `ORDERNO`"},
        {Dialect::sqlserver,
         '"',
         {"ORDERNO"},
         R"(MERGE INTO "web""orders" WITH (HOLDLOCK) AS t USING (VALUES (?, ?, ?, ?)) AS s )"
         R"(("bridge_delivery", "bridge_position", "ORDERNO", "QTY") ON )"
         R"((t."bridge_delivery" = s."bridge_delivery" AND t."bridge_position" = )"
         R"(s."bridge_position") OR (t."ORDERNO" = s."ORDERNO") WHEN NOT MATCHED THEN INSERT )"
         R"(("bridge_delivery", "bridge_position", "ORDERNO", "QTY") VALUES )"
         R"((s."bridge_delivery", s."bridge_position", s."ORDERNO", s."QTY");)"},
    };
    for (const Case& c : cases) {
        // The table name holds a double quote: doubled where that is the quoting character, left
        // single between MySQL's backticks.
        const TableSql sql(c.dialect, c.quote, "web\"orders");
        EXPECT_EQ(sql.insert(cols, c.key), c.insert) << int(c.dialect);
    }
}

TEST(TableSql, PostgreSqlTakesRowsInGroupsOfOneStatement) {
    const TableSql sql(Dialect::postgresql, '"', "web_orders");
    // Three rows of three columns make nine parameters, bound row after row.
    EXPECT_EQ(sql.insert({"bridge_delivery", "bridge_position", "ORDERNO"}, {"ORDERNO"}, 3),
              R"(INSERT INTO "web_orders" ("bridge_delivery", "bridge_position", "ORDERNO") )"
              R"(VALUES (?, ?, ?), (?, ?, ?), (?, ?, ?) ON CONFLICT DO NOTHING)");
}

TEST(TableSql, SqlServerCreatesAndIndexesOnlyWhatIsMissing) {
    // The name holds an apostrophe, doubled inside the N'...' literals and left as it is inside
    // the quoted identifier.
    const TableSql sql(Dialect::sqlserver, '"', "web'orders");
    // NVARCHAR(MAX) cannot be a key column of an index, so the key gets 450 characters, which are
    // 900 bytes at two bytes each. The binary collation keeps keys that differ only in case apart.
    EXPECT_EQ(
        sql.create_table({"ORDERNO", "NAME"}, {"ORDERNO"}),
        R"(IF OBJECT_ID(N'web''orders', N'U') IS NULL CREATE TABLE "web'orders" )"
        R"(("ORDERNO" NVARCHAR(450) COLLATE Latin1_General_100_BIN2, "NAME" NVARCHAR(MAX), "bridge_delivery" NVARCHAR(100), )"
        R"("bridge_position" BIGINT))");
    EXPECT_EQ(sql.add_column("CITY", false),
              R"(ALTER TABLE "web'orders" ADD "CITY" NVARCHAR(MAX))");
    EXPECT_EQ(sql.add_position_column(),
              R"(ALTER TABLE "web'orders" ADD "bridge_position" BIGINT)");
    // The middle of the name is a hash, so only its prefix is checked and the rest is taken as
    // index_name() gives it.
    const std::string index = sql.index_name("delivery");
    EXPECT_EQ(index.rfind("bridge_", 0), 0u);
    // A unique index of SQL Server counts two NULLs as equal. Without the WHERE, a table could
    // hold only one row that has neither a delivery nor a position, such as rows put there by
    // something else.
    EXPECT_EQ(sql.unique_index(index, {"bridge_delivery", "bridge_position"}),
              "IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'" + index +
                  "' AND object_id = OBJECT_ID(N'web''orders')) CREATE UNIQUE INDEX \"" + index +
                  R"(" ON "web'orders" ("bridge_delivery", "bridge_position") WHERE )"
                  R"("bridge_delivery" IS NOT NULL)");
    EXPECT_EQ(sql.count_delivery("ab12:7"),
              R"(SELECT COUNT(*) FROM "web'orders" WHERE "bridge_delivery" = 'ab12:7')");
}

TEST(TableSql, MySqlKeysAVarcharAndStoresUtf8mb4) {
    const TableSql sql(Dialect::mysql, '`', "web_orders");
    // MySQL cannot index a whole TEXT column, so the key becomes a VARCHAR while NAME stays TEXT.
    // With utf8mb4_bin, "so1" and "SO1" are two keys.
    EXPECT_EQ(
        sql.create_table({"ORDERNO", "NAME"}, {"ORDERNO"}),
        "CREATE TABLE IF NOT EXISTS `web_orders` (`ORDERNO` VARCHAR(255) CHARACTER SET utf8mb4 "
        "COLLATE utf8mb4_bin, `NAME` TEXT, "
        "`bridge_delivery` VARCHAR(100), `bridge_position` BIGINT) DEFAULT CHARSET=utf8mb4");
}

// ---- Exact decimals, dates, connection strings --------------------------------------------------

TEST(Decimal, TextBecomesAnExactDecimalThatWritesAsThePlatformDoes) {
    // Accepted are plain digits with an optional sign and point, up to 96 bits and 28 decimals.
    // Trailing zeros go when the value is written: "845.50" comes back as "845.5" and "-0.0010" as
    // "-0.001".
    struct Case {
        const char* text;
        const char* written;  // nullptr: refused
    } cases[] = {
        {"845.50", "845.5"},
        {"12345678901234.5678", "12345678901234.5678"},
        {"-0.0010", "-0.001"},
        {"3", "3"},
        {"79228162514264337593543950335", "79228162514264337593543950335"},  // 2^96 - 1
        {"79228162514264337593543950336", nullptr},
        {"0.00000000000000000000000000001", nullptr},  // 29 decimals
        {"1e5", nullptr},
        {"", nullptr},
        {".", nullptr},
        {"NaN", nullptr},
    };
    for (const Case& c : cases) {
        const auto d = decimal_from_text(c.text);
        if (!c.written) {
            EXPECT_FALSE(d) << c.text;
            continue;
        }
        ASSERT_TRUE(d) << c.text;
        // Sent through value_of() and column_text(), so the comparison covers the whole way from a
        // cell to its written text.
        Cell cell;
        cell.type = Cell::Type::decimal;
        cell.decimal = *d;
        EXPECT_EQ(automation::to_utf8(automation::column_text(value_of(cell).get())), c.written)
            << c.text;
    }
}

TEST(Dates, DaysCountFromThePlatformsEpoch) {
    // Day 0 is 30 December 1899, and the time is the fraction of a day.
    EXPECT_EQ(date_value(1899, 12, 30, 0, 0, 0), 0.0);
    // The day is -1 and 06:00 is a quarter, taken away from it: -1.25, where plain addition would
    // give -0.75.
    EXPECT_EQ(date_value(1899, 12, 29, 6, 0, 0), -1.25);  // before it, the time counts forward
    EXPECT_EQ(date_value(2024, 3, 1, 12, 0, 0), 45352.5);
    EXPECT_EQ(date_value(2024, 2, 29, 0, 0, 0), 45351.0);
    // 2023 is no leap year; the day is refused, not carried over to 1 March.
    EXPECT_FALSE(date_value(2023, 2, 29, 0, 0, 0));
    EXPECT_FALSE(date_value(0, 0, 0, 0, 0, 0));
}

TEST(ConnectionString, APasswordOrAMalformedStringIsRefusedWithoutRepeatingIt) {
    // Braces decide what counts as a setting: in `{a;b}}c}` the semicolon belongs to the value and
    // `}}` stands for one brace. An unclosed brace takes in the PWD= after it, so that case is
    // reported for the brace. Positions count from 1 after "odbc:", so the line feed behind the
    // nine characters of "DSN=shop;" is character 10.
    struct Case {
        const char* name;
        const char* refused;  // part of the message; nullptr: accepted
    } cases[] = {
        {"odbc:DSN=shop", nullptr},
        {"odbc:Driver={PostgreSQL Unicode};Server=db;Port=5432;Database=shop;Uid=sync;", nullptr},
        {"odbc:Driver={a;b}}c};Server=db", nullptr},
        {"odbc:DSN=shop;PWD=s3cret", "holds a password (PWD=)"},
        {"odbc:DSN=shop; pwd = {s3cret;x}", "holds a password (pwd=)"},
        {"odbc:DSN=shop;Password=s3cret", "holds a password (Password=)"},
        // White space as the drivers skip it, and control characters at all.
        {"odbc:DSN=shop;\nPWD=s3cret", "holds a control character (at character 10)"},
        {"odbc:DSN=shop;\fPWD=s3cret", "holds a control character"},
        {"odbc:DSN=shop;PWD\n=s3cret", "holds a control character"},
        {"odbc:DSN=shop;Server=db\x7F", "holds a control character"},
        {"odbc:DSN=shop;\tPWD\t=\t{s3cret}", "holds a control character"},
        {"odbc:Driver={unclosed;PWD=s3cret", "opens a brace it does not close"},
        {"odbc:DSN=shop;s3cret", "is no `key=value` setting"},
        {"odbc:", "names no ODBC connection"},
        {"shop.db", nullptr},
    };
    for (const Case& c : cases) {
        try {
            check_database_name(c.name, "--database");
            // Reached only when nothing was thrown, so a case that expects a refusal fails here.
            EXPECT_FALSE(c.refused) << c.name;
        } catch (const Failure& f) {
            ASSERT_TRUE(c.refused) << c.name << ": " << f.what();
            EXPECT_EQ(f.code(), ExitCode::usage) << c.name;
            const std::string message = f.what();
            EXPECT_NE(message.find(c.refused), std::string::npos) << c.name << ": " << message;
            EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
        }
    }
    // Spaces around keys and values are dropped, and the semicolon at the end adds no empty third
    // part.
    const auto parts = connection_string_parts("Driver={a;b}}c}; Server = db ;", "x");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].second, "a;b}c");
    EXPECT_EQ(parts[1].first, "Server");
    EXPECT_EQ(parts[1].second, "db");
}

// What is printed or stored of a database's name never holds a password,
// however the key is written.
TEST(ConnectionString, EveryPasswordValueIsScrubbedFromWhatIsShown) {
    // A well-formed string is put together again from its parts: the space after a semicolon goes,
    // and braces stay only where the value needs them, so `{x}` becomes `x` and `{a;b}}c}` keeps
    // its own. A malformed one is replaced whole, as the end of a password in it cannot be told.
    struct Case {
        const char* name;
        const char* shown;
    } cases[] = {
        {"shop.db", "shop.db"},
        {"odbc:DSN=shop;Server=db", "odbc:DSN=shop;Server=db"},
        {"odbc:DSN=shop;PWD=s3cret", "odbc:DSN=shop;PWD=***"},
        {"odbc:DSN=shop; password = {s3;cret}", "odbc:DSN=shop;password=***"},
        {"odbc:Driver={x};SSLPassword=s3cret;Uid=u", "odbc:Driver=x;SSLPassword=***;Uid=u"},
        {"odbc:Driver={a;b}}c};PWD=s3cret", "odbc:Driver={a;b}}c};PWD=***"},
        {"odbc:DSN=shop;Passwd=s3cret", "odbc:DSN=shop;Passwd=***"},
        {"odbc:DSN=shop;\nPWD=s3cret",
         "odbc:(a connection string that is not shown: it is malformed)"},
        {"odbc:DSN=shop;PWD={s3cret",
         "odbc:(a connection string that is not shown: it is malformed)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown_database(c.name), c.shown) << c.name;
        const Output out = Output::to_table("web_orders", DatabaseAccess{c.name, {}, {}, "UTC"});
        // Looks for "s3" and not the whole word: a split of `{s3;cret}` at its semicolon would
        // leave only that half behind.
        for (const std::string& text : {out.describe(), out.arguments()})
            EXPECT_EQ(text.find("s3"), std::string::npos) << c.name << ": " << text;
    }
}

// ---- The writer on SQLite ----------------------------------------------------------------------

class SqliteTable : public ::testing::Test {
  protected:
    // Reads the integer of the first cell, which suits the counts asked for here; an empty result
    // gives "".
    std::string scalar(const std::string& sql) {
        const auto db = open_sqlite(file_, Purpose::read);
        const Table t = db->query(sql);
        return t.rows.empty() ? "" : std::to_string(t.rows[0][0].integer);
    }
    TableWrite write(const Records& r, const std::string& delivery,
                     const std::vector<std::string>& key = {}) {
        const auto db = open_sqlite(file_, Purpose::write);
        return write_table(*db, "web_orders", r, delivery, key);
    }

    // Declared before `file_`, which is initialised from its path; members are built in the order
    // they are declared.
    fixtures::TempFile temp_{"orlivex-table"};
    const std::string file_ = temp_.path().string();
    // SO2 has no quantity, which must arrive in the table as NULL.
    Records records_{{"ORDERNO", "QTY"}, {{"SO1", "2"}, {"SO2", std::nullopt}, {"SO3", "1"}}};
};

TEST_F(SqliteTable, ADeliveryWrittenTwiceIsInsertedOnce) {
    TableWrite w = write(records_, "abc:1");
    EXPECT_EQ(w.inserted, 3u);
    // Same delivery and same positions as before, so the three rows are found and skipped.
    w = write(records_, "abc:1");
    EXPECT_EQ(w.inserted, 0u);
    EXPECT_EQ(w.already_there, 3u);
    // Another delivery of the same records is other rows, unless a key says they are the same.
    EXPECT_EQ(write(records_, "abc:2").inserted, 3u);
    // 3 rows of abc:1, none from its repeat, and 3 of abc:2.
    EXPECT_EQ(scalar("SELECT count(*) FROM web_orders"), "6");
    EXPECT_EQ(scalar("SELECT count(*) FROM web_orders WHERE QTY IS NULL"), "2");
}

TEST_F(SqliteTable, WithAKeyARecordAlreadyThereIsLeftAlone) {
    // The key is given in lower case and still finds the column ORDERNO.
    EXPECT_EQ(write(records_, "abc:1", {"orderno"}).inserted, 3u);
    // SO2 is in the table from abc:1. The first SO4 is new, and the second meets the key the first
    // has just inserted, so one row goes in and two count as already there. NOTE is a column the
    // table lacks until this write.
    Records again{{"ORDERNO", "QTY", "NOTE"},
                  {{"SO2", "9", "x"}, {"SO4", "1", std::nullopt}, {"SO4", "1", "again"}}};
    const TableWrite w = write(again, "abc:2", {"ORDERNO"});
    EXPECT_EQ(w.inserted, 1u);
    EXPECT_EQ(w.already_there, 2u);
    EXPECT_EQ(scalar("SELECT QTY FROM web_orders WHERE ORDERNO = 'SO2'"), "0");  // Null: untouched
    EXPECT_EQ(scalar("SELECT count(*) FROM web_orders"), "4");
    // The records have no column of this name, so it cannot serve as their key.
    EXPECT_THROW(write(records_, "abc:3", {"NOPE"}), Failure);
}

TEST_F(SqliteTable, AFailingRowLeavesNothingOfTheDelivery) {
    {
        // The table is made beforehand without the bridge's two columns, and its CHECK refuses the
        // third record. The block closes this connection before write() opens its own.
        const auto db = open_sqlite(file_, Purpose::write);
        db->execute("CREATE TABLE web_orders (ORDERNO TEXT CHECK (ORDERNO <> 'SO3'), QTY TEXT)");
    }
    try {
        write(records_, "abc:1");
        FAIL() << "the CHECK constraint was not applied";
    } catch (const Failure& f) {
        EXPECT_NE(std::string(f.what()).find("cannot insert into table web_orders of "),
                  std::string::npos)
            << f.what();
    }
    // SO1 and SO2 satisfy the CHECK, so a count of 0 shows that they were rolled back along with
    // SO3.
    EXPECT_EQ(scalar("SELECT count(*) FROM web_orders"), "0");
}

}  // namespace
}  // namespace host
