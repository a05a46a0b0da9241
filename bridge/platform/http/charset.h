// Decoding of a reply body to UTF-16 by the charset of its Content-Type.
#pragma once

#include <string>
#include <string_view>

#include "automation/charset.h"

namespace http::detail {

// The encodings the decoder knows.
enum class Charset { utf8, utf16le, utf16be, latin1, windows1252 };

// The encoding a body is decoded with: the charset parameter of `content_type`
// when it names a known encoding (automation/charset.h: "utf-8", "utf-16",
// "utf-16le", "utf-16be", "iso-8859-1", "us-ascii", "windows-1252" and their
// usual aliases; "utf-16" takes the byte order from the byte-order mark, little-endian
// without one), else the byte-order mark at the start of `body`, else UTF-8.
Charset detect_charset(std::string_view content_type, std::string_view body);

// `body` decoded with `charset`. A byte-order mark of that encoding at the
// start is dropped. Invalid UTF-8 becomes U+FFFD; an odd trailing byte of
// UTF-16 becomes U+FFFD; unpaired surrogates are kept as they are (UTF-16
// text may hold them). Throws only std::bad_alloc.
std::u16string decode(std::string_view body, Charset charset);

// The character a Windows-1252 byte stands for, as decode() reads it.
inline char16_t windows1252(unsigned char c) { return automation::charset::from_windows1252(c); }

}  // namespace http::detail
