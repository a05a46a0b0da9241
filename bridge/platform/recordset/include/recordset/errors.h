// The recordset's own errors, under their platform numbers (as 0x800A0000 | n).
// The shared ones (closed 3704, no current record 3021, item not found 3265)
// are in automation/error.h.
#pragma once

#include <string_view>

#include "automation/error.h"

namespace recordset::errors {

constexpr int kInvalidArgument = 3001;  // arguments of the wrong type, out of range or in conflict
constexpr int kNotAllowedInContext = 3219;  // e.g. appending a column while open
constexpr int kNotSupported = 3251;         // e.g. a source or a connection given to Open
constexpr int kAlreadyInCollection = 3367;  // a column of exactly that name exists
constexpr int kWrongType = 3421;            // a value the column cannot hold
constexpr int kObjectOpen = 3705;           // opening an open recordset

// Each description is the standard text followed by ": " and `detail`.
automation::Error invalid_argument(std::u16string_view detail);
automation::Error not_allowed_in_context(std::u16string_view detail);
automation::Error not_supported(std::u16string_view detail);
automation::Error already_in_collection(std::u16string_view name);
automation::Error wrong_type(std::u16string_view detail);
automation::Error object_open();

}  // namespace recordset::errors
