// TextDecoder against the whole-body decoding: for every charset, bodies of
// random bytes and of hand-picked edges, split at random places, give the
// UTF-8 of what response_text() gives for the whole body, by decode() and by
// decode_view() alike.
#include "http/body.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "automation/text.h"
#include "charset.h"

namespace {

// The whole-body text as UTF-8 (an unpaired surrogate as U+FFFD, as UTF-16 text is written).
std::string whole(std::string_view content_type, const std::string& body) {
    const auto charset = http::detail::detect_charset(content_type, body);
    return automation::to_utf8(http::detail::decode(body, charset));
}

// The pieces through decode(), or (by_view) through decode_view(), which
// hands back the piece itself where it is its own text.
std::string pieces(std::string_view content_type, const std::string& body,
                   const std::vector<std::size_t>& cuts, bool* utf8 = nullptr,
                   bool by_view = false) {
    http::TextDecoder decoder(content_type);
    std::string out;
    const auto one = [&](std::string_view piece) {
        if (!by_view) return decoder.decode(piece, out);
        std::string scratch;
        out.append(decoder.decode_view(piece, scratch));
    };
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        one(std::string_view(body).substr(at, cut - at));
        at = cut;
    }
    one(std::string_view(body).substr(at));
    decoder.finish(out);
    if (utf8) *utf8 = decoder.utf8();
    return out;
}

const char* const kContentTypes[] = {
    "text/xml",
    "text/xml; charset=utf-8",
    "text/xml; charset=\"UTF-16\"",
    "text/xml; charset=utf-16le",
    "text/xml; charset=utf-16be",
    "text/xml; charset=iso-8859-1",
    "text/xml; charset=us-ascii",
    "text/xml; charset=windows-1252",
    "text/xml; charset=koi8-r",  // unknown: the mark, else UTF-8
};

TEST(TextDecoder, EdgesSplitAtEveryPlace) {
    const std::string bodies[] = {
        "", "a",
        "\xEF\xBB\xBF",                           // a UTF-8 mark alone
        "\xEF\xBB\xBF<R>\xC3\xA9</R>",            // a UTF-8 mark, then text
        std::string("\xFF\xFE<\0R\0/\0>\0", 10),  // UTF-16LE with its mark
        std::string("\xFE\xFF\0<\0R\0/\0>", 10),  // UTF-16BE with its mark
        "\xF0\x9F\x98\x80 \xE2\x82\xAC \xC3",     // four, three, two bytes, the last cut short
        // invalid forms
        "\xC0\xAF \xE0\x80\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xF8\x88\x80\x80\x80",
        "\x80\xBF\xFE\xFF",  // stray continuation bytes and bytes never used
        "\xE2\x82",          // cut short at the end
        std::string("\x3D\xD8\x00\xDE\x00\xD8\x41\x00\x00\xDC", 10),  // surrogates, paired and not
        std::string("\x41\x00\x42", 3),  // an odd byte at the end of UTF-16
        "\x80\x81\x8D\x9F\xA0\xFF",      // Windows-1252's and Latin-1's high half
    };
    for (const char* type : kContentTypes) {
        for (const std::string& body : bodies) {
            SCOPED_TRACE(std::string(type) + " | " + body);
            const std::string expected = whole(type, body);
            EXPECT_EQ(pieces(type, body, {}), expected);
            for (std::size_t a = 0; a <= body.size(); ++a)
                for (std::size_t b = a; b <= body.size(); ++b)
                    for (bool by_view : {false, true})
                        ASSERT_EQ(pieces(type, body, {a, b}, nullptr, by_view), expected)
                            << "cut at " << a << ", " << b << (by_view ? ", by view" : "");
        }
    }
}

TEST(TextDecoder, RandomBodiesInRandomPieces) {
    std::mt19937 random(25);
    const std::string alphabet[] = {
        "<",    ">",    "a",    " ",    "\xC3", "\xA9", "\xE2",
        "\x82", "\xAC", "\xF0", "\x9F", "\x98", "\x80", "\xED",
        "\xA0", "\xFF", "\xFE", "\xEF", "\xBB", "\xBF", std::string(1, '\0'),
        "\xD8", "\xDC"};
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        const std::size_t n = random() % 40;
        for (std::size_t i = 0; i < n; ++i) body += alphabet[random() % std::size(alphabet)];
        const char* type = kContentTypes[random() % std::size(kContentTypes)];
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; body.size() > 0;) {
            at += 1 + random() % 5;
            if (at >= body.size()) break;
            cuts.push_back(at);
        }
        SCOPED_TRACE(std::string(type) + " | " + body);
        bool utf8 = false;
        EXPECT_EQ(pieces(type, body, cuts, &utf8), whole(type, body));
        EXPECT_EQ(pieces(type, body, cuts, nullptr, /*by_view=*/true), whole(type, body));
        EXPECT_EQ(utf8, http::detail::detect_charset(type, body) == http::detail::Charset::utf8);
    }
}

}  // namespace
