// The encodings a saved copy can be written in: those that the reply decoder
// reads (UTF-8, UTF-16 in either byte order, ISO-8859-1, US-ASCII,
// Windows-1252), and any other that libxml2 reads and writes (the code pages
// of iconv), so that a copy of a reply is written in the encoding its own
// declaration names. The serialisation gives UTF-8; EncodingSink re-encodes it
// on the way to the file. A character the encoding cannot hold is written as a
// character reference ("&#8364;"), which is what it means in text and in
// attribute values.
#include "encoding.h"

#include <libxml/encoding.h>
#include <libxml/tree.h>

#include <new>

#include "automation/charset.h"
#include "parser_safety.h"

namespace xml {

namespace {

// libxml2's encoder for `name`, when it has one (built in, or through iconv).
xmlCharEncodingHandlerPtr encoder_for(std::string_view name) {
    initialise_parser();
    xmlCharEncodingHandlerPtr h = xmlFindCharEncodingHandler(std::string(name).c_str());
    if (h && !h->output
#ifdef LIBXML_ICONV_ENABLED
        && !h->iconv_out
#endif
    ) {
        xmlCharEncCloseFunc(h);
        return nullptr;
    }
    return h;
}

}  // namespace

FileEncoding file_encoding(std::string_view name) {
    using automation::charset::Charset;
    switch (automation::charset::by_name(name)) {
        case Charset::utf8:
            return FileEncoding::utf8;
        case Charset::utf16:
            return FileEncoding::utf16;
        case Charset::utf16le:
            return FileEncoding::utf16le;
        case Charset::utf16be:
            return FileEncoding::utf16be;
        case Charset::latin1:
            return FileEncoding::latin1;
        case Charset::ascii:
            return FileEncoding::ascii;
        case Charset::windows1252:
            return FileEncoding::windows1252;
        case Charset::unknown:
            break;
    }
    xmlCharEncodingHandlerPtr h = encoder_for(name);
    if (!h) return FileEncoding::unknown;
    xmlCharEncCloseFunc(h);
    return FileEncoding::other;
}

EncodingSink::EncodingSink(ByteSink& out, FileEncoding encoding, std::string_view name)
    : out_(out), encoding_(encoding) {
    if (encoding_ == FileEncoding::utf16) put("\xFF\xFE", 2);  // the byte order, for the reader
    if (encoding_ == FileEncoding::other) {
        handler_ = encoder_for(name);
        in_ = xmlBufferCreate();
        converted_ = xmlBufferCreate();
        if (!handler_ || !in_ || !converted_) {
            if (handler_) xmlCharEncCloseFunc(handler_);
            if (in_) xmlBufferFree(in_);
            if (converted_) xmlBufferFree(converted_);
            throw std::bad_alloc();
        }
    }
}

EncodingSink::~EncodingSink() {
    if (handler_) xmlCharEncCloseFunc(handler_);
    if (in_) xmlBufferFree(in_);
    if (converted_) xmlBufferFree(converted_);
    handler_ = nullptr;
    in_ = converted_ = nullptr;
}

// libxml2's encoder writes a character its encoding cannot hold as a character
// reference; a character cut by the end of a piece waits in `in_` for the next.
void EncodingSink::convert_other(const char* p, std::size_t n) {
    if (n > 0 && xmlBufferAdd(in_, reinterpret_cast<const xmlChar*>(p), static_cast<int>(n)) != 0)
        throw std::bad_alloc();
    while (xmlBufferLength(in_) > 0) {
        const int before = xmlBufferLength(in_);
        const int rc = xmlCharEncOutFunc(handler_, converted_, in_);
        if (xmlBufferLength(converted_) > 0) {
            out_.write(reinterpret_cast<const char*>(xmlBufferContent(converted_)),
                       static_cast<std::size_t>(xmlBufferLength(converted_)));
            xmlBufferEmpty(converted_);
        }
        if (xmlBufferLength(in_) == before) {
            // Nothing taken: a character cut short waits; a byte the encoder
            // refuses (never in what the serialisation writes) is dropped.
            if (rc == -3 && before < 4) return;
            xmlBufferShrink(in_, 1);
        }
    }
}

void EncodingSink::write(const char* p, std::size_t n) {
    if (encoding_ == FileEncoding::utf8 || encoding_ == FileEncoding::unknown) {
        out_.write(p, n);
        return;
    }
    if (encoding_ == FileEncoding::other) {
        convert_other(p, n);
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
    if (encoding_ == FileEncoding::other) {
        if (xmlBufferLength(in_) > 0) {  // cut short, which the serialisation never does
            xmlBufferEmpty(in_);
            convert_other("&#65533;", 8);
        }
        return;
    }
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
        case FileEncoding::windows1252:
            if (const auto b = automation::charset::to_windows1252(c))
                byte(*b);
            else
                reference(c);
            break;
        case FileEncoding::utf8:
        case FileEncoding::unknown:
        case FileEncoding::other:
            break;  // in write()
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
