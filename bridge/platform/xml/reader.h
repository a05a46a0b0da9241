// The reader every parse shares, private to this folder: libxml2's push
// parser under the rules of parse.cc, reporting what it lets through to a
// consumer of raw events (Events). The tree's builder (parse.cc) and the
// tree-shaped stream (stream.cc) are its consumers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "xml/stream.h"

namespace xml {

// What the reader hands on: the parser's reports once the rules have let them
// through, in document order. Names and data are UTF-8; a `const char*` is
// NUL-terminated and valid for the call only.
class Events {
  public:
    // An element begins; its attributes follow (values expanded), then its content.
    virtual void begin_element(const char* name) = 0;
    virtual void attribute(const char* name, std::string_view value) = 0;
    virtual void end_element() = 0;
    // A piece of character data (a run may come in many pieces).
    virtual void characters(const char* s, std::size_t n) = 0;
    // A piece of a CDATA section; `last` when the section ends with it.
    virtual void cdata(const char* s, std::size_t n, bool last) = 0;
    virtual void comment(const char* data) = 0;
    virtual void processing_instruction(const char* target, const char* data) = 0;

  protected:
    ~Events() = default;
};

// One push parse of a document, its rules and its reports to `events`.
class PushParse {
  public:
    // `utf8_only`: the text is UTF-8 whatever its declaration names.
    PushParse(Events& events, bool utf8_only);
    ~PushParse();
    PushParse(const PushParse&) = delete;
    PushParse& operator=(const PushParse&) = delete;

    // Parses the next piece (`last`: the text ends with it); false once the
    // text cannot be one well-formed document. Rethrows what a consumer raised.
    bool feed(std::string_view chunk, bool last);
    // The first bytes fed, up to and including the first '>': where the
    // declaration is read from. Complete before the first node is reported.
    const std::string& head() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether s[0, n) is only the white space that a run of character data is
// dropped for: space, tab, CR, LF.
inline bool only_space(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return false;
    }
    return true;
}

// The declaration at the start of `head` (a document's first bytes, up to its
// first '>'), as written; `d` is left as it is when there is none.
void read_declaration(std::string head, Declaration& d);

}  // namespace xml
