// The record kinds the sandbox exchanges, as data: what an upload record holds and where it is
// kept, and what a download serves. The procedures in store.cc and service.cc walk these tables.
#pragma once

#include <span>
#include <string_view>

namespace sandbox {

// One kind of uploaded record. `values` are the record's value elements other than "MERCH" and
// "COMP"; each is kept in the column of the same name in lower case. `key` (a subset of `values`)
// identifies a record within one merchant and company: a later record with the same key replaces
// the earlier one.
struct UploadKind {
    std::string_view element;  // record element under "REQUEST"
    std::string_view table;    // SQLite table
    std::span<const std::string_view> values;
    std::span<const std::string_view> key;
};

// One kind of download: the `type` query value that asks for it, the request element under
// "REQUEST", the reply's document element, its record element, the value names that generated
// records carry, and the tables that hold the records waiting to be fetched.
struct DownloadKind {
    std::string_view type;             // "svchdll" or "pvchdll"
    std::string_view request_element;  // "GETORDERS" or "GETPAYMENTS"
    std::string_view reply_element;    // "ORDERS" or "PAYMENTS"
    std::string_view record_element;   // "ORDER" or "PAYMENT"
    std::string_view table;            // one row per record: merchant, company, delivery
    std::string_view values_table;     // the record's values in order
    std::span<const std::string_view> generated_values;
};

// The four upload kinds, in the order customers, stock, prices, bills.
std::span<const UploadKind> upload_kinds();

// The upload kind whose record element is `element`, or nullptr.
const UploadKind* find_upload_kind(std::string_view element);

// The two download kinds, orders first.
std::span<const DownloadKind> download_kinds();

// The download kind for a `type` query value ("svchdll", "pvchdll"), or nullptr.
const DownloadKind* find_download_kind_by_type(std::string_view type);

// The download kind named on the command line ("orders", "payments"), or nullptr.
const DownloadKind* find_download_kind_by_name(std::string_view name);

}  // namespace sandbox
