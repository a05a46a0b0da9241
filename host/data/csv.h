// Records as CSV, written and read by one set of rules (RFC 4180): a header
// line of column names, CRLF line ends, a field quoted when it holds a comma,
// a quote, CR or LF (quotes doubled) or is the empty text; Null is the empty,
// unquoted field, so Null and "" stay apart. The reader takes what the writer
// writes, and LF line ends too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "data/records.h"

namespace host {

std::string to_csv(const Records& records);

// Reads CSV in the form to_csv writes. Throws run_error naming `file` and the
// line of a record whose field count differs from the header's or of a quote
// left open.
Records parse_csv(std::string_view text, const std::filesystem::path& file);

// Where the first line of CSV ends: its line feed outside quotes (the text's
// size when there is none).
std::size_t end_of_first_line(std::string_view text);

}  // namespace host
