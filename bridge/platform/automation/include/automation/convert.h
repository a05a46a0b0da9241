// The value conversions that the logic relies on, with the runtime's errors.
//
// Column text (a variant to text): text unchanged; integers as plain digits;
// floating values the shortest text that reads back the same, at most 15
// significant digits; currency with up to four decimals; booleans "True" and
// "False"; dates as M/D/YYYY h:mm:ss AM/PM (time left out at midnight, date left
// out for a time-only value); Empty as empty text. The decimal separator is the
// user's LC_NUMERIC one. Null has no text: invalid use of Null (94).
#pragma once

#include <string>
#include <string_view>

#include "automation/com.h"

namespace automation {

// REQUIRES: v is any variant, by-reference forms included.
// Throws errors::invalid_use_of_null() for Null, errors::type_mismatch() for a
// type without text (an object without a value, an error value), and
// errors::overflow() for a value that has no text (NaN, a date out of range).
std::u16string column_text(const VARIANT& v);

// The text concatenation of two variants with a blank between them, where a
// Null operand counts as empty text: left + u" " + right. Never fails on Null.
std::u16string join_text(const VARIANT& left, std::u16string_view middle, const VARIANT& right);

// Text to a 16-bit signed integer by the runtime's rules: blanks around, a sign,
// digits, the user's decimal separator, an exponent, &H / &O prefixes; a
// fraction rounds half to even. Throws errors::type_mismatch() for empty or
// non-numeric text and errors::overflow() outside -32768..32767.
SHORT text_to_i2(std::u16string_view text);

}  // namespace automation
