/*
 * Holds the record kinds in constant tables and finds them by linear search or by fixed position.
 * The tables refer to the name arrays through spans, so those arrays have static storage and are
 * defined before the table that uses them. Lookups return pointers into the tables, which stay
 * valid for the whole run and are not the caller's to free.
 */
#include "kinds.h"

#include <array>

namespace sandbox {

namespace {

using namespace std::string_view_literals;

constexpr std::array kCustomerValues{
    "CUSTID"sv, "NAME"sv, "ADDRESS1"sv,    "ADDRESS2"sv, "PHONE"sv,      "MOB"sv, "EMAIL"sv,
    "VAT"sv,    "CST"sv,  "CREDITLIMIT"sv, "ROUTE"sv,    "PRICELEVEL"sv, "BAL"sv};
constexpr std::array kCustomerKey{"CUSTID"sv};

constexpr std::array kStockValues{"ICODE"sv, "NAME"sv,  "MAKE"sv, "DESC"sv,
                                  "MRP"sv,   "PRICE"sv, "TAX"sv,  "QTY"sv};
constexpr std::array kStockKey{"ICODE"sv};

constexpr std::array kPriceValues{"ITEM"sv, "PRICELEVEL"sv, "PRICELEVELAMT"sv, "PRICELEVELDSC"sv};
// Two columns form the key, so one item at two price levels makes two records.
constexpr std::array kPriceKey{"ITEM"sv, "PRICELEVEL"sv};

constexpr std::array kBillValues{"CUSTID"sv, "NAME"sv, "BILLNO"sv, "DATE"sv, "AMT"sv};
constexpr std::array kBillKey{"BILLNO"sv};

constexpr std::array kUploadKinds{
    UploadKind{"CUSTOMER", "customers", kCustomerValues, kCustomerKey},
    UploadKind{"STOCK", "stock", kStockValues, kStockKey},
    UploadKind{"PRICE", "prices", kPriceValues, kPriceKey},
    UploadKind{"BILLS", "bills", kBillValues, kBillKey},
};

constexpr std::array kOrderValues{"ORDERNO"sv, "DATE"sv, "CUSTID"sv, "ITEM"sv,
                                  "QTY"sv,     "RATE"sv, "AMT"sv};
constexpr std::array kPaymentValues{"PAYNO"sv, "DATE"sv, "CUSTID"sv, "BILLNO"sv, "AMT"sv, "MODE"sv};

// find_download_kind_by_name relies on this order: entry 0 is orders, entry 1 is payments.
constexpr std::array kDownloadKinds{
    DownloadKind{"svchdll", "GETORDERS", "ORDERS", "ORDER", "orders", "order_values", kOrderValues},
    DownloadKind{"pvchdll", "GETPAYMENTS", "PAYMENTS", "PAYMENT", "payments", "payment_values",
                 kPaymentValues},
};

}  // namespace

std::span<const UploadKind> upload_kinds() { return kUploadKinds; }

const UploadKind* find_upload_kind(std::string_view element) {
    // Iterating by reference matters, since the address returned must be that of the table entry
    // and not of a loop copy. The comparison is case-sensitive: `customer` finds nothing.
    for (const UploadKind& k : kUploadKinds) {
        if (k.element == element) return &k;
    }
    return nullptr;
}

std::span<const DownloadKind> download_kinds() { return kDownloadKinds; }

const DownloadKind* find_download_kind_by_type(std::string_view type) {
    for (const DownloadKind& k : kDownloadKinds) {
        if (k.type == type) return &k;
    }
    return nullptr;
}

const DownloadKind* find_download_kind_by_name(std::string_view name) {
    if (name == "orders") return &kDownloadKinds[0];
    if (name == "payments") return &kDownloadKinds[1];
    return nullptr;
}

}  // namespace sandbox
