// The kinds of data the host pushes and pulls, as one table each: the name on
// the command line, the Bridge method, and what the host needs to know to fill
// and check a recordset for it (the default query reads examples/shop.sql).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orlivex/bridge.h"
#include "recordset/recordset.h"

namespace host {

struct PushKind {
    std::string_view name;           // "customers"
    std::string_view method;         // "SyncCustomers"
    std::string_view record;         // the record element of the upload: "CUSTOMER"
    int columns;                     // the recordset columns the upload reads (by position)
    std::string_view default_query;  // for the schema of examples/shop.sql
    int key_column;                  // the record's key: the customer id, item code, item and
                                     // price level (one column), bill number
    std::span<const int> sent;       // the positions the upload reads, in order
    std::span<const int> nullable;   // of those, the ones where Null is sent as empty text
    // Calls the method; the recordset stays the caller's.
    HRESULT (*sync)(_Bridge* bridge, recordset::_Recordset* rs, SHORT* count);
};

struct PullKind {
    std::string_view name;    // "orders"
    std::string_view method;  // "getOrders"
    std::string_view record;  // the record element the reply holds: "ORDER"
    // Hands a new recordset (or null when the server has none) to the caller.
    HRESULT (*get)(_Bridge* bridge, recordset::_Recordset** rs);
};

// The names of the kinds, in the table's order, for the command line's choices
// and for messages: listed(push_kinds(), ", ", " or ") is "customers, stock,
// prices or bills".
template <class Kind>
std::vector<std::string> names_of(std::span<const Kind> kinds) {
    std::vector<std::string> out;
    for (const Kind& k : kinds) out.emplace_back(k.name);
    return out;
}
template <class Kind>
std::string listed(std::span<const Kind> kinds, std::string_view separator = ", ",
                   std::string_view last = ", ") {
    std::string out;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        out.append(i == 0 ? "" : i + 1 == kinds.size() ? last : separator).append(kinds[i].name);
    return out;
}

std::span<const PushKind> push_kinds();
std::span<const PullKind> pull_kinds();
// nullptr when there is no such kind.
const PushKind* find_push_kind(std::string_view name);
const PullKind* find_pull_kind(std::string_view name);

}  // namespace host
