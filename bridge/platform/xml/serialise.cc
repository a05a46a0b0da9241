// Serialisation, from a document's events (Serialiser: the tree's replay for
// xml(), xml_utf8() and save, the parser's events for the streamed copy): the
// declaration of a parsed document, no indentation, elements without children
// as <A/>, CR LF after each node at the top level. Text escapes &, < and >,
// writes CR as "&#13;" (which a parser would otherwise turn into LF) and LF as
// CR LF (which a parser reads back as LF); attribute values also escape the
// quote, tab and LF. Unpaired surrogates of the tree are written as U+FFFD.
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>
#include <utility>

#include "automation/error.h"
#include "automation/text.h"
#include "impl.h"
#include "xml/writer.h"

namespace xml {

namespace {

enum Escape : std::uint8_t { kPlain = 0, kAmp, kLt, kGt, kQuot, kTab, kLf, kCr, kCrLf };
constexpr std::string_view kEscapes[] = {"",     "&amp;", "&lt;",  "&gt;", "&quot;",
                                         "&#9;", "&#10;", "&#13;", "\r\n"};
constexpr std::size_t kLongestEscape = 6;

// Table index of an ASCII character.
constexpr std::size_t at(char c) { return static_cast<unsigned char>(c); }

struct EscapeTable {
    std::uint8_t none[128] = {};
    std::uint8_t text[128] = {};
    std::uint8_t attr[128] = {};
    constexpr EscapeTable() {
        text[at('&')] = attr[at('&')] = kAmp;
        text[at('<')] = attr[at('<')] = kLt;
        text[at('>')] = attr[at('>')] = kGt;
        text[at('\r')] = attr[at('\r')] = kCr;
        text[at('\n')] = kCrLf;
        attr[at('"')] = kQuot;
        attr[at('\t')] = kTab;
        attr[at('\n')] = kLf;
    }
};
constexpr EscapeTable kTable;

inline bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

template <class Char>
Char* put_escape(Char* p, std::uint8_t e) {
    for (char c : kEscapes[e]) *p++ = static_cast<Char>(c);
    return p;
}

// Writes s, escaped by `table`, as UTF-8 at p; returns the end.
char* encode(char* p, std::u16string_view s, const std::uint8_t* table) {
    const char16_t* in = s.data();
    const char16_t* const end = in + s.size();
    while (in < end) {
        const char16_t c = *in++;
        if (c < 0x80) {
            const std::uint8_t e = table[c];
            if (e == kPlain)
                *p++ = static_cast<char>(c);
            else
                p = put_escape(p, e);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (is_high(c) && in < end && is_low(*in)) {
            const std::uint32_t cp = 0x10000u + ((c - 0xD800u) << 10) + (*in++ - 0xDC00u);
            *p++ = static_cast<char>(0xF0 | (cp >> 18));
            *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            const char16_t u = (is_high(c) || is_low(c)) ? u'\uFFFD' : c;
            *p++ = static_cast<char>(0xE0 | (u >> 12));
            *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return p;
}

// Writes Latin-1 bytes (each the character of its value), escaped by `table`, as UTF-8 at p.
char* encode(char* p, std::string_view latin1, const std::uint8_t* table) {
    for (const char ch : latin1) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            const std::uint8_t e = table[c];
            if (e == kPlain)
                *p++ = static_cast<char>(c);
            else
                p = put_escape(p, e);
        } else {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return p;
}

// The length of the next block of a long text: never between the two halves of a surrogate pair.
std::size_t next_block(std::u16string_view text, std::size_t most) {
    std::size_t n = std::min(text.size(), most);
    if (n < text.size() && is_high(text[n - 1])) --n;
    return n;
}
std::size_t next_block(std::string_view text, std::size_t most) {
    return std::min(text.size(), most);
}

}  // namespace

std::string declaration_text(const Declaration& d, bool with_encoding) {
    if (!d.present) return {};
    std::string out = "<?xml version=\"" + d.version + "\"";
    if (with_encoding && !d.encoding.empty()) out += " encoding=\"" + d.encoding + "\"";
    if (!d.standalone.empty()) out += " standalone=\"" + d.standalone + "\"";
    out += "?>";
    return out;
}

void append_escaped(std::string& out, std::string_view utf8, Escaping escaping) {
    const std::uint8_t* table = escaping == Escaping::text        ? kTable.text
                                : escaping == Escaping::attribute ? kTable.attr
                                                                  : kTable.none;
    std::size_t plain = 0;  // the start of the bytes not yet copied
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80 || table[c] == kPlain) continue;
        out.append(utf8.data() + plain, i - plain);
        out.append(kEscapes[table[c]]);
        plain = i + 1;
    }
    out.append(utf8.data() + plain, utf8.size() - plain);
}
char* utf16_to_utf8(char* p, std::u16string_view s) { return encode(p, s, kTable.none); }

// ---- Serialiser -------------------------------------------------------------------

void Serialiser::flush() {
    if (!sink_ || buffer_.empty()) return;
    sink_->write(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void Serialiser::declaration(const Declaration& d) {
    if (!d.present) return;
    buffer_ += declaration_text(d, with_encoding_);
    buffer_ += "\r\n";
}

void Serialiser::start_element(std::string_view name, std::span<const Attribute> attributes, bool) {
    child();
    buffer_ += '<';
    buffer_ += name;
    for (const Attribute& a : attributes) {
        buffer_ += ' ';
        buffer_ += a.name;
        buffer_ += "=\"";
        append_escaped(buffer_, a.value, Escaping::attribute);
        buffer_ += '"';
    }
    tag_open_ = true;
    open_.emplace_back(name);
    flush_if_full();
}

void Serialiser::end_element(bool) {
    assert(!open_.empty() && "an end without its start");
    if (tag_open_) {
        buffer_ += "/>";
        tag_open_ = false;
    } else {
        buffer_ += "</";
        buffer_ += open_.back();
        buffer_ += '>';
    }
    open_.pop_back();
    end_of_node();
}

void Serialiser::text(std::string_view data, bool) {
    child();
    append_escaped(buffer_, data, Escaping::text);
    end_of_node();
}

void Serialiser::cdata(std::string_view data, bool) {
    child();
    buffer_ += "<![CDATA[";
    buffer_ += data;
    buffer_ += "]]>";
    end_of_node();
}

void Serialiser::comment(std::string_view data, bool) {
    child();
    buffer_ += "<!--";
    buffer_ += data;
    buffer_ += "-->";
    end_of_node();
}

void Serialiser::processing_instruction(std::string_view target, std::string_view data, bool) {
    child();
    buffer_ += "<?";
    buffer_ += target;
    if (!data.empty()) {
        buffer_ += ' ';
        buffer_ += data;
    }
    buffer_ += "?>";
    end_of_node();
}

}  // namespace xml

// ---- Writer ---------------------------------------------------------------------

namespace xml {

Writer::Tag Writer::tag(std::u16string_view name) {
    // A record repeats its children in the same order, so the name after the one
    // used last is tried first; then the others.
    const std::size_t next = last_tag_ + 1;
    if (next < names_.size() && names_[next].u16 == name) return Tag{last_tag_ = next};
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i].u16 == name) return Tag{last_tag_ = i};
    if (!is_xml_name(name))
        throw automation::errors::from_hresult(
            E_FAIL, u"createElement: not a valid XML name: \"" + std::u16string(name) + u"\"");
    names_.push_back(Name{std::u16string(name), automation::to_utf8(name)});
    return Tag{last_tag_ = names_.size() - 1};
}

void Writer::grow(std::size_t n) {
    // Doubling through realloc: a large buffer moves by remapping its pages
    // rather than by a copy, and room is never written before it is used, so
    // only the pages of the text are ever touched.
    const std::size_t most = static_cast<std::size_t>(-1) / 2;
    if (n > most - len_ || cap_ > most) throw std::bad_alloc();
    const std::size_t cap = std::max({cap_ * 2, len_ + n, std::size_t{4096}});
    char* p = static_cast<char*>(std::realloc(out_.get(), cap));
    if (!p) throw std::bad_alloc();
    (void)out_.release();  // realloc has taken it over
    out_.reset(p);
    cap_ = cap;
}

void Writer::reserve(std::size_t bytes) {
    if (bytes <= cap_) return;
    char* p = static_cast<char*>(std::realloc(out_.get(), bytes));
    if (!p) throw std::bad_alloc();
    (void)out_.release();  // realloc has taken it over
    out_.reset(p);
    cap_ = bytes;
}

void Writer::check_single_root() const {
    if (open_.empty() && (done_ || len_ > 0))
        throw automation::errors::from_hresult(
            E_FAIL, u"appendChild: the document already has a document element");
}

namespace {

char* put(char* p, std::string_view s) {
    // Names and markup are short: a plain loop beats a call to memcpy.
    for (char c : s) *p++ = c;
    return p;
}

}  // namespace

void Writer::start(Tag t) {
    check_single_root();
    open_.reserve(open_.size() + 1);
    const std::string& name = names_[t.index].u8;
    char* p = room(name.size() + 2);
    if (tag_open_) *p++ = '>';
    *p++ = '<';
    commit(put(p, name));
    tag_open_ = true;
    open_.push_back(t.index);
}

void Writer::leaf(Tag t, std::u16string_view text) { leaf_text(t, text); }
void Writer::leaf_latin1(Tag t, std::string_view text) { leaf_text(t, text); }

template <class Text>
void Writer::leaf_text(Tag t, Text text) {
    check_single_root();
    const bool whole = open_.empty();  // the whole document is this one element
    const std::string& name = names_[t.index].u8;
    // The markup around the text: a pending ">", "<name>", "</name>" and CR LF.
    const std::size_t markup = 2 * name.size() + 8;
    // The text is escaped in blocks, so a long one never asks for room for its
    // worst case at once; a block never ends between the two halves of a
    // surrogate pair.
    constexpr std::size_t kBlock = 4096;
    auto block = [&] { return next_block(text, kBlock); };
    std::size_t n = block();
    char* p = room(markup + n * kLongestEscape);
    if (tag_open_) *p++ = '>';
    tag_open_ = false;
    if (whole) done_ = true;
    *p++ = '<';
    p = put(p, name);
    if (text.empty()) {
        commit(put(p, whole ? "/>\r\n" : "/>"));
        return;
    }
    *p++ = '>';
    for (;;) {
        p = encode(p, text.substr(0, n), kTable.text);
        text.remove_prefix(n);
        if (text.empty()) break;
        commit(p);
        n = block();
        p = room(markup + n * kLongestEscape);
    }
    *p++ = '<';
    *p++ = '/';
    p = put(p, name);
    *p++ = '>';
    if (whole) p = put(p, "\r\n");
    commit(p);
}

void Writer::end() {
    if (open_.empty()) throw automation::errors::from_hresult(E_FAIL, u"no element is open");
    const std::string& name = names_[open_.back()].u8;
    char* p = room(name.size() + 5);
    open_.pop_back();
    if (tag_open_) {
        p = put(p, "/>");
        tag_open_ = false;
    } else {
        *p++ = '<';
        *p++ = '/';
        p = put(p, name);
        *p++ = '>';
    }
    if (open_.empty()) {
        done_ = true;
        p = put(p, "\r\n");  // the document element ends the text, as in the serialisation
    }
    commit(p);
}

}  // namespace xml
