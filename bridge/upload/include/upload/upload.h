// The upload procedure and the record layouts of the four master-data uploads.
//
// A layout is data: the record element's name and, per child, its element name
// and where its text comes from. The procedure that walks a recordset with a
// layout is written once (run).
#pragma once

#include <span>
#include <string_view>

#include "automation/com.h"
#include "exchange/session.h"
#include "recordset/recordset.h"

namespace upload {

enum class Source : std::uint8_t {
    column,    // column text of the field at position `column`
    joined,    // column `column`, a blank, column `column2`; Null counts as empty text
    constant,  // the fixed text `constant`
    merchant,  // the session's strmerchant
    company,   // the session's strCompany
};

struct Child {
    std::u16string_view element;
    Source source;
    SHORT column = 0;
    SHORT column2 = 0;
    std::u16string_view constant = {};
};

struct Layout {
    std::u16string_view record;  // "CUSTOMER", "STOCK", "PRICE", "BILLS"
    std::span<const Child> children;
};

extern const Layout kCustomers;
extern const Layout kStock;
extern const Layout kPrices;
extern const Layout kBills;

// What the procedure does when the host passed no recordset.
enum class MissingRecordset : std::uint8_t {
    stand_in_closed,  // a new, never-opened recordset of its own: the first EOF fails with 3704
    object_not_set,   // the first EOF has no object: object not set (91)
};

// Runs the upload procedure: the login gate (0 without a request unless
// session.loggedin is exactly -1), the walk from the current row to the end
// building one record element per row, one exchange against the upload URL, and
// the reply count as a 16-bit integer (0 for a reply that does not parse).
// Throws the error of whichever step fails; the recordset stays where the walk stopped.
SHORT run(const Layout& layout, recordset::_Recordset* rs, const exchange::Session& session,
          MissingRecordset missing);

}  // namespace upload
