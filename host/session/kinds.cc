#include "session/kinds.h"

namespace host {

namespace {

// Columns 5 (email) and 10 (balance) are never sent; they stay in the query
// so that every other column keeps the position the customer upload reads.
constexpr std::string_view kCustomersQuery =
    "SELECT custid, name, address1, street, town, email, phone, mobile, vat, credit_limit, "
    "balance, route, COALESCE(price_level, '') AS price_level FROM customers ORDER BY custid";
constexpr std::string_view kStockQuery =
    "SELECT icode, name, make, description, mrp, price, tax, qty FROM stock ORDER BY icode";
constexpr std::string_view kPricesQuery =
    "SELECT level, amount, description FROM price_levels ORDER BY level";
constexpr std::string_view kBillsQuery =
    "SELECT custid, billno, bill_date, amount FROM bills ORDER BY bill_date, billno";

// What each upload reads: customers skip 5 and 10 and join 3 and 4 (ADDRESS2,
// where Null counts as empty text); the others read their columns in order.
constexpr int kCustomersSent[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 11, 12};
constexpr int kCustomersNullable[] = {3, 4};
constexpr int kStockSent[] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr int kPricesSent[] = {0, 1, 2};
constexpr int kBillsSent[] = {0, 1, 2, 3};
constexpr std::span<const int> kNoneNullable;

const PushKind kPushKinds[] = {
    {"customers", "SyncCustomers", "CUSTOMER", 13, kCustomersQuery, 0, kCustomersSent,
     kCustomersNullable,
     [](_Bridge* b, recordset::_Recordset* rs, SHORT* n) { return b->SyncCustomers(rs, n); }},
    {"stock", "SyncStock", "STOCK", 8, kStockQuery, 0, kStockSent, kNoneNullable,
     [](_Bridge* b, recordset::_Recordset* rs, SHORT* n) { return b->SyncStock(&rs, n); }},
    {"prices", "SyncPrice", "PRICE", 3, kPricesQuery, 0, kPricesSent, kNoneNullable,
     [](_Bridge* b, recordset::_Recordset* rs, SHORT* n) { return b->SyncPrice(&rs, n); }},
    {"bills", "SyncBills", "BILLS", 4, kBillsQuery, 1, kBillsSent, kNoneNullable,
     [](_Bridge* b, recordset::_Recordset* rs, SHORT* n) { return b->SyncBills(&rs, n); }},
};

const PullKind kPullKinds[] = {
    {"orders", "getOrders", "ORDER",
     [](_Bridge* b, recordset::_Recordset** rs) { return b->getOrders(rs); }},
    {"payments", "getPayments", "PAYMENT",
     [](_Bridge* b, recordset::_Recordset** rs) { return b->getPayments(rs); }},
};

}  // namespace

std::span<const PushKind> push_kinds() { return kPushKinds; }
std::span<const PullKind> pull_kinds() { return kPullKinds; }

const PushKind* find_push_kind(std::string_view name) {
    for (const PushKind& k : kPushKinds)
        if (k.name == name) return &k;
    return nullptr;
}

const PullKind* find_pull_kind(std::string_view name) {
    for (const PullKind& k : kPullKinds)
        if (k.name == name) return &k;
    return nullptr;
}

}  // namespace host
