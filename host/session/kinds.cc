#include "session/kinds.h"

#include <iterator>

namespace host {

namespace {

// The queries name their columns, and each goes where its upload reads it
// (kNamed below), whatever the order; email and balance are never sent.
constexpr std::string_view kCustomersQuery =
    "SELECT custid, name, address1, street, town, phone, mobile, vat, credit_limit, route, "
    "COALESCE(price_level, '') AS price_level FROM customers ORDER BY custid";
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

using V = ValueKind;
// clang-format off
constexpr PushColumn kCustomersNamed[] = {
    {"custid", V::text, true, "CUSTID"},
    {"name", V::text, true, "NAME"},
    {"address1", V::text, true, "ADDRESS1"},
    {"street", V::text, true, "ADDRESS2 (before the blank)"},
    {"town", V::text, true, "ADDRESS2 (after the blank)"},
    {"email", V::text, false, ""},
    {"phone", V::text, true, "PHONE"},
    {"mobile", V::text, true, "MOB"},
    {"vat", V::text, true, "VAT"},
    {"credit_limit", V::amount, true, "CREDITLIMIT"},
    {"balance", V::amount, false, ""},
    {"route", V::text, true, "ROUTE"},
    {"price_level", V::text, true, "PRICELEVEL"},
};
constexpr PushColumn kStockNamed[] = {
    {"icode", V::text, true, "ICODE"},
    {"name", V::text, true, "NAME"},
    {"make", V::text, true, "MAKE"},
    {"description", V::text, true, "DESC"},
    {"mrp", V::amount, true, "MRP"},
    {"price", V::amount, true, "PRICE"},
    {"tax", V::number, true, "TAX"},
    {"qty", V::number, true, "QTY"},
};
constexpr PushColumn kPricesNamed[] = {
    {"level", V::text, true, "ITEM and PRICELEVEL"},
    {"amount", V::amount, true, "PRICELEVELAMT"},
    {"description", V::text, true, "PRICELEVELDSC"},
};
constexpr PushColumn kBillsNamed[] = {
    {"custid", V::text, true, "CUSTID and NAME"},
    {"billno", V::text, true, "BILLNO"},
    {"bill_date", V::date, true, "DATE"},
    {"amount", V::amount, true, "AMT"},
};

constexpr PushField kCustomersFields[] = {
    {"CUSTID", 0}, {"NAME", 1}, {"ADDRESS1", 2}, {"ADDRESS2", 3, 4}, {"PHONE", 6}, {"MOB", 7},
    {"VAT", 8}, {"CREDITLIMIT", 9}, {"ROUTE", 11}, {"PRICELEVEL", 12},
};
constexpr PushField kStockFields[] = {
    {"ICODE", 0}, {"NAME", 1}, {"MAKE", 2}, {"DESC", 3}, {"MRP", 4}, {"PRICE", 5}, {"TAX", 6},
    {"QTY", 7},
};
constexpr PushField kPricesFields[] = {
    {"ITEM", 0}, {"PRICELEVEL", 0}, {"PRICELEVELAMT", 1}, {"PRICELEVELDSC", 2},
};
constexpr PushField kBillsFields[] = {
    {"CUSTID", 0}, {"NAME", 0}, {"BILLNO", 1}, {"DATE", 2}, {"AMT", 3},
};
// clang-format on

const PushKind kPushKinds[] = {
    {"customers", "SyncCustomers", "CUSTOMER", 13, kCustomersQuery, 0, kCustomersSent,
     kCustomersNullable, kCustomersNamed, kCustomersFields,
     [](_Bridge* b, recordset::_Recordset* rs, SHORT* n) { return b->SyncCustomers(rs, n); }},
    {"stock", "SyncStock", "STOCK", 8, kStockQuery, 0, kStockSent, kNoneNullable, kStockNamed,
     kStockFields,
     [](_Bridge* b, recordset::_Recordset* rs, SHORT* n) { return b->SyncStock(&rs, n); }},
    {"prices", "SyncPrice", "PRICE", 3, kPricesQuery, 0, kPricesSent, kNoneNullable, kPricesNamed,
     kPricesFields,
     [](_Bridge* b, recordset::_Recordset* rs, SHORT* n) { return b->SyncPrice(&rs, n); }},
    {"bills", "SyncBills", "BILLS", 4, kBillsQuery, 1, kBillsSent, kNoneNullable, kBillsNamed,
     kBillsFields,
     [](_Bridge* b, recordset::_Recordset* rs, SHORT* n) { return b->SyncBills(&rs, n); }},
};

const PullKind kPullKinds[] = {
    {"orders", "getOrders", "ORDER",
     [](_Bridge* b, recordset::_Recordset** rs) { return b->getOrders(rs); }},
    {"payments", "getPayments", "PAYMENT",
     [](_Bridge* b, recordset::_Recordset** rs) { return b->getPayments(rs); }},
};

// Every position the upload reads has its name.
static_assert(std::size(kCustomersNamed) == 13 && std::size(kStockNamed) == 8 &&
              std::size(kPricesNamed) == 3 && std::size(kBillsNamed) == 4);

}  // namespace

std::string_view value_kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::text:
            return "text";
        case ValueKind::number:
            return "a number";
        case ValueKind::amount:
            return "an amount";
        case ValueKind::date:
            return "a date";
    }
    return "text";
}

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
