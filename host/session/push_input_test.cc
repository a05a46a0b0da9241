/*
 * Runs whole tables through prepare_push and compares the sample lines and, for prices, the bad
 * row list and column mapping as exact JSON text. The columns stand in another order than the
 * record's fields, so the expected strings hold only when columns are matched by name.
 */
#include "session/push_input.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace host {
namespace {

using fixtures::integer;
using fixtures::text;

// What the dry run shows: the rows as the server sees them, from a query in its own order.
TEST(PushInput, SampleRowsAreTheFieldsAsSentLeavingOutBadRows) {
    struct Case {
        std::string kind;
        Table query;
        std::vector<std::string> rows;
    };
    // The null cell is street, which is joined with town, so ADDRESS2 is expected as ' Pune' with
    // its leading blank.
    Table customers;
    customers.columns = {"price_level", "route",  "credit_limit", "vat",  "mobile", "phone",
                         "town",        "street", "address1",     "name", "custid"};
    customers.rows.push_back({text("TRADE"), text("R1"), integer(500), text("V"), text("m"),
                              text("p"), text("Pune"), Cell{}, text("a1"), text("Anand"),
                              text("C1")});
    // Level feeds both ITEM and PRICELEVEL, while id feeds no field and must appear under
    // not_sent.
    Table prices;
    prices.columns = {"description", "AMOUNT", "Level", "id"};
    prices.rows.push_back({text("Retail"), text("kg"), text("RETAIL"), integer(1)});
    prices.rows.push_back({text("Trade"), integer(5), text("TRADE"), integer(2)});
    const Case cases[] = {
        {"customers",
         customers,
         {"CUSTID='C1' NAME='Anand' ADDRESS1='a1' ADDRESS2=' Pune' PHONE='p' MOB='m' VAT='V' "
          "CREDITLIMIT='500' ROUTE='R1' PRICELEVEL='TRADE'"}},
        // The first row's amount is no amount: it is not among the rows sent.
        {"prices",
         prices,
         {"ITEM='TRADE' PRICELEVEL='TRADE' PRICELEVELAMT='5' PRICELEVELDSC='Trade'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const PreparedPush p = prepare_push(*find_push_kind(c.kind), c.query, false);
        EXPECT_EQ(sample_rows(*find_push_kind(c.kind), p), c.rows);
    }
    // The bad row is index 0, reported as row 1, and its key RETAIL is still known.
    const PreparedPush p = prepare_push(*find_push_kind("prices"), prices, false);
    EXPECT_EQ(bad_rows_json(*find_push_kind("prices"), p).dump(),
              R"j([{"row":1,"key":"RETAIL","column":"AMOUNT","problem":"'kg' is not an amount )j"
              R"j((PRICELEVELAMT takes an amount)"}])j");
    // Level comes first here although the query gives description first.
    EXPECT_EQ(mapping_json(*find_push_kind("prices"), p).dump(),
              R"({"columns":{"Level":"ITEM and PRICELEVEL","AMOUNT":"PRICELEVELAMT",)"
              R"("description":"PRICELEVELDSC"},"not_sent":["id"],"by_position":false})");
}

}  // namespace
}  // namespace host
