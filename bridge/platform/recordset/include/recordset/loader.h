// Filling one of this service's own recordsets in bulk, as the reply conversion
// does: the same rows and values that AddNew (without arguments) and Field.Value
// puts of text would give, without a call through the interfaces per value.
//
// A recordset that is not this service's own (a host's, or a test's wrapper)
// has no loader: the caller then goes through the interfaces as before, so what
// such a recordset sees does not change.
//
// Errors: the recordset's own (3704 closed, 3021 no current row) and
// std::bad_alloc, thrown as C++ exceptions (this is library-internal, never a
// host's interface).
//
// Thread-safety: as the recordset's, one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "recordset/recordset.h"

namespace recordset {

namespace detail {
class Store;
}

class Loader {
  public:
    // The loader of `rs` when it is one of this service's recordsets; an empty
    // loader (false) otherwise. Borrows `rs`: valid while the caller holds it.
    static Loader of(_Recordset* rs);

    explicit operator bool() const noexcept { return store_ != nullptr; }

    // The column of exactly that name (no case folding), or npos.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t column(std::u16string_view name) const;
    // Appends a column as Fields.Append would (same checks, same errors),
    // also while the recordset is open, for a caller that meets its columns
    // while it adds the rows: the rows so far hold Null in it. Returns its index.
    std::size_t append_column(std::u16string_view name, LONG type, LONG defined_size,
                              LONG attributes);
    // Room for `rows` more rows with `values` more values in all (a hint).
    void reserve(std::size_t rows, std::size_t values);
    // As AddNew without arguments: a new row, all Null, made current.
    void add_row();
    // As Field.Value put of a string on the current row. REQUIRES: column < the count.
    void set_text(std::size_t column, std::u16string_view text);

  private:
    explicit Loader(detail::Store* store) : store_(store) {}
    detail::Store* store_ = nullptr;
};

}  // namespace recordset
