// Reading the current row of one of this service's own recordsets as the uploads
// do, without a Field object, a variant and a string per value: the text a
// value holds, seen where the recordset keeps it.
//
// The reader goes through a private interface that only this service's own
// recordset objects answer (`RowText`), so a recordset made by another copy of
// the service (the registered class in its own library, say) is read by its own
// code. A recordset that is not this service's own (a host's, or a test's
// wrapper) has no reader: the caller then goes through the interfaces as
// before, so what such a recordset sees does not change.
//
// Only the plain case is answered: an open recordset on a row, a column that
// exists, a value that is text. Everything else (Null, a number, no current
// row, a closed recordset, a column out of range) is left to Fields.Item and
// Field.Value, which give the value or the error as ever.
//
// Thread-safety: as the recordset's, one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "automation/raii.h"
#include "recordset/recordset.h"

namespace recordset {

// The private interface behind Reader. The identifier names this contract:
// a change to it takes a new identifier.
extern const IID IID_RowText;
struct RowText : IUnknown {
    // S_OK with the text of `column` in the current row when that value is text
    // (valid until the recordset next changes): its UTF-16 units in *wide, or,
    // for a text kept in one byte per character, *wide null and its Latin-1
    // bytes in *narrow; *length counts them. S_FALSE, touching none, in every
    // other case. Never fails otherwise.
    virtual HRESULT current_text(ULONG column, const char16_t** wide, const unsigned char** narrow,
                                 ULONG* length) = 0;
};

class Reader {
  public:
    // The reader of `rs` when it is one of this service's recordsets; an empty
    // reader (false) otherwise. Holds its own reference to the recordset.
    static Reader of(_Recordset* rs);

    explicit operator bool() const noexcept { return static_cast<bool>(row_); }

    // A text as the recordset keeps it: UTF-16, or one byte per character
    // (Latin-1: each byte the character U+0000 to U+00FF of its value).
    struct Text {
        bool narrow = false;
        std::u16string_view wide;  // when not narrow
        std::string_view latin1;   // when narrow
    };
    // The text of `column` in the current row when that value is text (the views
    // are valid until the recordset next changes); false in every other case, and
    // for an empty reader.
    bool text(std::size_t column, Text& out) const {
        const char16_t* wide = nullptr;
        const unsigned char* narrow = nullptr;
        ULONG n = 0;
        if (!row_ || column > 0xFFFFFFFFu ||
            row_->current_text(static_cast<ULONG>(column), &wide, &narrow, &n) != S_OK)
            return false;
        out.narrow = wide == nullptr;
        if (out.narrow)
            out.latin1 = std::string_view(reinterpret_cast<const char*>(narrow), n);
        else
            out.wide = std::u16string_view(wide, n);
        return true;
    }

  private:
    explicit Reader(automation::ComPtr<RowText> row) : row_(std::move(row)) {}
    automation::ComPtr<RowText> row_;
};

}  // namespace recordset
