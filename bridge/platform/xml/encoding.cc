// The encodings a saved copy can be written in: those that the reply decoder
// reads (UTF-8, UTF-16 in either byte order, ISO-8859-1, US-ASCII,
// Windows-1252), so that a copy of a reply is written in the encoding its own
// declaration names. The serialisation gives UTF-8; EncodingSink re-encodes it
// on the way to the file. A character the encoding cannot hold is written as a
// character reference ("&#8364;"), which is what it means in text and in
// attribute values.
#include "encoding.h"

#include <array>

namespace xml {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Windows-1252 at 0x80..0x9F; the five undefined positions stand for the C1
// controls of the same number, as the decoder reads them.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

FileEncoding file_encoding(std::string_view name) {
    std::string n;
    for (char c : name) n.push_back(lower_ascii(c));
    struct Entry {
        const char* name;
        FileEncoding encoding;
    };
    static constexpr Entry kNames[] = {
        {"utf-8", FileEncoding::utf8},
        {"utf8", FileEncoding::utf8},
        {"unicode-1-1-utf-8", FileEncoding::utf8},
        {"utf-16", FileEncoding::utf16},
        {"utf16", FileEncoding::utf16},
        {"unicode", FileEncoding::utf16},
        {"utf-16le", FileEncoding::utf16le},
        {"utf-16be", FileEncoding::utf16be},
        {"iso-8859-1", FileEncoding::latin1},
        {"iso8859-1", FileEncoding::latin1},
        {"iso_8859-1", FileEncoding::latin1},
        {"latin1", FileEncoding::latin1},
        {"latin-1", FileEncoding::latin1},
        {"l1", FileEncoding::latin1},
        {"us-ascii", FileEncoding::ascii},
        {"ascii", FileEncoding::ascii},
        {"windows-1252", FileEncoding::windows1252},
        {"cp1252", FileEncoding::windows1252},
        {"x-cp1252", FileEncoding::windows1252},
    };
    for (const auto& e : kNames)
        if (n == e.name) return e.encoding;
    return FileEncoding::unknown;
}

EncodingSink::EncodingSink(ByteSink& out, FileEncoding encoding) : out_(out), encoding_(encoding) {
    if (encoding_ == FileEncoding::utf16) put("\xFF\xFE", 2);  // the byte order, for the reader
}

void EncodingSink::write(const char* p, std::size_t n) {
    if (encoding_ == FileEncoding::utf8 || encoding_ == FileEncoding::unknown) {
        out_.write(p, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (need_ == 0) {
            if (b < 0x80) {
                code_point(b);
                continue;
            }
            need_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
            cp_ = b & (0x3F >> need_);
            continue;
        }
        cp_ = (cp_ << 6) | (b & 0x3F);
        if (--need_ == 0) code_point(cp_);
    }
    flush_buffer();
}

void EncodingSink::finish() {
    if (need_ != 0) {  // cut short, which the serialisation never does
        need_ = 0;
        code_point(0xFFFD);
    }
    flush_buffer();
}

void EncodingSink::code_point(char32_t c) {
    auto byte = [&](unsigned v) { buffer_.push_back(static_cast<char>(v)); };
    auto unit = [&](unsigned u) {
        if (encoding_ == FileEncoding::utf16be) {
            byte(u >> 8);
            byte(u & 0xFF);
        } else {
            byte(u & 0xFF);
            byte(u >> 8);
        }
    };
    switch (encoding_) {
        case FileEncoding::utf16:
        case FileEncoding::utf16le:
        case FileEncoding::utf16be:
            if (c >= 0x10000) {
                unit(0xD800 + ((c - 0x10000) >> 10));
                unit(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                unit(c);
            }
            break;
        case FileEncoding::latin1:
        case FileEncoding::ascii:
            if (c < (encoding_ == FileEncoding::ascii ? 0x80u : 0x100u))
                byte(c);
            else
                reference(c);
            break;
        case FileEncoding::windows1252: {
            if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
                byte(c);
                break;
            }
            for (unsigned k = 0; k < kWindows1252High.size(); ++k) {
                if (kWindows1252High[k] == c) {
                    byte(0x80 + k);
                    return;
                }
            }
            reference(c);
            break;
        }
        case FileEncoding::utf8:
        case FileEncoding::unknown:
            break;  // passed through in write()
    }
}

void EncodingSink::reference(char32_t c) {
    buffer_ += "&#";
    buffer_ += std::to_string(static_cast<unsigned long>(c));
    buffer_ += ';';
}

void EncodingSink::put(const char* p, std::size_t n) { buffer_.append(p, n); }

void EncodingSink::flush_buffer() {
    if (buffer_.empty()) return;
    out_.write(buffer_.data(), buffer_.size());
    buffer_.clear();
}

}  // namespace xml
