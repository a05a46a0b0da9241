// Character sets by name: the one table of the names a Content-Type charset
// parameter or an XML declaration gives the encodings the library reads and
// writes itself (the reply decoder, the saved copy's encoder), and the
// Windows-1252 table both use.
#pragma once

#include <optional>
#include <string_view>

namespace automation::charset {

enum class Charset { unknown, utf8, utf16, utf16le, utf16be, latin1, ascii, windows1252 };

// The charset a name stands for, in any ASCII case ("UTF-8", "utf8",
// "ISO_8859-1", "latin1", "us-ascii", "cp1252", ...); unknown for any other.
// Plain "utf-16" (or "unicode") leaves the byte order to a byte-order mark.
Charset by_name(std::string_view name);

// The character a Windows-1252 byte stands for. The five positions the code
// page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1
// controls of the same number, as Windows reads them.
char16_t from_windows1252(unsigned char byte);

// The Windows-1252 byte of a character, when the code page has one.
std::optional<unsigned char> to_windows1252(char32_t c);

}  // namespace automation::charset
