/*
 * Tests the row checks on small stock and bills tables built in memory. Most tests start from good
 * rows, spoil a cell or two, run check_rows and look for pieces of the resulting lines, so that a
 * finding can be traced to the cell that was changed. One test also writes the CSV list to a
 * temporary folder and reads it back.
 */
#include "session/bad_rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "session/push_plan.h"
#include "testing/fixtures.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// Dereferences the lookup unchecked, so the name must be that of an existing kind; the tests use
// "stock" and "bills".
const PushKind& kind(std::string_view name) { return *find_push_kind(name); }

using fixtures::integer;
using fixtures::text;
Cell real(double v) {
    Cell c;
    c.type = Cell::Type::real;
    c.real = v;
    return c;
}
// The text must be a valid exact amount, as the result is dereferenced unchecked.
Cell decimal(const char* s) {
    Cell c;
    c.type = Cell::Type::decimal;
    c.decimal = *decimal_from_text(s);
    return c;
}
// A date cell keeps its value in `real`, as the number date_value gives; the day must exist.
Cell date(int y, int m, int d) {
    Cell c;
    c.type = Cell::Type::date;
    c.real = *date_value(y, m, d, 0, 0, 0);
    return c;
}
Cell boolean(bool b) {
    Cell c;
    c.type = Cell::Type::boolean;
    c.integer = b;
    return c;
}
// A default Cell is a Null, which the tests of missing values rest on.
Cell null() { return Cell{}; }

// A stock table in the upload's positions, one good row per code.
Table stock(std::initializer_list<const char*> codes) {
    Table t;
    // The tests reach cells by these positions: 0 is the key, 5 the price, 6 the tax, 7 the
    // quantity. The amounts below come as a decimal and a real and the rest as integers, all of
    // them sendable, so an unchanged row has no problem.
    t.columns = {"icode", "name", "make", "description", "mrp", "price", "tax", "qty"};
    for (const char* code : codes)
        t.rows.push_back({text(code), text("n"), text("m"), text("d"), decimal("9.50"), real(8),
                          integer(5), integer(3)});
    return t;
}

bool contains(const std::string& s, const std::string& piece) {
    return s.find(piece) != std::string::npos;
}

// Joins the lines of all bad rows, both to search them and to show them when an expectation fails.
std::string all_lines(const PushKind& k, const Table& t, const RowCheck& check) {
    std::string out;
    for (const BadRow& b : check.bad)
        for (const auto& line : problem_lines(k, t.columns, b)) out += line + "\n";
    return out;
}

// ---- What a value may be ---------------------------------------------------------------

TEST(BadRows, EachFieldTakesOnlyValuesOfItsKind) {
    // `problem` need only be the start of the text after the column name, so "the date '" is
    // enough where the date's own text is not the point.
    struct Case {
        std::string name;
        std::size_t column;  // of stock: 1 name (text), 5 price (amount), 7 qty (number)
        Cell value;
        std::string problem;  // empty: sendable
    } cases[] = {
        {"numeric text is text", 1, text("12.50"), ""},
        {"a number is text", 1, integer(7), ""},
        {"a date is text", 1, date(2024, 3, 1), ""},
        {"an exact amount", 5, decimal("845.50"), ""},
        {"an integer amount", 5, integer(899), ""},
        {"a floating amount", 5, real(845.5), ""},
        {"an amount as text", 5, text("-12.50"), ""},
        {"a unit as a price", 5, text("kg"), "'kg' is not an amount (PRICE takes an amount)"},
        {"an exponent is no exact amount", 5, text("1e3"), "'1e3' is not an amount"},
        {"a price with a currency", 5, text("12,50 zł"), "'12,50 zł' is not an amount"},
        {"a quantity as text", 7, text("+3"), ""},
        {"a number with an exponent", 7, text("2.5E-3"), ""},
        {"a date as a quantity", 7, date(2024, 3, 1), "the date '"},
        {"date text as a quantity", 7, text("2024-03-01"), "'2024-03-01' is not a number"},
        {"a truth value as a quantity", 7, boolean(true), "the truth value"},
        {"no number", 7, text(""), "'' is not a number"},
        {"infinity", 7, real(std::numeric_limits<double>::infinity()), "Infinity is not a number"},
        {"description in the price", 5, text("Long grain rice, 5 kg bag, sold by the sack of ten"),
         "'Long grain rice, 5 kg bag, sold by the s...' is not an amount"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Table t = stock({"A1"});
        // The one change to a good row, so whatever is found comes from this cell.
        t.rows[0][c.column] = c.value;
        const RowCheck check = check_rows(kind("stock"), t);
        if (c.problem.empty()) {
            EXPECT_TRUE(check.bad.empty()) << all_lines(kind("stock"), t, check);
            continue;
        }
        ASSERT_EQ(check.bad.size(), 1u);
        const std::string lines = all_lines(kind("stock"), t, check);
        // Puts the row's name before the expected words; for the unit as a price this makes
        // "stock, row 1 (icode 'A1'), column 'price': 'kg' is not an amount (PRICE takes an
        // amount)".
        EXPECT_TRUE(contains(
            lines, "stock, row 1 (icode 'A1'), column '" + t.columns[c.column] + "': " + c.problem))
            << lines;
    }
}

TEST(BadRows, ADateFieldTakesDatesAndTheTextOfOne) {
    struct Case {
        Cell value;
        bool ok;
    } cases[] = {
        {date(2024, 3, 1), true},
        {text("2024-03-01"), true},
        {text("2024-03-01 14:05:09"), true},
        {text("2024-03-01T14:05:09.25+01:00"), true},
        {text("01.03.2024"), true},
        {text("03/31/2024"), true},  // month first
        {text("31/03/2024 2:05 PM"), true},
        {text("2024-02-30"), false},
        {text("2024-03-01 noon"), false},
        {text("FV/2025/00001"), false},  // a bill number in the date
        {text("Jan Kowalski"), false},
        {text("20240301"), false},
        {integer(45352), false},
        {decimal("15230.50"), false},
    };
    for (const Case& c : cases) {
        // Names the case by its value: the text itself, or what cell_text makes of a date, integer
        // or decimal.
        SCOPED_TRACE(c.value.type == Cell::Type::text ? c.value.text : cell_text(c.value));
        Table t;
        t.columns = {"custid", "billno", "bill_date", "amount"};
        // The other three cells are good, so the table is free of problems exactly when the date
        // passes.
        t.rows.push_back({text("C1"), text("B1"), c.value, decimal("10")});
        const RowCheck check = check_rows(kind("bills"), t);
        EXPECT_EQ(check.bad.empty(), c.ok) << all_lines(kind("bills"), t, check);
        if (!c.ok) {
            // The closing remark names the field as it is sent, DATE, not the query's column
            // bill_date.
            EXPECT_TRUE(contains(all_lines(kind("bills"), t, check), "(DATE takes a date)"));
        }
    }
}

// ---- Every bad row at once -------------------------------------------------------------

TEST(BadRows, EveryBadRowIsListedWithItsKeyAndColumn) {
    Table t = stock({"A1", "A2", "A3", "A4", "A5"});
    t.rows[1][7] = null();                            // qty
    t.rows[1][5] = text("kg");                        // and a bad price in the same row
    // The literal is split because a hex escape takes in every hex digit that follows: "\x01b"
    // would be the single character 0x1B.
    t.rows[3][1] = text(std::string("a\x01") + "b");  // a control character in the name
    t.rows[4][0] = null();                            // no key
    const RowCheck check = check_rows(kind("stock"), t);
    // Three rows, though there are four problems: the second row has both a Null and a bad price
    // but counts once. That leaves 5 - 3 = 2 good ones.
    ASSERT_EQ(check.bad.size(), 3u);
    EXPECT_EQ(check.good(), 2u);
    EXPECT_TRUE(check.any_null);
    EXPECT_EQ(check.is_bad, (std::vector<bool>{false, true, false, true, true}));
    const std::string lines = all_lines(kind("stock"), t, check);
    EXPECT_TRUE(contains(lines, "stock, row 2 (icode 'A2'), column 'price': 'kg' is not an amount"))
        << lines;
    EXPECT_TRUE(contains(lines, "stock, row 2 (icode 'A2') (Null in: qty): Invalid use of Null"));
    EXPECT_TRUE(
        contains(lines, "stock, row 4 (icode 'A4'), column 'name': the value holds U+0001"));
    // With its key Null the row has no bracket with a key; the number alone names it.
    EXPECT_TRUE(contains(lines, "stock, row 5 (Null in: icode): Invalid use of Null"));

    // No file and fewer bad rows than the default limit of 20, so the message has no bracket about
    // where the rest is.
    const std::string message = bad_rows_message(kind("stock"), t.columns, check, std::nullopt);
    EXPECT_TRUE(
        contains(message, "stock: 3 of 5 rows cannot be sent as they are; nothing was sent"))
        << message;
    // The hint appears because a Null is among the problems.
    EXPECT_TRUE(contains(message, "COALESCE"));
}

TEST(BadRows, TheMessageShowsTheFirstTwentyAndTheFileHoldsThemAll) {
    std::vector<std::string> codes;
    // No codes give a table with its columns and no rows.
    Table t = stock({});
    for (int i = 1; i <= 25; ++i) {
        t.rows.push_back(stock({"X"}).rows[0]);
        // A different key for each row, so that the tax is the one problem and no shared key adds
        // lines of its own.
        t.rows.back()[0] = text("K" + std::to_string(i));
        t.rows.back()[6] = text("n/a");  // tax
    }
    const RowCheck check = check_rows(kind("stock"), t);
    ASSERT_EQ(check.bad.size(), 25u);
    // The process number keeps test runs at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("bad-rows-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path file = bad_rows_file(folder / "M100-ACME-ab12.journal", kind("stock"));
    EXPECT_EQ(file.filename(), "M100-ACME-ab12.stock.bad-rows.csv");
    write_bad_rows(file, check);

    const std::string message = bad_rows_message(kind("stock"), t.columns, check, file);
    EXPECT_TRUE(contains(message, "25 of 25 rows"));
    EXPECT_TRUE(contains(message, "the first 20 below; all of them in " + file.string()));
    EXPECT_TRUE(contains(message, "row 20 (icode 'K20')"));
    // The first 20 rows are shown by default. The blank after 21 is the one before the key's
    // bracket in a row's name.
    EXPECT_FALSE(contains(message, "row 21 "));

    std::stringstream csv;
    csv << std::ifstream(file).rdbuf();
    // Checks the header, the CRLF line ending and that rows count from 1 in the file too.
    EXPECT_TRUE(contains(csv.str(), "row,key,column,problem\r\n1,K1,tax,'n/a' is not a number"))
        << csv.str();
    EXPECT_TRUE(contains(csv.str(), "25,K25,tax,"));
    // The mask leaves the permission bits of owner, group and others; only the owner may read and
    // write, whatever the umask of the run.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Mended: the list goes away.
    write_bad_rows(file, check_rows(kind("stock"), stock({"A1"})));
    EXPECT_FALSE(fs::exists(file));
    fs::remove_all(folder);
}

// A key whose value has no text (an infinite real) is a bad row named by its number, and the
// check goes on to the next row instead of ending the run with a bare conversion error.
TEST(BadRows, AKeyWithoutTextIsABadRowNotAnError) {
    Table t = stock({"A1", "A2"});
    // The key column takes text, so the kind check lets this real through; it is the attempt to
    // make text of it that fails.
    t.rows[0][0] = real(std::numeric_limits<double>::infinity());
    const RowCheck check = check_rows(kind("stock"), t);
    ASSERT_EQ(check.bad.size(), 1u);
    // No text means no key either: the row is named by its number, and the comma follows directly
    // in the line below.
    EXPECT_FALSE(check.bad[0].key.has_value());
    const std::string lines = all_lines(kind("stock"), t, check);
    EXPECT_TRUE(contains(lines, "stock, row 1, column 'icode': the value has no text to send"))
        << lines;
}

// ---- One key, one row ------------------------------------------------------------------

TEST(BadRows, TwoRowsWithOneKeyAreBothBadAndNameEachOther) {
    // Bills with the customer's name added by position: every bill of a customer on one key.
    Table t;
    // For bills the key is the second column, billno. C1 standing twice under custid is therefore
    // no problem, while FV/1 in the first and third rows is.
    t.columns = {"custid", "billno", "bill_date", "amount"};
    t.rows.push_back({text("C1"), text("FV/1"), text("2025-01-02"), decimal("10")});
    t.rows.push_back({text("C1"), text("FV/2"), text("2025-01-03"), decimal("11")});
    t.rows.push_back({text("C2"), text("FV/1"), text("2025-01-04"), decimal("12")});
    t.rows.push_back({text("C3"), text("FV/3"), text("2025-01-05"), decimal("13")});
    const RowCheck check = check_rows(kind("bills"), t);
    EXPECT_EQ(check.is_bad, (std::vector<bool>{true, false, true, false}));
    const std::string lines = all_lines(kind("bills"), t, check);
    EXPECT_TRUE(contains(lines,
                         "bills, row 1 (billno 'FV/1'): its key billno 'FV/1' is also the "
                         "key of row 3 (the server would keep only the last)"))
        << lines;
    // Each of the two rows names the other, so the operator finds the pair from either line.
    EXPECT_TRUE(contains(lines,
                         "bills, row 3 (billno 'FV/1'): its key billno 'FV/1' is also the "
                         "key of row 1"));
    // A shared key is not a Null, so the message would give no COALESCE hint.
    EXPECT_FALSE(check.any_null);
}

}  // namespace
}  // namespace host
