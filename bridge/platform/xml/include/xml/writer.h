// A document written front to back as UTF-8 text, for a caller that builds a
// document only to send its text: nothing is kept but the text itself.
//
// The text is exactly what Document::xml_utf8() gives for the same tree built
// with create_element, append_child and set_text: no declaration, no
// indentation, an element without children as <A/>, text escaped as the
// serialisation escapes it (&, <, >, CR as "&#13;" and LF as CR LF), CR LF
// after the document element, unpaired surrogates as U+FFFD. Names are
// checked as create_element checks them.
//
//     xml::Writer w;
//     w.start(u"REQUEST");
//     w.start(u"STOCK");
//     w.leaf(u"ICODE", u"A&1");      // <ICODE>A&amp;1</ICODE>
//     w.end();
//     w.end();
//     std::string_view text = w.text();  //
//     <REQUEST><STOCK><ICODE>A&amp;1</ICODE></STOCK></REQUEST>\r\n
//
// Errors are automation::Error values; running out of memory throws std::bad_alloc.
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xml {

class Writer {
  public:
    // A checked element name, for a caller that writes the same names over and
    // over (one record after another): looked up once instead of per element.
    // Valid for the writer that gave it.
    struct Tag {
        std::size_t index;
    };
    // The tag of `name`. E_FAIL, naming the name, for one that is not an XML name.
    Tag tag(std::u16string_view name);

    // Opens an element as the last child of the open one, or as the document
    // element. E_FAIL as tag() for a name; E_FAIL for a second document element.
    void start(std::u16string_view name) { start(tag(name)); }
    void start(Tag tag);
    // An element holding `text` as its only child (none when `text` is empty),
    // as the last child of the open element, or as the document element. Errors as start().
    void leaf(std::u16string_view name, std::u16string_view text) { leaf(tag(name), text); }
    void leaf(Tag tag, std::u16string_view text);
    // The same for a text kept in one byte per character (Latin-1: each byte is
    // the character U+0000 to U+00FF of its value).
    void leaf_latin1(Tag tag, std::string_view text);
    // Closes the open element. E_FAIL without one.
    void end();
    // Room for the text to reach `bytes` without growing on the way.
    void reserve(std::size_t bytes);
    // The text so far; the whole document once every element is closed. Valid
    // until the next call that writes.
    std::string_view text() const { return {out_.get(), len_}; }

  private:
    // n writable bytes at the end of the text; commit(p) takes what was written up to p.
    char* room(std::size_t n) {
        if (cap_ - len_ < n) grow(n);
        return out_.get() + len_;
    }
    void grow(std::size_t n);
    void commit(char* p) { len_ = static_cast<std::size_t>(p - out_.get()); }
    // Throws for a second document element.
    void check_single_root() const;
    template <class Text>
    void leaf_text(Tag tag, Text text);

    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, Free> out_;  // the text, then room (never written before it is used)
    std::size_t len_ = 0;              // bytes of out_ that hold text
    std::size_t cap_ = 0;              // bytes of out_
    std::size_t last_tag_ = 0;         // the name used last (in names_)
    std::vector<std::size_t> open_;    // the open elements' names (in names_), outermost first
    bool tag_open_ = false;            // "<name" written, its ">" or "/>" not yet
    bool done_ = false;                // the document element is closed
    struct Name {
        std::u16string u16;
        std::string u8;
    };
    std::vector<Name> names_;  // names are few, so a short list serves
};

}  // namespace xml
