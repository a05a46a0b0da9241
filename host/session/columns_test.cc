/*
 * Checks how query columns are matched to upload positions, using the stock, customers and bills
 * kinds that find_push_kind() returns. Two tables of cases cover the maps that are accepted and
 * the queries that are refused; the other tests cover reading by position and the moving of cells.
 * The expected indexes and names follow the order of each kind's columns, so a change to that
 * order must be carried over here.
 */
#include "session/columns.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "testing/fixtures.h"

namespace host {
namespace {

// The name must be one that find_push_kind() knows, as its result is dereferenced at once.
const PushKind& kind(std::string_view name) { return *find_push_kind(name); }

// Gives the message of the refusal, or an empty string when map_columns() accepts the names, so
// callers must check for empty first. The exit code is checked here for each refusal; an exception
// of another type passes through and fails the test.
std::string refusal(const PushKind& k, const std::vector<std::string>& names, bool by_position) {
    try {
        map_columns(k, names, by_position);
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), ExitCode::failed);
        return f.what();
    }
    return {};
}

bool contains(const std::string& s, const std::string& piece) {
    return s.find(piece) != std::string::npos;
}

// ---- Matching by name ------------------------------------------------------------------

TEST(ColumnMap, TakesEachColumnByItsNameInAnyOrderAndLetterCase) {
    // source is indexed by position and holds the query's index. In the customers case -1 stands
    // at position 5 (email), so query column 5, phone, fills position 6. In the bills case {3, 0,
    // 2, 1} means that custid, the fourth column of the query, fills position 0.
    struct Case {
        std::string name;
        std::string kind;
        std::vector<std::string> query;
        std::vector<int> source;  // per position of the kind; -1: not given
        std::vector<std::string> not_sent;
    } cases[] = {
        {"in order",
         "stock",
         {"icode", "name", "make", "description", "mrp", "price", "tax", "qty"},
         {0, 1, 2, 3, 4, 5, 6, 7},
         {}},
        // SELECT * FROM article: an id first, a column the kind does not know at the end.
        {"an id first",
         "stock",
         {"id", "icode", "name", "make", "description", "mrp", "price", "tax", "qty", "created_at"},
         {1, 2, 3, 4, 5, 6, 7, 8},
         {"id", "created_at"}},
        // price AS price, list_price AS mrp: named right, out of order.
        {"out of order, any case",
         "stock",
         {"QTY", "Tax", "price", "MRP", "Description", "make", "name", "ICode"},
         {7, 6, 5, 4, 3, 2, 1, 0},
         {}},
        // email and balance are never sent: they need not be given, and are not sent when given.
        {"customers without the columns never sent",
         "customers",
         {"custid", "name", "address1", "street", "town", "phone", "mobile", "vat", "credit_limit",
          "route", "price_level"},
         {0, 1, 2, 3, 4, -1, 5, 6, 7, 8, -1, 9, 10},
         {}},
        {"bills, the key second",
         "bills",
         {"billno", "amount", "bill_date", "custid", "customer_name"},
         {3, 0, 2, 1},
         {"customer_name"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ColumnMap map = map_columns(kind(c.kind), c.query, false);
        // Stops the test on a size mismatch, since the loop below indexes both lists by the length
        // of the expected one.
        ASSERT_EQ(map.source.size(), c.source.size());
        for (std::size_t i = 0; i < c.source.size(); ++i) {
            SCOPED_TRACE(i);
            // The -1 has to be caught before the conversion below: as a std::size_t it would
            // become a huge index.
            if (c.source[i] < 0)
                EXPECT_FALSE(map.source[i].has_value());
            else
                EXPECT_EQ(map.source[i], std::optional<std::size_t>(c.source[i]));
        }
        EXPECT_EQ(map.not_sent, c.not_sent);
        EXPECT_FALSE(map.by_position);
    }
}

TEST(ColumnMap, RefusesWhatWouldSendTheWrongColumnAndSaysWhatToWrite) {
    struct Case {
        std::string name;
        std::string kind;
        std::vector<std::string> query;
        bool by_position;
        // Pieces the message must contain, so the wording around them is free to change. In the
        // first case mrp and tax are both missing, so the one column left over, list_price, is not
        // offered for either; a suggestion by name needs exactly one gap and one leftover. In
        // "credit_limit  CREDITLIMIT" the two spaces are the least padding, given to the widest
        // name.
        std::vector<std::string> message;
        std::vector<std::string> absent;
    } cases[] = {
        {"names missing",
         "stock",
         {"icode", "name", "make", "description", "list_price", "price", "qty"},
         false,
         {"no column named mrp, tax", "<column> AS mrp, <column> AS tax", "list_price",
          "nothing was sent", "icode"},
         {}},
        {"a name twice, letter case aside",
         "stock",
         {"icode", "name", "make", "description", "mrp", "price", "tax", "qty", "PRICE"},
         false,
         {"price twice", "column 6 'price' and column 9 'PRICE'", "nothing was sent"},
         {}},
        {"a customer column never sent, twice",
         "customers",
         {"custid", "name", "address1", "street", "town", "phone", "mobile", "vat", "credit_limit",
          "route", "price_level", "email", "Email"},
         false,
         {"email twice"},
         {}},
        // 14 columns for customers, none named: the table of names, and the way to keep position.
        {"no name of the kind",
         "customers",
         {"column1", "column2", "column3"},
         false,
         {"none of the query's columns (column1, column2, column3)", "credit_limit  CREDITLIMIT",
          "email", "never sent", "customers.columns = by-position"},
         {}},
        {"by position, too few",
         "stock",
         {"a", "b", "c", "d", "e", "f", "g"},
         true,
         {"needs 8 columns", "gives 7"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = refusal(kind(c.kind), c.query, c.by_position);
        // An empty message means the query was accepted. The assertion then ends the whole test,
        // so the cases after it do not run.
        ASSERT_FALSE(message.empty());
        for (const auto& piece : c.message) EXPECT_TRUE(contains(message, piece)) << message;
        for (const auto& piece : c.absent) EXPECT_FALSE(contains(message, piece)) << message;
    }
}

TEST(ColumnMap, ByPositionTakesTheColumnsAsTheyStandAndNamesTheRest) {
    // None of these nine names belongs to the stock kind, so the map can only come from the order.
    // Eight fill the positions and "extra" is left over.
    const std::vector<std::string> query{"a", "b", "c", "d", "e", "f", "g", "h", "extra"};
    const ColumnMap map = map_columns(kind("stock"), query, true);
    EXPECT_TRUE(map.by_position);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(map.source[i], std::optional<std::size_t>(i));
    EXPECT_EQ(map.not_sent, std::vector<std::string>{"extra"});
    // One line for each position filled, in the kind's order, then the line of what is not sent;
    // hence the checks on the first and the last.
    const auto lines = mapping_lines(kind("stock"), map, query);
    EXPECT_EQ(lines.front(), "a -> ICODE");
    EXPECT_EQ(lines.back(), "not sent: extra");
    EXPECT_TRUE(contains(by_position_warning(kind("stock")), "stock.columns = by-position"));
}

// ---- The table in the upload's positions -------------------------------------------------

using fixtures::text;

TEST(ColumnMap, ArrangesTheRowsInTheUploadsPositionsAndDropsWhatIsNotSent) {
    Table t;
    t.columns = {"tax", "id", "qty", "name", "icode", "make", "description", "mrp", "price"};
    // The values all differ, so a swapped pair of cells would show. icode is query column 4, so
    // "A1" must move to position 0; tax goes from column 0 to position 6, and the "1" of id must
    // disappear.
    t.rows.push_back({text("5"), text("1"), text("7"), text("n"), text("A1"), text("m"), text("d"),
                      text("9.5"), text("8")});
    const ColumnMap map = map_columns(kind("stock"), t.columns, false);
    // Passing t as an lvalue hands arrange() a copy, which leaves t.columns intact for
    // mapping_lines() below.
    const Table a = arrange(kind("stock"), map, t);
    EXPECT_EQ(a.columns, (std::vector<std::string>{"icode", "name", "make", "description", "mrp",
                                                   "price", "tax", "qty"}));
    ASSERT_EQ(a.rows.size(), 1u);
    std::vector<std::string> got;
    for (const Cell& c : a.rows[0]) got.push_back(c.text);
    EXPECT_EQ(got, (std::vector<std::string>{"A1", "n", "m", "d", "9.5", "8", "5", "7"}));
    EXPECT_EQ(mapping_lines(kind("stock"), map, t.columns),
              (std::vector<std::string>{"icode -> ICODE", "name -> NAME", "make -> MAKE",
                                        "description -> DESC", "mrp -> MRP", "price -> PRICE",
                                        "tax -> TAX", "qty -> QTY", "not sent: id"}));

    // A customer column never sent and not given: Null under its own name.
    Table c;
    // Eleven names for a kind of thirteen positions: email and balance are left out. CUSTID is in
    // capitals to show that the arranged table keeps the query's spelling.
    c.columns = {"CUSTID", "name", "address1",     "street", "town",       "phone",
                 "mobile", "vat",  "credit_limit", "route",  "price_level"};
    // Equal cells are enough here, as the checks only ask which positions are filled and which are
    // Null.
    c.rows.push_back(std::vector<Cell>(c.columns.size(), text("x")));
    const Table ca =
        arrange(kind("customers"), map_columns(kind("customers"), c.columns, false), c);
    ASSERT_EQ(ca.columns.size(), 13u);
    EXPECT_EQ(ca.columns[0], "CUSTID");
    EXPECT_EQ(ca.columns[5], "email");
    EXPECT_EQ(ca.columns[10], "balance");
    // Position 5 is the gap left for email, and position 6 holds the phone cell: a column not
    // given leaves a Null in its place and does not shift the ones after it.
    EXPECT_EQ(ca.rows[0][5].type, Cell::Type::null);
    EXPECT_EQ(ca.rows[0][6].text, "x");
}

}  // namespace
}  // namespace host
