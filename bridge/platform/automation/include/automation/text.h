// The one conversion pair between UTF-16 (inside, and at the ABI) and UTF-8 (at
// the edges: parser input, serialisation, HTTP bodies, file paths). Invalid
// sequences (unpaired surrogates, malformed UTF-8) become U+FFFD; nothing throws
// but std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace automation {

std::string to_utf8(std::u16string_view s);
void append_utf8(std::string& out, std::u16string_view s);
std::u16string from_utf8(std::string_view s);
void append_utf16(std::u16string& out, std::string_view utf8);

// ASCII-only case folding, as automation names compare.
bool iequals_ascii(std::u16string_view a, std::u16string_view b);

}  // namespace automation
