// The encodings a saved document can be written in (see encoding.cc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "impl.h"

struct _xmlCharEncodingHandler;  // NOLINT(bugprone-reserved-identifier): libxml2's own name
struct _xmlBuffer;               // NOLINT(bugprone-reserved-identifier): libxml2's own name

namespace xml {

enum class FileEncoding {
    unknown,
    utf8,
    utf16,
    utf16le,
    utf16be,
    latin1,
    ascii,
    windows1252,
    other
};

// The encoding an XML declaration's name stands for (any case): one of those
// the reply decoder knows (automation/charset.h), `other` for any further one
// that libxml2 reads and writes (the code pages, through iconv), unknown for
// any other name.
FileEncoding file_encoding(std::string_view name);

// Takes UTF-8 (as the serialisation writes it, in pieces that may split a
// character) and hands `out` the same text in `encoding`: UTF-16 with a
// byte-order mark for plain "UTF-16" (little-endian, the decoder's default),
// without one for the named byte orders; `other` through libxml2's encoder of
// `name`; a character outside the encoding as a character reference. UTF-8
// and unknown pass through as they are. Call finish() after the last write.
// Errors of `out` pass through.
class EncodingSink final : public ByteSink {
  public:
    EncodingSink(ByteSink& out, FileEncoding encoding, std::string_view name = {});
    ~EncodingSink();
    EncodingSink(const EncodingSink&) = delete;
    EncodingSink& operator=(const EncodingSink&) = delete;
    void write(const char* p, std::size_t n) override;
    void finish();

  private:
    void code_point(char32_t c);
    void reference(char32_t c);
    void put(const char* p, std::size_t n);
    void flush_buffer();
    void convert_other(const char* p, std::size_t n);

    ByteSink& out_;
    FileEncoding encoding_;
    std::string buffer_;
    char32_t cp_ = 0;                             // the character being assembled
    int need_ = 0;                                // its continuation bytes still to come
    _xmlCharEncodingHandler* handler_ = nullptr;  // for `other`
    _xmlBuffer* in_ = nullptr;                    // its UTF-8 not converted yet
    _xmlBuffer* converted_ = nullptr;
};

}  // namespace xml
