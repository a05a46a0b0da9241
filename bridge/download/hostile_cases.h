// Hostile and odd replies: the bounds every parse shares, entities, encodings,
// damaged and empty bodies. Shared by the differential test of the two
// download paths and the golden diagnostic files.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace download_testing {

// Joins n copies of s end to end; zero or a negative n gives an empty string. The deep cases rest
// on exact counts: ORDERS, ORDER and DEEP are three levels, so 4997 copies of the a tag make 5000
// and 4998 make 5001. Opening and closing tags come from separate calls, so both counts must
// change together or the reply stops being well formed.
inline std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Builds the name and body pairs afresh on each call. The golden test joins a name with a content
// type to make its record key, one line for the key and one for the value. A name must therefore
// be unique, hold no line break, and keep its spelling unless the record is rewritten too. The
// names are string literals, so the returned pointers stay valid after the call.
inline std::vector<std::pair<const char*, std::string>> hostile_replies() {
    // Each entity refers ten times to the one before it. a is 10 characters, b 100, c 1,000, and
    // so on up to g, so a single reference to g stands for 10,000,000 characters in a body of a
    // few hundred bytes. The document type is closed here, so a case only appends its document
    // element.
    const std::string bomb =
        "<!DOCTYPE R [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
        "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f "
        "\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>";
    // Growth without nesting: one entity of 20,000 characters, which the case refers to 600 times,
    // stands for 12,000,000 characters. A limit on entity depth alone would not notice it. The
    // literal is also longer than the 4093-byte pieces the golden test feeds, so the declaration
    // arrives split.
    const std::string quadratic = "<!DOCTYPE R [<!ENTITY q \"" + std::string(20000, 'q') + "\">]>";
    // One element with `n` attributes named `prefix` + index, after a record.
    const auto attributes = [](std::size_t n, const std::string& prefix, const std::string& value) {
        // The complete ORDER comes first, so a counted element has already gone by when the parser
        // reaches the oversized X.
        std::string s = "<R><ORDER><ID>1</ID></ORDER><X";
        // The index keeps the names distinct, since a repeated attribute name is an error of its
        // own and would hide the bound. The value goes in unescaped, so callers pass it as markup,
        // such as 1&amp;. With the prefix xmlns:p the same loop writes the namespace declarations
        // xmlns:p0, xmlns:p1 and so on.
        for (std::size_t i = 0; i < n; ++i)
            s.append(" ")
                .append(prefix)
                .append(std::to_string(i))
                .append("=\"")
                .append(value)
                .append("\"");
        return s + "/></R>";
    };
    // `n` attribute declarations in the document type, before a record.
    const auto declarations = [](std::size_t n) {
        std::string s = "<!DOCTYPE R [<!ATTLIST X";
        // All n declarations sit in a single ATTLIST, so what grows is the number of declared
        // attributes, not of ATTLIST markup. For n = 1024 the names run from a0 to a1023, each
        // with the default v.
        for (std::size_t i = 0; i < n; ++i) s += " a" + std::to_string(i) + " CDATA 'v'";
        // The empty X is the element the defaults were declared for; without it they would apply
        // to nothing in the document.
        return s + ">]><R><ORDER><ID>1</ID></ORDER><X/></R>";
    };
    // UCS-4 (big- or little-endian, told by the first bytes) with U+110000 in a field.
    const auto ucs4 = [](bool big_endian) {
        std::string s;
        // Appends one code point as four bytes, zeros included, to the string captured by
        // reference.
        const auto add = [&](char32_t c) {
            for (int k = 0; k < 4; ++k) {
                // For '<' (0x3C), big-endian shifts by 24, 16, 8, 0 and gives 00 00 00 3C;
                // little-endian shifts by 0, 8, 16, 24 and gives 3C 00 00 00. No byte order mark
                // is written, so these first four bytes alone tell the order.
                const int shift = big_endian ? 8 * (3 - k) : 8 * k;
                s += static_cast<char>((c >> shift) & 0xFF);
            }
        };
        // The string_view leaves out the literal's terminating NUL; looping over the array itself
        // would add a stray U+0000. The text is ASCII, so widening each char keeps its value.
        for (char c : std::string_view("<R><ORDER><A>")) add(static_cast<char32_t>(c));
        // One past U+10FFFF, the last Unicode code point. It comes out as 00 11 00 00 or 00 00 11
        // 00, in the middle of a field, after the parser has accepted the start of the document.
        add(0x110000);
        for (char c : std::string_view("</A><B>1</B></ORDER></R>")) add(static_cast<char32_t>(c));
        return s;
    };
    // The internal subset is left open on purpose, so a case can add an ATTLIST before closing it
    // with ]>. Entity i wraps e in brackets, which reaches the external entity through an internal
    // one.
    const std::string external =
        "<!DOCTYPE R [<!ENTITY e SYSTEM \"/etc/hostname\"><!ENTITY i \"[&e;]\">";
    // Bodies with NUL bytes need std::string's explicit length, counted by hand (32, 16 and 30
    // here), because a plain literal would end at the first NUL; recount after an edit. A \x
    // escape takes in all hex digits that follow it, so the text after one must not start with 0-9
    // or a-f in either case.
    return {
        {"5000 deep", "<ORDERS><ORDER><DEEP>" + repeat("<a>", 4997) + "deep" +
                          repeat("</a>", 4997) + "</DEEP></ORDER></ORDERS>"},
        {"5001 deep", "<ORDERS><ORDER><DEEP>" + repeat("<a>", 4998) + "deep" +
                          repeat("</a>", 4998) + "</DEEP></ORDER></ORDERS>"},
        {"entity bomb", bomb + "<R><ORDER><X>&g;</X></ORDER></R>"},
        {"one large entity many times",
         quadratic + "<R><ORDER><X>" + repeat("&q;", 600) + "</X></ORDER></R>"},
        {"entities in text and attributes",
         "<!DOCTYPE R [<!ENTITY e \"E&amp;\"><!ENTITY n \"&e;&#10;x\">]><R a=\"&n;&e;\"><ORDER "
         "b='&n;'>"
         "<A>&e;&n;</A></ORDER></R>"},
        {"an undeclared entity", "<R><ORDER><A>&nope;</A></ORDER></R>"},
        {"an external entity",
         "<!DOCTYPE R [<!ENTITY x SYSTEM "
         "\"file:///etc/hostname\">]><R><ORDER><A>a&x;b</A></ORDER></R>"},
        {"a NUL byte in a text", std::string("<R><ORDER><M>a\0b</M></ORDER></R>", 32)},
        {"a NUL byte after the document", std::string("<R><ORDER/></R>\0", 16)},
        {"NUL as a character reference", "<R><ORDER><M>&#0;</M></ORDER></R>"},
        {"invalid UTF-8",
         "<R><ORDER><A>caf\xE9 \xC3( \xED\xA0\x80 \xF4\x90\x80\x80</A></ORDER></R>"},
        {"invalid UTF-8 in a name", "<R><ORDER><\xC3\xA9\xE9>1</\xC3\xA9\xE9></ORDER></R>"},
        {"cut short", "<R><ORDER><A>1</A></ORDER><ORDER><A>2"},
        {"two documents", "<R><ORDER/></R><R/>"},
        {"no counted element", "<R><X><A>1</A></X></R>"},
        {"the counted element deep and as the document element",
         "<ORDER><X><PAYMENT><ORDER/></PAYMENT></X></ORDER>"},
        {"declared ISO-8859-1, UTF-8 bytes",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><ORDER><A>Caf\xC3\xA9</A></ORDER></R>"},
        {"declared ISO-8859-1, a UTF-8 name",
         "<?xml version=\"1.0\" "
         "encoding=\"iso-8859-1\"?><R><ORDER><\xC3\x84>1</\xC3\x84></ORDER></R>"},
        {"declared ISO-8859-1, Latin-1 bytes",
         "<?xml version=\"1.0\" encoding='ISO-8859-1' "
         "standalone=\"yes\"?><R><ORDER><A>Caf\xE9</A></ORDER></R>"},
        {"declared US-ASCII, non-ASCII bytes",
         "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><R><ORDER><A>\xC3\xA9</A></ORDER></R>"},
        {"declared UTF-16 in UTF-8 bytes",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?><R><ORDER><A>1</A></ORDER></R>"},
        {"declared windows-1252",
         "<?xml version=\"1.0\" "
         "encoding=\"windows-1252\"?><R><ORDER><A>\x80\xC3\xA9</A></ORDER></R>"},
        {"declared KOI8-R",
         "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><R><ORDER><A>x</A></ORDER></R>"},
        {"declared KOI8-R, its own bytes",
         "<?xml version=\"1.0\" "
         "encoding=\"KOI8-R\"?><R><ORDER><A>\xF0\xD2\xC9\xD7\xC5\xD4</A></ORDER></R>"},
        {"declared windows-1251, its own bytes",
         "<?xml version=\"1.0\" "
         "encoding=\"windows-1251\"?><R><ORDER><A>\xCF\xF0\x88</A></ORDER></R>"},
        {"declared windows-1252, an undefined byte",
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?><R><ORDER><A>\x81</A></ORDER></R>"},
        {"declared an encoding libxml2 does not know",
         "<?xml version=\"1.0\" "
         "encoding=\"x-no-such-code\"?><R><ORDER><A>\xC3\xA9</A></ORDER></R>"},
        {"declared UTF8",
         "<?xml version=\"1.0\" encoding=\"UTF8\"?><R><ORDER><A>x</A></ORDER></R>"},
        {"a padded declaration", "<?xml version=\"1.0\"" + std::string(3000, ' ') +
                                     "encoding=\"ISO-8859-1\"?><R><ORDER/></R>"},
        {"a UTF-8 mark",
         "\xEF\xBB\xBF<?xml version=\"1.0\" "
         "encoding=\"utf-8\"?><R><ORDER><A>\xC3\xA9</A></ORDER></R>"},
        {"a UTF-16 mark before UTF-8 bytes", "\xFF\xFE<R><ORDER/></R>"},
        {"UTF-16LE without a mark",
         std::string("<\0R\0>\0<\0O\0R\0D\0E\0R\0/\0>\0<\0/\0R\0>\0", 30)},
        {"EBCDIC's start", "\x4C\x6F\xA7\x94"},
        {"white space around everything",
         " \r\n<?pi x?>\n<R>\n <ORDER>\n  <A>\n   1 \n  </A> <B> <![CDATA[ ]]> </B>\n  <C> a <x/> "
         "b <!--c--> "
         "<?p d?> c\n</C>\n </ORDER>\n \t</R>\n<!--after-->\n"},
        {"CR and LF in texts and attributes",
         "<R x=\"a&#13;b&#10;c\r\nd\tz\"><ORDER><A>l1\r\nl2\rl3&#13;&#10;</A></ORDER></R>"},
        {"characters beyond the BMP",
         "<R><ORDER><A>&#x1F600;\xF0\x9F\x98\x80&#xFFFD;</A><B>&#xD800;</B></ORDER></R>"},
        {"markup data as it stands",
         "<R><!-- a -- b --><?target  data ?><ORDER><![CDATA[<&>]]]]><![CDATA[>]]><?p?><!---->"
         "</ORDER></R>"},
        {"many attributes", "<R><ORDER " +
                                [] {
                                    std::string a;
                                    // Gives a0="0&amp;" up to a299="299&amp;", each value
                                    // different and each with an entity to resolve. 300 is above
                                    // the 256 used below for the bound, and here the oversized
                                    // element is the ORDER itself, with no complete record before
                                    // it.
                                    for (int i = 0; i < 300; ++i)
                                        a += " a" + std::to_string(i) + "=\"" + std::to_string(i) +
                                             "&amp;\"";
                                    return a;
                                }() +
                                "><A>1</A></ORDER></R>"},
        // The bounds every parse shares: attributes on one element (namespace
        // declarations among them), attribute declarations in the document type.
        {"attributes at the bound", attributes(256, "a", "1&amp;")},
        {"one attribute beyond the bound", attributes(257, "a", "1")},
        {"one element with 200,000 attributes", attributes(200000, "a", "1")},
        {"one element with 100,000 namespace declarations", attributes(100000, "xmlns:p", "u:")},
        {"attribute declarations at the bound", declarations(1024)},
        {"one attribute declaration beyond the bound", declarations(1025)},
        {"100,000 attribute declarations", declarations(100000)},
        // No attribute value or default refers to an external entity.
        {"an external entity in an attribute value",
         external + "]><R><ORDER><A v=\"&e;\">1</A></ORDER></R>"},
        {"an external entity in an attribute value through an internal one",
         external + "]><R><ORDER><A v=\"&i;\">1</A></ORDER></R>"},
        {"an external entity in an attribute's default",
         external + "<!ATTLIST A v CDATA \"&e;\">]><R><ORDER><A>1</A></ORDER></R>"},
        {"an external entity in an unused attribute's default",
         external + "<!ATTLIST Q v CDATA \"&i;\">]><R><ORDER><A>1</A></ORDER></R>"},
        {"an external entity in content", external + "]><R><ORDER><A>a&e;&i;b</A></ORDER></R>"},
        // UCS-4 beyond Unicode: the parser's conversion fails.
        {"UCS-4 big-endian beyond U+10FFFF", ucs4(true)},
        {"UCS-4 little-endian beyond U+10FFFF", ucs4(false)},
        {"a long text in a field",
         "<R><ORDER><A>" + repeat("x&amp;y ", 40000) + "</A></ORDER></R>"},
        {"empty", ""},
        {"white space only", "  \n"},
        {"a lone '<'", "<"},
        {"HTML", "<html><body>oops"},
    };
}

}  // namespace download_testing
