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

// What a value of a column must be. Any value is text; a number is an integer,
// a floating or exact value, or text that reads as one ("12.50", "-3", "1e3");
// an amount is the same without an exponent (an exact decimal); a date is a
// date value, or text that reads as a calendar date ("2024-03-01", "01.03.2024").
enum class ValueKind { text, number, amount, date };

// One column of a push kind, at its position in the recordset the upload reads.
struct PushColumn {
    std::string_view name;  // the name the query gives it, in any letter case: "icode"
    ValueKind kind;
    bool required;             // false: never sent, so the query may leave it out
    std::string_view sent_as;  // the field it fills: "ICODE"; empty when never sent
};

// A field of the record the upload makes that takes its text from the row:
// the column's text, or two columns joined by a blank (Null counting as empty).
struct PushField {
    std::string_view element;  // "ICODE"
    int column;
    int joined = -1;  // the second column, or -1
};

struct PushKind {
    std::string_view name;              // "customers"
    std::string_view method;            // "SyncCustomers"
    std::string_view record;            // the record element of the upload: "CUSTOMER"
    int columns;                        // the recordset columns the upload reads (by position)
    std::string_view default_query;     // for the schema of examples/shop.sql
    int key_column;                     // the record's key: the customer id, item code, item and
                                        // price level (one column), bill number
    std::span<const int> sent;          // the positions the upload reads, in order
    std::span<const int> nullable;      // of those, the ones where Null is sent as empty text
    std::span<const PushColumn> named;  // one per recordset position, in position order
    std::span<const PushField> fields;  // the record's fields taken from the row, in order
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

// "text", "a number", "an amount", "a date".
std::string_view value_kind_name(ValueKind kind);

}  // namespace host
