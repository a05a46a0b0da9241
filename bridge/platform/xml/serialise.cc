// Serialisation: the declaration of a parsed document, no indentation,
// elements without children as <A/>, CR LF after each node at the top level,
// one walk with an explicit stack. Text escapes &, < and >, writes CR as
// "&#13;" (which a parser would otherwise turn into LF) and LF as CR LF (which
// a parser reads back as LF); attribute values also escape the quote, tab and
// LF. Unpaired surrogates are written as U+FFFD in both encodings, so xml() and
// xml_utf8() always agree.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "automation/error.h"
#include "automation/text.h"
#include "impl.h"
#include "xml/writer.h"

namespace xml {

namespace {

// An output buffer written through raw pointers: room(n) guarantees n writable
// characters at the returned pointer, done(p) records how far was written.
// With a sink, the buffer is handed to the sink whenever it is full and
// reused, so the whole text is never held at once.
template <class Char>
class Out {
  public:
    Out(std::basic_string<Char>& s, std::size_t estimate, ByteSink* sink = nullptr)
        : s_(s), sink_(sink) {
        grow(std::max<std::size_t>(estimate, 64));
    }
    Char* room(std::size_t n) {
        if (s_.size() - len_ < n) {
            if (sink_) flush();
            if (s_.size() - len_ < n) grow(std::max(s_.size() * 2, len_ + n));
        }
        return s_.data() + len_;
    }
    // Hands what the buffer holds to the sink.
    void flush() {
        if constexpr (sizeof(Char) == 1) {
            if (sink_ && len_ > 0) sink_->write(s_.data(), len_);
            len_ = 0;
        }
    }
    void done(Char* p) { len_ = static_cast<std::size_t>(p - s_.data()); }
    void literal(std::string_view ascii) {
        Char* p = room(ascii.size());
        for (char c : ascii) *p++ = static_cast<Char>(c);
        done(p);
    }
    // "<name" or "</name>": the most frequent pieces, written with one check.
    void open_tag(std::basic_string_view<Char> name) {
        Char* p = room(name.size() + 1);
        *p++ = '<';
        done(copy(p, name));
    }
    void close_tag(std::basic_string_view<Char> name) {
        Char* p = room(name.size() + 3);
        *p++ = '<';
        *p++ = '/';
        p = copy(p, name);
        *p++ = '>';
        done(p);
    }
    void raw(std::basic_string_view<Char> v) { done(copy(room(v.size()), v)); }
    void finish() {
        if (sink_) flush();
        s_.resize(len_);
    }

  private:
    void grow(std::size_t n) {
        // A large buffer is filled once, front to back: huge pages make that a
        // fault per 2 MiB instead of per 4 KiB.
        s_.reserve(n);
        const std::size_t used = s_.size() * sizeof(Char);
        advise_huge_pages(reinterpret_cast<char*>(s_.data()) + used,
                          s_.capacity() * sizeof(Char) - used);
        s_.resize(n);
    }
    static Char* copy(Char* p, std::basic_string_view<Char> v) {
        // Names are short: a plain loop beats a call to memcpy.
        for (Char c : v) *p++ = c;
        return p;
    }
    std::basic_string<Char>& s_;
    ByteSink* sink_;
    std::size_t len_ = 0;
};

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

void write_block(Out<char>& out, std::u16string_view s, const std::uint8_t* table) {
    out.done(encode(out.room(s.size() * kLongestEscape), s, table));
}

// Writes s, escaped by `table`, as UTF-16.
void write_block(Out<char16_t>& out, std::u16string_view s, const std::uint8_t* table) {
    char16_t* p = out.room(s.size() * kLongestEscape);
    const char16_t* in = s.data();
    const char16_t* const end = in + s.size();
    while (in < end) {
        const char16_t c = *in++;
        if (c < 0x80) {
            const std::uint8_t e = table[c];
            if (e == kPlain)
                *p++ = c;
            else
                p = put_escape(p, e);
        } else if (is_high(c) && in < end && is_low(*in)) {
            *p++ = c;
            *p++ = *in++;
        } else {
            *p++ = (is_high(c) || is_low(c)) ? u'\uFFFD' : c;
        }
    }
    out.done(p);
}

// Writes s in blocks, so that a long text never asks for room for its worst case at once.
// A block never ends between the two halves of a surrogate pair.
template <class Char>
void write(Out<Char>& out, std::u16string_view s, const std::uint8_t* table) {
    constexpr std::size_t kBlock = 4096;
    while (s.size() > kBlock) {
        std::size_t n = kBlock;
        if (is_high(s[n - 1])) --n;
        write_block(out, s.substr(0, n), table);
        s.remove_prefix(n);
    }
    write_block(out, s, table);
}

// An estimate of the output's length, from one pass over the node array:
// exact for markup, a quarter more than the text for escapes and wide characters.
template <class Char>
std::size_t estimate(const Impl& doc) {
    std::size_t n = 0;
    auto name_size = [&](std::uint32_t id) {
        if constexpr (sizeof(Char) == 1)
            return doc.names.utf8(id).size();
        else
            return doc.names.utf16(id).size();
    };
    for (std::size_t i = 1; i < doc.nodes.size(); ++i) {
        const NodeRec& r = doc.nodes[i];
        if (r.parent == kNone) continue;
        if (r.type == NodeType::element)
            n += 2 * name_size(r.name) + 5;
        else
            n += r.count + r.count / 4 + 12;
    }
    for (std::size_t i = 0; i < doc.attrs.size(); ++i) {
        const Attr& a = doc.attrs[i];
        n += name_size(a.name) + 4 + a.len + a.len / 4;
    }
    return n;
}

const std::string& name_in(const Names& n, std::uint32_t id, const Out<char>*) {
    return n.utf8(id);
}
const std::u16string& name_in(const Names& n, std::uint32_t id, const Out<char16_t>*) {
    return n.utf16(id);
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

namespace {

template <class Char>
void serialise_into(const Impl& doc, std::basic_string<Char>& s, ByteSink* sink = nullptr,
                    bool with_declaration = true) {
    s.clear();
    if (doc.nodes[0].count == 0) return;
    // Through a sink, one buffer of this size is filled and handed over again and again.
    constexpr std::size_t kSinkBuffer = std::size_t{1} << 20;
    Out<Char> out(s, sink ? kSinkBuffer : estimate<Char>(doc), sink);
    auto name = [&](std::uint32_t id) {
        return std::basic_string_view<Char>(name_in(doc.names, id, &out));
    };

    if (with_declaration && doc.declaration.present) {
        out.literal(declaration_text(doc.declaration, false));
        out.literal("\r\n");
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, 0}};  // (node, next child)
    while (!stack.empty()) {
        const std::uint32_t p = stack.back().first;
        const std::uint32_t i = stack.back().second;
        const NodeRec& pn = doc.nodes[p];
        if (i == pn.count) {
            stack.pop_back();
            if (p != 0) out.close_tag(name(pn.name));
            if (stack.size() == 1) out.literal("\r\n");  // a node at the top level ends
            continue;
        }
        ++stack.back().second;
        const std::uint32_t c = doc.kids[pn.off + i];
        const NodeRec& n = doc.nodes[c];
        switch (n.type) {
            case NodeType::element:
                out.open_tag(name(n.name));
                if (n.flags & kHasAttributes) {
                    if (const AttrRun* run = doc.attributes_of(c)) {
                        for (std::uint32_t k = 0; k < run->count; ++k) {
                            const Attr& a = doc.attrs[run->first + k];
                            out.literal(" ");
                            out.raw(name(a.name));
                            out.literal("=\"");
                            write(out, std::u16string_view(doc.text.data() + a.off, a.len),
                                  kTable.attr);
                            out.literal("\"");
                        }
                    }
                }
                if (n.count == 0) {
                    out.literal("/>");
                } else {
                    out.literal(">");
                    stack.emplace_back(c, 0);
                }
                break;
            case NodeType::text:
                write(out, doc.text_of(n), kTable.text);
                break;
            case NodeType::cdata:
                out.literal("<![CDATA[");
                write(out, doc.text_of(n), kTable.none);
                out.literal("]]>");
                break;
            case NodeType::comment:
                out.literal("<!--");
                write(out, doc.text_of(n), kTable.none);
                out.literal("-->");
                break;
            case NodeType::processing_instruction:
                out.literal("<?");
                out.raw(name(n.name));
                if (n.count > 0) {
                    out.literal(" ");
                    write(out, doc.text_of(n), kTable.none);
                }
                out.literal("?>");
                break;
            case NodeType::document:
                break;  // never a child
        }
        if (p == 0 && stack.size() == 1) out.literal("\r\n");  // a top-level node without children
    }
    out.finish();
}

}  // namespace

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
void serialise(const Impl& doc, std::string& out) { serialise_into(doc, out); }
char* utf16_to_utf8(char* p, std::u16string_view s) { return encode(p, s, kTable.none); }
void serialise(const Impl& doc, std::u16string& out) { serialise_into(doc, out); }
void serialise_body(const Impl& doc, ByteSink& sink) {
    std::string buffer;
    serialise_into(doc, buffer, &sink, /*with_declaration=*/false);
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

void Writer::leaf(Tag t, std::u16string_view text) {
    check_single_root();
    const bool whole = open_.empty();  // the whole document is this one element
    const std::string& name = names_[t.index].u8;
    // The markup around the text: a pending ">", "<name>", "</name>" and CR LF.
    const std::size_t markup = 2 * name.size() + 8;
    // The text is escaped in blocks, as the serialisation writes it, so a long
    // one never asks for room for its worst case at once; a block never ends
    // between the two halves of a surrogate pair.
    constexpr std::size_t kBlock = 4096;
    auto block = [&] {
        std::size_t n = std::min(text.size(), kBlock);
        if (n < text.size() && is_high(text[n - 1])) --n;
        return n;
    };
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
    if (open_.empty())
        throw automation::errors::from_hresult(E_FAIL, u"no element is open");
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
