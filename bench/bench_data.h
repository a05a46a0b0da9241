// The inputs of the end-to-end benchmarks, generated the same way by the bench
// server, the benchmark programs and (for the stock rows) the Python peer
// (peer_sync_stock.py repeats the generator line for line).
//
// Everything is deterministic: one 64-bit linear congruential generator per
// data set, seeded with 12345, its top 31 bits per value. One value in eight
// holds an ampersand: escaped as "&amp;" in the orders reply, a plain "&" in
// the stock rows (which the upload document escapes).
#pragma once

#include <array>
#include <string>
#include <vector>

namespace bench {

inline constexpr int kOrderFields = 10;
inline constexpr const char* kOrderFieldNames[kOrderFields] = {
    "ORDERNO",  "ORDERDATE", "CUSTOMER", "ITEMCODE", "ITEMNAME",
    "QUANTITY", "RATE",      "AMOUNT",   "ADDRESS",  "REMARKS"};

inline constexpr int kStockColumns = 8;
inline constexpr const char* kStockColumnNames[kStockColumns] = {"ICODE", "NAME",  "MAKE", "DESC",
                                                                 "MRP",   "PRICE", "TAX",  "QTY"};

// The session's identifiers that every request carries.
inline constexpr char kMerchant[] = "M1";
inline constexpr char kCompany[] = "C1";

// The orders reply: <ORDERS>, then `orders` ORDER records of the ten fields,
// one record a line; UTF-8, no declaration.
std::string orders_reply(int orders);

// A reply of `orders` ORDER records that each use a value name of their own
// (V0000, V0001, ...; one value each): as many columns as records. About 31
// bytes a record, 300 KB at 10,000.
std::string distinct_names_reply(int orders);

// The stock rows: `rows` rows of the eight text columns, as UTF-8.
using StockRow = std::array<std::string, kStockColumns>;
std::vector<StockRow> stock_rows(int rows);

// Appends the upload document of the rows to `out`, as SyncStock writes it:
// REQUEST > STOCK per row > the eight columns, MERCH, COMP; text escaped.
void append_stock_document(std::string& out, const std::vector<StockRow>& rows);

// The download request document that getOrders posts.
std::string orders_request();

}  // namespace bench
