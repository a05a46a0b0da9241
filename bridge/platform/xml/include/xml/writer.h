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
//     std::string text = w.text();  // <REQUEST><STOCK><ICODE>A&amp;1</ICODE></STOCK></REQUEST>\r\n
//
// Errors are automation::Error values; running out of memory throws std::bad_alloc.
// Thread-safety: one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xml {

class Writer {
  public:
    // Opens an element as the last child of the open one, or as the document
    // element. E_FAIL, naming the name, for one that is not an XML name; E_FAIL
    // for a second document element.
    void start(std::u16string_view name);
    // An element holding `text` as its only child (none when `text` is empty),
    // as the last child of the open element, or as the document element. Errors as start().
    void leaf(std::u16string_view name, std::u16string_view text);
    // Closes the open element. E_FAIL without one.
    void end();
    // The text so far; the whole document once every element is closed.
    const std::string& text() const { return out_; }

  private:
    // The index in names_ of a checked name; names are few, so a short list serves.
    std::size_t checked_name(std::u16string_view name);
    void close_pending_tag();

    std::string out_;
    std::vector<std::size_t> open_;  // the open elements' names (in names_), outermost first
    bool tag_open_ = false;          // "<name" written, its ">" or "/>" not yet
    bool done_ = false;              // the document element is closed
    struct Name {
        std::u16string u16;
        std::string u8;
    };
    std::vector<Name> names_;
};

}  // namespace xml
