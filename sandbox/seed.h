// Orders and payments for hosts to fetch: generated, or read from a file.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "kinds.h"
#include "store.h"

namespace sandbox {

// A seed file that is not what `seed_from_xml` accepts; the text says what and where.
class SeedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Adds `count` generated records of `kind` for `merchant` and `company` ("" = any company).
// Orders carry ORDERNO, DATE, CUSTID, ITEM, QTY, RATE, AMT; payments PAYNO, DATE, CUSTID, BILLNO,
// AMT, MODE. Customer ids, item codes and bills are taken from what the merchant has uploaded when
// there is any, else made up. The numbers follow the record's row id, so they never repeat and the
// same database gives the same records. Throws StoreError. Returns `count`.
std::size_t seed_generated(Store& store, const DownloadKind& kind, std::string_view merchant,
                           std::string_view company, std::size_t count);

// Adds the records of a seed document: a document element of any name whose children are all
// record elements of `kind` ("ORDER" or "PAYMENT"), each holding one text element per value, in
// the order they are to be delivered. Throws SeedError for a document that is not well-formed or
// not of that shape (nothing is added then), StoreError for a database failure. Returns the number
// of records added.
std::size_t seed_from_xml(Store& store, const DownloadKind& kind, std::string_view merchant,
                          std::string_view company, std::string_view xml);

}  // namespace sandbox
